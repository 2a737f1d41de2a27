// The vector compares of the fused path's classification, for the variants that have them: 16
// suppressed strengths against both thresholds into a word of edge bits and a word of candidate
// bits. The compares are the ordered "greater than" of classifiedEdge and classifiedCandidate
// (false whenever a NaN takes part), so the bits are the same as theirs. Each carries the target of
// its instructions and is not forced inline: the compiler inlines it into the variant compiled for
// that target (fused/simd.cpp), where it is called from.
#pragma once

#include <cstdint>

#include "base/platform.h"

#if defined(QUARLEN_X86_64) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace quarlen::fused::band {

struct ClassBits {
  std::uint16_t edge;
  std::uint16_t candidate;
};

#if defined(QUARLEN_X86_64) && (defined(__GNUC__) || defined(__clang__))
#define QUARLEN_CLASS_BITS_VECTOR 1
__attribute__((target("avx512f"))) inline ClassBits classBits512(const float* v, float low, float high) {
  const __m512 values = _mm512_loadu_ps(v);
  const __mmask16 edge = _mm512_cmp_ps_mask(values, _mm512_set1_ps(high), _CMP_GT_OQ);
  const __mmask16 aboveLow = _mm512_cmp_ps_mask(values, _mm512_set1_ps(low), _CMP_GT_OQ);
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(aboveLow & ~edge)};
}

__attribute__((target("avx"))) inline ClassBits classBits256(const float* v, float low, float high) {
  const __m256 h = _mm256_set1_ps(high);
  const __m256 l = _mm256_set1_ps(low);
  const __m256 v0 = _mm256_loadu_ps(v);
  const __m256 v1 = _mm256_loadu_ps(v + 8);
  const unsigned edge = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v0, h, _CMP_GT_OQ))) |
                        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v1, h, _CMP_GT_OQ))) << 8;
  const unsigned aboveLow = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v0, l, _CMP_GT_OQ))) |
                            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v1, l, _CMP_GT_OQ))) << 8;
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(aboveLow & ~edge)};
}
#endif

}  // namespace quarlen::fused::band
