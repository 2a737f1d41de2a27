// quarlen._quarlen: the NumPy front end of quarlen. The Python layer (quarlen/__init__.py) checks the
// arguments and allocates the result; this module hands NumPy's own buffers and strides to
// detectEdges, so the image is read in place and the boolean result written in place, with the GIL
// released for the whole call.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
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
#include "runtime/cpu/system_info.h"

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

// The call's report as a small dict: which path and backend ran it, for tests and the benchmark, and
// the thresholds it used.
nb::dict reportDict(const quarlen::CallReport& report) {
  nb::dict result;
  result["path"] = quarlen::pathName(report.path);
  result["backend"] = report.backend;
  result["workers"] = report.workers;
  result["passes_run"] = report.passesRun;
  result["thresholds"] = nb::make_tuple(static_cast<double>(report.thresholds.low),
                                        static_cast<double>(report.thresholds.high));
  return result;
}

using MaskArray = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::device::cpu>;

// How the thresholds are chosen: a None threshold is found in the image (both) or is a share of the
// high one (the low one only); quantiles read the two numbers as shares of the strengths.
quarlen::ThresholdRule thresholdRule(std::optional<double> low, std::optional<double> high, bool quantiles,
                                     double percentNotEdges, double thresholdRatio) {
  quarlen::ThresholdRule rule;
  rule.lowGiven = low.has_value();
  rule.highGiven = high.has_value();
  if (rule.lowGiven && !rule.highGiven)
    throw nb::value_error("high_threshold may be None only together with low_threshold");
  rule.low = low.value_or(0.0);
  rule.high = high.value_or(0.0);
  rule.quantiles = quantiles;
  rule.percentNotEdges = percentNotEdges;
  rule.thresholdRatio = thresholdRatio;
  return rule;
}

quarlen::MaskView maskView(const std::optional<MaskArray>& mask, const quarlen::ImageView& image) {
  if (!mask) return {};
  if (mask->shape(0) != static_cast<std::size_t>(image.height) || mask->shape(1) != static_cast<std::size_t>(image.width))
    throw nb::value_error("mask must have the image's rows and columns");
  return {mask->data(), image.width, image.height, 1, static_cast<std::ptrdiff_t>(mask->stride(1)),
          static_cast<std::ptrdiff_t>(mask->stride(0)), 0};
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

// The parameters and options of a call from Python on images like `view` (one image, or each frame
// of a stack): the thresholds or the rule that finds them, and the mask.
struct PythonCall {
  quarlen::CannyParameters parameters;
  quarlen::CallOptions options;
};

PythonCall pythonCall(const quarlen::ImageView& view, std::optional<double> thresholdLow,
                      std::optional<double> thresholdHigh, std::int32_t iterations, double sigma,
                      const std::string& colorOrder, const std::string& border, unsigned workers,
                      const std::string& backend, bool quantiles, double percentNotEdges, double thresholdRatio,
                      const std::optional<MaskArray>& mask) {
  PythonCall call{{view.planes, static_cast<float>(thresholdLow.value_or(0.0)),
                   static_cast<float>(thresholdHigh.value_or(0.0)), iterations, static_cast<float>(sigma)},
                  callOptions(colorOrder, border, workers, backend)};
  call.options.thresholds = thresholdRule(thresholdLow, thresholdHigh, quantiles, percentNotEdges, thresholdRatio);
  call.options.mask = maskView(mask, view);
  return call;
}

// The view of `image`: rows x columns, or rows x columns x 3, with any strides.
quarlen::ImageView imageView(const ImageArray& image) {
  if (image.ndim() != 2 && !(image.ndim() == 3 && image.shape(2) == 3))
    throw nb::value_error("image must be rows x columns or rows x columns x 3");
  quarlen::ImageView view;
  view.data = image.data();
  view.height = static_cast<std::int32_t>(image.shape(0));
  view.width = static_cast<std::int32_t>(image.shape(1));
  view.planes = image.ndim() == 3 ? 3 : 1;
  // nanobind gives strides in elements; for bytes they are byte strides.
  view.yStride = static_cast<std::ptrdiff_t>(image.stride(0));
  view.xStride = static_cast<std::ptrdiff_t>(image.stride(1));
  view.planeStride = image.ndim() == 3 ? static_cast<std::ptrdiff_t>(image.stride(2)) : 0;
  return view;
}

// A result of many megabytes that NumPy has just allocated and a call is about to write: ordinary
// pages for it, not the huge pages NumPy asks the kernel for. Measured on a machine whose memory had
// become fragmented: 1000 frames of 320 x 240 took 0.14-0.30 s a stack, 0.15-0.27 s of it in the
// kernel compacting memory for huge pages, and 0.14-0.17 s with 0.03-0.05 s in the kernel on
// ordinary pages.
void preferOrdinaryPages(void* data, std::size_t bytes) {
  constexpr std::size_t LARGE = std::size_t{8} << 20;
  if (bytes >= LARGE) quarlen::cpu::preferOrdinaryPages(data, bytes);
}

// Runs one call on `image` into `edges` (rows x columns, as NumPy's empty() leaves it: the call
// writes every byte). The Python layer has checked shapes, types and value ranges.
nb::dict canny(ImageArray image, EdgeArray edges, std::optional<double> thresholdLow,
               std::optional<double> thresholdHigh, std::int32_t iterations, double sigma,
               const std::string& colorOrder, const std::string& border, unsigned workers, const std::string& backend,
               bool quantiles, double percentNotEdges, double thresholdRatio, std::optional<MaskArray> mask) {
  const quarlen::ImageView view = imageView(image);
  if (edges.shape(0) != image.shape(0) || edges.shape(1) != image.shape(1))
    throw nb::value_error("the result must have the image's rows and columns");

  quarlen::EdgeView out;
  out.data = reinterpret_cast<std::uint8_t*>(edges.data());
  out.height = view.height;
  out.width = view.width;
  out.planes = 1;
  out.yStride = static_cast<std::ptrdiff_t>(edges.stride(0));
  out.xStride = static_cast<std::ptrdiff_t>(edges.stride(1));
  out.planeStride = 0;
  out.onValue = 1;  // NumPy's True
  out.cleared = false;  // NumPy's empty(): the call writes every byte

  const PythonCall call = pythonCall(view, thresholdLow, thresholdHigh, iterations, sigma, colorOrder, border, workers,
                                     backend, quantiles, percentNotEdges, thresholdRatio, mask);
  preferOrdinaryPages(out.data, edges.nbytes());
  quarlen::CallReport report;
  {
    nb::gil_scoped_release released;
    report = quarlen::detectEdges(view, call.parameters, call.options, out);
  }
  return reportDict(report);
}

// The strengths of the processed pixels of `image` inside `mask` (for a chunk of a larger image: its
// own pixels), as two arrays: every sum of squares counted, increasing, and its count. Adding the
// counts of several chunks gives those of the whole image exactly.
nb::tuple strengthCounts(ImageArray image, std::optional<MaskArray> mask, double sigma, const std::string& colorOrder,
                         const std::string& border, unsigned workers) {
  const quarlen::ImageView view = imageView(image);
  const quarlen::CannyParameters parameters{view.planes, 0.0f, 0.0f, 1, static_cast<float>(sigma)};
  quarlen::CallOptions options;
  options.colorOrder = parseColorOrder(colorOrder);
  options.border = parseBorder(border);
  options.workers = workers;
  options.mask = maskView(mask, view);
  std::vector<std::uint32_t> squares;
  std::vector<std::uint64_t> counts;
  {
    nb::gil_scoped_release released;
    const quarlen::StrengthCounts found = quarlen::countStrengths(view, parameters, options);
    found.forEach([&](std::uint32_t s, std::uint64_t n) {
      squares.push_back(s);
      counts.push_back(n);
    });
  }
  auto* squaresCopy = new std::vector<std::uint32_t>(std::move(squares));
  auto* countsCopy = new std::vector<std::uint64_t>(std::move(counts));
  nb::capsule ownSquares(squaresCopy, [](void* p) noexcept { delete static_cast<std::vector<std::uint32_t>*>(p); });
  nb::capsule ownCounts(countsCopy, [](void* p) noexcept { delete static_cast<std::vector<std::uint64_t>*>(p); });
  return nb::make_tuple(
      nb::ndarray<nb::numpy, std::uint32_t, nb::ndim<1>>(squaresCopy->data(), {squaresCopy->size()}, ownSquares),
      nb::ndarray<nb::numpy, std::uint64_t, nb::ndim<1>>(countsCopy->data(), {countsCopy->size()}, ownCounts));
}

// The thresholds that counted strengths give, by the rule of one call.
nb::tuple thresholdsFromCounts(nb::ndarray<const std::uint32_t, nb::ndim<1>, nb::device::cpu> squares,
                               nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::device::cpu> counts,
                               std::optional<double> thresholdLow, std::optional<double> thresholdHigh, bool quantiles,
                               double percentNotEdges, double thresholdRatio) {
  if (squares.shape(0) != counts.shape(0)) throw nb::value_error("squares and counts must have the same length");
  quarlen::StrengthCounts found;
  for (std::size_t i = 0; i < squares.shape(0); ++i) {
    const std::uint32_t s = squares(i);
    if (!quarlen::squareSums().contains(s)) throw nb::value_error("a count of a value that is no strength");
    if (counts(i) != 0) found.add(s, counts(i));
  }
  const quarlen::Thresholds t = quarlen::resolveThresholds(
      thresholdRule(thresholdLow, thresholdHigh, quantiles, percentNotEdges, thresholdRatio), &found);
  return nb::make_tuple(static_cast<double>(t.low), static_cast<double>(t.high));
}

// Runs one call per frame of `image` (frames x rows x columns, or frames x rows x columns x 3, any
// strides) into `edges` (frames x rows x columns, uninitialised: every byte is written), every
// frame with the bytes of its own call. Returns the stack's report, with one report per frame.
nb::dict cannyStack(ImageArray image, EdgeStackArray edges, std::optional<double> thresholdLow,
                    std::optional<double> thresholdHigh, std::int32_t iterations, double sigma,
                    const std::string& colorOrder, const std::string& border, unsigned workers,
                    const std::string& backend, bool quantiles, double percentNotEdges, double thresholdRatio,
                    std::optional<MaskArray> mask) {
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
  out.frame.cleared = false;

  // The same mask over every frame.
  const PythonCall call = pythonCall(images.frame, thresholdLow, thresholdHigh, iterations, sigma, colorOrder, border,
                                     workers, backend, quantiles, percentNotEdges, thresholdRatio, mask);
  preferOrdinaryPages(out.frame.data, edges.nbytes());
  quarlen::StackReport report;
  {
    nb::gil_scoped_release released;
    report = quarlen::detectEdgesStack(images, call.parameters, call.options, out);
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
// None thresholds are [], and the threshold options and a column-major mask (bytes, non-zero inside)
// are passed as the MEX file's name-value pairs. Returns the result bytes and [low high].
nb::tuple gatewayReference(nb::bytes columnMajor, std::size_t rows, std::size_t columns, std::size_t planes,
                           std::optional<double> thresholdLow, std::optional<double> thresholdHigh, double iterations,
                           double sigma, const std::string& border, bool quantiles, double percentNotEdges,
                           double thresholdRatio, std::optional<nb::bytes> mask) {
  std::vector<std::uint8_t> bytes(columnMajor.size());
  std::memcpy(bytes.data(), columnMajor.c_str(), bytes.size());
  quarlen::InMemoryHost host =
      quarlen::InMemoryHost::call(std::move(bytes), rows, columns, planes, static_cast<double>(planes), 0.0, 0.0,
                                  iterations, sigma);
  host.arguments[1] = thresholdLow ? quarlen::InputValue(*thresholdLow) : quarlen::InputValue::empty();
  host.arguments[2] = thresholdHigh ? quarlen::InputValue(*thresholdHigh) : quarlen::InputValue::empty();
  host.outputs = 2;
  host.with("Quantiles", quarlen::InputValue::logical(quantiles))
      .with("PercentNotEdges", percentNotEdges)
      .with("ThresholdRatio", thresholdRatio);
  if (mask) {
    std::vector<double> inside(mask->size());
    for (std::size_t i = 0; i < inside.size(); ++i) inside[i] = static_cast<unsigned char>(mask->c_str()[i]);
    host.with("Mask", quarlen::InputValue::array("uint8", rows, columns, std::move(inside)));
  }
  quarlen::CallOptions options;
  options.quiet = true;
  options.path = quarlen::PathChoice::kernels;
  options.border = parseBorder(border);
  {
    nb::gil_scoped_release released;
    quarlen::runGateway(host, options);
  }
  const auto [low, high] = host.thresholdsOutput.value_or(std::pair{0.0, 0.0});
  return nb::make_tuple(nb::bytes(reinterpret_cast<const char*>(host.result.data()), host.result.size()),
                        nb::make_tuple(low, high));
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
  m.def("_canny", &canny, nb::arg("image").noconvert(), nb::arg("edges").noconvert(),
        nb::arg("threshold_low").none(), nb::arg("threshold_high").none(), nb::arg("iterations"), nb::arg("sigma"),
        nb::arg("color_order"), nb::arg("border"), nb::arg("workers"), nb::arg("backend"),
        nb::arg("quantiles") = false, nb::arg("percent_not_edges") = quarlen::DEFAULT_PERCENT_NOT_EDGES,
        nb::arg("threshold_ratio") = quarlen::DEFAULT_THRESHOLD_RATIO, nb::arg("mask").noconvert().none() = nb::none());
  m.def("_strength_counts", &strengthCounts, nb::arg("image").noconvert(), nb::arg("mask").noconvert().none(),
        nb::arg("sigma"), nb::arg("color_order"), nb::arg("border"), nb::arg("workers"));
  m.def("_thresholds_from_counts", &thresholdsFromCounts, nb::arg("squares"), nb::arg("counts"),
        nb::arg("threshold_low").none(), nb::arg("threshold_high").none(), nb::arg("quantiles"),
        nb::arg("percent_not_edges"), nb::arg("threshold_ratio"));
  m.def("_canny_stack", &cannyStack, nb::arg("image").noconvert(), nb::arg("edges").noconvert(),
        nb::arg("threshold_low").none(), nb::arg("threshold_high").none(), nb::arg("iterations"), nb::arg("sigma"),
        nb::arg("color_order"), nb::arg("border"), nb::arg("workers"), nb::arg("backend"),
        nb::arg("quantiles") = false, nb::arg("percent_not_edges") = quarlen::DEFAULT_PERCENT_NOT_EDGES,
        nb::arg("threshold_ratio") = quarlen::DEFAULT_THRESHOLD_RATIO, nb::arg("mask").noconvert().none() = nb::none());
  m.def("_gateway_reference", &gatewayReference, nb::arg("column_major"), nb::arg("rows"), nb::arg("columns"),
        nb::arg("planes"), nb::arg("threshold_low").none(), nb::arg("threshold_high").none(), nb::arg("iterations"),
        nb::arg("sigma"), nb::arg("border"), nb::arg("quantiles") = false,
        nb::arg("percent_not_edges") = quarlen::DEFAULT_PERCENT_NOT_EDGES,
        nb::arg("threshold_ratio") = quarlen::DEFAULT_THRESHOLD_RATIO, nb::arg("mask").none() = nb::none());
  m.def("_info", &info);
}
