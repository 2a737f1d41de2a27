// The CUDA backend: device memory from cudaMalloc, named by 32-bit device addresses that index a
// table of device pointers; launches through cudaLaunchKernel of each kernel's __global__ entry,
// whose arguments are unpacked from the same parameter block the CPU executor reads.
//
// Every CUDA call is checked. A failure is returned as CUDA's own error code, and the call that
// failed is kept for describeStatus(), so that the host's error message names the step, the CUDA
// call and CUDA's message. Any failure other than running out of memory marks the context for a
// reset before the next call: a kernel fault is sticky, and resetting after an error that was not
// costs only the time to create a context.
#include <cuda_runtime.h>

#include <array>
#include <cstring>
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

dim3 toDim3(Dim3 d) { return dim3(d.x, d.y, d.z); }

int status(cudaError_t error) { return static_cast<int>(error); }

std::string errorText(cudaError_t error) {
  return std::string(cudaGetErrorName(error)) + " (" + cudaGetErrorString(error) + ")";
}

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
    return description_;
  }

  // The device is opened by the call's first allocation; selecting it again is only checked.
  int setDevice(int device) override {
    std::lock_guard lock(mutex_);
    if (device != 0) return runtimeInvalidValue;
    if (!ready().empty()) return status(cudaErrorNoDevice);
    return check(cudaSetDevice(device), "cudaSetDevice");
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
  // context when it is reset.
  int free(DeviceAddress address) override {
    std::lock_guard lock(mutex_);
    void* pointer = find(address);
    if (pointer == nullptr) return runtimeInvalidValue;
    pointers_[address - 1] = nullptr;
    --live_;
    return check(cudaFree(pointer), "cudaFree");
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

  // A launch's own errors (configuration, missing code for the device) come from cudaLaunchKernel
  // and cudaGetLastError; faults while the kernel runs, from the next synchronising call.
  int launched(cudaError_t launchError, KernelId key) {
    std::lock_guard lock(mutex_);
    const std::string call = "cudaLaunchKernel (" + std::string(kernelName(key)) + ")";
    const int result = check(launchError, call.c_str());
    return result != runtimeSuccess ? result : check(cudaGetLastError(), call.c_str());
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
    if (error == lastError_ && !lastCall_.empty()) return lastCall_ + " failed: " + errorText(error);
    if (error == cudaErrorNoDevice && !openFailure_.empty()) return openFailure_;
    return errorText(error);
  }

  // Nothing of CUDA here: this runs at unload. Calls free what they allocate, and whatever a failed
  // call could not free went with the context when it was reset.
  ~CudaRuntime() override = default;

 private:
  // Holding mutex_. Opens the device when needed, after resetting its context if an earlier error
  // asked for that and no call holds device memory. Returns "" when the device is usable.
  std::string ready() {
    if (!unusable_.empty()) return unusable_;
    if (resetNeeded_ && live_ == 0) {
      resetNeeded_ = false;
      pointers_.clear();
      if (opened_) {
        opened_ = false;
        // The reset's own status is of no use: opening again below checks the device.
        (void)cudaDeviceReset();
      }
    }
    if (opened_) return "";
    const std::string reason = open();
    openFailure_ = reason;
    if (reason.empty()) {
      opened_ = true;
      return "";
    }
    // Without a driver or a device, or with a device the binary holds no code for, nothing changes
    // while the process lives; other failures are tried again at the next call.
    if (permanent_) unusable_ = reason;
    return reason;
  }

  std::string open() {
    permanent_ = true;
    int devices = 0;
    cudaError_t error = cudaGetDeviceCount(&devices);
    if (error != cudaSuccess) return "no usable CUDA device: cudaGetDeviceCount failed: " + errorText(error);
    if (devices == 0) return "no CUDA device is present";
    cudaDeviceProp properties{};
    error = cudaGetDeviceProperties(&properties, 0);
    if (error != cudaSuccess) return "CUDA device 0: cudaGetDeviceProperties failed: " + errorText(error);
    const std::string device = std::string(properties.name) + " (compute capability " +
                               std::to_string(properties.major) + "." + std::to_string(properties.minor) + ")";
    const std::string missing =
        missingArchitecture(properties.major, properties.minor, BUILT_SASS_ARCHITECTURES, BUILT_PTX_ARCHITECTURES);
    if (!missing.empty()) return "CUDA device 0, " + device + ": " + missing;
    permanent_ = false;
    error = cudaSetDevice(0);
    // cudaFree(nullptr) creates the context now, so that a failure to do so is reported here.
    if (error == cudaSuccess) error = cudaFree(nullptr);
    if (error != cudaSuccess) return "CUDA device 0, " + device + ": could not open it: " + errorText(error);
    // The driver's own word on whether a kernel of the fat binary loads on this device.
    cudaFuncAttributes attributes{};
    error = cudaFuncGetAttributes(&attributes, firstKernelEntry());
    if (error != cudaSuccess) {
      permanent_ = error == cudaErrorNoKernelImageForDevice || error == cudaErrorInvalidDeviceFunction;
      return "CUDA device 0, " + device + ": the kernels do not load on it: " + errorText(error);
    }
    description_ = device;
    return "";
  }

  // Holding mutex_. Keeps the call that failed for describeStatus().
  int check(cudaError_t error, const char* call) {
    if (error == cudaSuccess) return runtimeSuccess;
    lastError_ = error;
    lastCall_ = call;
    if (error != cudaErrorMemoryAllocation) resetNeeded_ = true;
    return status(error);
  }

  static const void* firstKernelEntry();

  void* find(DeviceAddress address) const {
    return address == 0 || address > pointers_.size() ? nullptr : pointers_[address - 1];
  }

  mutable std::mutex mutex_;
  std::vector<void*> pointers_;  // address a is pointers_[a - 1]
  std::size_t live_ = 0;
  bool opened_ = false;
  bool resetNeeded_ = false;
  bool permanent_ = false;
  std::string unusable_;     // why the device can never be used in this process
  std::string openFailure_;  // why it could not be opened at the last attempt
  std::string description_;
  cudaError_t lastError_ = cudaSuccess;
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
