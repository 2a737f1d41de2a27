// A host that lives in memory: the front end of the tests, the fuzzer and the benchmark. It holds the
// inputs of one call and collects the result, the console text and the warnings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/host_interface.h"

namespace quarlen {

// One input after the image, as an array of the caller's language would hold it.
struct InputValue {
  std::string className = "double";
  std::vector<double> elements;     // numeric or logical data
  std::optional<std::string> text;  // set: a character row vector
  bool complex = false;
  bool sparse = false;

  InputValue() = default;
  InputValue(double value) : elements{value} {}                      // NOLINT: a number reads as its scalar
  InputValue(int value) : InputValue(static_cast<double>(value)) {}  // NOLINT
  InputValue(const char* value) : className("char"), text(value) {}  // NOLINT: text reads as a char row
  static InputValue empty() { return InputValue{}; }
  static InputValue logical(bool value) {
    InputValue v(value ? 1.0 : 0.0);
    v.className = "logical";
    return v;
  }
  static InputValue ofClass(std::string name, std::vector<double> elements = {}) {
    InputValue v;
    v.className = std::move(name);
    v.elements = std::move(elements);
    return v;
  }
  // A rows x columns array, elements column-major.
  static InputValue array(std::string name, std::size_t rowCount, std::size_t columnCount,
                          std::vector<double> elements) {
    InputValue v = ofClass(std::move(name), std::move(elements));
    v.rows = rowCount;
    v.columns = columnCount;
    return v;
  }
  std::size_t rows = 1;  // an array's shape; a scalar or a row of `elements` by default
  std::size_t columns = 0;  // 0: elements.size()
};

class InMemoryHost final : public HostInterface {
 public:
  // A well-formed call on a rows x columns x planes uint8 image stored column-major plane by plane.
  static InMemoryHost call(std::vector<std::uint8_t> image, std::size_t rows, std::size_t columns, std::size_t planes,
                           double channels, double thresholdLow, double thresholdHigh, double hysteresisIts,
                           double sigma);
  // The same call on a rows x columns x planes x frames stack, frame after frame.
  static InMemoryHost stackCall(std::vector<std::uint8_t> image, std::size_t rows, std::size_t columns,
                                std::size_t planes, std::size_t frames, double channels, double thresholdLow,
                                double thresholdHigh, double hysteresisIts, double sigma);

  int inputCount() const override { return 1 + static_cast<int>(arguments.size()); }
  int outputsRequested() const override { return outputs; }
  ScalarInput scalarInput(int k) const override;
  std::optional<std::string> textInput(int k) const override;
  ImageInput imageInput() const override;
  std::uint8_t* createResult(std::size_t rows, std::size_t columns, ResultForm form) override;
  std::uint8_t* createStackResult(std::size_t rows, std::size_t columns, std::size_t frames,
                                  ResultForm form) override;
  void print(const std::string& text) override { console += text; }
  void warn(const std::string& id, const std::string& text) override { warnings.push_back({id, text}); }
  bool interruptPending() override { return interrupt && interrupt(); }
  MaskInput maskInput(int k) const override;
  void setThresholdsOutput(const std::vector<Thresholds>& used) override {
    thresholdRows = used;
    if (!used.empty()) thresholdsOutput = {static_cast<double>(used.front().low), static_cast<double>(used.front().high)};
  }
  bool resultCleared() const override { return !poisonResult; }

  // Appends name-value pairs after the six inputs.
  InMemoryHost& with(const InputValue& name, const InputValue& value) {
    arguments.push_back(name);
    arguments.push_back(value);
    return *this;
  }

  // Inputs.
  int outputs = 1;
  std::vector<std::uint8_t> image;
  std::size_t rows = 0;
  std::size_t columnsTimesPlanes = 0;
  std::vector<std::size_t> dimensions;  // empty: rows x columnsTimesPlanes
  std::string imageClass = "uint8";
  bool imageComplex = false;
  std::vector<InputValue> arguments;  // inputs 2, 3, ...
  // Failures of the host: createResult returns nullptr, or throws (as Octave's allocation does).
  bool refuseResult = false;
  bool throwOnResult = false;
  // The result comes uninitialised, as an array that a host allocates without clearing it: filled
  // with this byte, which the call must overwrite everywhere.
  std::optional<std::uint8_t> poisonResult;
  std::function<bool()> interrupt;

  // Outputs.
  std::vector<std::uint8_t> result;
  std::size_t resultRows = 0;
  std::size_t resultColumns = 0;
  std::size_t resultFrames = 0;  // 0: a single image's result
  ResultForm resultForm = ResultForm::planes;
  bool resultCreated = false;
  std::string console;
  std::vector<std::pair<std::string, std::string>> warnings;  // identifier, text
  std::optional<std::pair<double, double>> thresholdsOutput;  // the first image's
  std::vector<Thresholds> thresholdRows;                     // every image's
};

}  // namespace quarlen
