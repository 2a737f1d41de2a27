// The pieces that the separable passes (Gaussian and Sobel) share: their block-shared windows,
// truncation, and the unfused multiply-add of their sums.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/geometry.h"

namespace quarlen {

namespace separable {

// s + a * b with the product rounded to single precision before the addition: never fused, so
// that the CPU executor and the GPU agree bit for bit.
QUARLEN_HD QUARLEN_INLINE float mulThenAdd(float a, float b, float s) {
#if defined(__CUDA_ARCH__)
  return __fadd_rn(__fmul_rn(a, b), s);
#else
  return a * b + s;
#endif
}

// The sum of a correlation: k[0] * w[0] + k[1] * w[1] + ... in that order from 0, each product
// rounded before its addition. w[j] is the window's value under tap j (converted to float exactly).
template <unsigned Taps, class Window>
QUARLEN_HD QUARLEN_INLINE float tapSum(const float* k, const Window& window) {
  float sum = 0.0f;
  for (unsigned j = 0; j < Taps; ++j) sum = mulThenAdd(static_cast<float>(window[j]), k[j], sum);
  return sum;
}

// A float truncated toward zero to a whole number.
QUARLEN_HD QUARLEN_INLINE std::int32_t truncated(float value) { return static_cast<std::int32_t>(value); }

// A pass over positions [from, end) on the CPU, `width` positions at a time: at(x) for x = from,
// from + width, ... while a whole width fits, then once more at end - width when positions are
// left, summing some of them again (the same values). The caller sees that end - width is a
// position it may start at.
template <class At>
QUARLEN_INLINE void coverInWidths(int from, int end, int width, At&& at) {
  int x = from;
  for (; x + width <= end; x += width) at(x);
  if (x < end) at(end - width);
}

#if !defined(__CUDACC__) && !defined(QUARLEN_NO_VECTOR_EXTENSION) && (defined(__GNUC__) || defined(__clang__))
// GCC's and Clang's vector extension (clang-cl's too); MSVC's cl has none and gets the scalar form
// of tapSums below, which forms the same sums in the same order (QUARLEN_NO_VECTOR_EXTENSION asks
// for it elsewhere too).
#define QUARLEN_VECTOR_EXTENSION 1
#endif

#if defined(QUARLEN_VECTOR_EXTENSION)
// Floats in one vector register of `Bytes` bytes (GCC's and Clang's vector extension), aligned as a
// float, so that it loads from and stores to any float of a row (the compilers let a vector of floats
// alias floats): 16 for the SSE2 registers, 32 for AVX2's, 64 for AVX-512's. Code compiled for a
// processor uses its own width: a wider vector is split, and its scalars are broadcast through
// memory.
// (Spelled out per width: GCC drops the attribute from an alias template.)
template <int Bytes>
struct FloatVectorOf;
template <>
struct FloatVectorOf<16> {
  typedef float type __attribute__((vector_size(16), aligned(4)));
};
template <>
struct FloatVectorOf<32> {
  typedef float type __attribute__((vector_size(32), aligned(4)));
};
template <>
struct FloatVectorOf<64> {
  typedef float type __attribute__((vector_size(64), aligned(4)));
};
template <int Bytes>
using FloatVector = typename FloatVectorOf<Bytes>::type;

// The 32-bit whole numbers of a float vector of Bytes bytes, and the 16-bit ones of half its width.
template <int Bytes>
struct WholeVectorsOf;
template <>
struct WholeVectorsOf<16> {
  typedef std::int32_t whole __attribute__((vector_size(16)));
  typedef std::int16_t words __attribute__((vector_size(8)));
};
template <>
struct WholeVectorsOf<32> {
  typedef std::int32_t whole __attribute__((vector_size(32)));
  typedef std::int16_t words __attribute__((vector_size(16)));
};
template <>
struct WholeVectorsOf<64> {
  typedef std::int32_t whole __attribute__((vector_size(64)));
  typedef std::int16_t words __attribute__((vector_size(32)));
};

// tapSum() for Vectors registers of neighbouring positions at once, on the CPU: position i's
// window is window(j)[i] under tap j. The taps are taken one by one across all the positions, each
// position's sum formed by the same operations in the same order as tapSum() (the product rounded,
// then the addition), so the values are tapSum()'s; the positions are independent sums side by
// side in registers, and the additions of one overlap with the others' instead of waiting on each
// other.
template <unsigned Taps, int Bytes, int Vectors, class Window>
QUARLEN_INLINE void tapSums(const float* k, const Window& window, float* out) {
  using Vector = FloatVector<Bytes>;
  static_assert(sizeof(Vector) == Bytes);
  constexpr int lanes = Bytes / static_cast<int>(sizeof(float));
  Vector sum[Vectors];
  for (int v = 0; v < Vectors; ++v) sum[v] = Vector{};
#pragma GCC unroll 16
  for (unsigned j = 0; j < Taps; ++j) {
    const float tap = k[j];
    const float* values = window(j);
    for (int v = 0; v < Vectors; ++v) {
      const Vector product = *reinterpret_cast<const Vector*>(values + v * lanes) * tap;
      sum[v] = product + sum[v];
    }
  }
  for (int v = 0; v < Vectors; ++v) *reinterpret_cast<Vector*>(out + v * lanes) = sum[v];
}

// tapSums() of `Outputs` consecutive outputs of a vertical pass, one register of positions each:
// output i's window is row(i + j) under tap j, so that neighbouring outputs share all but one of
// their rows. Each row is loaded once and multiplied into every sum it is a tap of, and every sum
// is formed by the same operations in the same order as tapSum(): a row loaded once instead of up
// to `Outputs` times, which is what bounds a vertical pass whose rows are read from the second
// level of cache. out[i]: output i's positions.
// With Out = std::int16_t, each sum is stored truncated toward zero to a whole number
// (truncated()), as the horizontal Sobel pass reads a blurred row; the sums must then lie within
// the range of int16 (blurred grey levels 0..255 do).
template <unsigned Taps, int Bytes, int Outputs, class Row, class Out = float>
QUARLEN_INLINE void rowTapSums(const float* k, const Row& row, Out* const (&out)[Outputs]) {
  using Vector = FloatVector<Bytes>;
  Vector sum[Outputs];
  for (int i = 0; i < Outputs; ++i) sum[i] = Vector{};
#pragma GCC unroll 32
  for (int r = 0; r < static_cast<int>(Taps) + Outputs - 1; ++r) {
    const Vector values = *reinterpret_cast<const Vector*>(row(r));
    for (int i = 0; i < Outputs; ++i) {
      const int j = r - i;
      if (j < 0 || j >= static_cast<int>(Taps)) continue;
      const Vector product = values * k[j];
      sum[i] = product + sum[i];
    }
  }
  for (int i = 0; i < Outputs; ++i) {
    if constexpr (std::is_same_v<Out, std::int16_t>) {
      using Whole = typename WholeVectorsOf<Bytes>::whole;
      using Words = typename WholeVectorsOf<Bytes>::words;
      static_assert(sizeof(Whole) == Bytes && sizeof(Words) == Bytes / 2);
      const Words words = QUARLEN_CONVERT_VECTOR(QUARLEN_CONVERT_VECTOR(sum[i], Whole), Words);
      std::memcpy(out[i], &words, sizeof words);
    } else {
      *reinterpret_cast<Vector*>(out[i]) = sum[i];
    }
  }
}
#elif !defined(__CUDACC__)
// tapSums() without vector types: every position's sum one tap at a time, as tapSum() forms it,
// the positions side by side in the inner loop for the compiler to vectorise as it can.
template <unsigned Taps, int Bytes, int Vectors, class Window>
QUARLEN_INLINE void tapSums(const float* k, const Window& window, float* out) {
  constexpr int positions = Bytes / static_cast<int>(sizeof(float)) * Vectors;
  float sum[positions] = {};
  for (unsigned j = 0; j < Taps; ++j) {
    const float tap = k[j];
    const float* values = window(j);
    for (int i = 0; i < positions; ++i) sum[i] = mulThenAdd(values[i], tap, sum[i]);
  }
  for (int i = 0; i < positions; ++i) out[i] = sum[i];
}

// rowTapSums() without vector types: each output's positions summed as tapSum() forms them.
template <unsigned Taps, int Bytes, int Outputs, class Row, class Out = float>
QUARLEN_INLINE void rowTapSums(const float* k, const Row& row, Out* const (&out)[Outputs]) {
  constexpr int positions = Bytes / static_cast<int>(sizeof(float));
  for (int o = 0; o < Outputs; ++o) {
    float sum[positions] = {};
    for (unsigned j = 0; j < Taps; ++j) {
      const float* values = row(o + static_cast<int>(j));
      for (int i = 0; i < positions; ++i) sum[i] = mulThenAdd(values[i], k[j], sum[i]);
    }
    for (int i = 0; i < positions; ++i) {
      if constexpr (std::is_same_v<Out, std::int16_t>)
        out[o][i] = static_cast<std::int16_t>(truncated(sum[i]));
      else
        out[o][i] = sum[i];
    }
  }
}
#endif

// The sum of a 3-tap correlation: the centre product first, then the one before, then the one after.
QUARLEN_HD QUARLEN_INLINE float threeTapSum(const float* k, float before, float centre, float after) {
  float sum = centre * k[1];
  sum = mulThenAdd(before, k[0], sum);
  return mulThenAdd(after, k[2], sum);
}

#if !defined(__CUDA_ARCH__)
// threeTapSum() of whole numbers with whole taps (wholeTaps()), in integers: the fused CPU path's
// Sobel passes, whose values lie within +-1020 and taps within +-2. Every product and partial sum
// of the float form is then a whole number far below 2^24, which float holds exactly, so both
// forms give the same whole number; this one works on 16-bit lanes, twice as many per vector. The
// tests check it against threeTapSum() on the values the passes give it.
QUARLEN_INLINE std::int32_t wholeThreeTapSum(const std::array<std::int32_t, 3>& k, std::int32_t before,
                                             std::int32_t centre, std::int32_t after) {
  return centre * k[1] + before * k[0] + after * k[2];
}
#endif

// A window that steps `stride` elements per tap: a column of a block-shared tile.
template <class T>
struct StridedWindow {
  const T* data;
  unsigned stride;
  QUARLEN_HD QUARLEN_INLINE T operator[](unsigned j) const { return data[j * stride]; }
};

// Positions along a pass are signed (the halo of the first tile lies before the image) and are
// formed from signed terms, so that on the CPU they step evenly with tx and the loop over the 16
// threads of a row vectorises.
QUARLEN_HD QUARLEN_INLINE std::int32_t position(unsigned tileStart, unsigned offset, unsigned halo) {
  return static_cast<std::int32_t>(tileStart) + static_cast<std::int32_t>(offset) - static_cast<std::int32_t>(halo);
}

QUARLEN_HD QUARLEN_INLINE bool insideImage(std::int32_t position, std::uint32_t extent) {
  return position >= 0 && position < static_cast<std::int32_t>(extent);
}

// The first pixel of a tile's row y: thread tx reads or writes element [tx] of it.
QUARLEN_HD QUARLEN_INLINE const float* tileRow(const float* image, unsigned tileX, std::uint32_t y,
                                               std::uint32_t iWidth) {
  return image + elementIndex(tileX, y, iWidth);
}
QUARLEN_HD QUARLEN_INLINE float* tileRow(float* image, unsigned tileX, std::uint32_t y, std::uint32_t iWidth) {
  return image + elementIndex(tileX, y, iWidth);
}

// Pixel x of an image row, truncated toward zero; 0 outside the image.
QUARLEN_HD QUARLEN_INLINE std::int32_t truncatedOrZero(const float* row, std::int32_t x, std::uint32_t iWidth) {
  return insideImage(x, iWidth) ? truncated(row[x]) : 0;
}

// Pixel (tileX + tx, y) unchanged; 0 outside the image.
QUARLEN_HD QUARLEN_INLINE float pixelOrZero(const float* image, unsigned tileX, unsigned tx, std::int32_t y,
                                            std::uint32_t iWidth, std::uint32_t iHeight) {
  return insideImage(y, iHeight) ? tileRow(image, tileX, static_cast<std::uint32_t>(y), iWidth)[tx] : 0.0f;
}

// Window of a horizontal pass for tile row y: 16 + 2h integers, cell c holding image column
// 16 * bx - h + c truncated toward zero, or 0 outside the image. Thread tx fills cell tx and, while
// the window lasts, cell tx + 16; so one phase of the 16 threads of a row fills it.
template <unsigned Cells>
QUARLEN_HD QUARLEN_INLINE void fillRowWindow(std::int32_t (&window)[Cells], unsigned tx, const float* input,
                                             unsigned tileX, std::uint32_t y, std::uint32_t iWidth) {
  constexpr unsigned halo = (Cells - TILE_SIZE) / 2;
  const float* row = input + elementIndex(0, y, iWidth);
  const std::int32_t x = position(tileX, tx, halo);
  window[tx] = truncatedOrZero(row, x, iWidth);
  if (tx + TILE_SIZE < Cells)
    window[tx + TILE_SIZE] = truncatedOrZero(row, x + static_cast<std::int32_t>(TILE_SIZE), iWidth);
}

// Window of a vertical pass for tile column tx: 16 + 2h floats, row r holding image row
// 16 * by - h + r unchanged, or 0 outside the image. Thread ty fills row ty and, while the window
// lasts, row ty + 16.
template <unsigned Rows>
QUARLEN_HD QUARLEN_INLINE void fillColumnWindow(float (&window)[Rows][TILE_SIZE], Thread t, const float* input,
                                                unsigned tileX, unsigned tileY, std::uint32_t iWidth,
                                                std::uint32_t iHeight) {
  constexpr unsigned halo = (Rows - TILE_SIZE) / 2;
  const std::int32_t y = position(tileY, t.ty, halo);
  window[t.ty][t.tx] = pixelOrZero(input, tileX, t.tx, y, iWidth, iHeight);
  if (t.ty + TILE_SIZE < Rows)
    window[t.ty + TILE_SIZE][t.tx] =
        pixelOrZero(input, tileX, t.tx, y + static_cast<std::int32_t>(TILE_SIZE), iWidth, iHeight);
}

// The threads of row 0 copy the tap table into block-shared memory.
template <unsigned Taps>
QUARLEN_HD QUARLEN_INLINE void copyTaps(float (&k)[Taps], Thread t, const float* kernel) {
  if (t.ty == 0 && t.tx < Taps) k[t.tx] = kernel[t.tx];
}

// One phase: the windows of a horizontal pass for every tile row, and the taps.
template <class Block, unsigned Cells, unsigned Taps>
QUARLEN_HD QUARLEN_INLINE void stageRowWindows(Block& block, std::int32_t (&smem)[TILE_SIZE][Cells], float (&k)[Taps],
                                               const float* input, const float* kernel, std::uint32_t iWidth) {
  const unsigned tileX = TILE_SIZE * block.bx;
  const unsigned tileY = TILE_SIZE * block.by;
  block.phase([&](Thread t) {
    fillRowWindow(smem[t.ty], t.tx, input, tileX, tileY + t.ty, iWidth);
    copyTaps(k, t, kernel);
  });
}

// One phase: the window of a vertical pass for every tile column, and the taps.
template <class Block, unsigned Rows, unsigned Taps>
QUARLEN_HD QUARLEN_INLINE void stageColumnWindows(Block& block, float (&smem)[Rows][TILE_SIZE], float (&k)[Taps],
                                                  const float* input, const float* kernel, std::uint32_t iWidth,
                                                  std::uint32_t iHeight) {
  const unsigned tileX = TILE_SIZE * block.bx;
  const unsigned tileY = TILE_SIZE * block.by;
  block.phase([&](Thread t) {
    fillColumnWindow(smem, t, input, tileX, tileY, iWidth, iHeight);
    copyTaps(k, t, kernel);
  });
}

}  // namespace separable

}  // namespace quarlen
