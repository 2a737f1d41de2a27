// The seam between the host code and whatever runs the kernels: a GPU through the CUDA runtime, or
// the CPU executor. Device memory is named by 32-bit device addresses, and a launch follows the
// runtime's three-step protocol: configure, set up the arguments at their offsets in the parameter
// block, launch by kernel key. Every operation returns 0 on success and a nonzero code otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/module.h"

namespace quarlen {

using DeviceAddress = std::uint32_t;  // 0 is the null address
using ModuleHandle = std::uint32_t;

struct Dim3 {
  unsigned x = 1;
  unsigned y = 1;
  unsigned z = 1;
  friend bool operator==(const Dim3&, const Dim3&) = default;
};

inline constexpr std::size_t PARAMETER_BLOCK_BYTES = 256;

// setDevice(): the device that is current on the calling thread.
inline constexpr int CALLERS_DEVICE = -1;

enum RuntimeStatus : int {
  runtimeSuccess = 0,
  runtimeInvalidValue = 1,
  runtimeMemoryAllocation = 2,
  runtimeInvalidConfiguration = 9,
  runtimeInvalidDeviceFunction = 98,
  runtimeNoDevice = 100,
};

class GpuRuntime {
 public:
  virtual ~GpuRuntime() = default;

  virtual const char* name() const = 0;

  // Selects the device of the call: CALLERS_DEVICE, the one current on the calling thread, which a
  // runtime uses without changing the thread's state.
  virtual int setDevice(int device) = 0;
  // Device memory. The CPU executor and this module's CUDA runtime both hand out memory that is
  // 256-byte aligned; clear() sets bytes to 0.
  virtual int malloc(DeviceAddress* slot, std::size_t bytes) = 0;
  virtual int free(DeviceAddress address) = 0;
  virtual int clear(DeviceAddress address, std::size_t bytes) = 0;

  // The three kinds of copy. Each is complete on return, after every earlier launch.
  virtual int copyHostToDevice(DeviceAddress destination, const void* source, std::size_t bytes) = 0;
  virtual int copyDeviceToHost(void* destination, DeviceAddress source, std::size_t bytes) = 0;
  virtual int copyDeviceToDevice(DeviceAddress destination, DeviceAddress source, std::size_t bytes) = 0;
  // Whether two allocations hold the same first `bytes` bytes, after every earlier launch. This
  // default reads both back; a runtime may compare where the memory is.
  virtual int compareDeviceBytes(DeviceAddress a, DeviceAddress b, std::size_t bytes, bool* equal) {
    if (equal == nullptr) return runtimeInvalidValue;
    *equal = false;
    std::vector<unsigned char> left(bytes), right(bytes);
    if (int status = copyDeviceToHost(left.data(), a, bytes); status != runtimeSuccess) return status;
    if (int status = copyDeviceToHost(right.data(), b, bytes); status != runtimeSuccess) return status;
    *equal = left == right;
    return runtimeSuccess;
  }

  // The launch protocol.
  virtual int configureCall(Dim3 grid, Dim3 block, std::size_t sharedBytes, int stream) = 0;
  virtual int setupArgument(const void* argument, std::size_t size, std::size_t offset) = 0;
  virtual int launch(KernelId key) = 0;
  virtual int synchronize() = 0;

  // The module registry.
  virtual ModuleHandle registerModule(const char* moduleName) = 0;
  virtual int registerFunction(ModuleHandle module, KernelId key, const char* kernelName) = 0;
  virtual void unregisterModule(ModuleHandle module) = 0;
  virtual std::vector<std::string> registeredKernels() const = 0;

  // The runtime's own account of a nonzero status that one of its operations returned, for error
  // messages: the CUDA runtime gives the failing CUDA call, the error's name and CUDA's message.
  virtual std::string describeStatus(int status) const {
    switch (status) {
      case runtimeInvalidValue:
        return "invalid value";
      case runtimeMemoryAllocation:
        return "out of memory";
      case runtimeInvalidConfiguration:
        return "invalid launch configuration";
      case runtimeInvalidDeviceFunction:
        return "no such kernel";
      case runtimeNoDevice:
        return "no device";
      default:
        return "error " + std::to_string(status);
    }
  }
};

}  // namespace quarlen
