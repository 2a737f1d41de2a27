// The kernel path: the caller's bytes go up to the runtime, the 13 kernels run in the schedule's
// order, the edge bytes come back. The reference for the fused CPU schedule, and the GPU path.
#pragma once

#include "host/canny.h"

namespace quarlen {

CallReport runKernelPath(GpuRuntime& runtime, const ImageView& image, const CannyParameters& parameters,
                         const CallOptions& options, const EdgeView& edges, const CallEnvironment& environment);

}  // namespace quarlen
