// The band body of the fused schedule: pixel rows pulled through ingest, the Gaussian passes, the
// Sobel passes, strength and direction, suppression and classification, in row buffers that stay
// in cache, and the first hysteresis pass of each tile row as soon as its 16 rows are classified.
//
// Every per-pixel value comes from the kernels' own inline functions (greyLevel, tapSum,
// threeTapSum, gradientStrength, wholeGradientCode / directionCode, suppressedStrength, classify) or
// their faster forms beside them there, proven equal by the tests (tapSums, wholeGradientSquares
// with squaresThreshold in place of the roots, wholeGradientCodeSingle, classifiedEdge /
// classifiedCandidate as vector compares), over the same inputs as the kernels read them, so the
// bytes are the kernels' bytes. The body is compiled once per vector instruction set
// (fused/simd.cpp): everything here is always inlined into the variant, and the loops over a row
// are written for the compiler to vectorise.
//
// With 'zero' every stage computes the pixels of the whole tiles and sees zeros around them, as the
// kernels do over cleared device images; rows outside the tiles read a row of zeros and the pads
// of the row buffers are never written. With 'replicate' the grey levels come from the image
// extended by its edge pixels, the stages compute 2 pixels beyond the tiles, as far as suppression
// reaches, and suppressed strengths outside the image become 0.
#pragma once

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/platform.h"

#if defined(QUARLEN_SSE2)
#include <emmintrin.h>
#endif

#include "schedules/fused/column_block.h"
#include "schedules/fused/plan.h"
#include "schedules/fused/simd_compare.h"
#include "schedules/fused/tile_bits.h"
#include "schedules/strength_counts.h"
#include "kernels/direction.h"
#include "kernels/gradient.h"
#include "kernels/hysteresis.h"
#include "kernels/separable.h"
#include "kernels/transfer.h"

namespace quarlen::fused::band {

inline constexpr int GAUSS_REACH = static_cast<int>(GAUSS_HALO);
// Rows around a band that its stages read: 7 for the vertical Gaussian pass, 1 for the vertical
// Sobel pass, 1 for suppression.
inline constexpr int BAND_REACH = GAUSS_REACH + 2;

// The value under tap j of a vertical pass at column x: rows[j][x].
struct ColumnWindow {
  const float* const* rows;
  int x;
  QUARLEN_INLINE float operator[](unsigned j) const { return rows[j][x]; }
};

inline constexpr int PREFETCH_COLUMNS = 64;

QUARLEN_INLINE int clampTo(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

struct Span {
  int begin;
  int end;
};

// Turns 16 columns of 16 bytes (column c at column[c]) into 16 rows of 16 bytes (row r at
// out + r * pitch). With SSE2, which every x86-64 processor runs, in registers: each round of byte
// unpacks rotates the 8-bit address (vector, byte) of every element left by one bit, so four rounds
// swap the column index with the row index.
QUARLEN_INLINE void transposeBytes(const std::uint8_t* const (&column)[TILE_SIZE], std::uint8_t* out, int pitch) {
#if defined(QUARLEN_SSE2)
  __m128i a[TILE_SIZE];
  __m128i b[TILE_SIZE];
  for (unsigned c = 0; c < TILE_SIZE; ++c) a[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(column[c]));
  for (int round = 0; round < 4; ++round) {
    for (unsigned i = 0; i < TILE_SIZE / 2; ++i) {
      b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + TILE_SIZE / 2]);
      b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + TILE_SIZE / 2]);
    }
    for (unsigned i = 0; i < TILE_SIZE; ++i) a[i] = b[i];
  }
  for (unsigned r = 0; r < TILE_SIZE; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * pitch), a[r]);
#else
  for (unsigned r = 0; r < TILE_SIZE; ++r)
    for (unsigned c = 0; c < TILE_SIZE; ++c) out[r * pitch + c] = column[c][r];
#endif
}

// Whether the variant of this vector width runs where fmaf is the processor's fused multiply-add:
// the AVX2 and AVX-512 variants (their target attributes include it), the baseline where the build
// itself targets such a processor.
template <int VectorBytes>
inline constexpr bool VARIANT_FMA = VectorBytes >= 32 || HARDWARE_FMA;

// Grey levels of the bytes of one row of each plane, x in [begin, end).
template <int VectorBytes>
QUARLEN_INLINE void greyOfRow(float* __restrict row, const std::uint8_t* q0, const std::uint8_t* q1,
                              const std::uint8_t* q2, bool colour, int begin, int end) {
  if (colour) {
    QUARLEN_VECTOR_LOOP
    for (int x = begin; x < end; ++x) row[x] = greyLevel<VARIANT_FMA<VectorBytes>>(q0[x], q1[x], q2[x]);
  } else {
    QUARLEN_VECTOR_LOOP
    for (int x = begin; x < end; ++x) row[x] = static_cast<float>(q0[x]);
  }
}

// Whether the three planes of `p` take the three bytes of each pixel (interleaved colour, in any
// order), and then plane k at offset[k] from `first`, the lowest of them.
QUARLEN_INLINE bool interleavedPlanes(const Plan& p, int (&offset)[COLOUR_PLANES], const std::uint8_t*& first) {
  if (p.planes != 3 || p.xStride != 3) return false;
  first = std::min({p.plane[0], p.plane[1], p.plane[2]});
  unsigned taken = 0;
  for (unsigned k = 0; k < COLOUR_PLANES; ++k) {
    const std::ptrdiff_t at = p.plane[k] - first;
    if (at > 2) return false;
    offset[k] = static_cast<int>(at);
    taken |= 1u << at;
  }
  return taken == 7;
}

#if defined(QUARLEN_GREY_LEVELS_16)
// Grey levels of the pixels of one image row (at rowOffset) from x on, 16 at a time with AVX-512
// while 16 are left before `end`, when the planes are interleaved; returns the first pixel left.
QUARLEN_TARGET("avx512f,avx512bw,fma") inline int interleavedGreyLevels(const Plan& p, std::ptrdiff_t rowOffset,
                                                                       float* row, int x, int end) {
  int offset[COLOUR_PLANES] = {};
  const std::uint8_t* pixels = nullptr;
  if (!interleavedPlanes(p, offset, pixels)) return x;
  const InterleavedPicks picks = interleavedPicks(offset);
  for (; x + 16 <= end; x += 16) interleavedGreyLevels16(pixels + rowOffset + 3 * x, picks, row + x);
  return x;
}
#endif

// Asks for the bytes of the image row at `rowOffset` in columns [begin, end), in the planes whose
// pixels lie close together along a row (a row-major image): the next block of rows is read a
// block's work later, and the hardware, which follows a stream of lines within a page, loses it at
// every strip's end and every page. Measured on a 1080p NumPy array (interleaved colour), one
// worker: bands of 4.1 against 4.4 ms in the same run.
QUARLEN_INLINE void prefetchRowSpan(const Plan& p, std::ptrdiff_t rowOffset, int begin, int end) {
  constexpr std::ptrdiff_t LINE = 64;
  if (p.xStride < 1 || p.xStride > 4) return;  // pixels far apart: a line for each, not worth asking
  const auto span = [&](const std::uint8_t* plane, std::ptrdiff_t bytes) {
    const std::uint8_t* from = plane + rowOffset + static_cast<std::ptrdiff_t>(begin) * p.xStride;
    for (std::ptrdiff_t at = 0; at < bytes; at += LINE) prefetchReadToL2(from + at);
  };
  int offset[COLOUR_PLANES] = {};
  const std::uint8_t* pixels = nullptr;
  if (interleavedPlanes(p, offset, pixels)) {  // the three planes share their lines: one span
    span(pixels, static_cast<std::ptrdiff_t>(end - begin) * p.xStride);
    return;
  }
  for (int k = 0; k < p.planes; ++k) span(p.plane[k], static_cast<std::ptrdiff_t>(end - 1 - begin) * p.xStride + 1);
}

// Grey levels of image rows [row0, row0 + rows) over columns `span`, into rows of `block`.
// Columns and rows are clamped into the image ('replicate' asks for columns outside it; with 'zero'
// they all lie inside). A column-major image (MATLAB's) is read 16 rows of a column at a time, the
// bytes of each tile turned into rows in registers (`bytes`: 16 rows of each plane, addressed by
// image column as `block`), and the grey levels formed along whole rows.
template <int VectorBytes>
QUARLEN_INLINE void ingestBlock(const Plan& p, float* block, std::uint8_t* bytes, int row0, int rows, Span span) {
  const int pitch = p.rowPitch;
  const bool colour = p.planes == 3;
  constexpr int tile = static_cast<int>(TILE_SIZE);
  if (p.yStride == 1 && rows == tile) {
    // Whole tiles of columns around the span: it starts at 0 or 16 columns before a strip, and ends
    // at most 16 columns after one, within the buffers' pads.
    const int first = span.begin >= 0 ? span.begin / tile * tile : -((-span.begin + tile - 1) / tile * tile);
    const int last = (span.end + tile - 1) / tile * tile;
    const std::ptrdiff_t xs = p.xStride;
    for (int k = 0; k < p.planes; ++k) {
      std::uint8_t* out = bytes + k * tile * pitch;
      const std::uint8_t* base = p.plane[k] + row0;
      for (int x0 = first; x0 < last; x0 += tile) {
        const std::uint8_t* column[TILE_SIZE];
        if (x0 >= 0 && x0 + tile <= p.width) {
          for (int c = 0; c < tile; ++c) column[c] = base + (x0 + c) * xs;
        } else {
          for (int c = 0; c < tile; ++c) column[c] = base + clampTo(x0 + c, 0, p.width - 1) * xs;
        }
        // Each column is a new cache line at a stride the hardware does not follow: ask for the
        // columns PREFETCH_COLUMNS ahead now.
        if (x0 >= 0 && x0 + tile + PREFETCH_COLUMNS <= p.width)
          for (int c = 0; c < tile; ++c) prefetchRead(base + (x0 + c + PREFETCH_COLUMNS) * xs);
        transposeBytes(column, out + x0, pitch);
      }
    }
    const int planeRows = tile * pitch;
    for (int r = 0; r < tile; ++r) {
      const std::uint8_t* q = bytes + r * pitch;
      greyOfRow<VectorBytes>(block + r * pitch, q, q + planeRows, q + 2 * planeRows, colour, span.begin, span.end);
    }
    return;
  }
  // Row-major images (NumPy's default): the columns inside the image in one loop without clamping,
  // which the compiler vectorises; interleaved colour (a pixel's three bytes side by side, the
  // layout of Pillow, imageio and OpenCV) with its stride known to it.
  const int inside0 = std::max(span.begin, 0);
  const int inside1 = std::min(span.end, p.width);
  for (int r = 0; r < rows; ++r) {
    float* row = block + r * pitch;
    const std::ptrdiff_t rowOffset = (row0 + r) * p.yStride;
    if (row0 + r + tile < p.height && inside0 < inside1)
      prefetchRowSpan(p, rowOffset + tile * p.yStride, inside0, inside1);
    auto clamped = [&](int x) {
      const std::ptrdiff_t offset = clampTo(x, 0, p.width - 1) * p.xStride + rowOffset;
      row[x] = colour ? greyLevel<VARIANT_FMA<VectorBytes>>(p.plane[0][offset], p.plane[1][offset], p.plane[2][offset])
                      : static_cast<float>(p.plane[0][offset]);
    };
    for (int x = span.begin; x < std::min(inside0, span.end); ++x) clamped(x);
    const std::uint8_t* q0 = p.plane[0] + rowOffset;
    if (colour) {
      const std::uint8_t* q1 = p.plane[1] + rowOffset;
      const std::uint8_t* q2 = p.plane[2] + rowOffset;
      if (p.xStride == 3) {
        int x = inside0;
#if defined(QUARLEN_GREY_LEVELS_16)
        if constexpr (VectorBytes == 64) x = interleavedGreyLevels(p, rowOffset, row, x, inside1);
#endif
        QUARLEN_VECTOR_LOOP
        for (; x < inside1; ++x) row[x] = greyLevel<VARIANT_FMA<VectorBytes>>(q0[3 * x], q1[3 * x], q2[3 * x]);
      } else {
        const std::ptrdiff_t xs = p.xStride;
        for (int x = inside0; x < inside1; ++x)
          row[x] = greyLevel<VARIANT_FMA<VectorBytes>>(q0[x * xs], q1[x * xs], q2[x * xs]);
      }
    } else if (p.xStride == 1) {
      QUARLEN_VECTOR_LOOP
      for (int x = inside0; x < inside1; ++x) row[x] = static_cast<float>(q0[x]);
    } else {
      const std::ptrdiff_t xs = p.xStride;
      for (int x = inside0; x < inside1; ++x) row[x] = static_cast<float>(q0[x * xs]);
    }
    for (int x = std::max(inside1, span.begin); x < span.end; ++x) clamped(x);
  }
}

// The rows of one worker and where each stage's rows are.
struct Rows {
  const Plan& p;
  const BandBuffers& b;
  int pitch;
  Span greySpan{};          // columns of grey levels
  Span computeSpan{};       // columns of the Gaussian passes and the truncated blur
  Span sobelSpan{};         // columns of the Sobel passes, strengths and codes
  int greyBlockFirst = -1;  // first image row held in greyBlock, -1: none
  const float* gaussRows[GAUSS_SLOTS_COLUMN_BLOCKS] = {};
  int gaussBlockFirst = 0;  // column blocks: the first image row of the block in the ring
  int gaussEnd = 0;   // rows of the horizontal Gaussian pass done: below this one
  int wholeFrom = 0;  // rows [wholeFrom, wholeTo) of whole levels are in the whole ring
  int wholeTo = 0;
  const std::int16_t* derivRows[4] = {};
  const std::int16_t* smoothRows[4] = {};
  const float* strengthRows[4] = {};

  QUARLEN_INLINE Rows(const Plan& plan, const BandBuffers& buffers) : p(plan), b(buffers), pitch(plan.rowPitch) {}

  // Columns [begin, end) of the tiles are classified; every buffer is addressed by image column
  // from here on.
  int stripBegin = 0;
  int stripEnd = 0;
  template <class T>
  QUARLEN_INLINE T* columns(T* buffer) const {
    return buffer - stripBegin;
  }

  QUARLEN_INLINE void startStrip(int begin, int end) {
    stripBegin = begin;
    stripEnd = end;
    greyBlockFirst = -1;
    gaussEnd = wholeFrom = wholeTo = gaussBlockFirst = INT_MIN;
    if (p.replicate) {
      greySpan = {begin - ROW_PAD, end + ROW_PAD};
      computeSpan = {begin - 2, end + 2};
      sobelSpan = {begin - 1, end + 1};
      return;
    }
    const int width = p.domainWidth;
    greySpan = {std::max(0, begin - BAND_REACH), std::min(width, end + BAND_REACH)};
    computeSpan = {std::max(0, begin - 2), std::min(width, end + 2)};
    sobelSpan = {std::max(0, begin - 1), std::min(width, end + 1)};
    // Beside the tiles the stages read zeros: the columns of the buffers there may hold another
    // strip's values.
    auto clearOutside = [&](auto* buffer, int rowCount, int rowPitch) {
      for (int r = 0; r < rowCount; ++r) {
        auto* row = columns(buffer) + r * rowPitch;
        for (int x = begin - ROW_PAD; x < 0; ++x) row[x] = 0;
        for (int x = std::max(width, begin - ROW_PAD); x < end + ROW_PAD; ++x) row[x] = 0;
      }
    };
    clearOutside(b.greyBlock, static_cast<int>(TILE_SIZE), pitch);
    clearOutside(b.wholeRing, 4, 2 * pitch);
    clearOutside(b.strengthRing, 4, pitch);
  }

  QUARLEN_INLINE float* slot(float* ring, int y, int slots) const { return columns(ring) + (y & (slots - 1)) * pitch; }
  QUARLEN_INLINE std::uint32_t* codeSlot(int y) const { return columns(b.codeRing) + (y & 3) * pitch; }
  // Rows of 16-bit whole numbers in a ring of 4.
  QUARLEN_INLINE std::int16_t* wordSlot(std::int16_t* ring, int y) const { return columns(ring) + (y & 3) * 2 * pitch; }
  QUARLEN_INLINE std::int16_t* wholeSlot(int y) const { return wordSlot(b.wholeRing, y); }
  QUARLEN_INLINE const float* zeros() const { return columns(b.zeroRow); }
  QUARLEN_INLINE const std::int16_t* zeroWords() const {
    return columns(reinterpret_cast<const std::int16_t*>(b.zeroRow));
  }

  // Whether stage rows at y are computed; with 'zero' the rows outside the tiles are zeros.
  QUARLEN_INLINE bool computed(int y) const { return p.replicate || (y >= 0 && y < p.domainHeight); }

  // Grey levels of row y (x = 0 at the returned pointer).
  template <int VectorBytes>
  QUARLEN_INLINE const float* greyRow(int y) {
    if (!computed(y)) return zeros();
    const int imageRow = p.replicate ? clampTo(y, 0, p.height - 1) : y;
    const int first = imageRow / static_cast<int>(TILE_SIZE) * static_cast<int>(TILE_SIZE);
    if (first != greyBlockFirst) {
      const int rows = std::min(static_cast<int>(TILE_SIZE), p.height - first);
      ingestBlock<VectorBytes>(p, columns(b.greyBlock), columns(b.byteBlock), first, rows, greySpan);
      greyBlockFirst = first;
    }
    return columns(b.greyBlock) + (imageRow - first) * pitch;
  }
};

// Positions of a Gaussian pass summed side by side: four vector registers of independent sums (of
// the width of the variant, VectorBytes), so that the additions of one sum, which must follow each
// other, overlap with the others'. One sum at a time waits on its previous addition at every tap.
inline constexpr int TAP_VECTORS = 4;
template <int VectorBytes>
inline constexpr int TAP_LANES = TAP_VECTORS * VectorBytes / static_cast<int>(sizeof(float));

// The sums of a Gaussian pass over the positions of `s`: TAP_VECTORS registers at a time, then one,
// then one more that ends at s.end and overlaps positions already summed (it forms the same values
// again), so that no position but those of a span narrower than a register is summed one at a
// time. vectors(x, std::integral_constant<int, V>) sums V registers from x; one(x) position x.
template <int VectorBytes, class Vectors, class One>
QUARLEN_INLINE void tapSumsOverSpan(Span s, Vectors&& vectors, One&& one) {
  constexpr int lanes = VectorBytes / static_cast<int>(sizeof(float));
  int x = s.begin;
  for (; x + TAP_LANES<VectorBytes> <= s.end; x += TAP_LANES<VectorBytes>)
    vectors(x, std::integral_constant<int, TAP_VECTORS>{});
  if (s.end - s.begin < lanes) {
    for (; x < s.end; ++x) one(x);
    return;
  }
  separable::coverInWidths(x, s.end, lanes,
                           [&](int at) QUARLEN_INLINE_LAMBDA { vectors(at, std::integral_constant<int, 1>{}); });
}

#if defined(QUARLEN_COLUMN_BLOCKS)
// Row y of the horizontal Gaussian pass from the columns of its block of 16 image rows, which the
// first row asked for forms whole (fused/column_block.h); a row beyond the image ('replicate') is
// the row of the image that it repeats.
QUARLEN_INLINE void gaussianRowFromColumns(Rows& rows, int y) {
  const Plan& p = rows.p;
  const int imageRow = p.replicate ? clampTo(y, 0, p.height - 1) : y;
  const int first = imageRow / static_cast<int>(TILE_SIZE) * static_cast<int>(TILE_SIZE);
  if (first != rows.gaussBlockFirst) {
    float* ring[TILE_SIZE];
    for (int r = 0; r < static_cast<int>(TILE_SIZE); ++r) ring[r] = rows.slot(rows.b.gaussRing, first + r, p.gaussSlots());
    // The grey block's floats, column x at 16 x from the first column that the pass reads.
    float* columns = rows.b.greyBlock - ROW_PAD + static_cast<std::ptrdiff_t>(TILE_SIZE) * (ROW_PAD - rows.stripBegin);
    gaussianRowsFromColumns(p, first, rows.computeSpan.begin, rows.computeSpan.end, columns, ring);
    rows.gaussBlockFirst = first;
  }
  rows.gaussRows[y & (p.gaussSlots() - 1)] = rows.slot(rows.b.gaussRing, imageRow, p.gaussSlots());
}
#endif

// Horizontal Gaussian pass of row y into the ring. The grey levels are whole numbers 0..255, so
// the truncation with which the kernel reads them changes nothing.
template <int VectorBytes>
QUARLEN_INLINE void gaussianRowX(Rows& rows, int y) {
  rows.gaussEnd = y + 1;
  const int slots = rows.p.gaussSlots();
  if (!rows.computed(y)) {
    rows.gaussRows[y & (slots - 1)] = rows.zeros();
    return;
  }
#if defined(QUARLEN_COLUMN_BLOCKS)
  if constexpr (VectorBytes == 64) {
    if (rows.p.columnBlocks) {
      gaussianRowFromColumns(rows, y);
      return;
    }
  }
#endif
  const float* __restrict grey = rows.greyRow<VectorBytes>(y);
  float* __restrict out = rows.slot(rows.b.gaussRing, y, slots);
  const float* k = rows.p.gaussX.data();
  const Span s = rows.computeSpan;
  tapSumsOverSpan<VectorBytes>(
      s, [&](int x, auto vectors) {
        separable::tapSums<GAUSS_TAPS, VectorBytes, decltype(vectors)::value>(
            k, [&](unsigned j) { return grey + x - GAUSS_REACH + j; }, out + x);
      },
      [&](int x) { out[x] = separable::tapSum<GAUSS_TAPS>(k, grey + x - GAUSS_REACH); });
  rows.gaussRows[y & (slots - 1)] = out;
}

// Rows that the horizontal Gaussian pass runs ahead of the vertical one, so that the vertical pass
// finds the rows under four blurred rows and sums them at once (rowTapSums): in the band, 0.66
// against 0.38 ns a pixel for the pass alone, one row or four at a time (AVX-512, its rows read from
// the second level of cache).
inline constexpr int BLUR_ROWS = 4;
inline constexpr int QUAD_LAG = BLUR_ROWS - 1;

// The whole levels (truncated toward zero) in the columns of `s` into the whole ring, rows
// [first, first + Count) summed at once by the vertical Gaussian pass and stored truncated.
template <int VectorBytes, int Count>
QUARLEN_INLINE void blurredLevelsRows(Rows& rows, int first, Span s) {
  const float* window[GAUSS_TAPS + Count - 1];
  for (int r = 0; r < static_cast<int>(GAUSS_TAPS) + Count - 1; ++r)
    window[r] = rows.gaussRows[(first - GAUSS_REACH + r) & (rows.p.gaussSlots() - 1)];
  std::int16_t* whole[Count];
  for (int i = 0; i < Count; ++i) whole[i] = rows.wholeSlot(first + i);
  const float* k = rows.p.gaussY.data();
  constexpr int lanes = VectorBytes / static_cast<int>(sizeof(float));
  auto sumsAt = [&](int x) QUARLEN_INLINE_LAMBDA {
    const auto row = [&](int r) { return window[r] + x; };
    std::int16_t* at[Count];
    for (int i = 0; i < Count; ++i) at[i] = whole[i] + x;
    separable::rowTapSums<GAUSS_TAPS, VectorBytes, Count, decltype(row), std::int16_t>(k, row, at);
  };
  if (s.end - s.begin >= lanes) {
    separable::coverInWidths(s.begin, s.end, lanes, sumsAt);
  } else {
    for (int i = 0; i < Count; ++i)
      for (int x = s.begin; x < s.end; ++x)
        whole[i][x] = static_cast<std::int16_t>(separable::truncated(separable::tapSum<GAUSS_TAPS>(k, ColumnWindow{window + i, x})));
  }
}

// Whole levels of row y into the whole ring: the vertical Gaussian pass of rows y .. y + 3 at once
// when the horizontal pass has reached them (their rows past y are then there when asked for), of
// row y alone when it has not; or the grey levels truncated, without smoothing.
template <int VectorBytes>
QUARLEN_INLINE void blurredLevelsRow(Rows& rows, int y, Span s) {
  if (y >= rows.wholeFrom && y < rows.wholeTo) return;
  if (!rows.p.smooth) {
    const float* __restrict grey = rows.greyRow<VectorBytes>(y);
    std::int16_t* __restrict whole = rows.wholeSlot(y);
    QUARLEN_VECTOR_LOOP
    for (int x = s.begin; x < s.end; ++x) whole[x] = static_cast<std::int16_t>(separable::truncated(grey[x]));
    rows.wholeFrom = y;
    rows.wholeTo = y + 1;
    return;
  }
  const int count = y + QUAD_LAG + GAUSS_REACH < rows.gaussEnd ? BLUR_ROWS : 1;
  if (count == BLUR_ROWS)
    blurredLevelsRows<VectorBytes, BLUR_ROWS>(rows, y, s);
  else
    blurredLevelsRows<VectorBytes, 1>(rows, y, s);
  rows.wholeFrom = y;
  rows.wholeTo = y + count;
}

// The whole levels of row y, then both horizontal Sobel passes of row y, in 16-bit whole numbers
// (wholeThreeTapSum: levels 0..255 give derivatives within +-255 and smoothed levels within 1020).
template <int VectorBytes>
QUARLEN_INLINE void sobelRowX(Rows& rows, int y) {
  std::int16_t* deriv = rows.wordSlot(rows.b.derivRing, y);
  std::int16_t* smooth = rows.wordSlot(rows.b.smoothRing, y);
  if (!rows.computed(y)) {
    rows.derivRows[y & 3] = rows.zeroWords();
    rows.smoothRows[y & 3] = rows.zeroWords();
    return;
  }
  blurredLevelsRow<VectorBytes>(rows, y, rows.computeSpan);
  const std::int16_t* __restrict whole = rows.wholeSlot(y);
  std::int16_t* __restrict d = deriv;
  std::int16_t* __restrict m = smooth;
  const Span t = rows.sobelSpan;
  QUARLEN_VECTOR_LOOP
  for (int x = t.begin; x < t.end; ++x) {
    d[x] = static_cast<std::int16_t>(separable::wholeThreeTapSum(SOBEL_DERIV_WHOLE_X, whole[x - 1], whole[x], whole[x + 1]));
    m[x] = static_cast<std::int16_t>(separable::wholeThreeTapSum(SOBEL_SMOOTH_WHOLE_X, whole[x - 1], whole[x], whole[x + 1]));
  }
  rows.derivRows[y & 3] = deriv;
  rows.smoothRows[y & 3] = smooth;
}

// The vertical Sobel passes of row y: its gradients gx and gy at every x of `s` (whole numbers
// within +-1020, as floats), handed to each(x, gx, gy). Written for the compiler to vectorise with
// `each` inlined.
template <class Each>
QUARLEN_INLINE void forEachGradient(const Rows& rows, int y, Span s, Each&& each) {
  const std::int16_t* __restrict d0 = rows.derivRows[(y - 1) & 3];
  const std::int16_t* __restrict d1 = rows.derivRows[y & 3];
  const std::int16_t* __restrict d2 = rows.derivRows[(y + 1) & 3];
  const std::int16_t* __restrict m0 = rows.smoothRows[(y - 1) & 3];
  const std::int16_t* __restrict m1 = rows.smoothRows[y & 3];
  const std::int16_t* __restrict m2 = rows.smoothRows[(y + 1) & 3];
  QUARLEN_VECTOR_LOOP
  for (int x = s.begin; x < s.end; ++x) {
    // Formed in 16 bits (they fit), then widened.
    const auto gx = static_cast<float>(static_cast<std::int16_t>(separable::wholeThreeTapSum(SOBEL_SMOOTH_WHOLE_Y, d0[x], d1[x], d2[x])));
    const auto gy = static_cast<float>(static_cast<std::int16_t>(separable::wholeThreeTapSum(SOBEL_DERIV_WHOLE_Y, m0[x], m1[x], m2[x])));
    each(x, gx, gy);
  }
}

// Vertical Sobel passes of row y, then the squares of its gradient strengths (wholeGradientSquares:
// the roots are never taken, see squaresThreshold) and its direction codes. The horizontal
// Sobel passes read whole grey levels 0..255 (the blurred levels truncated: the normalised taps
// are never negative and sum to 1 within a rounding, so a blurred level stays below 256), and the
// Sobel taps are whole numbers: every gradient is a whole number in [-1020, 1020], whose code
// wholeGradientCodeSingle decides exactly as directionCode does.
QUARLEN_INLINE void gradientRow(Rows& rows, int y) {
  if (!rows.computed(y)) {
    rows.strengthRows[y & 3] = rows.zeros();
    return;
  }
  float* __restrict strength = rows.slot(rows.b.strengthRing, y, 4);
  std::uint32_t* __restrict code = rows.codeSlot(y);
  forEachGradient(rows, y, rows.sobelSpan, [&](int x, float gx, float gy) {
    strength[x] = wholeGradientSquares(gx, gy);
    code[x] = wholeGradientCodeSingle(gx, gy);
  });
  rows.strengthRows[y & 3] = strength;
}

// The neighbours of pixel x on the line of direction `Code`, from the rows above, at and below.
template <std::uint32_t Code>
QUARLEN_INLINE void lineNeighbours(const float* up, const float* at, const float* down, int x, float& a, float& b) {
  constexpr gradient_detail::NeighbourStep step = gradient_detail::neighbourStep(Code);
  const float* rowA = step.dy < 0 ? up : step.dy > 0 ? down : at;
  const float* rowB = step.dy < 0 ? down : step.dy > 0 ? up : at;
  a = rowA[x + step.dx];
  b = rowB[x - step.dx];
}

// The suppressed strength (its square) of pixel x of the row `at`, between the rows `up` and
// `down`, with direction code code[x]: written for the compiler to vectorise a loop over x.
QUARLEN_INLINE float suppressedAt(const float* __restrict up, const float* __restrict at,
                                  const float* __restrict down, const std::uint32_t* __restrict code, int x) {
  float a0, b0, a45, b45, a90, b90, a135, b135;
  lineNeighbours<DIRECTION_HORIZONTAL>(up, at, down, x, a0, b0);
  lineNeighbours<DIRECTION_RISING>(up, at, down, x, a45, b45);
  lineNeighbours<DIRECTION_VERTICAL>(up, at, down, x, a90, b90);
  lineNeighbours<DIRECTION_FALLING>(up, at, down, x, a135, b135);
  const std::uint32_t c = code[x];
  // The pair that neighbourStep gives each code; no code but the four is ever stored.
  const float a = c == DIRECTION_RISING ? a45 : c == DIRECTION_VERTICAL ? a90 : c == DIRECTION_FALLING ? a135 : a0;
  const float b = c == DIRECTION_RISING ? b45 : c == DIRECTION_VERTICAL ? b90 : c == DIRECTION_FALLING ? b135 : b0;
  return suppressedStrength(at[x], a, b);
}

// Edge and candidate bits of 16 suppressed strengths, bit c for v[c]: classifiedEdge and
// classifiedCandidate, with the vector compares of the variant where it has them (simd_compare.h),
// else four SSE2 compares, else one strength at a time.
template <int VectorBytes>
QUARLEN_INLINE ClassBits classBits(const float* v, float low, float high) {
#if defined(QUARLEN_CLASS_BITS_VECTOR)
  if constexpr (VectorBytes == 64) return classBits512(v, low, high);
  if constexpr (VectorBytes == 32) return classBits256(v, low, high);
#endif
#if defined(QUARLEN_SSE2)
  const __m128 h = _mm_set1_ps(high);
  const __m128 l = _mm_set1_ps(low);
  unsigned edge = 0;
  unsigned aboveLow = 0;
  for (unsigned q = 0; q < TILE_SIZE / 4; ++q) {
    const __m128 values = _mm_loadu_ps(v + 4 * q);
    edge |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(values, h))) << (4 * q);
    aboveLow |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(values, l))) << (4 * q);
  }
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(aboveLow & ~edge)};
#else
  unsigned edge = 0;
  unsigned candidate = 0;
  for (unsigned c = 0; c < TILE_SIZE; ++c) {
    edge |= static_cast<unsigned>(hysteresis_detail::classifiedEdge(v[c], high)) << c;
    candidate |= static_cast<unsigned>(hysteresis_detail::classifiedCandidate(v[c], low, high)) << c;
  }
  return {static_cast<std::uint16_t>(edge), static_cast<std::uint16_t>(candidate)};
#endif
}

// The mask over the 16 pixels of row y from column x0, bit c for x0 + c: pixels outside it are
// neither edges nor candidates, as if their suppressed strength were 0 (which no threshold at or
// above 0 classifies). Below the image and right of it nothing is masked.
QUARLEN_INLINE std::uint16_t maskBits(const Plan& p, int x0, int y) {
  unsigned inside = 0xFFFFu;
  if (y >= p.height) return static_cast<std::uint16_t>(inside);
  for (int c = 0; c < static_cast<int>(TILE_SIZE) && x0 + c < p.width; ++c)
    if (!p.inMask(x0 + c, y)) inside &= ~(1u << c);
  return static_cast<std::uint16_t>(inside);
}

// Row r of tile (bx, by), the 16 pixels of row y from column x0: its bits, outside the mask none.
QUARLEN_INLINE void storeClassBits(const Plan& p, int bx, int by, int r, int x0, int y, ClassBits bits) {
  if (p.mask != nullptr) {
    const std::uint16_t inMask = maskBits(p, x0, y);
    bits.edge &= inMask;
    bits.candidate &= inMask;
  }
  TileBits& t = p.tile(bx, by);
  t.edge[r] = bits.edge;
  t.candidate[r] = bits.candidate;
}

// Suppression of row y into a row of suppressed strengths, then their classification into the
// bits of its tile row; both over the strengths' squares, with the thresholds over squares, which
// decide every pixel as the strengths and the thresholds do (squaresThreshold).
template <int VectorBytes>
QUARLEN_INLINE void classifyRow(Rows& rows, int y) {
  const Plan& p = rows.p;
  const int begin = rows.stripBegin;
  const int end = rows.stripEnd;
  const int by = y / static_cast<int>(TILE_SIZE);
  const int r = y % static_cast<int>(TILE_SIZE);
  const int tileBegin = begin / static_cast<int>(TILE_SIZE);
  const int tileEnd = end / static_cast<int>(TILE_SIZE);
  if (p.replicate && y >= p.height) {  // below the image: suppressed strengths are 0
    for (int bx = tileBegin; bx < tileEnd; ++bx) {
      TileBits& t = p.tile(bx, by);
      t.edge[r] = 0;
      t.candidate[r] = 0;
    }
    return;
  }
  const float* __restrict up = rows.strengthRows[(y - 1) & 3];
  const float* __restrict at = rows.strengthRows[y & 3];
  const float* __restrict down = rows.strengthRows[(y + 1) & 3];
  const std::uint32_t* __restrict code = rows.codeSlot(y);
  const int inside = std::min(end, p.replicate ? p.width : end);  // beyond it the suppressed strength is 0
#if defined(QUARLEN_CLASS_BITS_VECTOR)
  if constexpr (VectorBytes >= 32) {  // no bits beyond `inside`
    for (int bx = tileBegin; bx < tileEnd; ++bx) {
      const int x0 = bx * static_cast<int>(TILE_SIZE);
      const int taking = std::clamp(inside - x0, 0, static_cast<int>(TILE_SIZE));
      const unsigned lanes = (1u << taking) - 1u;
      ClassBits bits;
      if constexpr (VectorBytes == 64)
        bits = suppressedClassBits512(up, at, down, code, x0, p.squaresLow, p.squaresHigh, static_cast<__mmask16>(lanes));
      else
        bits = suppressedClassBits256(up, at, down, code, x0, p.squaresLow, p.squaresHigh, lanes);
      storeClassBits(p, bx, by, r, x0, y, bits);
    }
    return;
  }
#endif
  // The blur row is free once the row's gradients are coded.
  float* __restrict suppressed = rows.columns(rows.b.blurRow);
  QUARLEN_VECTOR_LOOP
  for (int x = begin; x < inside; ++x) suppressed[x] = suppressedAt(up, at, down, code, x);
  for (int x = std::max(begin, inside); x < end; ++x) suppressed[x] = 0.0f;
  const float low = p.squaresLow;
  const float high = p.squaresHigh;
  for (int bx = tileBegin; bx < tileEnd; ++bx) {
    const int x0 = bx * static_cast<int>(TILE_SIZE);
    storeClassBits(p, bx, by, r, x0, y, classBits<VectorBytes>(suppressed + x0, low, high));
  }
}

// --- The counting sweep of found thresholds ----------------------------------------------------

// The strengths (their squares) of row y's processed pixels into `counts`: columns [stripBegin,
// inside), and only those inside the mask.
QUARLEN_INLINE void tallyRow(Rows& rows, int y, int inside, StrengthCounts& counts) {
  const Plan& p = rows.p;
  const int begin = rows.stripBegin;
  if (inside <= begin) return;
  const float* __restrict at = rows.strengthRows[y & 3];
  // Whole numbers, converted here as vectors rather than one by one in the tally.
  auto* __restrict squares = reinterpret_cast<std::uint32_t*>(rows.columns(rows.b.blurRow));
  QUARLEN_VECTOR_LOOP
  for (int x = begin; x < inside; ++x) squares[x] = static_cast<std::uint32_t>(static_cast<std::int32_t>(at[x]));
  int counted = inside;
  if (p.mask != nullptr) {  // the squares of the pixels inside the mask, moved to the front
    counted = begin;
    for (int x = begin; x < inside; ++x)
      if (p.inMask(x, y)) squares[counted++] = squares[x];
  }
  counts.addSquares(squares + begin, static_cast<std::size_t>(counted - begin));
}

// Suppression of row y as classifyRow does it, each pixel's suppressed square kept in 12 bits for
// the bands after the sweep (Plan::keptLow): capped at KEPT_SQUARES_CAP, 0 beyond `inside` and
// outside the mask, as classifyRow leaves such pixels neither edges nor candidates.
template <int VectorBytes>
QUARLEN_INLINE void keepRow(Rows& rows, int y, int inside) {
  const Plan& p = rows.p;
  const int begin = rows.stripBegin;
  const int end = rows.stripEnd;
#if defined(QUARLEN_CLASS_BITS_VECTOR)
  if constexpr (VectorBytes == 64) {
    for (int x0 = begin; x0 < end; x0 += static_cast<int>(TILE_SIZE)) {
      const int taking = std::clamp(inside - x0, 0, static_cast<int>(TILE_SIZE));
      auto lanes = static_cast<__mmask16>((1u << taking) - 1u);
      if (p.mask != nullptr) lanes &= maskBits(p, x0, y);
      keptSquares512(rows.strengthRows[(y - 1) & 3], rows.strengthRows[y & 3], rows.strengthRows[(y + 1) & 3],
                     rows.codeSlot(y), x0, lanes, Plan::KEPT_SQUARES_CAP, p.keptLowRow(y) + x0,
                     p.keptHighRow(y) + x0 / 2);
    }
    return;
  }
#endif
  auto* __restrict squares = reinterpret_cast<std::uint32_t*>(rows.columns(rows.b.blurRow));
  const float* __restrict up = rows.strengthRows[(y - 1) & 3];
  const float* __restrict at = rows.strengthRows[y & 3];
  const float* __restrict down = rows.strengthRows[(y + 1) & 3];
  const std::uint32_t* __restrict code = rows.codeSlot(y);
  QUARLEN_VECTOR_LOOP
  for (int x = begin; x < inside; ++x) {
    const auto square = static_cast<std::uint32_t>(static_cast<std::int32_t>(suppressedAt(up, at, down, code, x)));
    squares[x] = std::min(square, Plan::KEPT_SQUARES_CAP);
  }
  for (int x = std::max(begin, inside); x < end; ++x) squares[x] = 0;
  if (p.mask != nullptr && y < p.height)
    for (int x = begin; x < std::min(inside, p.width); ++x)
      if (!p.inMask(x, y)) squares[x] = 0;
  std::uint8_t* __restrict low = p.keptLowRow(y);
  std::uint8_t* __restrict high = p.keptHighRow(y);
  QUARLEN_VECTOR_LOOP
  for (int x = begin; x < end; ++x) low[x] = static_cast<std::uint8_t>(squares[x]);
  for (int x0 = begin; x0 < end; x0 += static_cast<int>(TILE_SIZE))
    for (int j = 0; j < 8; ++j)
      high[x0 / 2 + j] = static_cast<std::uint8_t>((squares[x0 + j] >> 8) | (squares[x0 + 8 + j] >> 8) << 4);
}

// Row y of the counting sweep: its strengths counted, and with Plan::keptLow its suppressed
// squares kept. Rows below the image ('replicate') hold no processed pixel.
template <int VectorBytes>
QUARLEN_INLINE void sweepRow(Rows& rows, int y, StrengthCounts& counts) {
  const Plan& p = rows.p;
  const bool keep = p.keptLow != nullptr;
  if (p.replicate && y >= p.height) {
    if (!keep) return;
    const auto columns = static_cast<std::size_t>(rows.stripEnd - rows.stripBegin);
    std::memset(p.keptLowRow(y) + rows.stripBegin, 0, columns);
    std::memset(p.keptHighRow(y) + rows.stripBegin / 2, 0, columns / 2);
    return;
  }
  const int inside = std::min(rows.stripEnd, p.replicate ? p.width : rows.stripEnd);
  tallyRow(rows, y, inside, counts);
  if (keep) keepRow<VectorBytes>(rows, y, inside);
}

// The bits of tile rows [tileRowBegin, tileRowEnd) from the squares that the counting sweep kept,
// classified with the plan's thresholds, which must be ones the kept squares decide
// (Plan::keptClassifies), then the first hysteresis pass of each tile: the state the bands leave.
// The rows read that lie in a result given cleared are zeros again (Plan::keptClearRows) while
// they are in cache. `row`: room for a row of domainWidth floats.
template <int VectorBytes>
QUARLEN_INLINE void classifyKeptRows(const Plan& p, int tileRowBegin, int tileRowEnd, float* row) {
  constexpr int tile = static_cast<int>(TILE_SIZE);
  for (int by = tileRowBegin; by < tileRowEnd; ++by) {
    for (int r = 0; r < tile; ++r) {
      const int y = by * tile + r;
      std::uint8_t* low = p.keptLowRow(y);
      const std::uint8_t* high = p.keptHighRow(y);
      const auto clearRead = [&]() QUARLEN_INLINE_LAMBDA {
        if (y < p.keptClearRows) std::memset(low, 0, static_cast<std::size_t>(p.keptLowPitch));
      };
#if defined(QUARLEN_CLASS_BITS_VECTOR)
      if constexpr (VectorBytes >= 32) {
        for (int bx = 0; bx < p.tilesX; ++bx) {
          const std::uint8_t* lows = low + bx * tile;
          const std::uint8_t* highs = high + bx * tile / 2;
          ClassBits bits;
          if constexpr (VectorBytes == 64)
            bits = keptClassBits512(lows, highs, p.squaresLow, p.squaresHigh);
          else
            bits = keptClassBits256(lows, highs, p.squaresLow, p.squaresHigh);
          TileBits& t = p.tile(bx, by);
          t.edge[r] = bits.edge;
          t.candidate[r] = bits.candidate;
        }
        clearRead();
        continue;
      }
#endif
      float* __restrict squares = row;
      for (int x0 = 0; x0 < p.domainWidth; x0 += tile) {
        QUARLEN_VECTOR_LOOP
        for (int j = 0; j < 8; ++j) {
          const unsigned h = high[x0 / 2 + j];
          squares[x0 + j] = static_cast<float>(low[x0 + j] | (h & 15u) << 8);
          squares[x0 + 8 + j] = static_cast<float>(low[x0 + 8 + j] | (h >> 4) << 8);
        }
      }
      for (int bx = 0; bx < p.tilesX; ++bx) {
        const ClassBits bits = classBits<VectorBytes>(squares + bx * tile, p.squaresLow, p.squaresHigh);
        TileBits& t = p.tile(bx, by);
        t.edge[r] = bits.edge;
        t.candidate[r] = bits.candidate;
      }
      clearRead();
    }
    if (p.hysteresis)
      for (int bx = 0; bx < p.tilesX; ++bx) firstPass(p.tile(bx, by), p.flags(bx, by));
  }
}

// The band of tile rows [tileRowBegin, tileRowEnd) over the tile columns of one strip; with
// `Sweep` the counting sweep's instead, into *counts, with neither classification nor passes.
template <int VectorBytes, bool Sweep>
QUARLEN_INLINE bool runStrip(Rows& rows, int y0, int y1, BandControl& control,
                             std::chrono::steady_clock::time_point& nextCheck, StrengthCounts* counts) {
  const Plan& p = rows.p;
  using Clock = std::chrono::steady_clock;
  // Row y of the horizontal Gaussian pass, then blurred row y - 10 with its horizontal Sobel passes,
  // gradient row y - 11, and classified row y - 12: each stage as soon as its rows are there, the
  // horizontal pass QUAD_LAG rows ahead.
  for (int y = y0 - BAND_REACH; y < y1 + BAND_REACH + QUAD_LAG; ++y) {
    if (p.smooth) gaussianRowX<VectorBytes>(rows, y);
    const int blurred = y - GAUSS_REACH - QUAD_LAG;
    if (blurred >= y0 - 2 && blurred < y1 + 2) sobelRowX<VectorBytes>(rows, blurred);
    const int gradient = blurred - 1;
    if (gradient >= y0 - 1 && gradient < y1 + 1) gradientRow(rows, gradient);
    const int classified = gradient - 1;
    if (classified < y0 || classified >= y1) continue;
    if constexpr (Sweep)
      sweepRow<VectorBytes>(rows, classified, *counts);
    else
      classifyRow<VectorBytes>(rows, classified);
    if (classified % static_cast<int>(TILE_SIZE) != static_cast<int>(TILE_SIZE) - 1) continue;
    // A tile row of the strip is complete: its first hysteresis pass, and a look at whether to stop.
    const int by = classified / static_cast<int>(TILE_SIZE);
    if (!Sweep && p.hysteresis)
      for (int bx = rows.stripBegin / static_cast<int>(TILE_SIZE); bx < rows.stripEnd / static_cast<int>(TILE_SIZE);
           ++bx)
        firstPass(p.tile(bx, by), p.flags(bx, by));
    if (control.interrupted != nullptr && Clock::now() >= nextCheck) {
      nextCheck = Clock::now() + std::chrono::milliseconds(100);
      if ((*control.interrupted)()) control.stop->store(true, std::memory_order_relaxed);
    }
    if (control.stop->load(std::memory_order_relaxed)) return false;
    // Ending here leaves nothing undone: the rows below that this tile row's stages read are
    // already computed, and no row of the next tile row is classified yet.
    if (control.claim != nullptr && classified + 1 < y1 && !control.claim(control.claimContext)) return true;
  }
  return true;
}

// The whole band of tile rows [tileRowBegin, tileRowEnd), strip by strip: a strip's rows and the
// caller's columns that it reads stay in this core's cache however wide the image is. With `Sweep`
// the counting sweep's band (sweepRow), into *counts.
template <int VectorBytes, bool Sweep>
QUARLEN_INLINE void runBand(const Plan& p, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                            BandControl& control, StrengthCounts* counts = nullptr) {
  Rows rows(p, buffers);
  const int y0 = tileRowBegin * static_cast<int>(TILE_SIZE);
  const int y1 = tileRowEnd * static_cast<int>(TILE_SIZE);
  auto nextCheck = std::chrono::steady_clock::now();  // the first tile row asks, then one every 100 ms
  for (int begin = 0, strip = 0; begin < p.domainWidth; begin += p.stripWidth, ++strip) {
    if (control.claim != nullptr && strip != control.strip) continue;
    rows.startStrip(begin, std::min(p.domainWidth, begin + p.stripWidth));
    if (!runStrip<VectorBytes, Sweep>(rows, y0, y1, control, nextCheck, counts)) return;
  }
}

}  // namespace quarlen::fused::band
