// quarlen._quarlen: the NumPy front end of quarlen. The Python layer (quarlen/__init__.py) checks the
// arguments and allocates the result; this module hands NumPy's own buffers and strides to
// detectEdges, so the image is read in place and the boolean result written in place, with the GIL
// released for the whole call.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry/canny.h"
#include "base/errors.h"
#include "entry/gateway.h"
#include "entry/info.h"
#include "entry/stack.h"
#include "base/version.h"
#include "frontends/inmemory/in_memory_host.h"

namespace nb = nanobind;

namespace {

using ImageArray = nb::ndarray<const std::uint8_t, nb::device::cpu>;
using EdgeArray = nb::ndarray<bool, nb::ndim<2>, nb::device::cpu>;
using EdgeStackArray = nb::ndarray<bool, nb::ndim<3>, nb::device::cpu>;

quarlen::ColorOrder parseColorOrder(const std::string& text) {
  if (text == "rgb") return quarlen::ColorOrder::rgb;
  if (text == "bgr") return quarlen::ColorOrder::bgr;
  throw nb::value_error(("color_order must be 'rgb' or 'bgr', got '" + text + "'").c_str());
}

quarlen::BorderMode parseBorder(const std::string& text) {
  if (text == "zero") return quarlen::BorderMode::zero;
  if (text == "replicate") return quarlen::BorderMode::replicate;
  throw nb::value_error(("border must be 'zero' or 'replicate', got '" + text + "'").c_str());
}

quarlen::BackendChoice parseBackend(const std::string& text) {
  if (text == "auto") return quarlen::BackendChoice::automatic;
  if (text == "cpu") return quarlen::BackendChoice::cpu;
  if (text == "cuda") return quarlen::BackendChoice::cuda;
  throw nb::value_error(("backend must be 'auto', 'cpu' or 'cuda', got '" + text + "'").c_str());
}

// The call's report as a small dict: which path and backend ran it, for tests and the benchmark.
nb::dict reportDict(const quarlen::CallReport& report) {
  nb::dict result;
  result["path"] = quarlen::pathName(report.path);
  result["backend"] = report.backend;
  result["workers"] = report.workers;
  result["passes_run"] = report.passesRun;
  return result;
}

// The options of a call from Python: a logical result, nothing printed.
quarlen::CallOptions callOptions(const std::string& colorOrder, const std::string& border, unsigned workers,
                                 const std::string& backend) {
  quarlen::CallOptions options;
  options.output = quarlen::OutputForm::logical;
  options.colorOrder = parseColorOrder(colorOrder);
  options.border = parseBorder(border);
  options.quiet = true;
  options.workers = workers;
  options.backend = parseBackend(backend);
  return options;
}

// Runs one call on `image` (rows x columns, or rows x columns x 3 with any strides) into `edges`
// (rows x columns, zero-filled). The Python layer has checked shapes, types and value ranges.
nb::dict canny(ImageArray image, EdgeArray edges, double thresholdLow, double thresholdHigh, std::int32_t iterations,
               double sigma, const std::string& colorOrder, const std::string& border, unsigned workers,
               const std::string& backend) {
  if (image.ndim() != 2 && !(image.ndim() == 3 && image.shape(2) == 3))
    throw nb::value_error("image must be rows x columns or rows x columns x 3");
  if (edges.shape(0) != image.shape(0) || edges.shape(1) != image.shape(1))
    throw nb::value_error("the result must have the image's rows and columns");

  quarlen::ImageView view;
  view.data = image.data();
  view.height = static_cast<std::int32_t>(image.shape(0));
  view.width = static_cast<std::int32_t>(image.shape(1));
  view.planes = image.ndim() == 3 ? 3 : 1;
  // nanobind gives strides in elements; for bytes they are byte strides.
  view.yStride = static_cast<std::ptrdiff_t>(image.stride(0));
  view.xStride = static_cast<std::ptrdiff_t>(image.stride(1));
  view.planeStride = image.ndim() == 3 ? static_cast<std::ptrdiff_t>(image.stride(2)) : 0;

  quarlen::EdgeView out;
  out.data = reinterpret_cast<std::uint8_t*>(edges.data());
  out.height = view.height;
  out.width = view.width;
  out.planes = 1;
  out.yStride = static_cast<std::ptrdiff_t>(edges.stride(0));
  out.xStride = static_cast<std::ptrdiff_t>(edges.stride(1));
  out.planeStride = 0;
  out.onValue = 1;  // NumPy's True

  const quarlen::CannyParameters parameters{view.planes, static_cast<float>(thresholdLow),
                                            static_cast<float>(thresholdHigh), iterations, static_cast<float>(sigma)};
  const quarlen::CallOptions options = callOptions(colorOrder, border, workers, backend);

  quarlen::CallReport report;
  {
    nb::gil_scoped_release released;
    report = quarlen::detectEdges(view, parameters, options, out);
  }
  return reportDict(report);
}

// Runs one call per frame of `image` (frames x rows x columns, or frames x rows x columns x 3, any
// strides) into `edges` (frames x rows x columns, zero-filled), every frame with the bytes of its own
// call. Returns the stack's report, with one report per frame.
nb::dict cannyStack(ImageArray image, EdgeStackArray edges, double thresholdLow, double thresholdHigh,
                    std::int32_t iterations, double sigma, const std::string& colorOrder, const std::string& border,
                    unsigned workers, const std::string& backend) {
  if (image.ndim() != 3 && !(image.ndim() == 4 && image.shape(3) == 3))
    throw nb::value_error("a stack must be frames x rows x columns or frames x rows x columns x 3");
  if (edges.shape(0) != image.shape(0) || edges.shape(1) != image.shape(1) || edges.shape(2) != image.shape(2))
    throw nb::value_error("the result must have the stack's frames, rows and columns");

  quarlen::ImageStack images;
  images.frames = static_cast<std::int32_t>(image.shape(0));
  images.frameStride = static_cast<std::ptrdiff_t>(image.stride(0));
  images.frame.data = image.data();
  images.frame.height = static_cast<std::int32_t>(image.shape(1));
  images.frame.width = static_cast<std::int32_t>(image.shape(2));
  images.frame.planes = image.ndim() == 4 ? 3 : 1;
  images.frame.yStride = static_cast<std::ptrdiff_t>(image.stride(1));
  images.frame.xStride = static_cast<std::ptrdiff_t>(image.stride(2));
  images.frame.planeStride = image.ndim() == 4 ? static_cast<std::ptrdiff_t>(image.stride(3)) : 0;

  quarlen::EdgeStack out;
  out.frames = images.frames;
  out.frameStride = static_cast<std::ptrdiff_t>(edges.stride(0));
  out.frame.data = reinterpret_cast<std::uint8_t*>(edges.data());
  out.frame.height = images.frame.height;
  out.frame.width = images.frame.width;
  out.frame.planes = 1;
  out.frame.yStride = static_cast<std::ptrdiff_t>(edges.stride(1));
  out.frame.xStride = static_cast<std::ptrdiff_t>(edges.stride(2));
  out.frame.onValue = 1;

  const quarlen::CannyParameters parameters{images.frame.planes, static_cast<float>(thresholdLow),
                                            static_cast<float>(thresholdHigh), iterations, static_cast<float>(sigma)};
  const quarlen::CallOptions options = callOptions(colorOrder, border, workers, backend);
  quarlen::StackReport report;
  {
    nb::gil_scoped_release released;
    report = quarlen::detectEdgesStack(images, parameters, options, out);
  }
  nb::dict result;
  result["schedule"] = quarlen::stackScheduleName(report.schedule);
  result["workers"] = report.workers;
  nb::list frames;
  for (const quarlen::CallReport& frame : report.frames) frames.append(reportDict(frame));
  result["frames"] = frames;
  return result;
}

// The MEX gateway's own call on a column-major copy of the image, through the in-memory host and
// the kernel path: the reference that the tests hold the NumPy front end to. Returns the
// rows x columns x 3 result bytes, column-major.
nb::bytes gatewayReference(nb::bytes columnMajor, std::size_t rows, std::size_t columns, std::size_t planes,
                           double thresholdLow, double thresholdHigh, double iterations, double sigma,
                           const std::string& border) {
  std::vector<std::uint8_t> bytes(columnMajor.size());
  std::memcpy(bytes.data(), columnMajor.c_str(), bytes.size());
  quarlen::InMemoryHost host =
      quarlen::InMemoryHost::call(std::move(bytes), rows, columns, planes, static_cast<double>(planes), thresholdLow,
                                  thresholdHigh, iterations, sigma);
  quarlen::CallOptions options;
  options.quiet = true;
  options.path = quarlen::PathChoice::kernels;
  options.border = parseBorder(border);
  {
    nb::gil_scoped_release released;
    quarlen::runGateway(host, options);
  }
  return nb::bytes(reinterpret_cast<const char*>(host.result.data()), host.result.size());
}

nb::dict info() {
  const quarlen::ModuleInfo module = quarlen::moduleInfo();
  nb::dict result;
  result["version"] = module.version;
  nb::list backends;
  for (const std::string& name : module.backends) backends.append(name);
  result["backends"] = backends;
  result["backend"] = module.backend;
  result["device"] = module.device;
  result["reason"] = module.reason;
  result["workers"] = module.workers;
  result["simd"] = module.simd;
  return result;
}

// The core's errors as Python's: what the caller got wrong is a ValueError, memory a MemoryError,
// anything else (a failing device) a RuntimeError. The message is the core's own.
void translateError(const std::exception_ptr& pointer, void*) {
  try {
    std::rethrow_exception(pointer);
  } catch (const quarlen::QuarlenError& error) {
    const std::string& id = error.id();
    if (id == "quarlen:outOfMemory") {
      PyErr_SetString(PyExc_MemoryError, error.what());
    } else if (id == "quarlen:badArgument" || id == "quarlen:badImage" || id == "quarlen:badOption" ||
               id == "quarlen:imageTooLarge" || id == "quarlen:usage") {
      PyErr_SetString(PyExc_ValueError, error.what());
    } else {
      PyErr_SetString(PyExc_RuntimeError, (id + ": " + error.what()).c_str());
    }
  }
}

}  // namespace

NB_MODULE(_quarlen, m) {
  m.doc() = "The compiled core of quarlen; use quarlen.canny and quarlen.info.";
  m.attr("__version__") = quarlen::VERSION;
  nb::register_exception_translator(translateError);
  m.def("_canny", &canny, nb::arg("image").noconvert(), nb::arg("edges").noconvert(), nb::arg("threshold_low"),
        nb::arg("threshold_high"), nb::arg("iterations"), nb::arg("sigma"), nb::arg("color_order"), nb::arg("border"),
        nb::arg("workers"), nb::arg("backend"));
  m.def("_canny_stack", &cannyStack, nb::arg("image").noconvert(), nb::arg("edges").noconvert(),
        nb::arg("threshold_low"), nb::arg("threshold_high"), nb::arg("iterations"), nb::arg("sigma"),
        nb::arg("color_order"), nb::arg("border"), nb::arg("workers"), nb::arg("backend"));
  m.def("_gateway_reference", &gatewayReference, nb::arg("column_major"), nb::arg("rows"), nb::arg("columns"),
        nb::arg("planes"), nb::arg("threshold_low"), nb::arg("threshold_high"), nb::arg("iterations"), nb::arg("sigma"),
        nb::arg("border"));
  m.def("_info", &info);
}
