// The grey levels and the horizontal Gaussian pass of 16 image rows at once, for a column-major
// image (MATLAB's and Octave's) in the AVX-512 variant. In such an image the 16 rows of a tile
// column lie side by side, so the grey levels of a column fill one register (greyLevels16), and
// the horizontal pass of a column is a pass over neighbouring registers: every tap an aligned
// register, several output columns summed at once (rowTapSums), instead of 15 shifted loads from a
// row. The sums are then turned into rows, 16 x 16 floats in registers, and stored into the rows
// of the ring that the vertical pass reads. The sums are tapSum's, over the grey levels that
// greyLevel gives, so the rows are those of the row by row pass.
//
// Measured alone on a 1920 x 1080 colour image, one worker: 1.3-1.4 ms for the grey levels and the
// horizontal pass of every row, against 1.7-1.8 ms for the row ingest and the row pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/platform.h"
#include "kernels/gaussian.h"
#include "kernels/separable.h"
#include "kernels/transfer.h"
#include "schedules/fused/plan.h"

namespace quarlen::fused::band {

#if defined(QUARLEN_GREY_LEVELS_16) && defined(QUARLEN_VECTOR_EXTENSION)
#define QUARLEN_COLUMN_BLOCKS 1

// The 16 columns out[c * 16 + r] (column c, row r) as 16 rows of 16 floats, row r at rows[r] + x0.
QUARLEN_TARGET("avx512f") inline void storeAsRows(const float* columns, float* const (&rows)[TILE_SIZE],
                                                           int x0) {
  // The zero-masked forms with every lane selected: GCC 12 warns of its own undefined
  // pass-through in the plain ones.
  constexpr __mmask16 ALL = 0xFFFF;
  __m512 r[16];
  __m512 t[16];
  __m512 u[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(columns + 16 * i);
  // Pairs, then fours of columns interleaved within each 128-bit lane: lane L of u[4g + k] holds
  // row 4L + k of columns 4g .. 4g + 3.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_maskz_unpacklo_ps(ALL, r[i], r[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_ps(ALL, r[i], r[i + 1]);
  }
  for (int g = 0; g < 16; g += 4) {
    u[g] = _mm512_shuffle_ps(t[g], t[g + 2], 0x44);
    u[g + 1] = _mm512_shuffle_ps(t[g], t[g + 2], 0xEE);
    u[g + 2] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0x44);
    u[g + 3] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0xEE);
  }
  // Row 4L + k: lane L of u[k], u[4 + k], u[8 + k], u[12 + k].
  for (int k = 0; k < 4; ++k) {
    const __m512 v0 = _mm512_maskz_shuffle_f32x4(ALL, u[k], u[4 + k], 0x44);
    const __m512 v1 = _mm512_maskz_shuffle_f32x4(ALL, u[k], u[4 + k], 0xEE);
    const __m512 v2 = _mm512_maskz_shuffle_f32x4(ALL, u[8 + k], u[12 + k], 0x44);
    const __m512 v3 = _mm512_maskz_shuffle_f32x4(ALL, u[8 + k], u[12 + k], 0xEE);
    _mm512_storeu_ps(rows[k] + x0, _mm512_maskz_shuffle_f32x4(ALL, v0, v2, 0x88));
    _mm512_storeu_ps(rows[4 + k] + x0, _mm512_maskz_shuffle_f32x4(ALL, v0, v2, 0xDD));
    _mm512_storeu_ps(rows[8 + k] + x0, _mm512_maskz_shuffle_f32x4(ALL, v1, v3, 0x88));
    _mm512_storeu_ps(rows[12 + k] + x0, _mm512_maskz_shuffle_f32x4(ALL, v1, v3, 0xDD));
  }
}

// How many blocks of 16 rows ahead greyColumn asks for a column's bytes, into the second level of
// cache: the first holds a fraction of a strip's columns. Measured on a 2-core AMD EPYC (AVX-512,
// 32 KB of first-level cache), bands on two workers: one block ahead into the first level left the
// loads of an image larger than the caches waiting on memory (3840 x 2160: 10.6-11.0 ms), three
// blocks ahead took 10.1 ms, and into the second level only 7.7 against 8.5 ms in the same run
// (7680 x 4320: 31.9 against 35.0 ms; 1080p: 1.9 against 2.1).
inline constexpr int PREFETCH_BLOCKS = 3;
// From a block's first byte in a column to the last byte of the block PREFETCH_BLOCKS further down.
inline constexpr std::ptrdiff_t PREFETCH_AHEAD = (PREFETCH_BLOCKS + 1) * static_cast<std::ptrdiff_t>(TILE_SIZE) - 1;

// The grey levels of the 16 bytes at q[k] of each of `planes` planes (1 or 3) into grey[0..15].
QUARLEN_TARGET("avx512f,fma") inline void greyLevelsOf(int planes, const std::uint8_t* const (&q)[3], float* grey) {
  if (planes == 3) {
    greyLevels16(q[0], q[1], q[2], grey);
  } else {
    __m512 levels;
    levels16(q[0], levels);
    _mm512_storeu_ps(grey, levels);
  }
}

// The grey levels of image rows first .. first + 15 at column x into grey[0..15]: 0 outside the
// whole tiles with 'zero', the image extended by its edge pixels with 'replicate'.
QUARLEN_TARGET("avx512f,fma") inline void greyColumn(const Plan& p, int first, int x, float* grey) {
  if (!p.replicate && (x < 0 || x >= p.domainWidth)) {
    _mm512_storeu_ps(grey, _mm512_setzero_ps());
    return;
  }
  const std::ptrdiff_t column = static_cast<std::ptrdiff_t>(std::clamp(x, 0, p.width - 1)) * p.xStride;
  const std::uint8_t* q[3];
  std::uint8_t clamped[3][TILE_SIZE];
  const bool blockAhead = first + PREFETCH_AHEAD < p.height;
  for (int k = 0; k < p.planes; ++k) {
    q[k] = p.plane[k] + column + first;
    // The rows of this column a few blocks further down: a new cache line every fourth block, which
    // the hardware does not fetch by itself (it does not follow the column stride across blocks).
    if (blockAhead) prefetchReadToL2(q[k] + PREFETCH_AHEAD);
    if (first + static_cast<int>(TILE_SIZE) > p.height) {  // the last rows, 'replicate': the last row again
      for (int r = 0; r < static_cast<int>(TILE_SIZE); ++r) clamped[k][r] = q[k][std::min(r, p.height - 1 - first)];
      q[k] = clamped[k];
    }
  }
  greyLevelsOf(p.planes, q, grey);
}

// The grey levels of image rows first .. first + 15 (all inside the image) at the columns [begin,
// end) (all inside the image too) of an image of `Planes` planes into columns + 16 x: greyColumn's
// without its checks, which cost as much as the grey levels themselves when made for every column.
template <int Planes>
QUARLEN_TARGET("avx512f,fma") inline void greyColumnsInside(const Plan& p, int first, int begin, int end,
                                                            float* columns) {
  const bool blockAhead = first + PREFETCH_AHEAD < p.height;
  const std::ptrdiff_t stride = p.xStride;
  const std::uint8_t* q[3] = {};
  for (int k = 0; k < Planes; ++k) q[k] = p.plane[k] + static_cast<std::ptrdiff_t>(begin) * stride + first;
  for (int x = begin; x < end; ++x) {
    if (blockAhead)
      for (int k = 0; k < Planes; ++k) prefetchReadToL2(q[k] + PREFETCH_AHEAD);
    greyLevelsOf(Planes, q, columns + 16 * x);
    for (int k = 0; k < Planes; ++k) q[k] += stride;
  }
}

// The horizontal Gaussian pass of image rows first .. first + 15 over the columns of `span` (at
// least 16) into rows[0..15] (x = 0 at each pointer). `columns`: room for the grey levels of the
// columns from span.begin - GAUSS_HALO to span.end + GAUSS_HALO, 16 floats each, column x at
// columns + 16 * x.
QUARLEN_TARGET("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma") inline void gaussianRowsFromColumns(
    const Plan& p, int first, int spanBegin, int spanEnd, float* columns, float* const (&rows)[TILE_SIZE]) {
  constexpr int reach = static_cast<int>(GAUSS_HALO);
  constexpr int tile = static_cast<int>(TILE_SIZE);
  // The columns inside the image in one plain loop, those outside it (and the last rows of an image
  // whose height is not a multiple of 16, with 'replicate') by greyColumn.
  const int lo = spanBegin - reach;
  const int hi = spanEnd + reach;
  int insideBegin = hi;
  int insideEnd = hi;
  if (first + tile <= p.height) {
    insideBegin = std::clamp(0, lo, hi);
    insideEnd = std::clamp(p.replicate ? p.width : p.domainWidth, insideBegin, hi);
  }
  for (int x = lo; x < insideBegin; ++x) greyColumn(p, first, x, columns + 16 * x);
  if (p.planes == 3)
    greyColumnsInside<3>(p, first, insideBegin, insideEnd, columns);
  else
    greyColumnsInside<1>(p, first, insideBegin, insideEnd, columns);
  for (int x = insideEnd; x < hi; ++x) greyColumn(p, first, x, columns + 16 * x);
  const float* k = p.gaussX.data();
  // 16 output columns from x0: four of them at a time from the 18 columns under them.
  auto group = [&](int x0) QUARLEN_INLINE_LAMBDA {
    alignas(64) float sums[TILE_SIZE * TILE_SIZE];
    for (int q = 0; q < tile; q += 4) {
      float* const out[4] = {sums + 16 * q, sums + 16 * (q + 1), sums + 16 * (q + 2), sums + 16 * (q + 3)};
      separable::rowTapSums<GAUSS_TAPS, 64, 4>(
          k, [&](int r) QUARLEN_INLINE_LAMBDA { return columns + 16 * (x0 + q - reach + r); }, out);
    }
    storeAsRows(sums, rows, x0);
  };
  separable::coverInWidths(spanBegin, spanEnd, tile, group);
}
#endif

}  // namespace quarlen::fused::band
