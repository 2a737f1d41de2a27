// The MATLAB / Octave front end: mexFunction over the mx and mex operations.
//
//   edges = quarlen(image, channels, thresholdLow, thresholdHigh, hysteresisIts, sigma, Name, Value, ...)
//   info = quarlen('info')
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "entry/gateway.h"
#include "entry/info.h"
#include "mex.h"
#include "runtime/backend.h"
#include "runtime/cpu/executor.h"
#include "runtime/cpu/thread_pool.h"

#if defined(MATLAB_MEX_FILE)
// MATLAB's own test for a pending Ctrl-C; undocumented, but the one that MEX files use.
extern "C" bool utIsInterruptPending();
#else
#include "quit.h"
#if __has_include("version.h")
#include "version.h"  // Octave's, beside mex.h
#endif
#endif

// An uninitialised numeric result, which the call then writes byte for byte: MATLAB has one, and
// Octave's MEX interface since version 7.
#if defined(MATLAB_MEX_FILE) || (defined(OCTAVE_MAJOR_VERSION) && OCTAVE_MAJOR_VERSION >= 7)
#define QUARLEN_UNINIT_RESULT 1
#else
#define QUARLEN_UNINIT_RESULT 0
#endif

namespace {

// Reads only what the class of an input allows: the data of function handles, objects, cells and
// structs is never asked for (Octave aborts when it is), and not even their size, which an object's
// class may define with code of its own.
quarlen::ScalarInput describe(const mxArray* input) {
  quarlen::ScalarInput s;
  s.className = mxGetClassName(input);
  s.numeric = mxIsNumeric(input);
  s.logical = mxIsLogical(input);
  if (!s.numeric && !s.logical && !mxIsChar(input)) return s;
  s.complex = mxIsComplex(input);
  s.sparse = mxIsSparse(input);
  s.elements = mxGetNumberOfElements(input);
  if ((s.numeric || s.logical) && !s.complex && !s.sparse && s.elements > 0) s.value = mxGetScalar(input);
  return s;
}

std::optional<std::string> text(const mxArray* input) {
  if (!mxIsChar(input) || mxGetNumberOfDimensions(input) != 2 || (mxGetM(input) != 1 && !mxIsEmpty(input)))
    return std::nullopt;
  char* chars = mxArrayToString(input);
  if (chars == nullptr) return std::nullopt;
  std::string value(chars);
  mxFree(chars);
  return value;
}

// One byte per element of a real numeric or logical array, 1 where the element is not zero.
template <class T>
void nonZero(const mxArray* input, std::vector<std::uint8_t>& inside) {
  const T* data = static_cast<const T*>(mxGetData(input));
  const std::size_t n = mxGetNumberOfElements(input);
  inside.resize(n);
  for (std::size_t i = 0; i < n; ++i) inside[i] = data[i] != T{0} ? 1 : 0;
}

quarlen::MaskInput describeMask(const mxArray* input) {
  quarlen::MaskInput m;
  m.className = mxGetClassName(input);
  m.numeric = mxIsNumeric(input);
  m.logical = mxIsLogical(input);
  if (!m.numeric && !m.logical) return m;
  m.complex = mxIsComplex(input);
  m.sparse = mxIsSparse(input);
  if (m.complex || m.sparse) return m;
  m.rows = mxGetM(input);
  m.columns = mxGetN(input);
  switch (mxGetClassID(input)) {
    case mxLOGICAL_CLASS: nonZero<mxLogical>(input, m.inside); break;
    case mxDOUBLE_CLASS: nonZero<double>(input, m.inside); break;
    case mxSINGLE_CLASS: nonZero<float>(input, m.inside); break;
    case mxINT8_CLASS: nonZero<std::int8_t>(input, m.inside); break;
    case mxUINT8_CLASS: nonZero<std::uint8_t>(input, m.inside); break;
    case mxINT16_CLASS: nonZero<std::int16_t>(input, m.inside); break;
    case mxUINT16_CLASS: nonZero<std::uint16_t>(input, m.inside); break;
    case mxINT32_CLASS: nonZero<std::int32_t>(input, m.inside); break;
    case mxUINT32_CLASS: nonZero<std::uint32_t>(input, m.inside); break;
    case mxINT64_CLASS: nonZero<std::int64_t>(input, m.inside); break;
    case mxUINT64_CLASS: nonZero<std::uint64_t>(input, m.inside); break;
    default: m.numeric = m.logical = false; break;
  }
  return m;
}

class MexHost final : public quarlen::HostInterface {
 public:
  MexHost(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
      : nlhs_(nlhs), plhs_(plhs), nrhs_(nrhs), prhs_(prhs) {}

  int inputCount() const override { return nrhs_; }
  int outputsRequested() const override { return nlhs_; }
  quarlen::ScalarInput scalarInput(int k) const override { return describe(prhs_[k - 1]); }
  std::optional<std::string> textInput(int k) const override { return text(prhs_[k - 1]); }

  quarlen::ImageInput imageInput() const override {
    const mxArray* image = prhs_[0];
    quarlen::ImageInput input;
    input.className = mxGetClassName(image);
    if (!mxIsUint8(image)) return input;
    input.complex = mxIsComplex(image);
    if (input.complex) return input;
    input.rows = mxGetM(image);
    input.columnsTimesPlanes = mxGetN(image);
    input.bytes = static_cast<const std::uint8_t*>(mxGetData(image));
    const mwSize* dims = mxGetDimensions(image);
    input.dimensions.assign(dims, dims + mxGetNumberOfDimensions(image));
    return input;
  }

  std::uint8_t* createResult(std::size_t rows, std::size_t columns, quarlen::ResultForm form) override {
    if (form == quarlen::ResultForm::logical) {
      plhs_[0] = mxCreateLogicalMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(columns));
    } else {
      const mwSize dims[3] = {static_cast<mwSize>(rows), static_cast<mwSize>(columns), 3};
#if QUARLEN_UNINIT_RESULT
      plhs_[0] = mxCreateUninitNumericArray(3, const_cast<mwSize*>(dims), mxUINT8_CLASS, mxREAL);
      uninitialised_ = true;
#else
      plhs_[0] = mxCreateNumericArray(3, dims, mxUINT8_CLASS, mxREAL);
#endif
    }
    return plhs_[0] != nullptr ? static_cast<std::uint8_t*>(mxGetData(plhs_[0])) : nullptr;
  }

  quarlen::MaskInput maskInput(int k) const override { return describeMask(prhs_[k - 1]); }
  // frames x 2 double, a row [low high] per image (column-major: the lows, then the highs).
  void setThresholdsOutput(const std::vector<quarlen::Thresholds>& used) override {
    mxArray* table = mxCreateDoubleMatrix(static_cast<mwSize>(used.size()), 2, mxREAL);
    if (table == nullptr) throw quarlen::QuarlenError("quarlen:outOfMemory", "could not create the thresholds output");
    double* values = static_cast<double*>(mxGetData(table));
    for (std::size_t i = 0; i < used.size(); ++i) {
      values[i] = static_cast<double>(used[i].low);
      values[used.size() + i] = static_cast<double>(used[i].high);
    }
    plhs_[1] = table;
  }

  // The logical result has no uninitialised form: it comes cleared.
  bool resultCleared() const override { return !uninitialised_; }
  std::uint8_t* createStackResult(std::size_t rows, std::size_t columns, std::size_t frames,
                                  quarlen::ResultForm form) override {
    const bool logical = form == quarlen::ResultForm::logical;
    uninitialised_ = false;
    const mwSize dims[4] = {static_cast<mwSize>(rows), static_cast<mwSize>(columns), logical ? mwSize{1} : mwSize{3},
                            static_cast<mwSize>(frames)};
    plhs_[0] = logical ? mxCreateLogicalArray(4, dims) : mxCreateNumericArray(4, dims, mxUINT8_CLASS, mxREAL);
    return plhs_[0] != nullptr ? static_cast<std::uint8_t*>(mxGetData(plhs_[0])) : nullptr;
  }

  void print(const std::string& message) override { mexPrintf("%s", message.c_str()); }
  void warn(const std::string& id, const std::string& message) override {
    mexWarnMsgIdAndTxt(id.c_str(), "%s", message.c_str());
  }

  bool interruptPending() override {
#if defined(MATLAB_MEX_FILE)
    return utIsInterruptPending();
#else
    // Octave notes Ctrl-C in a flag that octave_quit() turns into an exception; it is caught here
    // and answered with quarlen:interrupted once everything of the call is freed.
    try {
      octave_quit();
    } catch (const octave::interrupt_exception&) {
      octave_interrupt_state = 0;
      return true;
    }
    return octave_interrupt_state > 0;
#endif
  }

 private:
  int nlhs_;
  mxArray** plhs_;
  int nrhs_;
  const mxArray** prhs_;
  bool uninitialised_ = false;
};

mxArray* cellOfText(const std::vector<std::string>& texts) {
  mxArray* cell = mxCreateCellMatrix(1, static_cast<mwSize>(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i)
    mxSetCell(cell, static_cast<mwIndex>(i), mxCreateString(texts[i].c_str()));
  return cell;
}

// quarlen('info'): what a call would run on now.
mxArray* infoStruct() {
  const quarlen::ModuleInfo info = quarlen::moduleInfo();
  const char* fields[] = {"version", "backends", "backend", "device", "reason", "workers", "simd"};
  mxArray* s = mxCreateStructMatrix(1, 1, 7, fields);
  mxSetField(s, 0, "version", mxCreateString(info.version.c_str()));
  mxSetField(s, 0, "backends", cellOfText(info.backends));
  mxSetField(s, 0, "backend", mxCreateString(info.backend.c_str()));
  mxSetField(s, 0, "device", mxCreateString(info.device.c_str()));
  mxSetField(s, 0, "reason", mxCreateString(info.reason.c_str()));
  mxSetField(s, 0, "workers", mxCreateDoubleScalar(info.workers));
  mxSetField(s, 0, "simd", mxCreateString(info.simd.c_str()));
  return s;
}

bool isInfoCall(int nrhs, const mxArray* prhs[]) {
  if (nrhs != 1) return false;
  const std::optional<std::string> word = text(prhs[0]);
  return word && *word == "info";
}

// `clear quarlen`, `clear mex` and leaving MATLAB: the CPU executor's spare memory goes back to the
// system, and the worker threads are stopped and joined here, while the library is still loaded. On
// Windows the static destructors run under the loader lock, which exiting threads wait for: joining
// them there would never return.
void unload() {
  // The CPU executor itself, never the automatic choice: that could open CUDA while the library is
  // being unloaded.
  if (auto* executor = dynamic_cast<quarlen::cpu::CpuExecutor*>(&quarlen::runtimeFor(quarlen::BackendChoice::cpu)))
    executor->releaseSpares();
  quarlen::cpu::stopSharedPool();
}

// The error is raised only after every C++ object of the call is gone: MATLAB leaves a MEX function
// by a long jump, which would skip their destructors.
char errorId[128];
char errorText[1024];

// The host names the function in front of the message (Octave: "quarlen: ...", MATLAB: "Error using
// quarlen"), so the text itself carries no name of its own.
void keepError(const char* id, const char* message) {
  const char* prefix = "quarlen: ";
  while (std::strncmp(message, prefix, std::strlen(prefix)) == 0) message += std::strlen(prefix);
  std::snprintf(errorId, sizeof errorId, "%s", id);
  std::snprintf(errorText, sizeof errorText, "%s", message);
}

}  // namespace

// The one symbol the host looks up (the build hides all others).
#if defined(_WIN32)
#define QUARLEN_MEX_EXPORT __declspec(dllexport)
#else
#define QUARLEN_MEX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" QUARLEN_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static bool atExitRegistered = false;
  if (!atExitRegistered) atExitRegistered = mexAtExit(unload) == 0;
  try {
    if (isInfoCall(nrhs, prhs)) {
      plhs[0] = infoStruct();
      return;
    }
    MexHost host(nlhs, plhs, nrhs, prhs);
    quarlen::runGateway(host);
    // A Ctrl-C that came after the call's last look (while its result was being written) is still
    // the call's: answered here, Octave goes on at the caller's catch instead of aborting it.
    if (host.interruptPending()) throw quarlen::QuarlenError("quarlen:interrupted", "the call was interrupted");
    return;
  } catch (const quarlen::QuarlenError& error) {
    keepError(error.id().c_str(), error.what());
#if !defined(MATLAB_MEX_FILE)
  } catch (const octave::execution_exception&) {
    throw;  // an error of Octave's own, such as one of our warnings turned into an error: it stays so
#endif
  } catch (const std::bad_alloc&) {
    keepError("quarlen:outOfMemory", "out of memory");
  } catch (const std::exception& error) {
    keepError("quarlen:internal", (std::string("internal error: ") + error.what()).c_str());
  }
  mexErrMsgIdAndTxt(errorId, "%s", errorText);
}
