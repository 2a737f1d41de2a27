// libFuzzer target: whole calls through the gateway on the in-memory host, with inputs of every
// class and shape, good and bad values and random options. A call must either fill a result of
// the right form or throw a QuarlenError with one of the module's identifiers; anything else (a
// crash, a sanitizer report, another exception, a result of the wrong size) is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "entry/gateway.h"
#include "frontends/inmemory/in_memory_host.h"
#include "runtime/backend.h"
#include "runtime/cpu/executor.h"

namespace {

using quarlen::InMemoryHost;
using quarlen::InputValue;

// Reads the fuzzer's bytes front to back; past the end everything reads as 0.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : byte() % n; }
  double real() {
    double value = 0;
    std::uint8_t bytes[sizeof value] = {};
    for (auto& b : bytes) b = byte();
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  std::vector<std::uint8_t> rest(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = byte();
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A value for inputs 2 to 6 or an option's value: mostly plausible numbers, some of every bad kind.
InputValue value(Reader& in) {
  static const double numbers[] = {0,
                                   1,
                                   3,
                                   3.7,
                                   10,
                                   40,
                                   100,
                                   1e9,
                                   -1,
                                   0.5,
                                   1e-30,
                                   1e30,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()};
  static const char* texts[] = {"logical", "uint8", "rgb", "bgr", "replicate", "zero", "cpu", "auto", "cuda", "", "x"};
  switch (in.below(10)) {
    case 0:
      return in.real();
    case 1:
      return InputValue::empty();
    case 2:
      return texts[in.below(std::size(texts))];
    case 3:
      return InputValue::logical(in.byte() & 1);
    case 4:
      return InputValue::ofClass("double", {1, 2});
    case 5: {
      InputValue v(numbers[in.below(std::size(numbers))]);
      v.complex = (in.byte() & 1) != 0;
      v.sparse = !v.complex;
      return v;
    }
    case 6:
      return InputValue::ofClass(in.byte() & 1 ? "cell" : "function_handle");
    default:
      return numbers[in.below(std::size(numbers))];
  }
}

InputValue optionName(Reader& in) {
  static const char* names[] = {"Output", "ColorOrder", "Border", "Quiet", "Workers", "Backend", "border", "x"};
  if (in.below(8) == 0) return value(in);
  return names[in.below(std::size(names))];
}

const std::set<std::string> IDENTIFIERS = {"quarlen:usage",       "quarlen:badImage",      "quarlen:badArgument",
                                           "quarlen:badOption",   "quarlen:imageTooLarge", "quarlen:outOfMemory",
                                           "quarlen:deviceError", "quarlen:interrupted"};

quarlen::cpu::CpuExecutor& executor() {
  static quarlen::cpu::CpuExecutor* runtime = [] {
    auto* e = new quarlen::cpu::CpuExecutor(quarlen::cpu::CpuExecutorOptions{.workers = 1});
    quarlen::registerCannyModule(*e);
    return e;
  }();
  return *runtime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  static const char* classes[] = {"uint8",  "uint8",           "uint8",          "uint8", "double",
                                  "single", "function_handle", "containers.Map", "cell",  "logical"};
  InMemoryHost host;
  host.imageClass = classes[in.below(std::size(classes))];
  host.imageComplex = in.below(16) == 0;
  const std::size_t rows = in.below(70);
  const std::size_t planes = 1 + in.below(4);
  const std::size_t columns = in.below(70);
  // Now and then a 4-D stack of frames, rows x columns x planes x frames.
  const std::size_t frames = in.below(8) == 0 ? in.below(4) : 1;
  const bool stack = frames != 1 || in.below(16) == 0;
  host.rows = rows;
  host.columnsTimesPlanes = columns * planes * frames;
  if (stack) host.dimensions = {rows, columns, planes, frames};
  host.image = in.rest(rows * columns * planes * frames);
  host.outputs = in.below(8) == 0 ? 2 : 1;
  host.refuseResult = in.below(32) == 0;
  const std::size_t inputs = in.below(8) == 0 ? in.below(6) : 6 + in.below(5);
  for (std::size_t k = 2; k <= inputs; ++k) {
    if (k == 2 && in.below(4) != 0)
      host.arguments.push_back(static_cast<double>(planes));
    else
      host.arguments.push_back(k <= 6 ? value(in) : (k % 2 == 1 ? optionName(in) : value(in)));
  }
  const int interruptAfter = in.below(8) == 0 ? static_cast<int>(in.below(12)) : -1;
  int polls = 0;
  host.interrupt = [&] { return interruptAfter >= 0 && polls++ >= interruptAfter; };

  try {
    quarlen::runGateway(host, executor());
  } catch (const quarlen::QuarlenError& error) {
    if (IDENTIFIERS.count(error.id()) == 0) std::abort();
    if (executor().liveAllocations() != 0) std::abort();
    return 0;
  }
  if (executor().liveAllocations() != 0) std::abort();
  if (host.refuseResult) return 0;  // only an empty result can be refused without an error
  // A well-formed result of the image's size (of the stack's frame size and count).
  const auto channels = static_cast<std::size_t>(host.arguments[0].elements.at(0));
  const std::size_t width = stack ? columns : host.columnsTimesPlanes / channels;
  const std::size_t perPixel = host.resultForm == quarlen::ResultForm::logical ? 1 : 3;
  if (host.resultRows != rows || host.resultColumns != width || host.resultFrames != (stack ? frames : 0) ||
      host.result.size() != rows * width * perPixel * frames)
    std::abort();
  for (std::uint8_t b : host.result)
    if (b != 0 && b != (perPixel == 1 ? 1 : 255)) std::abort();
  return 0;
}
