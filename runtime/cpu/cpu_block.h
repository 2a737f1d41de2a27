// The CPU side of the block context: a block's 256 threads run each phase as a loop, never as
// OS threads. The forward order keeps tx in the inner loop so that the compiler can vectorise the
// 16 contiguous lanes; the permuted order runs the threads in any order a test asks for, which is
// how a missing barrier shows up (the result then depends on the order).
//
// A phase of independent step loops (block.steps) is where the threads of a GPU block really do run
// at the same time, step against step. The CPU runs each thread's loop to its end, one thread after
// another, unless a test asks for an interleaving schedule: round-robin (one step of every thread in
// turn), warp lockstep (the 32 lanes of a warp step together, warp after warp) or a seeded random
// choice of the next thread to step. Kernels whose result may not depend on the interleaving are
// checked so.
//
// The checked build (QUARLEN_CHECKED_BLOCK) adds what the GPU would punish but the CPU forgives:
// block-shared memory and per-thread slots are filled with NaN / -1 bytes before use (the executor
// does the shared part before every block), a per-thread slot may be touched only by the thread
// running, and word accesses to byte images must be 4-byte aligned (kernels/block.h).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <type_traits>

#include "kernels/block.h"

#if defined(QUARLEN_CHECKED_BLOCK)
#include <cstring>
#endif

namespace quarlen::cpu {

using ThreadPermutation = std::array<std::uint8_t, BLOCK_THREADS>;

struct ForwardOrder {};
struct PermutedOrder {
  const ThreadPermutation* order;
};

enum class StepSchedule : std::uint8_t { threadByThread, roundRobin, warpLockstep, seededRandom };

inline constexpr unsigned WARP_THREADS = 32;

#if defined(QUARLEN_CHECKED_BLOCK)
// The thread whose body runs on this worker now, or BLOCK_THREADS between phases.
inline thread_local unsigned runningThread = BLOCK_THREADS;

// Runs body(t) as thread t: a per-thread slot it touches must be its own.
template <class Body>
inline auto runAs(Thread t, Body& body) {
  struct Restore {
    ~Restore() { runningThread = BLOCK_THREADS; }
  } restore;
  runningThread = t.linear();
  return body(t);
}

inline void checkOwnSlot(Thread t) {
  QUARLEN_BLOCK_CHECK(runningThread == BLOCK_THREADS || runningThread == t.linear(),
                      "a thread touched another thread's per-thread slot");
}
#else
template <class Body>
QUARLEN_INLINE auto runAs(Thread t, Body& body) {
  return body(t);
}
inline void checkOwnSlot(Thread) {}
#endif

template <class Order>
struct CpuBlock {
  unsigned bx;
  unsigned by;
  Order order;
  StepSchedule schedule = StepSchedule::threadByThread;
  std::uint32_t scheduleSeed = 1;

  template <class T>
  struct Slots {
    T values[BLOCK_THREADS];
#if defined(QUARLEN_CHECKED_BLOCK)
    Slots() { std::memset(static_cast<void*>(values), 0xFF, sizeof values); }
#endif
    T& operator[](Thread t) {
      checkOwnSlot(t);
      return values[t.linear()];
    }
    const T& operator[](Thread t) const {
      checkOwnSlot(t);
      return values[t.linear()];
    }
  };

  template <class Body>
  QUARLEN_INLINE void phase(Body&& body) {
    if constexpr (std::is_same_v<Order, ForwardOrder>) {
      for (unsigned ty = 0; ty < TILE_SIZE; ++ty) {
        QUARLEN_VECTOR_LOOP
        for (unsigned tx = 0; tx < TILE_SIZE; ++tx) runAs(Thread{tx, ty}, body);
      }
    } else {
      for (std::uint8_t linear : *order.order) runAs(threadAt(linear), body);
    }
  }

  // step(t) does one step of thread t's loop and returns false when the loop has ended. Ends in a
  // barrier.
  template <class Step>
  void steps(Step&& step) {
    auto toTheEnd = [&](Thread t) {
      while (runAs(t, step)) {
      }
    };
    switch (schedule) {
      case StepSchedule::threadByThread:
        phase(toTheEnd);
        return;
      case StepSchedule::roundRobin:
        stepInTurn(step, 0, BLOCK_THREADS);
        return;
      case StepSchedule::warpLockstep:
        for (unsigned first = 0; first < BLOCK_THREADS; first += WARP_THREADS) stepInTurn(step, first, WARP_THREADS);
        return;
      case StepSchedule::seededRandom:
        stepAtRandom(step);
        return;
    }
  }

  template <class Read>
  QUARLEN_INLINE auto uniform(Read&& read) {
    return read();
  }

 private:
  static Thread threadAt(unsigned linear) { return Thread{linear % TILE_SIZE, linear / TILE_SIZE}; }

  // The thread in position i of this block's thread order.
  unsigned positionToThread(unsigned i) const {
    if constexpr (std::is_same_v<Order, ForwardOrder>)
      return i;
    else
      return (*order.order)[i];
  }

  // One step of every thread still running among positions [first, first + count), in order, until
  // none is left.
  template <class Step>
  void stepInTurn(Step& step, unsigned first, unsigned count) {
    std::array<bool, BLOCK_THREADS> running{};
    running.fill(true);
    for (bool any = true; any;) {
      any = false;
      for (unsigned i = first; i < first + count; ++i)
        if (running[i]) any |= running[i] = runAs(threadAt(positionToThread(i)), step);
    }
  }

  template <class Step>
  void stepAtRandom(Step& step) {
    std::array<std::uint8_t, BLOCK_THREADS> running{};
    unsigned left = BLOCK_THREADS;
    for (unsigned i = 0; i < BLOCK_THREADS; ++i) running[i] = static_cast<std::uint8_t>(i);
    std::mt19937 random(scheduleSeed ^ (bx * 0x9E3779B9u) ^ (by * 0x85EBCA6Bu));
    while (left != 0) {
      const unsigned pick = static_cast<unsigned>(random() % left);
      if (!runAs(threadAt(running[pick]), step)) running[pick] = running[--left];
    }
  }
};

}  // namespace quarlen::cpu
