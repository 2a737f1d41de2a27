// The C++ API of quarlen: one Canny call over a strided image, written into a strided result.
// The MEX gateway, the Python module and the command-line tool all end here.
//
//   CannyParameters parameters{3, 50.0f, 150.0f, 10, 1.0f};
//   CallReport report = detectEdges(image, parameters, options, edges);
//
// The call picks its path in one place (choosePath): the fused CPU schedule whenever it gives the
// same bytes as the kernels, else the kernels over the runtime (the CPU executor or a GPU).
#pragma once

#include "base/image_view.h"
#include "base/options.h"
#include "base/parameters.h"
#include "schedules/strength_counts.h"

namespace quarlen {

// Which path a call with these parameters and options takes; `cpuBackend`: the call runs on the
// module's CPU executor.
PathTaken choosePath(const CannyParameters& parameters, const CallOptions& options, bool cpuBackend);

// The strengths that a call with these options counts for found thresholds (the processed pixels,
// inside the mask), counted on the CPU. Adding the counts of the pixels of several chunks gives
// those of the whole image: the thresholds of a chunked call are those of one call.
StrengthCounts countStrengths(const ImageView& image, const CannyParameters& parameters, const CallOptions& options);

// Runs one call. `edges` must be zero-filled and of the image's size. Throws QuarlenError.
CallReport detectEdges(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                       const EdgeView& edges, const CallEnvironment& environment = {});

}  // namespace quarlen
