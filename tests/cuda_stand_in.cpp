// A stand-in for the CUDA runtime library, linked in its place under the real CUDA backend object so
// that the backend's host code runs on a machine without a GPU. Kernels do not run. It follows the
// error rules NVIDIA documents:
//  - a failing call records its error as the calling thread's last error; a successful call leaves
//    the last error alone;
//  - cudaGetLastError returns the last error and resets it to cudaSuccess; cudaPeekAtLastError
//    returns it and leaves it;
//  - a sticky error (a kernel fault) is the answer of every later call on that device, including
//    cudaGetLastError, until cudaDeviceReset, which also frees every allocation on the device;
//  - the current device is per host thread, device 0 until cudaSetDevice.
// It also checks what a real device would fault on later: every pointer handed to a launch must be
// the base of a live allocation on the current device.
#include "tests/cuda_stand_in.h"

#include <cuda_runtime_api.h>
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Allocation {
  std::size_t bytes;
  int device;
};

struct Kernel {
  std::string name;               // demangled
  std::vector<std::string> params;  // parameter types, as the demangler spells them
};

std::recursive_mutex mutex;
cuda_stand_in::State state;
thread_local cudaError_t lastError = cudaSuccess;
thread_local int currentDevice = 0;
std::map<void*, Allocation> allocations;
std::map<const void*, Kernel> kernels;  // by host entry
std::vector<cudaError_t> sticky(8, cudaSuccess);

cudaError_t fail(cudaError_t error) {
  lastError = error;
  return error;
}

cudaError_t stickyHere() { return sticky[static_cast<std::size_t>(currentDevice)]; }

// The parameter types of a demangled function name: the last parenthesised list, split at the
// commas outside template brackets.
std::vector<std::string> parameterTypes(const std::string& name) {
  std::vector<std::string> types;
  const std::size_t open = name.rfind('(');
  const std::size_t close = name.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return types;
  int depth = 0;
  std::string current;
  for (std::size_t i = open + 1; i < close; ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      types.push_back(current);
      current.clear();
    } else if (!(c == ' ' && current.empty())) {
      current += c;
    }
  }
  types.push_back(current);
  return types;
}

}  // namespace

namespace cuda_stand_in {

State& control() { return state; }

void reset() {
  std::lock_guard lock(mutex);
  for (auto& [pointer, allocation] : allocations) std::free(pointer);
  allocations.clear();
  const int devices = state.devices;
  const int major = state.major;
  const int minor = state.minor;
  state = State{};
  state.devices = devices;
  state.major = major;
  state.minor = minor;
  std::fill(sticky.begin(), sticky.end(), cudaSuccess);
  lastError = cudaSuccess;
  currentDevice = 0;
}

int lastErrorCode() { return static_cast<int>(lastError); }

void setCurrentDevice(int device) { currentDevice = device; }
int currentDeviceOfThisThread() { return currentDevice; }

void* foreignAllocation(std::size_t bytes) {
  void* pointer = nullptr;
  return cudaMalloc(&pointer, bytes) == cudaSuccess ? pointer : nullptr;
}

bool isLive(const void* pointer) {
  std::lock_guard lock(mutex);
  return allocations.count(const_cast<void*>(pointer)) != 0;
}

std::size_t liveAllocations() {
  std::lock_guard lock(mutex);
  return allocations.size();
}

}  // namespace cuda_stand_in

extern "C" {

cudaError_t cudaGetLastError(void) {
  if (stickyHere() != cudaSuccess) return stickyHere();
  const cudaError_t error = lastError;
  lastError = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError(void) { return stickyHere() != cudaSuccess ? stickyHere() : lastError; }

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "cudaSuccess";
    case cudaErrorInvalidValue:
      return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation:
      return "cudaErrorMemoryAllocation";
    case cudaErrorInvalidConfiguration:
      return "cudaErrorInvalidConfiguration";
    case cudaErrorIllegalAddress:
      return "cudaErrorIllegalAddress";
    case cudaErrorNoDevice:
      return "cudaErrorNoDevice";
    default:
      return "cudaErrorUnknown";
  }
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    default:
      return "stand-in error";
  }
}

cudaError_t cudaGetDeviceCount(int* count) {
  *count = state.devices;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  *device = currentDevice;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  std::lock_guard lock(mutex);
  ++state.setDeviceCalls;
  if (device < 0 || device >= state.devices) return fail(cudaErrorInvalidDevice);
  currentDevice = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device) {
  if (device < 0 || device >= state.devices) return fail(cudaErrorInvalidDevice);
  std::memset(properties, 0, sizeof *properties);
  std::strcpy(properties->name, "Stand-in GPU");
  properties->major = state.major;
  properties->minor = state.minor;
  return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void*) {
  std::memset(attributes, 0, sizeof *attributes);
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
  std::lock_guard lock(mutex);
  *pointer = nullptr;
  if (stickyHere() != cudaSuccess) return fail(stickyHere());
  std::size_t held = 0;
  for (const auto& [p, allocation] : allocations) held += allocation.bytes;
  if (bytes > state.memoryBytes || held > state.memoryBytes - bytes) return fail(cudaErrorMemoryAllocation);
  void* memory = std::aligned_alloc(256, (bytes + 255) / 256 * 256);
  if (memory == nullptr) return fail(cudaErrorMemoryAllocation);
  allocations[memory] = Allocation{bytes, currentDevice};
  ++state.mallocCalls;
  state.allocationDevices.push_back(currentDevice);
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  std::lock_guard lock(mutex);
  if (stickyHere() != cudaSuccess) return fail(stickyHere());
  if (pointer == nullptr) return cudaSuccess;  // creates the context, nothing else
  const auto allocation = allocations.find(pointer);
  if (allocation == allocations.end()) return fail(cudaErrorInvalidValue);
  allocations.erase(allocation);
  std::free(pointer);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes) {
  std::lock_guard lock(mutex);
  if (stickyHere() != cudaSuccess) return fail(stickyHere());
  std::memset(pointer, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind kind) {
  std::lock_guard lock(mutex);
  if (stickyHere() != cudaSuccess) return fail(stickyHere());
  if (state.failNextCopy) {  // not sticky: an invalid argument, say
    state.failNextCopy = false;
    return fail(cudaErrorInvalidValue);
  }
  if (kind == cudaMemcpyDeviceToHost) state.bytesToHost += bytes;
  std::memmove(destination, source, bytes);
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) { return stickyHere() != cudaSuccess ? fail(stickyHere()) : cudaSuccess; }

cudaError_t cudaDeviceReset(void) {
  std::lock_guard lock(mutex);
  ++state.resets;
  sticky[static_cast<std::size_t>(currentDevice)] = cudaSuccess;
  lastError = cudaSuccess;
  for (auto it = allocations.begin(); it != allocations.end();)
    if (it->second.device == currentDevice) {
      std::free(it->first);
      it = allocations.erase(it);
    } else {
      ++it;
    }
  return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const void* function, dim3, dim3, void** arguments, std::size_t, cudaStream_t) {
  std::lock_guard lock(mutex);
  if (stickyHere() != cudaSuccess) return fail(stickyHere());
  if (state.refuseNextLaunch) {
    state.refuseNextLaunch = false;
    return fail(cudaErrorInvalidConfiguration);
  }
  const auto kernel = kernels.find(function);
  if (kernel == kernels.end()) {
    state.faults.push_back("a launch of an unregistered function");
    return fail(cudaErrorInvalidDeviceFunction);
  }
  ++state.launches;
  state.launchedKernels.push_back(kernel->second.name);
  for (std::size_t i = 0; i < kernel->second.params.size(); ++i) {
    const std::string& type = kernel->second.params[i];
    if (type.empty() || type.back() != '*') continue;
    void* pointer = *static_cast<void**>(arguments[i]);
    const auto allocation = allocations.find(pointer);
    if (allocation == allocations.end() || allocation->second.device != currentDevice)
      state.faults.push_back("argument " + std::to_string(i) + " (" + type + ") of " + kernel->second.name +
                             " is not the base of a live allocation on the current device");
  }
  if (state.faultNextLaunch) {  // the kernel faults while it runs: later calls report it
    state.faultNextLaunch = false;
    sticky[static_cast<std::size_t>(currentDevice)] = cudaErrorIllegalAddress;
  }
  return cudaSuccess;
}

// Registration of the fat binary and its kernels, as nvcc's generated code does it at load.
void** __cudaRegisterFatBinary(void*) {
  static void* handle = nullptr;
  return &handle;
}
void __cudaRegisterFatBinaryEnd(void**) {}
void __cudaUnregisterFatBinary(void**) {}
void __cudaRegisterFunction(void**, const char* hostFunction, char*, const char* deviceName, int, uint3*, uint3*,
                            dim3*, dim3*, int*) {
  std::lock_guard lock(mutex);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(deviceName, nullptr, nullptr, &status),
                                                         &std::free);
  const std::string name = status == 0 && demangled ? demangled.get() : deviceName;
  kernels[hostFunction] = Kernel{name, parameterTypes(name)};
}
// What the kernels' own host stubs call; the backend launches through cudaLaunchKernel instead.
cudaError_t __cudaGetKernel(cudaKernel_t*, const void*) { return fail(cudaErrorNotSupported); }
cudaError_t __cudaLaunchKernel(cudaKernel_t, dim3, dim3, void**, std::size_t, cudaStream_t) {
  return fail(cudaErrorNotSupported);
}
unsigned __cudaPushCallConfiguration(dim3, dim3, std::size_t, void*) { return 0; }
cudaError_t __cudaPopCallConfiguration(dim3*, dim3*, std::size_t*, void*) { return cudaSuccess; }

}  // extern "C"
