// The fused CPU schedule: the whole pipeline in bands of tile rows per worker, in cache, with the
// kernels' own per-pixel formulas and the same bytes as the kernels over the CPU executor.
#pragma once

#include "host/canny.h"

namespace quarlen::fused {

// Whether the fused schedule gives exactly the kernels' bytes for these parameters and options.
bool applies(const CannyParameters& parameters, const CallOptions& options);

// Runs the call on the CPU. Precondition: applies(parameters, options).
CallReport run(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
               const EdgeView& edges, const CallEnvironment& environment);

}  // namespace quarlen::fused
