#include "entry/canny.h"

#include <new>

#include "schedules/fused/fused_canny.h"
#include "base/errors.h"
#include "schedules/kernel_path/kernel_path.h"
#include "runtime/backend.h"
#include "runtime/cpu/executor.h"

namespace quarlen {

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
  GpuRuntime& runtime = environment.runtime != nullptr ? *environment.runtime : runtimeFor(options.backend);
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
