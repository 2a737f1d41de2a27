// The kernel path: the caller's bytes go up to the runtime, the 13 kernels run in the schedule's
// order, the edge bytes come back. The reference for the fused CPU schedule, and the GPU path.
#pragma once

#include "base/image_view.h"
#include "base/options.h"
#include "base/parameters.h"

namespace quarlen {

CallReport runKernelPath(GpuRuntime& runtime, const ImageView& image, const CannyParameters& parameters,
                         const CallOptions& options, const EdgeView& edges, const CallEnvironment& environment);

}  // namespace quarlen
