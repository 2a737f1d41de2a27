/*
 * Keeps one LoadedModule for the library's lifetime, holding the CPU executor and, in CUDA builds,
 * the CUDA runtime, each with the Canny module registered on it. runtimeFor picks a runtime for
 * each call from the Backend choice. It asks the CUDA runtime's prepare() whether the device can
 * be used, and the automatic choice falls back to the CPU executor when it cannot. backendStatus
 * makes the same check to report what the automatic choice would pick now.
 */
#include "runtime/backend.h"

#include <memory>
#include <string>

#include "base/errors.h"
#include "runtime/cpu/executor.h"
#if defined(QUARLEN_WITH_CUDA)
#include "runtime/cuda/cuda_runtime.h"
#endif

namespace quarlen {
namespace {

// Lives from library load to unload, like a GPU runtime's registered module. Constructing and
// destroying it makes no CUDA call.
struct LoadedModule {
  cpu::CpuExecutor cpu;
  // Members are initialised in declaration order, so cpu exists before it is registered here, and
  // cuda before cudaHandle.
  ModuleHandle cpuHandle = registerCannyModule(cpu);
#if defined(QUARLEN_WITH_CUDA)
  std::unique_ptr<CudaBackend> cuda = makeCudaRuntime();
  ModuleHandle cudaHandle = registerCannyModule(*cuda);
#endif
  LoadedModule() = default;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  // Unregisters in the reverse order of registration, CUDA first and the CPU executor last.
  ~LoadedModule() {
#if defined(QUARLEN_WITH_CUDA)
    cuda->unregisterModule(cudaHandle);
#endif
    cpu.unregisterModule(cpuHandle);
  }
};

LoadedModule loadedModule;

}  // namespace

GpuRuntime& runtimeFor(BackendChoice choice) {
  if (choice == BackendChoice::cpu) return loadedModule.cpu;
#if defined(QUARLEN_WITH_CUDA)
  // prepare() runs on every non-CPU call; an empty reason means the device is usable.
  const std::string reason = loadedModule.cuda->prepare();
  if (reason.empty()) return *loadedModule.cuda;
  if (choice == BackendChoice::cuda) throw QuarlenError("quarlen:deviceError", "'Backend','cuda': " + reason);
#else
  if (choice == BackendChoice::cuda)
    throw QuarlenError("quarlen:deviceError", "'Backend','cuda': this build of quarlen has no CUDA backend");
#endif
  // Reached only by the automatic choice, when CUDA is not built in or not usable.
  return loadedModule.cpu;
}

GpuRuntime& moduleRuntime() { return runtimeFor(BackendChoice::automatic); }

BackendStatus backendStatus() {
#if defined(QUARLEN_WITH_CUDA)
  const std::string reason = loadedModule.cuda->prepare();
  if (reason.empty()) return {"cuda", loadedModule.cuda->deviceDescription(), ""};
  return {"cpu", "CPU executor", reason};
#else
  return {"cpu", "CPU executor", ""};
#endif
}

bool isCpuRuntime(const GpuRuntime& runtime) { return dynamic_cast<const cpu::CpuExecutor*>(&runtime) != nullptr; }

ModuleHandle registerCannyModule(GpuRuntime& runtime) {
  const ModuleHandle handle = runtime.registerModule(MODULE_NAME);
  for (std::size_t i = 0; i < KERNEL_COUNT; ++i)
    runtime.registerFunction(handle, static_cast<KernelId>(i), std::string(KERNEL_NAMES[i]).c_str());
  return handle;
}

}  // namespace quarlen
