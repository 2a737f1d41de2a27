// What the module needs of the program that calls it (MATLAB, Octave, a test): the inputs of one
// call, a place for the result, a console, warnings and a way to ask whether the user interrupted.
//
// A host describes an input (its class, shape, complexity) before any data of it is read, and reads
// data only of the classes the gateway asks for: function handles, objects, cells and structs are
// named by their class and never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/thresholds.h"

namespace quarlen {

struct ImageInput {
  std::string className;                // "uint8", "double", "function_handle", ...
  bool complex = false;                 // has an imaginary part
  std::size_t rows = 0;                 // rows, columns and bytes only for a real uint8 array
  std::size_t columnsTimesPlanes = 0;   // the product of all dimensions after the first
  const std::uint8_t* bytes = nullptr;  // column-major planes, as the caller stores them
  // Every dimension of the array as the caller's language gives it (MATLAB drops trailing ones), for
  // a real uint8 array; a host that leaves it empty offers no stacks of frames.
  std::vector<std::size_t> dimensions;
};

// Input k as the gateway sees a number: what it is, and its first element when it has one.
struct ScalarInput {
  std::string className;  // "double", "int32", "logical", "char", "cell", ...
  bool numeric = false;   // a numeric class (logical, char and everything else are not)
  bool logical = false;
  bool complex = false;
  bool sparse = false;
  std::size_t elements = 0;
  double value = 0.0;  // the first element; read only for a real, full numeric or logical array
};

// Input k as a mask: what it is, its shape, and one byte per element, 1 where it is non-zero.
struct MaskInput {
  std::string className;  // "logical", "double", "uint8", ...
  bool numeric = false;
  bool logical = false;
  bool complex = false;
  bool sparse = false;
  std::size_t rows = 0;
  std::size_t columns = 0;  // the product of all dimensions after the first
  std::vector<std::uint8_t> inside;  // rows x columns, column-major; only for a real, full numeric or logical array
};

// The result's form: uint8 rows x columns x 3, or a rows x columns logical array.
enum class ResultForm { planes, logical };

class HostInterface {
 public:
  virtual ~HostInterface() = default;

  virtual int inputCount() const = 0;
  virtual int outputsRequested() const = 0;
  // Input k, 2 <= k <= inputCount().
  virtual ScalarInput scalarInput(int k) const = 0;
  // Input k as text when it is a character row vector; nullopt otherwise.
  virtual std::optional<std::string> textInput(int k) const = 0;
  // Input 1.
  virtual ImageInput imageInput() const = 0;
  // Creates the result as the first output: rows x columns x 3 uint8 bytes, or rows x columns
  // logical bytes. Returns its data, or nullptr when it could not be created.
  virtual std::uint8_t* createResult(std::size_t rows, std::size_t columns, ResultForm form) = 0;
  // Whether the result that createResult() made is filled with zeros. A host that hands over
  // uninitialised memory (and so spares a pass over it) says false, and the call writes every byte.
  virtual bool resultCleared() const { return true; }
  // Creates the zero-filled result of a stack of `frames` frames as the first output: rows x columns
  // x 3 x frames uint8 bytes, or rows x columns x 1 x frames logical bytes. Returns its data, or
  // nullptr when it could not be created. Only asked of hosts that give the image's dimensions.
  virtual std::uint8_t* createStackResult(std::size_t /*rows*/, std::size_t /*columns*/, std::size_t /*frames*/,
                                          ResultForm /*form*/) {
    return nullptr;
  }
  virtual void print(const std::string& text) = 0;
  // A warning with an identifier that the user can turn off.
  virtual void warn(const std::string& id, const std::string& text) = 0;
  // Whether the user asked to stop the running call (Ctrl-C). Asked on the calling thread.
  virtual bool interruptPending() { return false; }
  // Input k read as a mask. A host that cannot read arrays describes every input as "unsupported".
  virtual MaskInput maskInput(int k) const {
    (void)k;
    MaskInput m;
    m.className = "unsupported";
    return m;
  }
  // Sets the second output, when the caller asked for two: the thresholds each image used, one row
  // [thresholdLow thresholdHigh] per image (frames x 2 double; 1 x 2 for one image).
  virtual void setThresholdsOutput(const std::vector<Thresholds>& used) { (void)used; }
};

}  // namespace quarlen
