// The fused CPU schedule: the whole pipeline in bands of tile rows per worker, in cache, with the
// kernels' own per-pixel formulas and the same bytes as the kernels over the CPU executor.
//
// Each worker pulls the pixel rows of its band through every stage in row buffers of a few hundred
// kB, and keeps the hysteresis state as bits per tile (64 bytes per 256 pixels); nothing
// image-sized is written between the stages. The first hysteresis pass runs as each tile row is
// classified; later passes visit only the tiles next to a tile that gained edges facing them, and
// stop as soon as a pass would change nothing. The result is written from the bits.
#pragma once

#include "base/image_view.h"
#include "base/options.h"
#include "base/parameters.h"
#include "schedules/strength_counts.h"

namespace quarlen::fused {

// Whether the fused schedule gives exactly the kernels' bytes for these parameters and options:
// both thresholds at or above 0 (not NaN), so that the marks of one pass keep their class in the
// next, and the block-synchronous hysteresis kernel.
bool applies(const CannyParameters& parameters, const CallOptions& options);

// Runs the call on the CPU. Precondition: applies(parameters, options). Thresholds that
// options.thresholds finds in the image are found here, in a sweep before the bands (the
// parameters' thresholds are then not read), and reported. The report's passesRun
// counts the passes up to the last one that changed the edges: every further pass would change
// nothing, and the result is that of passesRun passes.
CallReport run(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
               const EdgeView& edges, const CallEnvironment& environment);

// The gradient strengths of the processed pixels, counted by their sums of squares: the bands'
// stages up to the gradients, in a sweep of their own. For automatic and quantile thresholds.
StrengthCounts countStrengths(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                              const CallEnvironment& environment);

// Where the last call made on this thread spent its time, in seconds (for the benchmark). One per
// thread, so that calls from several threads at once do not race on it.
struct StageTimes {
  double counting = 0.0;     // the counting sweep of found thresholds
  double bands = 0.0;        // every stage up to the first hysteresis pass, over all workers
  double laterPasses = 0.0;  // hysteresis passes 2 and later
  double output = 0.0;       // the result written from the bits
  double total = 0.0;
};
extern thread_local StageTimes lastStageTimes;

}  // namespace quarlen::fused
