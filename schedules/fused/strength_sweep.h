// The sweep that automatic and quantile thresholds need before the bands: the band's own stages up
// to the gradients, with each processed pixel's sum of squares counted instead of classified.
#pragma once

#include "schedules/fused/plan.h"
#include "schedules/strength_counts.h"

namespace quarlen::fused {

// Counts the strengths of the processed pixels of tile rows [tileRowBegin, tileRowEnd) into
// `counts`: with 'zero' the pixels of the whole tiles, with 'replicate' those of the image, and
// only those inside the plan's mask. With control.claim, strip control.strip only, from
// tileRowBegin on for as long as the claims go on (BandControl).
using CountFunction = void (*)(const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                               BandControl& control, StrengthCounts& counts);

// The counting sweep of the vector instruction set in use (simdLevel()).
CountFunction countFunction();

}  // namespace quarlen::fused
