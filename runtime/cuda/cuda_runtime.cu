// The CUDA backend: device memory from cudaMalloc, named by 32-bit device addresses that index a
// table of device pointers; launches through cudaLaunchKernel of each kernel's __global__ entry,
// whose arguments are unpacked from the same parameter block the CPU executor reads.
//
// Every CUDA call is checked. A failure is returned as CUDA's own error code, and the call that
// failed is kept for describeStatus(), so that the host's error message names the step, the CUDA
// call and CUDA's message. The error is then taken off the thread's error state, so that the next
// operation starts clean: a launch's status is that launch's own, never a failure left behind by an
// earlier allocation or copy.
//
// Only a sticky error (a kernel fault: the context is lost for the whole process, and every later
// CUDA call fails with it) leads to a reset of the device, before the next call. A reset frees every
// allocation that anyone in the process holds on that device (a MATLAB gpuArray, CuPy or PyTorch
// data), so an ordinary failure (out of memory, an invalid value, a refused launch) never causes one.
//
// Work runs on the calling thread's current device, which quarlen never changes: a caller that made
// another GPU current (MATLAB's gpuDevice, CuPy's Device) gets its edges computed there and finds its
// device still current afterwards.
#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cuda_architectures.h"
#include "kernels/all.h"
#include "runtime/cuda/architectures.h"
#include "runtime/cuda/cuda_runtime.h"
#include "runtime/params.h"

namespace quarlen {
namespace {

template <class Kernel, class... P>
__global__ void __launch_bounds__(BLOCK_THREADS) kernelEntry(P... params) {
  __shared__ typename Kernel::Shared shared;
  GpuBlock block;
  Kernel::run(block, shared, params...);
}

// Sets *differ to 1 when the first `words` 32-bit words of `a` and `b` differ anywhere; the host
// clears it first. Lets the hysteresis loop learn whether a pass changed anything by reading back
// one word instead of two images.
__global__ void __launch_bounds__(BLOCK_THREADS)
    findDifference(const std::uint32_t* a, const std::uint32_t* b, std::size_t words, std::uint32_t* differ) {
  const std::size_t stride = std::size_t{gridDim.x} * blockDim.x;
  for (std::size_t i = std::size_t{blockIdx.x} * blockDim.x + threadIdx.x; i < words; i += stride)
    if (a[i] != b[i]) {
      *differ = 1;
      return;
    }
}

dim3 toDim3(Dim3 d) { return dim3(d.x, d.y, d.z); }

int status(cudaError_t error) { return static_cast<int>(error); }

std::string errorText(cudaError_t error) {
  return std::string(cudaGetErrorName(error)) + " (" + cudaGetErrorString(error) + ")";
}

// The errors that CUDA documents as leaving the context unusable: a kernel fault, a device-side
// assertion, an uncorrectable memory error.
bool isStickyCode(cudaError_t error) {
  switch (error) {
    case cudaErrorECCUncorrectable:
    case cudaErrorContained:
    case cudaErrorIllegalAddress:
    case cudaErrorLaunchTimeout:
    case cudaErrorAssert:
    case cudaErrorHardwareStackError:
    case cudaErrorIllegalInstruction:
    case cudaErrorMisalignedAddress:
    case cudaErrorInvalidAddressSpace:
    case cudaErrorInvalidPc:
    case cudaErrorLaunchFailure:
    case cudaErrorExternalDevice:
      return true;
    default:
      return false;
  }
}

inline constexpr const char* STICKY_CONSEQUENCE =
    "; this error is sticky: the GPU context of the whole process is lost, with every allocation on "
    "that device (quarlen's and any other library's, such as a MATLAB gpuArray or CuPy and PyTorch "
    "data); quarlen resets the device before its next call there, and CUDA advises restarting the "
    "process to be sure";

struct PendingLaunch {
  Dim3 grid;
  Dim3 block;
  std::array<std::byte, PARAMETER_BLOCK_BYTES> params{};
  bool argumentsOk = true;
};

class CudaRuntime;
using Launcher = int (*)(CudaRuntime&, const PendingLaunch&);
Launcher launcherOf(KernelId key);

class CudaRuntime final : public CudaBackend {
 public:
  const char* name() const override { return "CUDA"; }

  std::string prepare() override {
    std::lock_guard lock(mutex_);
    return ready();
  }

  std::string deviceDescription() const override {
    std::lock_guard lock(mutex_);
    const auto state = devices_.find(device_);
    return state != devices_.end() ? state->second.description : "";
  }

  // The call's device is the calling thread's current one (CALLERS_DEVICE), which is only looked up
  // and opened if needed, never changed. A caller that names device n gets it only when n is the
  // current device: selecting another would change the caller's thread state.
  int setDevice(int device) override {
    std::lock_guard lock(mutex_);
    if (!ready().empty()) return status(cudaErrorNoDevice);
    if (device != CALLERS_DEVICE && device != device_) return runtimeInvalidValue;
    return runtimeSuccess;
  }

  int malloc(DeviceAddress* slot, std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    if (slot == nullptr) return runtimeInvalidValue;
    *slot = 0;
    if (!ready().empty()) return status(cudaErrorNoDevice);
    void* pointer = nullptr;
    const int result = check(cudaMalloc(&pointer, bytes == 0 ? 1 : bytes), "cudaMalloc");
    if (result != runtimeSuccess) return result;
    std::size_t i = 0;
    while (i < pointers_.size() && pointers_[i] != nullptr) ++i;
    if (i == pointers_.size()) pointers_.push_back(nullptr);
    pointers_[i] = pointer;
    ++live_;
    *slot = static_cast<DeviceAddress>(i + 1);
    return runtimeSuccess;
  }

  // The address is given up whatever cudaFree says: after a sticky error the memory goes with the
  // context when it is reset. The last free of a call also gives back the comparison's flag word, so
  // that nothing stays allocated between calls.
  int free(DeviceAddress address) override {
    std::lock_guard lock(mutex_);
    void* pointer = find(address);
    if (pointer == nullptr) return runtimeInvalidValue;
    pointers_[address - 1] = nullptr;
    --live_;
    int result = check(cudaFree(pointer), "cudaFree");
    if (live_ == 0 && differFlag_ != nullptr) {
      const int flagFreed = check(cudaFree(differFlag_), "cudaFree");
      differFlag_ = nullptr;
      if (result == runtimeSuccess) result = flagFreed;
    }
    return result;
  }

  int clear(DeviceAddress address, std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    void* pointer = find(address);
    return pointer != nullptr ? check(cudaMemset(pointer, 0, bytes), "cudaMemset") : runtimeInvalidValue;
  }

  int copyHostToDevice(DeviceAddress destination, const void* source, std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    void* to = find(destination);
    if (to == nullptr) return runtimeInvalidValue;
    return check(cudaMemcpy(to, source, bytes, cudaMemcpyHostToDevice), "cudaMemcpy (host to device)");
  }

  int copyDeviceToHost(void* destination, DeviceAddress source, std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    void* from = find(source);
    if (from == nullptr) return runtimeInvalidValue;
    return check(cudaMemcpy(destination, from, bytes, cudaMemcpyDeviceToHost), "cudaMemcpy (device to host)");
  }

  int copyDeviceToDevice(DeviceAddress destination, DeviceAddress source, std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    void* to = find(destination);
    void* from = find(source);
    if (to == nullptr || from == nullptr) return runtimeInvalidValue;
    return check(cudaMemcpy(to, from, bytes, cudaMemcpyDeviceToDevice), "cudaMemcpy (device to device)");
  }

  // On the device: one flag word is cleared, a grid compares the two buffers word by word, and the
  // flag alone comes back, 4 bytes instead of two copies of the images. A trailing part of a word
  // (the pipeline never asks for one) is compared through the host.
  int compareDeviceBytes(DeviceAddress a, DeviceAddress b, std::size_t bytes, bool* equal) override {
    std::lock_guard lock(mutex_);
    if (equal == nullptr) return runtimeInvalidValue;
    *equal = false;
    auto* left = static_cast<const std::uint32_t*>(find(a));
    auto* right = static_cast<const std::uint32_t*>(find(b));
    if (left == nullptr || right == nullptr) return runtimeInvalidValue;
    if (differFlag_ == nullptr) {
      void* flag = nullptr;
      if (int result = check(cudaMalloc(&flag, sizeof(std::uint32_t)), "cudaMalloc"); result != runtimeSuccess)
        return result;
      differFlag_ = static_cast<std::uint32_t*>(flag);
    }
    if (int result = check(cudaMemset(differFlag_, 0, sizeof(std::uint32_t)), "cudaMemset"); result != runtimeSuccess)
      return result;
    std::size_t words = bytes / 4;
    if (words != 0) {
      const auto blocks = static_cast<unsigned>(std::min<std::size_t>((words + BLOCK_THREADS - 1) / BLOCK_THREADS, 4096));
      void* slots[] = {&left, &right, &words, &differFlag_};
      if (int result = check(cudaLaunchKernel(reinterpret_cast<const void*>(&findDifference), dim3(blocks),
                                              dim3(BLOCK_THREADS), slots, 0, nullptr),
                             "cudaLaunchKernel (findDifference)");
          result != runtimeSuccess)
        return result;
    }
    std::uint32_t differ = 0;
    if (int result = check(cudaMemcpy(&differ, differFlag_, sizeof differ, cudaMemcpyDeviceToHost),
                           "cudaMemcpy (device to host)");
        result != runtimeSuccess)
      return result;
    for (std::size_t i = words * 4; i < bytes && differ == 0; ++i) {
      unsigned char x = 0;
      unsigned char y = 0;
      if (int result = check(cudaMemcpy(&x, reinterpret_cast<const unsigned char*>(left) + i, 1, cudaMemcpyDeviceToHost),
                             "cudaMemcpy (device to host)");
          result != runtimeSuccess)
        return result;
      if (int result = check(cudaMemcpy(&y, reinterpret_cast<const unsigned char*>(right) + i, 1, cudaMemcpyDeviceToHost),
                             "cudaMemcpy (device to host)");
          result != runtimeSuccess)
        return result;
      differ = x != y;
    }
    *equal = differ == 0;
    return runtimeSuccess;
  }

  int configureCall(Dim3 grid, Dim3 block, std::size_t sharedBytes, int stream) override {
    std::lock_guard lock(mutex_);
    pending_.reset();
    if (grid.x == 0 || grid.y == 0 || grid.z != 1 || !(block == Dim3{TILE_SIZE, TILE_SIZE, 1}) || sharedBytes != 0 ||
        stream != 0)
      return status(cudaErrorInvalidConfiguration);
    pending_.emplace();
    pending_->grid = grid;
    pending_->block = block;
    return runtimeSuccess;
  }

  int setupArgument(const void* argument, std::size_t size, std::size_t offset) override {
    std::lock_guard lock(mutex_);
    if (!pending_) return status(cudaErrorInvalidConfiguration);
    if (argument == nullptr || offset > PARAMETER_BLOCK_BYTES || size > PARAMETER_BLOCK_BYTES - offset) {
      pending_->argumentsOk = false;
      return runtimeInvalidValue;
    }
    std::memcpy(pending_->params.data() + offset, argument, size);
    return runtimeSuccess;
  }

  int launch(KernelId key) override {
    std::optional<PendingLaunch> pending;
    {
      std::lock_guard lock(mutex_);
      pending = std::exchange(pending_, std::nullopt);
      if (!pending || !pending->argumentsOk) return status(cudaErrorInvalidConfiguration);
      if (!registered_[static_cast<std::size_t>(key)]) return status(cudaErrorInvalidDeviceFunction);
    }
    return launcherOf(key)(*this, *pending);
  }

  // A launch's own errors (configuration, missing code for the device) are what cudaLaunchKernel
  // returns; faults while the kernel runs come from the next synchronising call. The thread's last
  // error is not read here: it may hold what an earlier call left, which is not this launch's.
  int launched(cudaError_t launchError, KernelId key) {
    std::lock_guard lock(mutex_);
    const std::string call = "cudaLaunchKernel (" + std::string(kernelName(key)) + ")";
    return check(launchError, call.c_str());
  }

  void* resolve(DeviceAddress address) const {
    std::lock_guard lock(mutex_);
    return find(address);
  }

  int synchronize() override {
    std::lock_guard lock(mutex_);
    return check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
  }

  ModuleHandle registerModule(const char*) override { return ++modules_; }

  int registerFunction(ModuleHandle module, KernelId key, const char* kernelName) override {
    std::lock_guard lock(mutex_);
    registered_[static_cast<std::size_t>(key)] = module;
    names_[static_cast<std::size_t>(key)] = kernelName;
    std::erase(order_, key);
    order_.push_back(key);
    return runtimeSuccess;
  }

  void unregisterModule(ModuleHandle module) override {
    std::lock_guard lock(mutex_);
    for (auto& registration : registered_)
      if (registration == module) registration = 0;
    std::erase_if(order_, [&](KernelId key) { return registered_[static_cast<std::size_t>(key)] == 0; });
  }

  std::vector<std::string> registeredKernels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (KernelId key : order_) names.push_back(names_[static_cast<std::size_t>(key)]);
    return names;
  }

  std::string describeStatus(int code) const override {
    std::lock_guard lock(mutex_);
    const auto error = static_cast<cudaError_t>(code);
    if (error == lastError_ && !lastCall_.empty())
      return lastCall_ + " failed: " + errorText(error) + (lastSticky_ ? STICKY_CONSEQUENCE : "");
    if (error == cudaErrorNoDevice && !openFailure_.empty()) return openFailure_;
    return errorText(error);
  }

  // Nothing of CUDA here: this runs at unload. Calls free what they allocate, and whatever a failed
  // call could not free went with the context when it was reset.
  ~CudaRuntime() override = default;

 private:
  struct DeviceState {
    bool opened = false;
    bool resetNeeded = false;  // a sticky error lost the context
    std::string unusable;      // why this device can never be used in this process
    std::string description;
  };

  // Holding mutex_. Looks up the calling thread's current device and opens it when needed, after
  // resetting its context if a sticky error lost it and no call holds device memory. Returns "" when
  // the device is usable.
  std::string ready() {
    int devices = 0;
    cudaError_t error = cudaGetDeviceCount(&devices);
    if (error != cudaSuccess) {
      (void)cudaGetLastError();
      return openFailure_ = "no usable CUDA device: cudaGetDeviceCount failed: " + errorText(error);
    }
    if (devices == 0) return openFailure_ = "no CUDA device is present";
    int device = 0;
    error = cudaGetDevice(&device);
    if (error != cudaSuccess) {
      (void)cudaGetLastError();
      return openFailure_ = "no usable CUDA device: cudaGetDevice failed: " + errorText(error);
    }
    if (live_ == 0) device_ = device;
    DeviceState& state = devices_[device];
    if (!state.unusable.empty()) return openFailure_ = state.unusable;
    if (state.resetNeeded && live_ == 0) {
      state.resetNeeded = false;
      pointers_.clear();
      if (state.opened) {
        state.opened = false;
        // Resets the current device, the one that lost its context. The reset's own status is of no
        // use: opening again below checks the device.
        (void)cudaDeviceReset();
        (void)cudaGetLastError();
      }
    }
    if (state.opened) return "";
    const std::string reason = open(device, state);
    openFailure_ = reason;
    if (reason.empty()) {
      state.opened = true;
      return "";
    }
    // Without code for the device nothing changes while the process lives; other failures are tried
    // again at the next call.
    if (permanent_) state.unusable = reason;
    return reason;
  }

  // Holding mutex_. Every failure is taken off the thread's error state before returning.
  std::string open(int device, DeviceState& state) {
    permanent_ = true;
    const std::string named = "CUDA device " + std::to_string(device);
    cudaDeviceProp properties{};
    cudaError_t error = cudaGetDeviceProperties(&properties, device);
    if (error != cudaSuccess) {
      (void)cudaGetLastError();
      return named + ": cudaGetDeviceProperties failed: " + errorText(error);
    }
    const std::string description = std::string(properties.name) + " (compute capability " +
                                    std::to_string(properties.major) + "." + std::to_string(properties.minor) + ")";
    const std::string missing =
        missingArchitecture(properties.major, properties.minor, BUILT_SASS_ARCHITECTURES, BUILT_PTX_ARCHITECTURES);
    if (!missing.empty()) return named + ", " + description + ": " + missing;
    permanent_ = false;
    // cudaFree(nullptr) creates the context now, so that a failure to do so is reported here.
    error = cudaFree(nullptr);
    if (error != cudaSuccess) {
      (void)cudaGetLastError();
      return named + ", " + description + ": could not open it: " + errorText(error);
    }
    // The driver's own word on whether a kernel of the fat binary loads on this device.
    cudaFuncAttributes attributes{};
    error = cudaFuncGetAttributes(&attributes, firstKernelEntry());
    if (error != cudaSuccess) {
      (void)cudaGetLastError();
      permanent_ = error == cudaErrorNoKernelImageForDevice || error == cudaErrorInvalidDeviceFunction;
      return named + ", " + description + ": the kernels do not load on it: " + errorText(error);
    }
    state.description = description;
    return "";
  }

  // Holding mutex_. Keeps the call that failed for describeStatus() and takes the error off the
  // thread's error state. An error that stays after that, or that CUDA documents as sticky, has lost
  // the context: the device is reset before its next call.
  int check(cudaError_t error, const char* call) {
    if (error == cudaSuccess) return runtimeSuccess;
    lastError_ = error;
    lastCall_ = call;
    (void)cudaGetLastError();
    lastSticky_ = isStickyCode(error) || cudaPeekAtLastError() != cudaSuccess;
    if (lastSticky_) devices_[device_].resetNeeded = true;
    return status(error);
  }

  static const void* firstKernelEntry();

  void* find(DeviceAddress address) const {
    return address == 0 || address > pointers_.size() ? nullptr : pointers_[address - 1];
  }

  mutable std::mutex mutex_;
  std::vector<void*> pointers_;  // address a is pointers_[a - 1]
  std::size_t live_ = 0;
  std::uint32_t* differFlag_ = nullptr;  // compareDeviceBytes' flag word, while a call holds memory
  std::map<int, DeviceState> devices_;
  int device_ = 0;  // the device of the call that holds memory, or of the last one
  bool permanent_ = false;
  std::string openFailure_;  // why the device could not be opened at the last attempt
  cudaError_t lastError_ = cudaSuccess;
  bool lastSticky_ = false;
  std::string lastCall_;
  std::optional<PendingLaunch> pending_;
  std::array<ModuleHandle, KERNEL_COUNT> registered_{};
  std::array<std::string, KERNEL_COUNT> names_{};
  std::vector<KernelId> order_;
  ModuleHandle modules_ = 0;
};

template <class Kernel>
int launchKernel(CudaRuntime& runtime, const PendingLaunch& pending) {
  return [&]<class... P>(ParamList<P...> list) -> int {
    std::tuple<P...> arguments;
    if (!unpackParams(
            list, pending.params.data(), [&](DeviceAddress a) { return runtime.resolve(a); }, arguments))
      return runtimeInvalidValue;
    return std::apply(
        [&](auto&... argument) -> int {
          void* slots[] = {static_cast<void*>(&argument)...};
          return runtime.launched(cudaLaunchKernel(reinterpret_cast<const void*>(&kernelEntry<Kernel, P...>),
                                                   toDim3(pending.grid), toDim3(pending.block), slots, 0, nullptr),
                                  Kernel::id);
        },
        arguments);
  }(typename Kernel::Params{});
}

template <class... Kernels>
std::array<Launcher, KERNEL_COUNT> makeLaunchers(KernelList<Kernels...>) {
  std::array<Launcher, KERNEL_COUNT> launchers{};
  const Launcher each[] = {&launchKernel<Kernels>...};
  for (std::size_t i = 0; i < KERNEL_COUNT; ++i) launchers[i] = each[i];
  return launchers;
}

Launcher launcherOf(KernelId key) {
  static const std::array<Launcher, KERNEL_COUNT> launchers = makeLaunchers(CannyKernels{});
  return launchers[static_cast<std::size_t>(key)];
}

const void* CudaRuntime::firstKernelEntry() {
  return [&]<class... P>(ParamList<P...>) {
    return reinterpret_cast<const void*>(&kernelEntry<CannyGradientStrengthDirection, P...>);
  }(CannyGradientStrengthDirection::Params{});
}

}  // namespace

std::unique_ptr<CudaBackend> makeCudaRuntime() { return std::make_unique<CudaRuntime>(); }

}  // namespace quarlen
