// The block context that every kernel of the module is written against.
//
// A kernel is a sequence of barrier phases. Each phase is a body that every thread (tx, ty) of the
// 16 x 16 block runs, followed by a block-wide barrier:
//
//   block.phase([&](Thread t) { ...body for thread t... });
//
// On the GPU a phase is the body run for threadIdx followed by __syncthreads(). On the CPU it is a
// loop over the 256 threads of the block (ty outer, tx inner): loop fission. A value that one thread
// keeps across a barrier lives in PerThread<Block, T>, a register on the GPU and one slot per thread
// on the CPU. Loops around barriers must be uniform across the block; their conditions are read with
// block.uniform(), which every thread evaluates and which ends in a barrier, so that no thread can
// overwrite the value before all threads have read it. block.steps(step) is a phase in which every
// thread runs its own loop of steps (step(t) returns false at its end) without barriers, all threads
// at once; its result may depend on no interleaving of their steps.
#pragma once

#include <cstdint>

#include "base/platform.h"

// The checked CPU build (runtime/cpu/cpu_block.h) stops with a message where a kernel breaks a rule
// that only a GPU would punish; elsewhere the check compiles to nothing.
#if defined(QUARLEN_CHECKED_BLOCK) && !defined(__CUDACC__)
#include <cstdio>
#include <cstdlib>
#define QUARLEN_BLOCK_CHECK(condition, what)                                       \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "checked block: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                               \
    }                                                                             \
  } while (false)
#else
#define QUARLEN_BLOCK_CHECK(condition, what) ((void)0)
#endif

namespace quarlen {

inline constexpr unsigned TILE_SIZE = 16;
inline constexpr unsigned BLOCK_THREADS = TILE_SIZE * TILE_SIZE;

// One thread of a 16 x 16 block.
struct Thread {
  unsigned tx;
  unsigned ty;
  QUARLEN_HD QUARLEN_INLINE constexpr unsigned linear() const { return ty * TILE_SIZE + tx; }
};

template <class Block, class T>
using PerThread = typename Block::template Slots<T>;

#if defined(__CUDACC__)
// The GPU block: the calling hardware thread is the one thread the body runs for.
struct GpuBlock {
  unsigned bx;
  unsigned by;

  __device__ GpuBlock() : bx(blockIdx.x), by(blockIdx.y) {}

  template <class T>
  struct Slots {
    T value;
    __device__ T& operator[](Thread) { return value; }
    __device__ const T& operator[](Thread) const { return value; }
  };

  template <class Body>
  __device__ void phase(Body&& body) {
    body(Thread{threadIdx.x, threadIdx.y});
    __syncthreads();
  }

  // The thread's own loop of steps, run to its end at the same time as the other threads' loops.
  template <class Step>
  __device__ void steps(Step&& step) {
    const Thread t{threadIdx.x, threadIdx.y};
    while (step(t)) {
    }
    __syncthreads();
  }

  template <class Read>
  __device__ auto uniform(Read&& read) {
    auto value = read();
    __syncthreads();
    return value;
  }
};
#endif

}  // namespace quarlen
