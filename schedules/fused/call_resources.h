// What the stages of a fused call share besides the plan: scratch memory that goes back whatever
// way the call ends, its two errors of its own, and its clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>

#include "base/errors.h"
#include "runtime/cpu/scratch_memory.h"

namespace quarlen::fused {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Memory that a call gives back whatever way it ends: scratch memory, kept for the next call
// (runtime/cpu/scratch_memory.h).
struct ScratchDeleter {
  void operator()(void* p) const { cpu::returnScratch(p); }
};
template <class T>
using Owned = std::unique_ptr<T, ScratchDeleter>;

// Room for `count` values of T (zeros when `cleared`); throws std::bad_alloc when there is none.
template <class T>
Owned<T> allocate(std::size_t count, bool cleared) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  const std::size_t bytes = std::max<std::size_t>(count * sizeof(T), 64);
  void* p = cpu::borrowScratch(bytes, cleared);
  if (p == nullptr) throw std::bad_alloc();
  return Owned<T>(static_cast<T*>(p));
}

inline QuarlenError outOfMemory() {
  return QuarlenError("quarlen:outOfMemory", "not enough memory for the fused CPU schedule's buffers");
}

inline QuarlenError interruptedError() { return QuarlenError("quarlen:interrupted", "the call was interrupted"); }

}  // namespace quarlen::fused
