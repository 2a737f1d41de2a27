// The vector compares of the fused path's suppression and classification, for the variants that
// have them: 16 suppressed strengths against both thresholds into a word of edge bits and a word of
// candidate bits, or with AVX-512 the suppression itself into those bits. The compares are the
// ordered "greater than" of classifiedEdge and classifiedCandidate (false whenever a NaN takes
// part), so the bits are the same as theirs. Each carries the target of its instructions and is not
// forced inline: the compiler inlines it into the variant compiled for that target
// (fused/simd.cpp), where it is called from.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/platform.h"
#include "kernels/direction.h"
#include "kernels/gradient.h"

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

// The neighbours of pixels x0 .. x0 + 15 on the line of direction `Code` (neighbourStep).
template <std::uint32_t Code>
__attribute__((target("avx512f"))) inline void lineNeighbours16(const float* up, const float* at, const float* down,
                                                               int x0, __m512& a, __m512& b) {
  constexpr gradient_detail::NeighbourStep step = gradient_detail::neighbourStep(Code);
  const float* rowA = step.dy < 0 ? up : step.dy > 0 ? down : at;
  const float* rowB = step.dy < 0 ? down : step.dy > 0 ? up : at;
  a = _mm512_loadu_ps(rowA + x0 + step.dx);
  b = _mm512_loadu_ps(rowB + x0 - step.dx);
}

// The pixels x0 .. x0 + 15 of `lanes` that suppression keeps, bit c for x0 + c, and their own
// strengths' squares at[x0 + c] into `own`: the neighbours on the line of each code are those of
// lineNeighbours (neighbourStep), the one of the pixel's own code chosen, and a pixel is kept where
// its strength is strictly greater than both (suppressedStrength's ordered compares).
__attribute__((target("avx512f"))) inline __mmask16 keptPixels512(const float* up, const float* at, const float* down,
                                                                 const std::uint32_t* code, int x0, __mmask16 lanes,
                                                                 __m512& own) {
  __m512 a;
  __m512 b;
  __m512 a45;
  __m512 b45;
  __m512 a90;
  __m512 b90;
  __m512 a135;
  __m512 b135;
  lineNeighbours16<DIRECTION_HORIZONTAL>(up, at, down, x0, a, b);
  lineNeighbours16<DIRECTION_RISING>(up, at, down, x0, a45, b45);
  lineNeighbours16<DIRECTION_VERTICAL>(up, at, down, x0, a90, b90);
  lineNeighbours16<DIRECTION_FALLING>(up, at, down, x0, a135, b135);
  const __m512i codes = _mm512_loadu_si512(code + x0);
  const __mmask16 rising = _mm512_cmpeq_epi32_mask(codes, _mm512_set1_epi32(static_cast<int>(DIRECTION_RISING)));
  const __mmask16 vertical = _mm512_cmpeq_epi32_mask(codes, _mm512_set1_epi32(static_cast<int>(DIRECTION_VERTICAL)));
  const __mmask16 falling = _mm512_cmpeq_epi32_mask(codes, _mm512_set1_epi32(static_cast<int>(DIRECTION_FALLING)));
  a = _mm512_mask_mov_ps(_mm512_mask_mov_ps(_mm512_mask_mov_ps(a, rising, a45), vertical, a90), falling, a135);
  b = _mm512_mask_mov_ps(_mm512_mask_mov_ps(_mm512_mask_mov_ps(b, rising, b45), vertical, b90), falling, b135);
  own = _mm512_loadu_ps(at + x0);
  return _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(own, a, _CMP_GT_OQ) & lanes, own, b, _CMP_GT_OQ);
}

// Suppression and classification of 16 pixels at once with AVX-512, straight into bits: pixel x0 + c
// at bit c, its own strength's square at[x], its direction code code[x], the squares of the rows
// above and below up and down; kept as keptPixels512 keeps them; an edge where a
// kept strength exceeds `high`, a candidate where it exceeds `low` and not `high`
// (classifiedEdge and classifiedCandidate of the suppressed strength). A pixel that is not kept has
// suppressed strength 0, which no threshold at or above 0 classifies: for such thresholds the bits
// are those of classBits over the suppressed strengths, and the tests check them so. `lanes`:
// the pixels taken part (the others' bits are 0).
__attribute__((target("avx512f"))) inline ClassBits suppressedClassBits512(const float* up, const float* at,
                                                                          const float* down,
                                                                          const std::uint32_t* code, int x0,
                                                                          float low, float high, __mmask16 lanes) {
  // Most groups of 16 have no strength above either threshold: their bits are 0 whatever the
  // suppression would keep, so it is not made.
  const __mmask16 above = _mm512_mask_cmp_ps_mask(lanes, _mm512_loadu_ps(at + x0), _mm512_set1_ps(std::min(low, high)),
                                                  _CMP_GT_OQ);
  if (above == 0) return {0, 0};
  __m512 own;
  const __mmask16 kept = keptPixels512(up, at, down, code, x0, lanes, own);
  const __mmask16 edge = _mm512_mask_cmp_ps_mask(kept, own, _mm512_set1_ps(high), _CMP_GT_OQ);
  const __mmask16 aboveLow = _mm512_mask_cmp_ps_mask(kept, own, _mm512_set1_ps(low), _CMP_GT_OQ);
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(aboveLow & ~edge)};
}
// suppressedClassBits512 with AVX2, eight pixels a register: the same neighbours, the same choice by
// code and the same ordered compares; `lanes`: bit c set for each pixel x0 + c taking part.
template <std::uint32_t Code>
__attribute__((target("avx"))) inline void lineNeighbours8(const float* up, const float* at, const float* down, int x0,
                                                          __m256& a, __m256& b) {
  constexpr gradient_detail::NeighbourStep step = gradient_detail::neighbourStep(Code);
  const float* rowA = step.dy < 0 ? up : step.dy > 0 ? down : at;
  const float* rowB = step.dy < 0 ? down : step.dy > 0 ? up : at;
  a = _mm256_loadu_ps(rowA + x0 + step.dx);
  b = _mm256_loadu_ps(rowB + x0 - step.dx);
}

__attribute__((target("avx2"))) inline ClassBits suppressedClassBits256(const float* up, const float* at,
                                                                       const float* down, const std::uint32_t* code,
                                                                       int x0, float low, float high, unsigned lanes) {
  // Groups with no strength above either threshold: 0, as with AVX-512.
  const __m256 floor = _mm256_set1_ps(std::min(low, high));
  const unsigned above =
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(at + x0), floor, _CMP_GT_OQ))) |
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(at + x0 + 8), floor, _CMP_GT_OQ))) << 8;
  if ((above & lanes) == 0) return {0, 0};
  unsigned edge = 0;
  unsigned aboveLow = 0;
  for (int half = 0; half < 2; ++half) {
    const int x = x0 + 8 * half;
    __m256 a;
    __m256 b;
    __m256 a45;
    __m256 b45;
    __m256 a90;
    __m256 b90;
    __m256 a135;
    __m256 b135;
    lineNeighbours8<DIRECTION_HORIZONTAL>(up, at, down, x, a, b);
    lineNeighbours8<DIRECTION_RISING>(up, at, down, x, a45, b45);
    lineNeighbours8<DIRECTION_VERTICAL>(up, at, down, x, a90, b90);
    lineNeighbours8<DIRECTION_FALLING>(up, at, down, x, a135, b135);
    const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + x));
    const __m256 rising =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(codes, _mm256_set1_epi32(static_cast<int>(DIRECTION_RISING))));
    const __m256 vertical =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(codes, _mm256_set1_epi32(static_cast<int>(DIRECTION_VERTICAL))));
    const __m256 falling =
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(codes, _mm256_set1_epi32(static_cast<int>(DIRECTION_FALLING))));
    a = _mm256_blendv_ps(_mm256_blendv_ps(_mm256_blendv_ps(a, a45, rising), a90, vertical), a135, falling);
    b = _mm256_blendv_ps(_mm256_blendv_ps(_mm256_blendv_ps(b, b45, rising), b90, vertical), b135, falling);
    const __m256 own = _mm256_loadu_ps(at + x);
    const __m256 kept = _mm256_and_ps(_mm256_cmp_ps(own, a, _CMP_GT_OQ), _mm256_cmp_ps(own, b, _CMP_GT_OQ));
    edge |= static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_and_ps(kept, _mm256_cmp_ps(own, _mm256_set1_ps(high), _CMP_GT_OQ))))
            << (8 * half);
    aboveLow |= static_cast<unsigned>(
                    _mm256_movemask_ps(_mm256_and_ps(kept, _mm256_cmp_ps(own, _mm256_set1_ps(low), _CMP_GT_OQ))))
                << (8 * half);
  }
  edge &= lanes;
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(aboveLow & lanes & ~edge)};
}

// The suppression of suppressedClassBits512, its kept squares stored as the counting sweep keeps
// them (Plan::keptLow): each kept pixel's square capped at `cap`, 0 for the others and outside
// `lanes`; the low 8 bits of pixel x0 + c at low[c], the high 4 bits of pixels x0 + j and
// x0 + 8 + j in the low and high half of high[j].
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline void keptSquares512(
    const float* up, const float* at, const float* down, const std::uint32_t* code, int x0, __mmask16 lanes,
    std::uint32_t cap, std::uint8_t* low, std::uint8_t* high) {
  __m512 own;
  const __mmask16 kept = keptPixels512(up, at, down, code, x0, lanes, own);
  constexpr __mmask16 ALL = 0xFFFF;  // (zero-masked: GCC 12 warns of the plain forms' undefined start)
  const __m512i squares =
      _mm512_maskz_min_epu32(ALL, _mm512_maskz_cvttps_epi32(kept, own), _mm512_set1_epi32(static_cast<int>(cap)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm512_maskz_cvtepi32_epi8(ALL, squares));
  // Pixels j and 8 + j side by side: the upper eight lanes' tops shifted into the high halves.
  const __m512i tops = _mm512_maskz_srli_epi32(ALL, squares, 8);
  const __m512i pairs = _mm512_maskz_or_epi32(
      0xFF, tops, _mm512_maskz_slli_epi32(ALL, _mm512_maskz_shuffle_i32x4(ALL, tops, tops, 0x4E), 4));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(high), _mm512_maskz_cvtepi32_epi8(0xFF, pairs));
}

// Edge and candidate bits of 16 pixels from their squares kept as keptSquares512 stores them,
// against thresholds over squares below the cap: the bits classBits gives the squares.
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline ClassBits keptClassBits512(const std::uint8_t* low,
                                                                                       const std::uint8_t* high,
                                                                                       float lowThreshold,
                                                                                       float highThreshold) {
  constexpr __mmask16 ALL = 0xFFFF;  // (zero-masked: GCC 12 warns of the plain forms' undefined start)
  const __m512i lows = _mm512_maskz_cvtepu8_epi32(ALL, _mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
  const __m128i half = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(high));
  const __m512i halves = _mm512_maskz_cvtepu8_epi32(ALL, _mm_unpacklo_epi64(half, half));
  const __m512i shifts = _mm512_set_epi32(4, 4, 4, 4, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i tops = _mm512_and_si512(_mm512_maskz_srlv_epi32(ALL, halves, shifts), _mm512_set1_epi32(15));
  const __m512i squares = _mm512_or_si512(lows, _mm512_maskz_slli_epi32(ALL, tops, 8));
  // The thresholds are whole numbers below the cap (or -1): compared as whole numbers.
  const __mmask16 edge =
      _mm512_cmpgt_epi32_mask(squares, _mm512_set1_epi32(static_cast<int>(highThreshold)));
  const __mmask16 aboveLow =
      _mm512_cmpgt_epi32_mask(squares, _mm512_set1_epi32(static_cast<int>(lowThreshold)));
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(aboveLow & ~edge)};
}
// keptClassBits512 with AVX2, eight pixels a register.
__attribute__((target("avx2"))) inline ClassBits keptClassBits256(const std::uint8_t* low, const std::uint8_t* high,
                                                                 float lowThreshold, float highThreshold) {
  const __m128i lows = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  const __m256i halves = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(high)));
  const __m256i first = _mm256_or_si256(_mm256_cvtepu8_epi32(lows),
                                        _mm256_slli_epi32(_mm256_and_si256(halves, _mm256_set1_epi32(15)), 8));
  const __m256i second = _mm256_or_si256(_mm256_cvtepu8_epi32(_mm_srli_si128(lows, 8)),
                                         _mm256_slli_epi32(_mm256_srli_epi32(halves, 4), 8));
  const __m256i h = _mm256_set1_epi32(static_cast<int>(highThreshold));
  const __m256i l = _mm256_set1_epi32(static_cast<int>(lowThreshold));
  const unsigned edge =
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(first, h)))) |
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(second, h)))) << 8;
  const unsigned aboveLow =
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(first, l)))) |
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(second, l)))) << 8;
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(aboveLow & ~edge)};
}
#endif

}  // namespace quarlen::fused::band
