// What differs between the compilers and processors that build quarlen: GCC and Clang (Linux,
// macOS, MinGW-w64), Microsoft's cl, and nvcc. Everything above this header writes these names
// instead of a compiler's own attributes, builtins or predefined macros, so that a file compiles
// unchanged with each of them.
#pragma once

// QUARLEN_HD marks a function that runs on both the GPU and the CPU; QUARLEN_INLINE one that is
// always inlined (the per-pixel formulas inside the vectorised loops of the CPU paths).
#if defined(__CUDACC__)
#define QUARLEN_HD __host__ __device__
#define QUARLEN_INLINE __forceinline__
#elif defined(_MSC_VER) && !defined(__clang__)
#define QUARLEN_HD
#define QUARLEN_INLINE __forceinline
#else
#define QUARLEN_HD
#define QUARLEN_INLINE inline __attribute__((always_inline))
#endif

// For the code of one vector instruction set, with GCC and Clang (the x86-64 vector variants of the
// fused path, which are only built with them): QUARLEN_TARGET("avx512f,...") compiles a function
// for those instructions; QUARLEN_INLINE_LAMBDA after a lambda's parameters has it inlined into
// such a function (else it is compiled for the build's baseline); QUARLEN_CONVERT_VECTOR converts
// a GCC/Clang vector lane by lane, as static_cast converts one value; QUARLEN_SHUFFLE_VECTOR picks
// lanes of two vectors by constant indices.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(__CUDACC__)
#define QUARLEN_TARGET(features) __attribute__((target(features)))
#define QUARLEN_INLINE_LAMBDA __attribute__((always_inline))
#define QUARLEN_CONVERT_VECTOR(vector, type) __builtin_convertvector(vector, type)
#define QUARLEN_SHUFFLE_VECTOR(...) __builtin_shufflevector(__VA_ARGS__)
#else
#define QUARLEN_INLINE_LAMBDA
#endif

// Before a CPU loop whose iterations are independent (the 16 lanes of a block's row, a row of the
// fused schedule): the compiler may vectorise it without proving that on its own.
// A hint, not a demand: where clang cannot follow it (an executor phase whose body does not
// vectorise) it warns under -Wpass-failed, which says nothing wrong about the code.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpass-failed"
#define QUARLEN_VECTOR_LOOP _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define QUARLEN_VECTOR_LOOP _Pragma("GCC ivdep")
#elif defined(_MSC_VER)
#define QUARLEN_VECTOR_LOOP __pragma(loop(ivdep))
#else
#define QUARLEN_VECTOR_LOOP
#endif

// The processor family. cl names x86-64 _M_X64 and defines neither __x86_64__ nor __SSE2__,
// although every x86-64 processor has SSE2.
#if defined(__x86_64__) || defined(_M_X64)
#define QUARLEN_X86_64 1
#endif
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define QUARLEN_SSE2 1
#endif

// The compiler turns fmaf into the processor's fused multiply-add instruction: the target has one
// and the build asked for it (x86-64 with -mfma or -march=haswell and later; every AArch64). Without
// it fmaf is a call into the C library, whose fmaf is not correctly rounded everywhere (MinGW-w64's
// is not), so the formulas do not use it then (see kernels/fma.h).
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__FMA__) || defined(__ARM_FEATURE_FMA))
#define QUARLEN_HARDWARE_FMA 1
#endif

#if defined(_MSC_VER) && !defined(__clang__) && defined(QUARLEN_SSE2)
#include <xmmintrin.h>
#endif
#if defined(QUARLEN_SSE2) && !defined(__CUDACC__)
#include <emmintrin.h>
#endif

namespace quarlen {

#if defined(QUARLEN_HARDWARE_FMA)
inline constexpr bool HARDWARE_FMA = true;
#else
inline constexpr bool HARDWARE_FMA = false;
#endif

// Asks for the cache line at `address` ahead of its use, for reading or for writing. A hint only:
// nothing where the compiler offers no way to say it.
QUARLEN_HD QUARLEN_INLINE void prefetchRead(const void* address) {
#if defined(__CUDA_ARCH__)
  (void)address;
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#elif defined(QUARLEN_SSE2)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

// prefetchRead into the second level of cache only, for lines asked for well ahead of their use:
// brought into the first level, they would push out lines in use there long before their turn.
QUARLEN_HD QUARLEN_INLINE void prefetchReadToL2(const void* address) {
#if defined(__CUDA_ARCH__)
  (void)address;
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0, 2);
#elif defined(QUARLEN_SSE2)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T1);
#else
  (void)address;
#endif
}

QUARLEN_HD QUARLEN_INLINE void prefetchWrite(const void* address) {
#if defined(__CUDA_ARCH__)
  (void)address;
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1);
#elif defined(QUARLEN_SSE2)
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
  (void)address;
#endif
}

// Inside a loop that waits for another thread's store: tells the processor so (x86's pause), which
// then neither floods the memory system with loads nor takes issue slots from a thread sharing its
// core. Host code only.
#if !defined(__CUDACC__)
inline void spinPause() {
#if defined(QUARLEN_SSE2)
  _mm_pause();
#endif
}
#endif

}  // namespace quarlen
