#include "host/canny.h"

#include "fused/fused_canny.h"
#include "host/errors.h"
#include "host/kernel_path.h"
#include "runtime/backend.h"

namespace quarlen {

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

CallReport detectEdges(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                       const EdgeView& edges, const CallEnvironment& environment) {
  GpuRuntime& runtime = environment.runtime != nullptr ? *environment.runtime : runtimeFor(options.backend);
  const bool cpuBackend = environment.runtime == nullptr && isCpuRuntime(runtime);
  if (choosePath(parameters, options, cpuBackend) == PathTaken::fused)
    return fused::run(image, parameters, options, edges, environment);
  return runKernelPath(runtime, image, parameters, options, edges, environment);
}

}  // namespace quarlen
