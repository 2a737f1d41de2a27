// GNU Octave's own front end, quarlen.oct: the same gateway as the MEX file, over Octave's values.
//
//   edges = quarlen(image, channels, thresholdLow, thresholdHigh, hysteresisIts, sigma, Name, Value, ...)
//   info = quarlen('info')
//
// Why an oct-file beside the MEX file: Octave hands a MEX file's result over by converting the
// mxArray (created zero-filled) into an Octave array element by element when the call returns, a
// second copy of the result in time and memory. Here the result is the uint8NDArray or
// boolNDArray that Octave returns, allocated once, uninitialised, and written in place by the call.
// Where quarlen.oct and quarlen.mex lie in one folder, Octave runs the oct-file.

// Octave's headers are Octave's: their own warnings under this build's flags (such as C++20's on an
// implicit capture of this) are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
#include <octave/oct.h>
#include <octave/ov-struct.h>
#include <octave/parse.h>
#include <octave/quit.h>
#pragma GCC diagnostic pop

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "entry/gateway.h"
#include "entry/info.h"

namespace {

// The first element of a real, full numeric or logical array as a double, without converting the
// whole array.
double firstElement(const octave_value& value) {
  const octave_value first = value.fast_elem_extract(0);
  if (first.is_defined()) return first.double_value();
  return value.array_value()(0);
}

// Reads only what the class of an input allows, as the MEX file does: function handles, objects,
// cells and structs are named by their class and never asked for their size or data (an object's
// class may define them with code of its own).
quarlen::ScalarInput describe(const octave_value& input) {
  quarlen::ScalarInput s;
  s.className = input.class_name();
  s.numeric = input.isnumeric();
  s.logical = input.islogical();
  if (!s.numeric && !s.logical && !input.is_string()) return s;
  s.complex = input.iscomplex();
  s.sparse = input.issparse();
  s.elements = static_cast<std::size_t>(input.numel());
  if ((s.numeric || s.logical) && !s.complex && !s.sparse && s.elements > 0) s.value = firstElement(input);
  return s;
}

std::optional<std::string> text(const octave_value& input) {
  if (!input.is_string() || input.ndims() != 2 || (input.rows() != 1 && !input.isempty())) return std::nullopt;
  return input.string_value();
}

// An array of these dimensions whose bytes the caller writes: Octave's own constructors
// value-initialise every element, a pass over the memory that the call would repeat. The Array takes
// over memory from operator new and gives it back with operator delete, as std::allocator does.
template <class Result>
Result uninitialised(const dim_vector& dims) {
  using Element = typename Result::element_type;
  std::allocator<Element> allocator;
  const auto count = static_cast<std::size_t>(dims.safe_numel());
  Element* data = allocator.allocate(count);
  try {
    return Result(Array<Element>(data, dims));
  } catch (...) {
    allocator.deallocate(data, count);
    throw;
  }
}

class OctaveHost final : public quarlen::HostInterface {
 public:
  OctaveHost(const octave_value_list& args, int nargout) : args_(args), nargout_(nargout) {}

  int inputCount() const override { return static_cast<int>(args_.length()); }
  int outputsRequested() const override { return nargout_; }
  quarlen::ScalarInput scalarInput(int k) const override { return describe(args_(k - 1)); }
  std::optional<std::string> textInput(int k) const override { return text(args_(k - 1)); }

  quarlen::ImageInput imageInput() const override {
    const octave_value& image = args_(0);
    quarlen::ImageInput input;
    input.className = image.class_name();
    if (!image.is_uint8_type()) return input;
    input.complex = image.iscomplex();
    if (input.complex) return input;
    // Shares the caller's data (a uint8 scalar comes as a new array): kept for the whole call.
    if (!image_) image_ = image.uint8_array_value();
    const dim_vector dims = image_->dims();
    input.rows = static_cast<std::size_t>(dims(0));
    input.columnsTimesPlanes = 1;
    for (int d = 1; d < dims.ndims(); ++d) input.columnsTimesPlanes *= static_cast<std::size_t>(dims(d));
    // Octave keeps at least two dimensions and drops trailing ones, as MATLAB does.
    for (int d = 0; d < dims.ndims(); ++d) input.dimensions.push_back(static_cast<std::size_t>(dims(d)));
    input.bytes = reinterpret_cast<const std::uint8_t*>(image_->data());
    return input;
  }

  std::uint8_t* createResult(std::size_t rows, std::size_t columns, quarlen::ResultForm form) override {
    const auto r = static_cast<octave_idx_type>(rows);
    const auto c = static_cast<octave_idx_type>(columns);
    return form == quarlen::ResultForm::logical ? createOutput<boolNDArray>(dim_vector(r, c))
                                                : createOutput<uint8NDArray>(dim_vector(r, c, 3));
  }
  // A stack's result: rows x columns x 3 x frames, or rows x columns x 1 x frames logical, as
  // uninitialised as a single result: the stack call writes every byte of every frame.
  std::uint8_t* createStackResult(std::size_t rows, std::size_t columns, std::size_t frames,
                                  quarlen::ResultForm form) override {
    const auto r = static_cast<octave_idx_type>(rows);
    const auto c = static_cast<octave_idx_type>(columns);
    const auto f = static_cast<octave_idx_type>(frames);
    return form == quarlen::ResultForm::logical ? createOutput<boolNDArray>(dim_vector(r, c, 1, f))
                                                : createOutput<uint8NDArray>(dim_vector(r, c, 3, f));
  }
  bool resultCleared() const override { return false; }

  // A mask: one byte per element, 1 where it is not zero (any real numeric or logical class).
  quarlen::MaskInput maskInput(int k) const override {
    const octave_value& input = args_(k - 1);
    quarlen::MaskInput m;
    m.className = input.class_name();
    m.numeric = input.isnumeric();
    m.logical = input.islogical();
    if (!m.numeric && !m.logical) return m;
    m.complex = input.iscomplex();
    m.sparse = input.issparse();
    if (m.complex || m.sparse) return m;
    const dim_vector dims = input.dims();
    m.rows = static_cast<std::size_t>(dims(0));
    m.columns = 1;
    for (int d = 1; d < dims.ndims(); ++d) m.columns *= static_cast<std::size_t>(dims(d));
    const NDArray values = input.array_value();
    m.inside.resize(static_cast<std::size_t>(values.numel()));
    for (std::size_t i = 0; i < m.inside.size(); ++i) m.inside[i] = values(static_cast<octave_idx_type>(i)) != 0.0 ? 1 : 0;
    return m;
  }

  // frames x 2 double, a row [low high] per image.
  void setThresholdsOutput(const std::vector<quarlen::Thresholds>& used) override {
    Matrix table(static_cast<octave_idx_type>(used.size()), 2);
    for (std::size_t i = 0; i < used.size(); ++i) {
      table(static_cast<octave_idx_type>(i), 0) = static_cast<double>(used[i].low);
      table(static_cast<octave_idx_type>(i), 1) = static_cast<double>(used[i].high);
    }
    setOutput(1, octave_value(table));
  }

  void print(const std::string& message) override { octave_stdout << message; }
  // Named as the MEX file's warnings are ("quarlen: ..."). A warning that the user has turned into
  // an error throws Octave's own exception from here: it stays Octave's error.
  void warn(const std::string& id, const std::string& message) override {
    warning_with_id(id.c_str(), "quarlen: %s", message.c_str());
  }

  bool interruptPending() override {
    // Octave notes Ctrl-C in a flag that octave_quit() turns into an exception; it is caught here
    // and answered with quarlen:interrupted once everything of the call is freed.
    try {
      octave_quit();
    } catch (const octave::interrupt_exception&) {
      octave_interrupt_state = 0;
      return true;
    }
    return octave_interrupt_state > 0;
  }

  // The outputs the call made, in order (none when it made none).
  const octave_value_list& outputs() const { return outputs_; }

 private:
  // The first output, uninitialised. Its data pointer is taken while this function holds the only
  // reference, so that no write through it can be seen by a copy; the octave_value then shares the
  // same data.
  template <class Result>
  std::uint8_t* createOutput(const dim_vector& dims) {
    Result result = uninitialised<Result>(dims);
    auto* data = reinterpret_cast<std::uint8_t*>(result.fortran_vec());
    setOutput(0, octave_value(result));
    return data;
  }

  void setOutput(int k, const octave_value& value) {
    if (outputs_.length() <= k) outputs_.resize(k + 1);
    outputs_(k) = value;
  }

  const octave_value_list& args_;
  int nargout_;
  mutable std::optional<uint8NDArray> image_;
  octave_value_list outputs_;
};

Cell cellOfText(const std::vector<std::string>& texts) {
  Cell cell(dim_vector(1, static_cast<octave_idx_type>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) cell(static_cast<octave_idx_type>(i)) = texts[i];
  return cell;
}

// quarlen('info'): what a call would run on now, with the MEX file's fields in its order.
octave_value infoStruct() {
  const quarlen::ModuleInfo info = quarlen::moduleInfo();
  octave_scalar_map s;
  s.assign("version", info.version);
  s.assign("backends", cellOfText(info.backends));
  s.assign("backend", info.backend);
  s.assign("device", info.device);
  s.assign("reason", info.reason);
  s.assign("workers", static_cast<double>(info.workers));
  s.assign("simd", info.simd);
  return s;
}

bool isInfoCall(const octave_value_list& args) {
  if (args.length() != 1) return false;
  const std::optional<std::string> word = text(args(0));
  return word && *word == "info";
}

struct Failure {
  std::string id;
  std::string message;
};

// The error text as the MEX file gives it: Octave's "quarlen: " in front of the gateway's message,
// which carries no name of its own.
Failure failure(const char* id, const std::string& message) {
  std::string text = message;
  const std::string prefix = "quarlen: ";
  while (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return {id, prefix + text};
}

// The help text is quarlen.m's, the file that documents the MEX file and lies beside the oct-file
// in every install (the build folder, the Octave package, build_quarlen.m's folder): read when
// Octave loads the oct-file, by Octave's own reader, so that `help quarlen` shows the same text
// whichever front end runs. One text, kept in one file.
std::string helpText() {
  const std::string fallback =
      "quarlen: Canny edges of an 8-bit image, computed over 16 x 16-pixel tiles.\n"
      "  edges = quarlen(image, channels, thresholdLow, thresholdHigh, hysteresisIts, sigma, Name, Value, ...)\n"
      "  info = quarlen('info')\n"
      "The full help text is in quarlen.m, which was not found beside quarlen.oct.\n";
#if defined(__unix__) || defined(__APPLE__)
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&helpText), &self) == 0 || self.dli_fname == nullptr) return fallback;
  std::string folder = self.dli_fname;
  const std::size_t slash = folder.find_last_of('/');
  folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
  try {
    const octave_value_list got = octave::feval("get_help_text_from_file", octave_value(folder + "/quarlen.m"), 1);
    if (got.length() > 0 && got(0).is_string() && !got(0).string_value().empty()) return got(0).string_value();
  } catch (...) {  // no such file, or not readable: the short text
  }
#endif
  return fallback;
}

}  // namespace

// Octave finds the function by its installer's symbol, which Octave's headers leave to the
// default visibility: visible here whatever visibility the build gives everything else.
#pragma GCC visibility push(default)
DEFUN_DLD(quarlen, args, nargout, helpText()) {
  std::optional<Failure> failed;
  octave_value_list outputs;
  try {
    if (isInfoCall(args)) return octave_value_list(infoStruct());
    OctaveHost host(args, nargout);
    quarlen::runGateway(host);
    // A Ctrl-C that came after the call's last look (while its result was being written) is still
    // the call's: answered here, Octave goes on at the caller's catch instead of aborting it.
    if (host.interruptPending()) throw quarlen::QuarlenError("quarlen:interrupted", "the call was interrupted");
    outputs = host.outputs();
  } catch (const quarlen::QuarlenError& error) {
    failed = failure(error.id().c_str(), error.what());
  } catch (const octave::execution_exception&) {
    throw;  // an error of Octave's own, such as one of our warnings turned into an error
  } catch (const octave::interrupt_exception&) {
    octave_interrupt_state = 0;
    failed = failure("quarlen:interrupted", "the call was interrupted");
  } catch (const std::bad_alloc&) {
    failed = failure("quarlen:outOfMemory", "out of memory");
  } catch (const std::exception& error) {
    failed = failure("quarlen:internal", std::string("internal error: ") + error.what());
  }
  // Raised once everything of the call is gone, the result included.
  if (failed) error_with_id(failed->id.c_str(), "%s", failed->message.c_str());
  return outputs;
}
#pragma GCC visibility pop
