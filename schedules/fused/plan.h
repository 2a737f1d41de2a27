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

  // The truncated blur (whole grey levels 0..255, one byte each) that the counting sweep of found
  // thresholds keeps, so that the bands after it neither ingest nor blur again: rows and columns
  // from LEVEL_MARGIN before the tiles to LEVEL_MARGIN after them, `levelsPitch` bytes a row. Its
  // first `levelsFirstRows` rows lie at `levels` (the caller's result, where it has room), the
  // others at `levelsRest`. Written by the counting sweep, read by the bands once `levelsReady`.
  std::uint8_t* levels = nullptr;
  std::uint8_t* levelsRest = nullptr;
  int levelsFirstRows = 0;
  int levelsPitch = 0;
  bool levelsReady = false;
  static constexpr int LEVEL_MARGIN = 2;
  std::uint8_t* levelRow(int y) const {
    const int row = y + LEVEL_MARGIN;
    const auto pitch = static_cast<std::ptrdiff_t>(levelsPitch);
    std::uint8_t* start = row < levelsFirstRows ? levels + row * pitch : levelsRest + (row - levelsFirstRows) * pitch;
    return start + LEVEL_MARGIN;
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
// once: with 'zero' the pads stay 0 and stand for the zeros outside the whole tiles.
struct BandBuffers {
  float* greyBlock = nullptr;  // 16 rows of grey levels
  float* gaussRing = nullptr;  // Plan::gaussSlots() rows of the horizontal Gaussian pass
  float* blurRow = nullptr;
  float* wholeRing = nullptr;     // 4 rows: the blurred rows truncated toward zero
  float* derivRing = nullptr;     // 4 rows: derivative taps across the columns
  float* smoothRing = nullptr;    // 4 rows: smoothing taps across the columns
  float* strengthRing = nullptr;  // 4 rows of the strengths' squares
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

}  // namespace quarlen::fused
