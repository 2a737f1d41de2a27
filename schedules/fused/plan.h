// What the bands of one fused call share: the caller's image as plane pointers and strides, the
// geometry of the tiles, the tap tables, the thresholds, and the edge bits of every tile.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "kernels/gaussian.h"
#include "kernels/geometry.h"
#include "kernels/gradient.h"
#include "kernels/sobel.h"

namespace quarlen {
class StrengthCounts;
}

namespace quarlen::fused {

// Floats on either side of a row buffer: the widest reach of a stage (7 Gaussian taps, plus the
// two pixels that the Sobel and suppression stages add around the tiles with 'replicate').
inline constexpr int ROW_PAD = 16;

// The hysteresis state of one tile as bits: bit c of row word r is pixel (16 bx + c, 16 by + r).
// `edge` holds edgeMark pixels, `candidate` the pixels that classified as candidateMark (those
// still candidates are candidate & ~edge).
struct TileBits {
  std::uint16_t edge[TILE_SIZE];
  std::uint16_t candidate[TILE_SIZE];
};

// Per tile, which of its eight neighbours face an edge pixel on this tile's border (one bit per
// direction, Neighbour order), and whether it still holds candidates.
enum Neighbour : unsigned { north, south, west, east, northWest, northEast, southWest, southEast };
inline constexpr int NEIGHBOUR_DX[8] = {0, 0, -1, 1, -1, 1, -1, 1};
inline constexpr int NEIGHBOUR_DY[8] = {-1, 1, 0, 0, -1, -1, 1, 1};
inline constexpr std::uint16_t HAS_CANDIDATES = 1u << 8;

// Rows of the horizontal Gaussian pass kept: the 15 under a blurred row, 3 more for the vertical
// pass of four rows at once, and the rows that the horizontal pass runs ahead: 3 rows, or with
// column blocks the rest of a block of 16.
inline constexpr int GAUSS_SLOTS = 32;
inline constexpr int GAUSS_SLOTS_COLUMN_BLOCKS = 64;

struct Plan {
  // The caller's image: plane[p] is the plane read as plane p (colour order applied).
  const std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int planes = 0;
  std::ptrdiff_t xStride = 0;
  std::ptrdiff_t yStride = 0;
  int width = 0;
  int height = 0;

  // 'replicate': the image is extended by its edge pixels and every pixel is processed, in
  // ceil(width / 16) x ceil(height / 16) tiles; 'zero': whole tiles only, zeros outside them.
  bool replicate = false;
  int tilesX = 0;
  int tilesY = 0;
  int domainWidth = 0;   // 16 * tilesX
  int domainHeight = 0;  // 16 * tilesY
  int stripWidth = 0;    // columns of tiles a band works through at a time, a multiple of 16
  int rowPitch = 0;      // floats per row buffer: a strip with ROW_PAD on either side

  bool smooth = false;
  // The grey levels and the horizontal Gaussian pass formed for 16 rows at once from the columns
  // of a column-major image (fused/column_block.h), in gaussSlots() rows of the ring.
  bool columnBlocks = false;
  int gaussSlots() const { return columnBlocks ? GAUSS_SLOTS_COLUMN_BLOCKS : GAUSS_SLOTS; }
  std::array<float, GAUSS_TAPS> gaussX{};
  std::array<float, GAUSS_TAPS> gaussY{};
  // The thresholds, and the same thresholds over sums of squares (squaresThreshold), which is what
  // the bands suppress and classify: setThresholds sets both.
  float thresholdLow = 0.0f;
  float thresholdHigh = 0.0f;
  float squaresLow = 0.0f;
  float squaresHigh = 0.0f;
  void setThresholds(float low, float high) {
    thresholdLow = low;
    thresholdHigh = high;
    squaresLow = squaresThreshold(low);
    squaresHigh = squaresThreshold(high);
  }
  bool hysteresis = true;  // at least one pass

  // The caller's mask over the image, non-zero inside; nullptr: every pixel.
  const std::uint8_t* mask = nullptr;
  std::ptrdiff_t maskXStride = 0;
  std::ptrdiff_t maskYStride = 0;
  bool inMask(int x, int y) const { return mask == nullptr || mask[x * maskXStride + y * maskYStride] != 0; }

  // The suppressed strengths that the counting sweep of found thresholds keeps, so that the bands
  // after it need only compare them with the thresholds found: each pixel's suppressed strength as
  // its square (0 where suppressed, outside the image with 'replicate' or outside the mask), capped
  // at KEPT_SQUARES_CAP, in 12 bits: the low 8 in a byte plane (`keptLowPitch` bytes a row, the
  // first `keptFirstRows` rows at `keptLow`, the caller's result where it has room, the others at
  // `keptLowRest`) and the high 4 in a plane of half bytes (keptHighRow). A square at or below the
  // cap is exact, so the kept values classify every pixel as the bands would for thresholds whose
  // squares lie below the cap (strengths below 64; see keptClassifies).
  static constexpr std::uint32_t KEPT_SQUARES_CAP = 4095;
  std::uint8_t* keptLow = nullptr;
  std::uint8_t* keptLowRest = nullptr;
  std::uint8_t* keptHigh = nullptr;
  int keptFirstRows = 0;
  int keptLowPitch = 0;
  // Rows of keptLow in a result given cleared: zeros again once classifyKept has read them.
  int keptClearRows = 0;
  std::uint8_t* keptLowRow(int y) const {
    const auto pitch = static_cast<std::ptrdiff_t>(keptLowPitch);
    return y < keptFirstRows ? keptLow + y * pitch : keptLowRest + (y - keptFirstRows) * pitch;
  }
  // The high half bytes of row y: for the 16 pixels of each tile row from column 16 i, 8 bytes from
  // 8 i, byte j holding pixel 16 i + j in its low half and pixel 16 i + 8 + j in its high half.
  std::uint8_t* keptHighRow(int y) const { return keptHigh + static_cast<std::ptrdiff_t>(y) * (domainWidth / 2); }
  // Whether the kept squares decide every pixel for the thresholds set (setThresholds): both
  // thresholds over squares below the cap.
  bool keptClassifies() const {
    return squaresLow < static_cast<float>(KEPT_SQUARES_CAP) && squaresHigh < static_cast<float>(KEPT_SQUARES_CAP);
  }

  TileBits* tiles = nullptr;
  std::uint16_t* tileFlags = nullptr;

  TileBits& tile(int bx, int by) const { return tiles[static_cast<std::size_t>(by) * tilesX + bx]; }
  std::uint16_t& flags(int bx, int by) const { return tileFlags[static_cast<std::size_t>(by) * tilesX + bx]; }
};

// How a band learns that the call is to stop: the calling thread (worker 0) asks the caller's
// interruption check now and then, as only it may; every worker looks at `stop` after each tile row.
struct BandControl {
  std::atomic<bool>* stop = nullptr;
  const std::function<bool()>* interrupted = nullptr;  // worker 0 only
  // How a band that shares out its tile rows learns how far it goes: with `claim`, the band runs
  // strip `strip` only, from tileRowBegin on, and as each tile row is complete asks
  // claim(claimContext) whether it goes on to the next one (never past tileRowEnd). Without it, the
  // band runs every tile row of [tileRowBegin, tileRowEnd) in every strip.
  int strip = 0;
  bool (*claim)(void* context) = nullptr;
  void* claimContext = nullptr;
};

// One worker's row buffers, ROW_PAD floats before x = 0 in each row. Allocated per call, cleared
// once: with 'zero' the pads stay 0 and stand for the zeros outside the whole tiles. The rows of
// whole numbers (16-bit words) take the room of a float row each: 2 * rowPitch words apart.
struct BandBuffers {
  float* greyBlock = nullptr;  // 16 rows of grey levels
  float* gaussRing = nullptr;  // Plan::gaussSlots() rows of the horizontal Gaussian pass
  float* blurRow = nullptr;
  std::int16_t* wholeRing = nullptr;   // 4 rows: the blurred rows truncated toward zero, 0..255
  std::int16_t* derivRing = nullptr;   // 4 rows: derivative taps across the columns
  std::int16_t* smoothRing = nullptr;  // 4 rows: smoothing taps across the columns
  float* strengthRing = nullptr;       // 4 rows of the strengths' squares
  float* zeroRow = nullptr;
  // 4 rows of direction codes, as wide as the strengths: the suppression selects among floats by
  // them without widening bytes into lanes.
  std::uint32_t* codeRing = nullptr;
  std::uint8_t* byteBlock = nullptr;  // 16 rows of each plane's bytes, for column-major images
};

// The widest strip of columns that a band works through at a time.
inline constexpr int STRIP_WIDTH = 1024;

// Float rows of one worker's buffers, with `gaussSlots` rows of the horizontal Gaussian pass.
inline constexpr int floatRows(int gaussSlots) { return 16 + gaussSlots + 1 + 4 + 4 + 4 + 4 + 1 + 4; }
inline constexpr int BYTE_ROWS = 3 * 16;

// Runs the band of tile rows [tileRowBegin, tileRowEnd): every stage up to the classification, and
// the first hysteresis pass of each tile row as soon as it is complete.
using BandFunction = void (*)(const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                              BandControl& control);

// The band function of the vector instruction set chosen for this processor (fused/simd.cpp).
BandFunction bandFunction();

// The counting sweep of found thresholds over the same bands: every stage up to the strengths and
// their suppression, the strengths of the processed pixels counted into `counts` ('zero': the
// pixels of the whole tiles; 'replicate': those of the image; only those inside the plan's mask),
// and with Plan::keptLow the suppressed squares kept for classifyKept.
using SweepFunction = void (*)(const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                               BandControl& control, StrengthCounts& counts);
SweepFunction sweepFunction();

// After such a sweep, the state that the bands would leave in tile rows [tileRowBegin, tileRowEnd)
// (classification and first pass), from the kept squares, for thresholds they decide
// (Plan::keptClassifies). `row`: room for a row of domainWidth floats.
using KeptFunction = void (*)(const Plan& plan, int tileRowBegin, int tileRowEnd, float* row);
KeptFunction keptFunction();

}  // namespace quarlen::fused
