// The image transfer kernels: caller bytes -> grey float image (ingest), edge map -> caller bytes
// (output), and the grey round trip matlabGrayScaleTest that joins the two.
//
// All of them stage one tile of up to three planes in a block-shared array laid out row by row,
// plane * 256 + row * 16 + column (stagingIndex). Loader and writer threads are those with
// tx < 4 * planes: thread (tx, ty) moves word tx % 4 (rows 4k..4k+3) of plane tx / 4 in tile column
// ty, so the transposition between the column-major bytes and the row-major floats happens there,
// and the threads that convert pixel (tx, ty) read and write consecutive elements for consecutive
// tx: without bank conflicts on a GPU, and as whole vectors on the CPU.
//
// The CPU executor takes the blocks of these kernels down the columns of tiles
// (BLOCKS_DOWN_COLUMNS), so that consecutive blocks touch neighbouring bytes of the column-major
// image; the row-major float images do not mind either order.
//
// Words are moved whole when iHeight is a multiple of 4, so that every word is 4-byte aligned;
// otherwise byte by byte, to the same offsets. Tile indices are full width, so every image up to
// 65535 pixels in each direction is covered.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/platform.h"
#include "kernels/geometry.h"
#include "kernels/module.h"

#if defined(QUARLEN_X86_64) && (defined(__GNUC__) || defined(__clang__)) && !defined(__CUDACC__)
#include <immintrin.h>
#endif

namespace quarlen {

inline constexpr unsigned COLOUR_PLANES = 3;
inline constexpr unsigned WORD_BYTES = 4;

// Grey level of a colour pixel: plane 1 weighs 0.59, plane 0 0.11, plane 2 0.3, added in that order
// with fused multiply-adds, and truncated toward zero to a whole number 0..255.
//
// Without the processor's fused multiply-add each one is formed in double and rounded once to
// float: a byte times a float is exact in double, and for every one of the 2^24 colours the sum
// rounded to double and then to float equals the correctly rounded fused multiply-add (a test
// checks all of them against the exact value). Cheaper than the general fusedMultiplyAdd, and
// never the C library's fmaf, which MinGW-w64 does not round correctly (17,525 colours would get
// another grey level).
//
// HardwareFma: the caller is compiled where fmaf is the processor's instruction. By default that
// is what the build targets; the fused path's vector variants for processors with the instruction
// ask for it explicitly (their target attributes turn fmaf into it), as the double form works on
// half as many lanes per instruction.
inline constexpr float GREY_WEIGHT_0 = 0.11f;
inline constexpr float GREY_WEIGHT_1 = 0.59f;
inline constexpr float GREY_WEIGHT_2 = 0.3f;

template <bool HardwareFma = HARDWARE_FMA>
QUARLEN_HD QUARLEN_INLINE float greyLevel(std::int32_t c0, std::int32_t c1, std::int32_t c2) {
  float t = static_cast<float>(c1) * GREY_WEIGHT_1;
#if defined(__CUDA_ARCH__)
  t = fmaf(static_cast<float>(c0), GREY_WEIGHT_0, t);
  t = fmaf(static_cast<float>(c2), GREY_WEIGHT_2, t);
#else
  if constexpr (HardwareFma) {
    t = std::fmaf(static_cast<float>(c0), GREY_WEIGHT_0, t);
    t = std::fmaf(static_cast<float>(c2), GREY_WEIGHT_2, t);
  } else {
    t = static_cast<float>(static_cast<double>(c0) * static_cast<double>(GREY_WEIGHT_0) + static_cast<double>(t));
    t = static_cast<float>(static_cast<double>(c2) * static_cast<double>(GREY_WEIGHT_2) + static_cast<double>(t));
  }
#endif
  return static_cast<float>(static_cast<std::int32_t>(t));
}

#if defined(QUARLEN_X86_64) && (defined(__GNUC__) || defined(__clang__)) && !defined(__CUDACC__)
#define QUARLEN_GREY_LEVELS_16 1
// The 16 bytes at `bytes` as 16 floats in the lanes of a register. (The conversions are the
// zero-masked forms with every lane selected: GCC 12 warns of its own undefined pass-through in the
// plain ones.)
QUARLEN_TARGET("avx512f") inline void levels16(const std::uint8_t* bytes, __m512& levels) {
  constexpr __mmask16 ALL = 0xFFFF;
  const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  levels = _mm512_maskz_cvtepi32_ps(ALL, _mm512_maskz_cvtepu8_epi32(ALL, loaded));
}

// greyLevel<true>() of the 16 lanes of plane0, plane1 and plane2 into grey[0..15]: in each lane the
// same product, the same two fused multiply-adds in the same order and the same truncation.
QUARLEN_TARGET("avx512f,fma") inline void greyLevelsOf16(__m512 plane0, __m512 plane1, __m512 plane2, float* grey) {
  constexpr __mmask16 ALL = 0xFFFF;  // (zero-masked: see levels16)
  __m512 t = _mm512_mul_ps(plane1, _mm512_set1_ps(GREY_WEIGHT_1));
  t = _mm512_fmadd_ps(plane0, _mm512_set1_ps(GREY_WEIGHT_0), t);
  t = _mm512_fmadd_ps(plane2, _mm512_set1_ps(GREY_WEIGHT_2), t);
  _mm512_storeu_ps(grey, _mm512_maskz_cvtepi32_ps(ALL, _mm512_maskz_cvttps_epi32(ALL, t)));
}

// greyLevel<true>() of 16 pixels at once with AVX-512, c0, c1 and c2 pointing at 16 bytes of each
// plane, into grey[0..15]. Not forced inline: the compiler inlines it into code compiled for its
// target. The tests check it against greyLevel() on every colour.
QUARLEN_TARGET("avx512f,fma") inline void greyLevels16(const std::uint8_t* c0, const std::uint8_t* c1,
                                                       const std::uint8_t* c2, float* grey) {
  __m512 plane0;
  __m512 plane1;
  __m512 plane2;
  levels16(c0, plane0);
  levels16(c1, plane1);
  levels16(c2, plane2);
  greyLevelsOf16(plane0, plane1, plane2, grey);
}

// The byte shuffle that takes byte `position` (0, 1 or 2) of each of the four three-byte pixels at
// the start of a 128-bit lane into the low byte of the pixel's own 32-bit lane, zeros above it (a
// control byte with its high bit set gives a zero, and adding 0..2 keeps that bit).
QUARLEN_TARGET("avx512f,avx512bw") inline __m512i pixelBytePick(int position) {
  constexpr char Z = -128;
  const __m512i first = _mm512_set_epi8(Z, Z, Z, 9, Z, Z, Z, 6, Z, Z, Z, 3, Z, Z, Z, 0,  //
                                        Z, Z, Z, 9, Z, Z, Z, 6, Z, Z, Z, 3, Z, Z, Z, 0,  //
                                        Z, Z, Z, 9, Z, Z, Z, 6, Z, Z, Z, 3, Z, Z, Z, 0,  //
                                        Z, Z, Z, 9, Z, Z, Z, 6, Z, Z, Z, 3, Z, Z, Z, 0);
  return _mm512_add_epi8(first, _mm512_set1_epi8(static_cast<char>(position)));
}

// The picks of the three planes of pixels whose bytes lie side by side, plane k at byte offset[k]
// of each pixel (a permutation of 0, 1, 2: RGB, BGR or any other order).
struct InterleavedPicks {
  __m512i plane[COLOUR_PLANES];
};

QUARLEN_TARGET("avx512f,avx512bw") inline InterleavedPicks interleavedPicks(const int (&offset)[COLOUR_PLANES]) {
  return {{pixelBytePick(offset[0]), pixelBytePick(offset[1]), pixelBytePick(offset[2])}};
}

// greyLevel<true>() of 16 pixels of interleaved planes (the 48 bytes from `pixels`, as NumPy, Pillow
// and OpenCV hold a colour image) into grey[0..15]. The pixels of each 128-bit lane are spread from
// the 12 bytes they take (a 32-bit permute), and each plane is picked from them by a byte shuffle
// within the lane: only the 48 bytes are read. The tests check it against greyLevel().
QUARLEN_TARGET("avx512f,avx512bw,fma") inline void interleavedGreyLevels16(const std::uint8_t* pixels,
                                                                          const InterleavedPicks& picks, float* grey) {
  constexpr __mmask16 ALL = 0xFFFF;  // (zero-masked: see levels16)
  constexpr __mmask16 WORDS_OF_16_PIXELS = 0x0FFF;  // 12 words: 48 bytes, masked-off lanes never read
  const __m512i loaded = _mm512_maskz_loadu_epi32(WORDS_OF_16_PIXELS, pixels);
  // Lane k: the 32-bit words 3k, 3k + 1 and 3k + 2, pixels 4k .. 4k + 3.
  const __m512i spread =
      _mm512_maskz_permutexvar_epi32(ALL, _mm512_setr_epi32(0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11), loaded);
  greyLevelsOf16(_mm512_maskz_cvtepi32_ps(ALL, _mm512_shuffle_epi8(spread, picks.plane[0])),
                 _mm512_maskz_cvtepi32_ps(ALL, _mm512_shuffle_epi8(spread, picks.plane[1])),
                 _mm512_maskz_cvtepi32_ps(ALL, _mm512_shuffle_epi8(spread, picks.plane[2])), grey);
}
#endif

namespace transfer_detail {

QUARLEN_HD QUARLEN_INLINE std::uint32_t loadWord(const std::uint8_t* bytes) {
#if defined(__CUDA_ARCH__)
  return *reinterpret_cast<const std::uint32_t*>(bytes);
#else
  QUARLEN_BLOCK_CHECK(reinterpret_cast<std::uintptr_t>(bytes) % 4 == 0, "a word load from an unaligned address");
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
#endif
}

QUARLEN_HD QUARLEN_INLINE void storeWord(std::uint8_t* bytes, std::uint32_t word) {
#if defined(__CUDA_ARCH__)
  *reinterpret_cast<std::uint32_t*>(bytes) = word;
#else
  QUARLEN_BLOCK_CHECK(reinterpret_cast<std::uintptr_t>(bytes) % 4 == 0, "a word store to an unaligned address");
  std::memcpy(bytes, &word, sizeof word);
#endif
}

// Byte offset of the word that thread t moves: rows 16 * by + 4k .. +3 of column 16 * bx + ty in
// plane tx / 4.
template <class Block>
QUARLEN_HD QUARLEN_INLINE std::uint32_t wordOffset(const Block& block, Thread t, std::uint32_t iWidth,
                                                   std::uint32_t iHeight) {
  const unsigned plane = t.tx / WORD_BYTES;
  const unsigned word = t.tx % WORD_BYTES;
  return byteOffset(TILE_SIZE * block.bx + t.ty, TILE_SIZE * block.by + WORD_BYTES * word, plane, iWidth, iHeight);
}

// One phase: the loader threads copy `planes` planes of the block's tile from the byte image into
// the staging array, each byte as an integer 0..255.
template <class Block>
QUARLEN_HD QUARLEN_INLINE void stageTile(Block& block, std::int32_t* staging, unsigned planes,
                                         const std::uint8_t* bytes, std::uint32_t iWidth, std::uint32_t iHeight) {
  const bool aligned = iHeight % WORD_BYTES == 0;
  block.phase([&](Thread t) {
    if (t.tx >= WORD_BYTES * planes) return;
    const std::uint8_t* source = bytes + wordOffset(block, t, iWidth, iHeight);
    const unsigned plane = t.tx / WORD_BYTES;
    const unsigned firstRow = WORD_BYTES * (t.tx % WORD_BYTES);
    const std::uint32_t word = aligned ? loadWord(source) : 0;
    for (unsigned j = 0; j < WORD_BYTES; ++j)
      staging[stagingIndex(plane, t.ty, firstRow + j)] =
          aligned ? static_cast<std::int32_t>((word >> (8 * j)) & 0xFFu) : source[j];
  });
}

// One phase: the writer threads store `planes` planes of the staging array (values 0..255) into
// the block's tile of the byte image.
template <class Block>
QUARLEN_HD QUARLEN_INLINE void writeTile(Block& block, const std::uint32_t* staging, unsigned planes,
                                         std::uint8_t* bytes, std::uint32_t iWidth, std::uint32_t iHeight) {
  const bool aligned = iHeight % WORD_BYTES == 0;
  block.phase([&](Thread t) {
    if (t.tx >= WORD_BYTES * planes) return;
    std::uint8_t* target = bytes + wordOffset(block, t, iWidth, iHeight);
    const unsigned plane = t.tx / WORD_BYTES;
    const unsigned firstRow = WORD_BYTES * (t.tx % WORD_BYTES);
    std::uint32_t word = 0;
    for (unsigned j = 0; j < WORD_BYTES; ++j)
      word |= (staging[stagingIndex(plane, t.ty, firstRow + j)] & 0xFFu) << (8 * j);
    if (aligned) {
      storeWord(target, word);
    } else {
      for (unsigned j = 0; j < WORD_BYTES; ++j) target[j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  });
}

QUARLEN_HD QUARLEN_INLINE float stagedGrey(const std::int32_t* smem, Thread t) {
  return greyLevel(smem[stagingIndex(0, t.tx, t.ty)], smem[stagingIndex(1, t.tx, t.ty)],
                   smem[stagingIndex(2, t.tx, t.ty)]);
}

// One phase: every thread stores `value` for its pixel into each of `planes` planes of the staging
// array.
template <class Block, class Value>
QUARLEN_HD QUARLEN_INLINE void stagePixel(Block& block, std::uint32_t* staging, unsigned planes, Value&& value) {
  block.phase([&](Thread t) {
    const std::uint32_t v = value(t);
    for (unsigned p = 0; p < planes; ++p) staging[stagingIndex(p, t.tx, t.ty)] = v;
  });
}

}  // namespace transfer_detail

// Three-plane caller bytes -> grey float image.
// Block 16 x 16; shared 3072 bytes; 2 barriers.
struct LoadConvertData {
  static constexpr KernelId id = KernelId::loadConvertData;
  static constexpr bool BLOCKS_DOWN_COLUMNS = true;
  using Params = ParamList<const std::uint8_t*, float*, std::uint16_t, std::uint16_t>;
  struct Shared {
    std::int32_t smem[COLOUR_PLANES * BLOCK_THREADS];
  };
  template <class Block>
  QUARLEN_HD static void run(Block& block, Shared& shared, const std::uint8_t* iData, float* formatData,
                             std::uint16_t iWidth, std::uint16_t iHeight) {
    transfer_detail::stageTile(block, shared.smem, COLOUR_PLANES, iData, iWidth, iHeight);
    block.phase(
        [&](Thread t) { formatData[pixelIndex(block, t, iWidth)] = transfer_detail::stagedGrey(shared.smem, t); });
  }
};

// One-plane caller bytes -> grey float image, each byte unchanged.
// Block 16 x 16; shared 1024 bytes; 2 barriers.
struct LoadConvertData8 {
  static constexpr KernelId id = KernelId::loadConvertData8;
  using Params = ParamList<const std::uint8_t*, float*, std::uint16_t, std::uint16_t>;
  struct Shared {
    std::int32_t smem[BLOCK_THREADS];
  };
  template <class Block>
  QUARLEN_HD static void run(Block& block, Shared& shared, const std::uint8_t* iData, float* formatData,
                             std::uint16_t iWidth, std::uint16_t iHeight) {
    transfer_detail::stageTile(block, shared.smem, 1, iData, iWidth, iHeight);
    block.phase([&](Thread t) {
      formatData[pixelIndex(block, t, iWidth)] = static_cast<float>(shared.smem[stagingIndex(0, t.tx, t.ty)]);
    });
  }
};

// Edge map -> byte image: 255 exactly where the strength is edgeMark, 0 elsewhere (NaN included).
template <unsigned Planes, KernelId Id>
struct BlockConverter {
  static constexpr KernelId id = Id;
  static constexpr bool BLOCKS_DOWN_COLUMNS = true;
  using Params = ParamList<const float*, std::uint8_t*, std::uint16_t, std::uint16_t>;
  struct Shared {
    std::uint32_t sharedStrength[Planes * BLOCK_THREADS];
  };
  template <class Block>
  QUARLEN_HD static void run(Block& block, Shared& shared, const float* gradStrength, std::uint8_t* outputImage,
                             std::uint16_t iWidth, std::uint16_t iHeight) {
    transfer_detail::stagePixel(block, shared.sharedStrength, Planes, [&](Thread t) -> std::uint32_t {
      return gradStrength[pixelIndex(block, t, iWidth)] == edgeMark ? 255u : 0u;
    });
    transfer_detail::writeTile(block, shared.sharedStrength, Planes, outputImage, iWidth, iHeight);
  }
};

// Three identical planes. Block 16 x 16; shared 3072 bytes; 2 barriers.
using CannyBlockConverter = BlockConverter<COLOUR_PLANES, KernelId::cannyBlockConverter>;
// Plane 0 only; planes 1 and 2 are not written. Block 16 x 16; shared 1024 bytes; 2 barriers.
using CannyBlockConverter8 = BlockConverter<1, KernelId::cannyBlockConverter8>;

// Three-plane bytes -> three planes of their grey level, as loadConvertData computes it.
// Block 16 x 16; shared 6144 bytes; 4 barriers.
struct MatlabGrayScaleTest {
  static constexpr KernelId id = KernelId::matlabGrayScaleTest;
  static constexpr bool BLOCKS_DOWN_COLUMNS = true;
  using Params = ParamList<const std::uint8_t*, std::uint8_t*, std::uint16_t, std::uint16_t>;
  struct Shared {
    std::int32_t smem[COLOUR_PLANES * BLOCK_THREADS];
    std::uint32_t sharedStrength[COLOUR_PLANES * BLOCK_THREADS];
  };
  template <class Block>
  QUARLEN_HD static void run(Block& block, Shared& shared, const std::uint8_t* in_data, std::uint8_t* out_data,
                             std::uint16_t iWidth, std::uint16_t iHeight) {
    transfer_detail::stageTile(block, shared.smem, COLOUR_PLANES, in_data, iWidth, iHeight);
    transfer_detail::stagePixel(block, shared.sharedStrength, COLOUR_PLANES, [&](Thread t) {
      return static_cast<std::uint32_t>(transfer_detail::stagedGrey(shared.smem, t));
    });
    transfer_detail::writeTile(block, shared.sharedStrength, COLOUR_PLANES, out_data, iWidth, iHeight);
  }
};

}  // namespace quarlen
