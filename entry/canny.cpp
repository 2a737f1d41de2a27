/*
 * Runs one edge-detection call. detectEdges and countStrengths first check that any given mask has
 * the image's size, then turn a host allocation failure into a QuarlenError with the
 * quarlen:outOfMemory identifier. runCall settles the thresholds that need no look at the image
 * and asks choosePath for the fused CPU schedule or the kernel path. On the kernel path it may
 * build a CPU executor of its own when the call wants a worker count other than the module
 * executor's.
 */
#include "entry/canny.h"

#include <new>
#include <string>

#include "schedules/fused/fused_canny.h"
#include "base/errors.h"
#include "schedules/kernel_path/kernel_path.h"
#include "runtime/backend.h"
#include "runtime/cpu/executor.h"

namespace quarlen {

PathTaken choosePath(const CannyParameters& parameters, const CallOptions& options, bool cpuBackend) {
  // An explicit fused request that fused::applies rejects throws below. It never quietly falls
  // back to the kernels, while PathChoice values other than fused and kernels do fall back.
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
  // A runtime passed in through the environment never counts as the CPU backend, so such calls
  // always take the kernel path.
  const bool cpuBackend = environment.runtime == nullptr && isCpuRuntime(runtime);
  const ThresholdRule& rule = options.thresholds;
  CannyParameters chosen = parameters;
  if (rule.needsCounts()) {
    // Found in the image by the path that runs; never below 0, which is all the choice of path asks.
    chosen.thresholdLow = chosen.thresholdHigh = 0.0f;
  } else if (!rule.fixed()) {
    // Rules that are neither fixed nor counted resolve without the image (null counts), so
    // choosePath and the path that runs see the real numbers.
    const Thresholds t = resolveThresholds(rule, nullptr);
    chosen.thresholdLow = t.low;
    chosen.thresholdHigh = t.high;
  }
  if (choosePath(chosen, options, cpuBackend) == PathTaken::fused) return fused::run(image, chosen, options, edges, environment);
  // A worker count of the call's own on the module's CPU executor: an executor with that many
  // workers for this call alone.
  const auto* executor = dynamic_cast<const cpu::CpuExecutor*>(&runtime);
  // Example: a module executor of 8 workers and options.workers 2 gives a 2-worker executor that
  // lives only for this call. A workers value of 0, or a matching count, keeps the module
  // executor.
  if (cpuBackend && options.workers != 0 && executor != nullptr && executor->workerCount() != options.workers) {
    cpu::CpuExecutor own(cpu::CpuExecutorOptions{.workers = options.workers});
    registerCannyModule(own);
    return runKernelPath(own, image, chosen, options, edges, environment);
  }
  return runKernelPath(runtime, image, chosen, options, edges, environment);
}

void checkMask(const ImageView& image, const MaskView& mask) {
  if (mask.data == nullptr) return;
  if (mask.width != image.width || mask.height != image.height) {
    throw QuarlenError("quarlen:badOption", "the mask must have the image's size, " + std::to_string(image.height) +
                                                " x " + std::to_string(image.width) + "; got " +
                                                std::to_string(mask.height) + " x " + std::to_string(mask.width));
  }
}

}  // namespace

StrengthCounts countStrengths(const ImageView& image, const CannyParameters& parameters, const CallOptions& options) {
  checkMask(image, options.mask);
  try {
    // Counting always runs the fused CPU code with an empty environment, whatever backend the
    // options name.
    return fused::countStrengths(image, parameters, options, {});
  } catch (const std::bad_alloc&) {
    throw QuarlenError("quarlen:outOfMemory", "the call ran out of host memory");
  }
}

CallReport detectEdges(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                       const EdgeView& edges, const CallEnvironment& environment) {
  checkMask(image, options.mask);
  try {
    return runCall(image, parameters, options, edges, environment);
  } catch (const std::bad_alloc&) {  // host memory, such as a staging copy of the image
    throw QuarlenError("quarlen:outOfMemory", "the call ran out of host memory");
  }
}

}  // namespace quarlen
