// Scratch memory that the CPU schedules lend for one call and give back at its end.
//
// A block given back is kept for the next call, up to SCRATCH_KEPT_BYTES in all, instead of being
// freed. The system's allocator hands large blocks back to the system when they are freed, and every
// page of a new block then faults the first time a call touches it: measured at 1080p, those faults
// took about a tenth of a whole call (1 and 2 workers alike), and a call after another now finds
// its pages in place. What is kept beyond a call is at most the largest recent calls' scratch
// (about 1.1 MB at 1920 x 1080, 2.6 MB at 3840 x 2160) and never more than the bound; it is freed
// when the library is unloaded or by releaseScratch().
//
// Any number of threads may borrow and give back at once.
#pragma once

#include <cstddef>

namespace quarlen::cpu {

// The most bytes kept between calls.
inline constexpr std::size_t SCRATCH_KEPT_BYTES = std::size_t{32} << 20;

// A block of at least `bytes` bytes (aligned as malloc aligns), zeros when `cleared`, or nullptr when
// there is not enough memory.
void* borrowScratch(std::size_t bytes, bool cleared);

// Gives back a block from borrowScratch (nullptr: nothing).
void returnScratch(void* block) noexcept;

// Frees every kept block.
void releaseScratch() noexcept;

// The bytes kept now (for the tests).
std::size_t keptScratchBytes() noexcept;

}  // namespace quarlen::cpu
