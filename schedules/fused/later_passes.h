// Hysteresis passes 2 and later of the fused schedule, on the tiles' bits.
#pragma once

#include <cstdint>

#include "base/parameters.h"
#include "schedules/fused/crew.h"
#include "schedules/fused/plan.h"

namespace quarlen::fused {

// Passes 2 .. `passes`, on the tiles whose neighbours gained edges facing them in the pass before;
// each pass reads the state that the one before left and changes it only when all its tiles are
// done. Stops as soon as a pass would change nothing. Returns the number of passes that changed the
// edges (pass 1 included): the result of every larger pass count is the same.
// The calling thread drives the passes; their rounds of work go to `crew` (crew.h), which the
// call's other workers may help. The passes change only the edge rows of tiles that had open
// candidates after the first pass, and never the flags: a writer may write the other tiles
// meanwhile. Throws only between rounds (the call interrupted, or no memory), never while a helper
// may hold a chunk.
std::int32_t laterPasses(const Plan& p, std::int32_t passes, const CallEnvironment& environment, Crew& crew);

}  // namespace quarlen::fused
