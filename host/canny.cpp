#include "host/canny.h"

#include <memory>
#include <mutex>
#include <new>

#include "fused/fused_canny.h"
#include "host/errors.h"
#include "host/kernel_path.h"
#include "runtime/backend.h"
#include "runtime/cpu/executor.h"

namespace quarlen {
namespace {

// The CPU executor for calls that ask for 'Backend','cpu' while the module runs on a GPU.
GpuRuntime& cpuRuntime() {
  static std::once_flag once;
  static std::unique_ptr<cpu::CpuExecutor> executor;
  std::call_once(once, [] {
    executor = std::make_unique<cpu::CpuExecutor>();
    registerCannyModule(*executor);
  });
  return *executor;
}

// The runtime that options.backend asks for; throws "quarlen:deviceError" when it cannot be had.
GpuRuntime& chosenRuntime(const CallOptions& options, const CallEnvironment& environment) {
  GpuRuntime& runtime = environment.runtime != nullptr ? *environment.runtime : moduleRuntime();
  switch (options.backend) {
    case BackendChoice::automatic:
      return runtime;
    case BackendChoice::cpu:
      return isCpuRuntime(runtime) ? runtime : cpuRuntime();
    case BackendChoice::cuda:
      if (!isCpuRuntime(runtime)) return runtime;
#if defined(QUARLEN_WITH_CUDA)
      throw QuarlenError("quarlen:deviceError",
                         "'Backend','cuda' was asked for, but CUDA cannot be used here: " + backendStatus().reason);
#else
      throw QuarlenError("quarlen:deviceError",
                         "'Backend','cuda' was asked for, but this build of quarlen has no CUDA backend");
#endif
  }
  return runtime;
}

}  // namespace

const char* pathName(PathTaken path) { return path == PathTaken::fused ? "fused" : "kernels"; }

PathTaken choosePath(const CannyParameters& parameters, const CallOptions& options, bool cpuBackend) {
  if (!cpuBackend || options.path == PathChoice::kernels) return PathTaken::kernels;
  if (!fused::applies(parameters, options)) {
    if (options.path == PathChoice::fused)
      throw QuarlenError("quarlen:badOption", "the fused CPU schedule does not cover these arguments and options");
    return PathTaken::kernels;
  }
  return PathTaken::fused;
}

namespace {

CallReport runCall(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                   const EdgeView& edges, const CallEnvironment& environment) {
  GpuRuntime& runtime = chosenRuntime(options, environment);
  const bool cpuBackend = environment.runtime == nullptr && isCpuRuntime(runtime);
  if (choosePath(parameters, options, cpuBackend) == PathTaken::fused)
    return fused::run(image, parameters, options, edges, environment);
  // A worker count of the call's own on the module's CPU executor: an executor with that many
  // workers for this call alone.
  const auto* executor = dynamic_cast<const cpu::CpuExecutor*>(&runtime);
  if (cpuBackend && options.workers != 0 && executor != nullptr && executor->workerCount() != options.workers) {
    cpu::CpuExecutor own(cpu::CpuExecutorOptions{.workers = options.workers});
    registerCannyModule(own);
    return runKernelPath(own, image, parameters, options, edges, environment);
  }
  return runKernelPath(runtime, image, parameters, options, edges, environment);
}

}  // namespace

CallReport detectEdges(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                       const EdgeView& edges, const CallEnvironment& environment) {
  try {
    return runCall(image, parameters, options, edges, environment);
  } catch (const std::bad_alloc&) {  // host memory, such as a staging copy of the image
    throw QuarlenError("quarlen:outOfMemory", "the call ran out of host memory");
  }
}

}  // namespace quarlen
