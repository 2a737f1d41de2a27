// The counting sweep, compiled per vector instruction set like the band body, and picked by the
// same choice (simdLevel). Its cost is the band's ingest and Gaussian passes plus the tally
// (bench/quarlen_bench reports the automatic call against a fixed one).
#include "schedules/fused/strength_sweep.h"

#include <chrono>
#include <cstring>

#include "schedules/fused/band.h"
#include "schedules/fused/simd.h"

namespace quarlen::fused {
namespace band {

// The sums of squares of row y's gradients, then the count of those of processed pixels.
QUARLEN_INLINE void countRow(Rows& rows, int y, StrengthCounts& counts) {
  const Plan& p = rows.p;
  // Whole numbers, converted here as vectors rather than one by one in the tally.
  auto* __restrict squares = reinterpret_cast<std::uint32_t*>(rows.slot(rows.b.strengthRing, y, 4));
  const int begin = rows.stripBegin;
  const int end = std::min(rows.stripEnd, p.replicate ? p.width : p.domainWidth);
  forEachGradient(rows, y, {begin, end}, [&](int x, float gx, float gy) {
    squares[x] = static_cast<std::uint32_t>(static_cast<std::int32_t>(wholeGradientSquares(gx, gy)));
  });
  if (end <= begin) return;
  if (p.mask == nullptr) {
    counts.addSquares(squares + begin, static_cast<std::size_t>(end - begin));
    return;
  }
  int inside = begin;  // the sums of the pixels inside the mask, moved to the front
  for (int x = begin; x < end; ++x)
    if (p.inMask(x, y)) squares[inside++] = squares[x];
  counts.addSquares(squares + begin, static_cast<std::size_t>(inside - begin));
}

// The whole levels of row y into the kept levels: the columns of the strip, and those beyond the
// tiles at the first and last strip (the bands read 2 columns past a strip, from its neighbour).
QUARLEN_INLINE void keepLevelsRow(Rows& rows, int y) {
  const Plan& p = rows.p;
  const int begin = rows.stripBegin == 0 && p.replicate ? -Plan::LEVEL_MARGIN : rows.stripBegin;
  const int end = rows.stripEnd == p.domainWidth && p.replicate ? p.domainWidth + Plan::LEVEL_MARGIN : rows.stripEnd;
  const float* __restrict whole = rows.wholeSlot(y);
  std::uint8_t* __restrict kept = p.levelRow(y);
  QUARLEN_VECTOR_LOOP
  for (int x = begin; x < end; ++x) kept[x] = static_cast<std::uint8_t>(whole[x]);
}

// The rows of one strip: the band's Gaussian and horizontal Sobel stages, then counting, and the
// whole levels kept for the bands when the plan has room for them: the band's own rows, and those
// beyond the tiles at the first and last band ('replicate'). With a claim (BandControl) the band
// starts with tile row y0 / 16 and claims the next tile row as it reaches its first row, before it
// keeps that row's levels: so the band's rows grow a tile row at a time, and no two bands keep one
// row.
template <int VectorBytes>
QUARLEN_INLINE bool countStrip(Rows& rows, int y0, int y1, BandControl& control, StrengthCounts& counts,
                               std::chrono::steady_clock::time_point& nextCheck) {
  const Plan& p = rows.p;
  using Clock = std::chrono::steady_clock;
  constexpr int tile = static_cast<int>(TILE_SIZE);
  int yEnd = control.claim != nullptr ? std::min(y1, y0 + tile) : y1;  // the band's rows: [y0, yEnd)
  const int lastRow = p.replicate ? p.height : p.domainHeight;        // rows counted: below it
  const bool keep = p.levels != nullptr;
  const int keepBegin = y0 == 0 && p.replicate ? -Plan::LEVEL_MARGIN : y0;
  const auto keepEnd = [&] { return yEnd == p.domainHeight && p.replicate ? yEnd + Plan::LEVEL_MARGIN : yEnd; };
  const auto countEnd = [&] { return std::min(yEnd, lastRow); };
  const int first = keep ? std::min(y0 - 1, keepBegin) : y0 - 1;  // blurred rows: [first, end())
  const auto end = [&] { return keep ? std::max(countEnd() + 1, keepEnd()) : countEnd() + 1; };
  for (int y = first - GAUSS_REACH; y < end() + GAUSS_REACH + QUAD_LAG; ++y) {
    const int blurred = y - GAUSS_REACH - QUAD_LAG;
    if (blurred == yEnd && yEnd < y1 && control.claim != nullptr && control.claim(control.claimContext))
      yEnd += tile;
    if (p.smooth) gaussianRowX<VectorBytes>(rows, y);
    if (blurred >= first && blurred < end()) {
      sobelRowX<VectorBytes>(rows, blurred);
      if (keep && blurred >= keepBegin && blurred < keepEnd() && rows.computed(blurred)) keepLevelsRow(rows, blurred);
    }
    const int gradient = blurred - 1;
    if (gradient < y0 || gradient >= countEnd()) continue;
    countRow(rows, gradient, counts);
    if (gradient % tile != tile - 1) continue;
    if (control.interrupted != nullptr && Clock::now() >= nextCheck) {
      nextCheck = Clock::now() + std::chrono::milliseconds(100);
      if ((*control.interrupted)()) control.stop->store(true, std::memory_order_relaxed);
    }
    if (control.stop->load(std::memory_order_relaxed)) return false;
  }
  return true;
}

// Every strip of tile rows [tileRowBegin, tileRowEnd), or with a claim strip control.strip only.
template <int VectorBytes>
QUARLEN_INLINE void countBand(const Plan& p, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                              BandControl& control, StrengthCounts& counts) {
  Rows rows(p, buffers);
  const int y0 = tileRowBegin * static_cast<int>(TILE_SIZE);
  const int y1 = tileRowEnd * static_cast<int>(TILE_SIZE);
  auto nextCheck = std::chrono::steady_clock::now();
  for (int begin = 0, strip = 0; begin < p.domainWidth; begin += p.stripWidth, ++strip) {
    if (control.claim != nullptr && strip != control.strip) continue;
    rows.startStrip(begin, std::min(p.domainWidth, begin + p.stripWidth));
    if (!countStrip<VectorBytes>(rows, y0, y1, control, counts, nextCheck)) return;
  }
}

}  // namespace band

namespace {

void countBaseline(const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                   BandControl& control, StrengthCounts& counts) {
  band::countBand<16>(plan, buffers, tileRowBegin, tileRowEnd, control, counts);
}

#if defined(QUARLEN_X86_64) && (defined(__GNUC__) || defined(__clang__))
#define QUARLEN_COUNT_VARIANTS 1
__attribute__((target("avx2,fma,bmi,bmi2,popcnt"))) void countAvx2(const Plan& plan, const BandBuffers& buffers,
                                                                   int tileRowBegin, int tileRowEnd,
                                                                   BandControl& control, StrengthCounts& counts) {
  band::countBand<32>(plan, buffers, tileRowBegin, tileRowEnd, control, counts);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,bmi,bmi2,popcnt"))) void countAvx512(
    const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd, BandControl& control,
    StrengthCounts& counts) {
  band::countBand<64>(plan, buffers, tileRowBegin, tileRowEnd, control, counts);
}
#endif

}  // namespace

CountFunction countFunction() {
#if defined(QUARLEN_COUNT_VARIANTS)
  const char* level = simdLevel();
  if (std::strcmp(level, "avx512") == 0) return countAvx512;
  if (std::strcmp(level, "avx2") == 0) return countAvx2;
#endif
  return countBaseline;
}

}  // namespace quarlen::fused
