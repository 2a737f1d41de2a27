#include "schedules/fused/fused_canny.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/platform.h"

#if defined(QUARLEN_SSE2)
#include <emmintrin.h>
#endif

#include "schedules/fused/band_split.h"
#include "schedules/fused/call_resources.h"
#include "schedules/fused/later_passes.h"
#include "schedules/fused/plan.h"
#include "schedules/fused/simd.h"
#include "schedules/fused/tile_bits.h"
#include "base/errors.h"
#include "base/gaussian_taps.h"
#include "runtime/cpu/thread_pool.h"

namespace quarlen::fused {
namespace {

// One worker's row buffers in one cleared allocation.
struct WorkerBuffers {
  Owned<float> floats;
  Owned<std::uint8_t> bytes;
  BandBuffers view;

  WorkerBuffers(int pitch, int gaussSlots) {
    const auto rowFloats = static_cast<std::size_t>(pitch);
    floats = allocate<float>(rowFloats * static_cast<std::size_t>(floatRows(gaussSlots)), true);
    bytes = allocate<std::uint8_t>(rowFloats * BYTE_ROWS, true);
    float* f = floats.get() + ROW_PAD;
    auto take = [&](int rows) {
      float* row = f;
      f += static_cast<std::size_t>(rows) * rowFloats;
      return row;
    };
    view.greyBlock = take(16);
    view.gaussRing = take(gaussSlots);
    view.blurRow = take(1);
    view.wholeRing = reinterpret_cast<std::int16_t*>(take(4));
    view.derivRing = reinterpret_cast<std::int16_t*>(take(4));
    view.smoothRing = reinterpret_cast<std::int16_t*>(take(4));
    view.strengthRing = take(4);
    view.zeroRow = take(1);
    view.codeRing = reinterpret_cast<std::uint32_t*>(take(4));
    std::uint8_t* b = bytes.get() + ROW_PAD;
    view.byteBlock = b;
  }
};

// Below this many tiles the result is written by the calling thread alone (about a million pixels).
constexpr std::size_t PARALLEL_OUTPUT_TILES = 4096;

// --- Output -------------------------------------------------------------------------------------

// The 16 columns of a tile: bit r of column c is row r's bit c.
void transposeTile(const std::uint16_t (&rows)[TILE_SIZE], std::uint16_t (&columns)[TILE_SIZE]) {
#if defined(QUARLEN_SSE2)
  const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows));
  const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 8));
  for (unsigned c = 0; c < TILE_SIZE; ++c) {
    // Bit c to the sign of each 16-bit row, packed with saturation into the sign of a byte.
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(TILE_SIZE - 1 - c));
    const __m128i packed = _mm_packs_epi16(_mm_sll_epi16(upper, shift), _mm_sll_epi16(lower, shift));
    columns[c] = static_cast<std::uint16_t>(_mm_movemask_epi8(packed));
  }
#else
  for (unsigned c = 0; c < TILE_SIZE; ++c) {
    std::uint16_t column = 0;
    for (unsigned r = 0; r < TILE_SIZE; ++r) column = static_cast<std::uint16_t>(column | (((rows[r] >> c) & 1u) << r));
    columns[c] = column;
  }
#endif
}

// 16 bytes, byte i `on` where bit i of `bits` is set, else 0.
void expandBits(std::uint16_t bits, std::uint8_t on, std::uint8_t* out) {
#if defined(QUARLEN_SSE2)
  const __m128i bytes =
      _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(bits & 0xFF)), _mm_set1_epi8(static_cast<char>(bits >> 8)));
  const __m128i select = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(bytes, select), select);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_and_si128(set, _mm_set1_epi8(static_cast<char>(on))));
#else
  for (unsigned i = 0; i < TILE_SIZE; ++i) out[i] = ((bits >> i) & 1u) != 0 ? on : 0;
#endif
}

// Zeros into every plane of `edges` over the pixels [x0, x1) x [y0, y1): a column or row at a time
// where the bytes lie contiguous.
void clearPixels(const EdgeView& edges, int x0, int x1, int y0, int y1) {
  if (x0 >= x1 || y0 >= y1) return;
  for (int plane = 0; plane < edges.planes; ++plane) {
    if (edges.yStride == 1 && y0 == 0 && y1 == edges.height && edges.xStride == edges.height) {
      std::memset(&edges.at(x0, 0, plane), 0, static_cast<std::size_t>(x1 - x0) * static_cast<std::size_t>(y1));
    } else if (edges.yStride == 1) {
      for (int x = x0; x < x1; ++x) std::memset(&edges.at(x, y0, plane), 0, static_cast<std::size_t>(y1 - y0));
    } else if (edges.xStride == 1) {
      for (int y = y0; y < y1; ++y) std::memset(&edges.at(x0, y, plane), 0, static_cast<std::size_t>(x1 - x0));
    } else {
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) edges.at(x, y, plane) = 0;
    }
  }
}

// The edge rows of tile (bx, by) into a result that is not row-major; with `clearTile` its other
// pixels get zeros.
void writeTile(const EdgeView& edges, int bx, int by, const std::uint16_t (&edge)[TILE_SIZE],
               bool clearTile) {
  const int tileSize = static_cast<int>(TILE_SIZE);
  const int x0 = bx * tileSize;
  const int y0 = by * tileSize;
  const int columns = std::min(tileSize, edges.width - x0);
  const int rows = std::min(tileSize, edges.height - y0);
  if (!anyBit(edge)) {
    if (clearTile) clearPixels(edges, x0, x0 + columns, y0, y0 + rows);
    return;
  }
  if (edges.yStride == 1) {
    alignas(16) std::uint8_t bytes[TILE_SIZE];
    std::uint16_t byColumn[TILE_SIZE];
    transposeTile(edge, byColumn);
    for (int c = 0; c < columns; ++c) {
      if (byColumn[c] == 0 && !clearTile) continue;
      expandBits(byColumn[c], edges.onValue, bytes);
      if (rows == tileSize) {  // a whole tile column: one 16-byte store per plane
        for (int plane = 0; plane < edges.planes; ++plane) std::memcpy(&edges.at(x0 + c, y0, plane), bytes, TILE_SIZE);
        continue;
      }
      for (int plane = 0; plane < edges.planes; ++plane)
        std::memcpy(&edges.at(x0 + c, y0, plane), bytes, static_cast<std::size_t>(rows));
    }
    return;
  }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (((edge[r] >> c) & 1u) != 0)
        for (int plane = 0; plane < edges.planes; ++plane) edges.at(x0 + c, y0 + r, plane) = edges.onValue;
      else if (clearTile)
        for (int plane = 0; plane < edges.planes; ++plane) edges.at(x0 + c, y0 + r, plane) = 0;
}

// The edges of tile rows [rowBegin, rowEnd) into a row-major result (NumPy's) that holds zeros
// there, tile by tile along each tile row: a tile's pixel rows as one 16-byte store each per plane,
// the 16 rows it touches still in cache for the next tile; tiles without edges are skipped.
template <class Wanted>
void writeRowMajorRows(const Plan& p, const EdgeView& edges, int rowBegin, int rowEnd, Wanted&& wanted) {
  const int tileSize = static_cast<int>(TILE_SIZE);
  alignas(16) std::uint8_t bytes[TILE_SIZE];
  for (int by = rowBegin; by < rowEnd; ++by) {
    const int y0 = by * tileSize;
    const int rows = std::min(tileSize, edges.height - y0);
    for (int bx = 0; bx < p.tilesX; ++bx) {
      if (!wanted(bx, by)) continue;
      const std::uint16_t(&edge)[TILE_SIZE] = p.tile(bx, by).edge;
      if (!anyBit(edge)) continue;
      const int x0 = bx * tileSize;
      const int columns = std::min(tileSize, edges.width - x0);
      for (int r = 0; r < rows; ++r) {
        if (edge[r] == 0) continue;
        expandBits(edge[r], edges.onValue, bytes);
        for (int plane = 0; plane < edges.planes; ++plane) {
          std::uint8_t* out = &edges.at(x0, y0 + r, plane);
          if (columns == tileSize)
            std::memcpy(out, bytes, TILE_SIZE);
          else
            std::memcpy(out, bytes, static_cast<std::size_t>(columns));
        }
      }
    }
  }
}

// The tiles a writer writes: columns [columnBegin, columnEnd) of rows [rowBegin, rowEnd).
struct TileRange {
  int columnBegin;
  int columnEnd;
  int rowBegin;
  int rowEnd;
};
bool rowMajorResult(const EdgeView& edges) { return edges.yStride != 1 && edges.xStride == 1; }

// `tiles`: every tile; or, while the later passes run (passesBesideOutput), the settled ones (no
// open candidate after the first pass: no pass changes them) and every zero outside the tiles, and
// once the passes are done the others.
enum class TileSet { every, settled, open };

// The edges of the tiles of `range` into the caller's result: whole tile columns, or with a
// row-major result whole tile rows (writerRange). Tiles without edges are left as the caller gave
// them when it gave them cleared, and written with zeros otherwise, as are the pixels outside whole
// tiles (by the writer of the last columns or rows).
// - Column-major (MATLAB's, yStride 1): 16 bytes down a column at a time. An uninitialised result
//   gets the zeros of each tile column first, one memset per pixel column and plane, and then its
//   edges, while those columns are still in cache. Measured with callgrind, one worker, 1920 x 1080
//   colour: zeros written tile by tile (a small memset per column of every empty tile) made the
//   Octave call 182.8 M instructions against 172.8 M for the same call into a cleared C++ buffer;
//   whole columns first, 173.4 M.
// - Row-major (NumPy's): the same with rows (writeRowMajorRows). Measured at 1080p on 2 workers,
//   uninitialised result: 0.17-0.18 ms, against 0.30-0.33 ms for the empty tiles' rows written as
//   zeros tile by tile, and 0.51-0.57 ms for those written down the tile columns with a memset per
//   row (0.09-0.13 ms for the edges alone into a result given cleared).
// - Any other layout: byte by byte.
void writeEdges(const Plan& p, const EdgeView& edges, TileRange range, TileSet tiles = TileSet::every) {
  if (edges.planes <= 0 || edges.data == nullptr) return;
  const int tileSize = static_cast<int>(TILE_SIZE);
  const auto wanted = [&](int bx, int by) {
    return tiles == TileSet::every || ((p.flags(bx, by) & HAS_CANDIDATES) != 0) == (tiles == TileSet::open);
  };
  const bool zerosHere = !edges.cleared && tiles != TileSet::open;
  if (rowMajorResult(edges)) {
    if (zerosHere)
      clearPixels(edges, 0, edges.width, range.rowBegin * tileSize,
                  range.rowEnd == p.tilesY ? edges.height : range.rowEnd * tileSize);
    writeRowMajorRows(p, edges, range.rowBegin, range.rowEnd, wanted);
    return;
  }
  const bool columnMajor = edges.yStride == 1;
  const bool clearTiles = !edges.cleared && !columnMajor;
  for (int bx = range.columnBegin; bx < range.columnEnd; ++bx) {
    if (zerosHere && columnMajor)
      clearPixels(edges, bx * tileSize, std::min(edges.width, (bx + 1) * tileSize), 0, edges.height);
    for (int by = range.rowBegin; by < range.rowEnd; ++by)
      if (wanted(bx, by)) writeTile(edges, bx, by, p.tile(bx, by).edge, clearTiles);
  }
  if (!zerosHere) return;
  // The pixels outside whole tiles (never edges): the rows below them (column-major: cleared with
  // their columns above), and for the last writer the columns right of them.
  const int tiledColumns = std::min(edges.width, p.tilesX * tileSize);
  const int tiledRows = std::min(edges.height, p.tilesY * tileSize);
  if (clearTiles)
    clearPixels(edges, range.columnBegin * tileSize, std::min(tiledColumns, range.columnEnd * tileSize), tiledRows,
                edges.height);
  if (range.columnEnd == p.tilesX) clearPixels(edges, tiledColumns, edges.width, 0, edges.height);
}

bool validThreshold(float t) { return t >= 0.0f; }  // false for NaN

// The bytes of the caller's result that can hold the squares kept by a counting sweep: all of its
// bytes when they form one block apart from the image's and the mask's (both are read while the
// squares are written), else none.
std::size_t roomInResult(const ImageView& image, const MaskView& mask, const EdgeView& edges) {
  const std::size_t bytes = edges.denseBytes();
  if (bytes == 0) return 0;
  const auto apart = [&](const StridedPlanes<const std::uint8_t>& view) {
    return view.data == nullptr || edges.endAddress() <= view.lowestAddress() ||
           view.endAddress() <= edges.lowestAddress();
  };
  return apart(image) && apart(mask) ? bytes : 0;
}

// The first bytes of a result that hold kept squares (hold): zeros again in a result given cleared,
// as classifyKept reads them (cleared), before the edges are written (clear), or when the call
// fails first.
class ResultAsScratch {
 public:
  ResultAsScratch() = default;
  ResultAsScratch(const ResultAsScratch&) = delete;
  ResultAsScratch& operator=(const ResultAsScratch&) = delete;
  void hold(const EdgeView& edges, std::size_t bytes) {
    data_ = edges.cleared ? edges.data : nullptr;
    bytes_ = bytes;
  }
  ~ResultAsScratch() {
    if (data_ != nullptr) std::memset(data_, 0, bytes_);
  }
  // Split among `parts` workers, a contiguous share each.
  void clear(unsigned parts) {
    if (data_ == nullptr) return;
    if (parts > 1)
      cpu::sharedPool().run(
          [&](unsigned part) {
            const std::size_t begin = bytes_ * part / parts;
            std::memset(data_ + begin, 0, bytes_ * (part + 1) / parts - begin);
          },
          parts);
    else
      std::memset(data_, 0, bytes_);
    data_ = nullptr;
  }
  // The bytes held are zeros again already (classifyKept cleared them as it read them).
  void cleared() { data_ = nullptr; }
  // The rows of `pitch` bytes held that are to be zeros again.
  int rowsToClear(int pitch) const { return data_ == nullptr ? 0 : static_cast<int>(bytes_ / static_cast<std::size_t>(pitch)); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// Tile columns, or tile rows of a row-major result, that a writer claims at a time.
constexpr int WRITER_TILES = 4;

// Chunk `chunk` of the result: WRITER_TILES whole tile columns, or tile rows of a row-major result.
int writerChunks(const Plan& p, const EdgeView& edges) {
  return ((rowMajorResult(edges) ? p.tilesY : p.tilesX) + WRITER_TILES - 1) / WRITER_TILES;
}
TileRange writerRange(const Plan& p, const EdgeView& edges, int chunk) {
  const int begin = chunk * WRITER_TILES;
  if (rowMajorResult(edges)) return {0, p.tilesX, begin, std::min(p.tilesY, begin + WRITER_TILES)};
  return {begin, std::min(p.tilesX, begin + WRITER_TILES), 0, p.tilesY};
}

// The later passes and the result, in one job of `writers` workers. The calling thread drives the
// passes; the other workers write the settled tiles, which no pass changes, and the zeros, and once
// those are all taken help with the passes' rounds (crew.h). Once the passes are done, all write
// what is left of the settled tiles and then the others, a chunk (writerRange) at a time to
// whichever asks first.
// The settled tiles come first because a helper that joins the rounds while it still has them to
// write gains the call nothing where the result takes longer to write than the passes to run: the
// rounds are a few microseconds each, and a chunk taken by a helper runs on bits in the driver's
// cache. Measured at 1080p with 2 workers, the passes and the result after them:
// - 2-core AMD EPYC: 0.37-0.45 ms of passes on the calling thread alone with the result 0.23 ms
//   after them, when the result waited for the passes; 0.25 ms and 0.15 ms with the settled tiles
//   written beside them; 0.18-0.21 ms of passes with a helper taking rounds first.
// - 2-core Intel Xeon, colour column-major result, medians of 200 calls in five runs: 0.49-0.70 ms
//   in all with the settled tiles beside the passes and no help, 0.56-0.65 ms with a helper taking
//   rounds first (it took 10 % of the chunks), 0.48-0.62 ms with the settled tiles first. One
//   row-major plane (NumPy's), whose settled tiles are soon written: 0.45-0.48 ms without help,
//   0.39-0.45 ms with it (42 % of the chunks taken by the helper).
// When the passes fail, a result given cleared is all zeros again. Returns the passes that changed
// edges; `passesTime`: the seconds of the passes.
std::int32_t passesBesideOutput(const Plan& p, std::int32_t passes, unsigned writers, const EdgeView& edges,
                                const CallEnvironment& environment, double& passesTime) {
  const int chunks = writerChunks(p, edges);
  std::atomic<int> nextSettled{0};
  std::atomic<int> settledWritten{0};
  std::atomic<int> nextOpen{0};
  const auto writeSettled = [&] {
    const int chunk = nextSettled.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= chunks) return false;
    writeEdges(p, edges, writerRange(p, edges, chunk), TileSet::settled);
    settledWritten.fetch_add(1, std::memory_order_release);
    return true;
  };
  Crew crew;
  std::int32_t ran = 1;
  try {
    cpu::sharedPool().run(
        [&](unsigned worker) {
          if (worker == 0) {
            struct Finish {  // however the passes end, the helpers stop waiting for rounds
              Crew& crew;
              ~Finish() { crew.finish(); }
            } finish{crew};
            const auto started = Clock::now();
            ran = laterPasses(p, passes, environment, crew);
            passesTime = secondsSince(started);
          } else {
            for (unsigned spins = 0; !crew.finished();)
              if (writeSettled() || crew.help())
                spins = 0;
              else
                Crew::wait(spins);
          }
          while (writeSettled()) {
          }
          // The open tiles once every settled chunk is written: a settled chunk's zeros cover its
          // open tiles too. Only chunks that a running worker took are waited for.
          for (unsigned spins = 0; settledWritten.load(std::memory_order_acquire) < chunks;) Crew::wait(spins);
          for (int chunk = nextOpen++; chunk < chunks; chunk = nextOpen++)
            writeEdges(p, edges, writerRange(p, edges, chunk), TileSet::open);
        },
        writers);
  } catch (...) {  // a result given cleared stays so when the call fails
    if (edges.cleared) clearPixels(edges, 0, edges.width, 0, edges.height);
    throw;
  }
  return ran;
}

}  // namespace

bool applies(const CannyParameters& parameters, const CallOptions& options) {
  return validThreshold(parameters.thresholdLow) && validThreshold(parameters.thresholdHigh) &&
         options.hysteresis == HysteresisKernel::blockShared;
}

thread_local StageTimes lastStageTimes;

namespace {

// The geometry of a call's tiles and strips, its image, taps, thresholds and mask. False when the
// call has nothing to compute (no tile, or a channel count whose result stays zero).
bool preparePlan(Plan& p, const ImageView& image, const CannyParameters& parameters, const CallOptions& options) {
  p.width = image.width;
  p.height = image.height;
  p.replicate = options.border == BorderMode::replicate;
  const auto tiles = [&](int pixels) {
    return p.replicate ? (pixels + static_cast<int>(TILE_SIZE) - 1) / static_cast<int>(TILE_SIZE)
                       : pixels / static_cast<int>(TILE_SIZE);
  };
  p.tilesX = tiles(image.width);
  p.tilesY = tiles(image.height);
  const std::int32_t planes = channelPlanes(parameters.channels);
  if (p.tilesX == 0 || p.tilesY == 0 || planes == 0) return false;
  if (image.planes < planes || image.data == nullptr)
    throw QuarlenError("quarlen:badImage", "the image has fewer planes than the channel count asks for");

  p.planes = planes;
  for (int i = 0; i < planes; ++i)
    p.plane[i] = image.data + sourcePlane(options.colorOrder, planes, i) * image.planeStride;
  p.xStride = image.xStride;
  p.yStride = image.yStride;
  p.domainWidth = p.tilesX * static_cast<int>(TILE_SIZE);
  p.domainHeight = p.tilesY * static_cast<int>(TILE_SIZE);
  // A strip of a column-major image touches a page of each plane per column and tile row: narrower
  // strips for tall images keep those pages within the processor's address cache (about a thousand).
  int stripLimit = STRIP_WIDTH;
  if (image.yStride == 1 && image.xStride != 0) {
    const long long columns = 1024LL * 4096 / (planes * std::llabs(static_cast<long long>(image.xStride)));
    stripLimit = static_cast<int>(std::clamp(columns / 16 * 16, 256LL, static_cast<long long>(STRIP_WIDTH)));
  }
  const int strips = (p.domainWidth + stripLimit - 1) / stripLimit;
  p.stripWidth = (p.tilesX + strips - 1) / strips * static_cast<int>(TILE_SIZE);
  p.rowPitch = (p.stripWidth + 2 * ROW_PAD + 15) / 16 * 16;
  p.smooth = parameters.sigma > 0.0f;
  p.columnBlocks = p.smooth && image.yStride == 1 && columnBlocks();
  if (p.smooth) {
    const GaussianTaps taps = computeGaussianTaps(parameters.sigma);
    p.gaussX = taps.scaledTaps;
    p.gaussY = taps.unscaledTaps;
  }
  p.setThresholds(parameters.thresholdLow, parameters.thresholdHigh);
  p.hysteresis = true;
  if (options.mask.data != nullptr) {
    if (options.mask.width != image.width || options.mask.height != image.height)
      throw QuarlenError("quarlen:badOption", "the mask must have the image's rows and columns");
    p.mask = options.mask.data;
    p.maskXStride = options.mask.xStride;
    p.maskYStride = options.mask.yStride;
  }
  return true;
}

unsigned bandWorkers(const Plan& p, const CallOptions& options) {
  const unsigned requested = options.workers == 0 ? cpu::defaultWorkerCount() : options.workers;
  return std::max(1u, std::min({requested, static_cast<unsigned>(p.tilesY), 256u}));
}

}  // namespace

namespace {

// The tile rows of every strip (a unit each, strip by strip), handed to `workers` workers as
// band_split.h says; each worker calls runBand(worker, buffers, tileRowBegin, control) for every run
// of units it claims, with buffers made once it has work and a control that claims the next tile
// row. Rethrows the first failure (running out of memory as quarlen:outOfMemory), or the
// interruption once every worker has stopped.
template <class RunBand>
void shareBands(const Plan& p, unsigned workers, const CallEnvironment& environment, RunBand&& runBand) {
  const int strips = (p.domainWidth + p.stripWidth - 1) / p.stripWidth;
  const auto tileRows = static_cast<std::uint32_t>(p.tilesY);
  BandSplit split(workers, static_cast<std::uint32_t>(strips) * tileRows);
  split.start(0);  // the calling thread, which starts at once: a helper that is there first leaves it its half
  std::atomic<bool> stop{false};
  std::mutex failureMutex;
  std::exception_ptr failure;
  auto job = [&](unsigned worker) {
    try {
      split.start(worker);
      struct Claimer {
        BandSplit* split;
        unsigned worker;
      } claimer{&split, worker};
      BandControl control;
      control.stop = &stop;
      control.interrupted = worker == 0 && environment.interrupted ? &environment.interrupted : nullptr;
      control.claimContext = &claimer;
      control.claim = [](void* context) {
        const auto* c = static_cast<Claimer*>(context);
        std::uint32_t unit = 0;
        return c->split->claim(c->worker, unit);
      };
      std::optional<WorkerBuffers> buffers;  // only once there is work: a worker may find none
      std::uint32_t unit = 0;
      while (!stop.load(std::memory_order_relaxed) &&
             (split.claim(worker, unit) || (split.steal(worker) && split.claim(worker, unit)))) {
        if (!buffers) buffers.emplace(p.rowPitch, p.gaussSlots());
        control.strip = static_cast<int>(unit / tileRows);
        runBand(worker, buffers->view, static_cast<int>(unit % tileRows), control);
      }
    } catch (...) {
      stop.store(true);
      std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
    }
  };
  cpu::sharedPool().run(job, workers);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      throw outOfMemory();
    }
  }
  if (stop.load()) throw interruptedError();
}

// The counting sweep over every band; with p.keptLow it also keeps the suppressed squares. Its tile
// rows are handed out as the bands' are (band_split.h), so that a worker that starts late or meets
// more work does not hold up the others.
StrengthCounts countSweep(const Plan& p, unsigned workers, const CallEnvironment& environment) {
  StrengthCounts total;
  // One tally per worker (0.3 MB each), merged into the first when all are done.
  std::vector<StrengthCounts> tallies(workers - 1);
  const SweepFunction sweep = sweepFunction();
  shareBands(p, workers, environment,
             [&](unsigned worker, const BandBuffers& buffers, int tileRowBegin, BandControl& control) {
               sweep(p, buffers, tileRowBegin, p.tilesY, control, worker == 0 ? total : tallies[worker - 1]);
             });
  for (StrengthCounts& tally : tallies) total.merge(std::move(tally));
  return total;
}

// The tiles' state from the squares that the counting sweep kept (KeptFunction), a few tile rows
// at a time to each worker.
void classifyKept(const Plan& p, unsigned workers) {
  constexpr int ROWS_AT_ONCE = 4;
  const KeptFunction kept = keptFunction();
  std::atomic<int> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  cpu::sharedPool().run(
      [&](unsigned) {
        try {
          const Owned<float> row = allocate<float>(static_cast<std::size_t>(p.domainWidth), false);
          for (int by = next.fetch_add(ROWS_AT_ONCE); by < p.tilesY; by = next.fetch_add(ROWS_AT_ONCE))
            kept(p, by, std::min(p.tilesY, by + ROWS_AT_ONCE), row.get());
        } catch (...) {
          next.store(p.tilesY);
          std::lock_guard lock(failureMutex);
          if (!failure) failure = std::current_exception();
        }
      },
      workers);
  if (failure) throw outOfMemory();  // the only failure: the row's allocation
}

}  // namespace

StrengthCounts countStrengths(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                              const CallEnvironment& environment) {
  Plan p;
  if (!preparePlan(p, image, parameters, options)) return {};
  return countSweep(p, bandWorkers(p, options), environment);
}

CallReport run(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
               const EdgeView& edges, const CallEnvironment& environment) {
  const auto started = Clock::now();
  CallReport report;
  report.path = PathTaken::fused;
  report.backend = "cpu";
  report.thresholds = {parameters.thresholdLow, parameters.thresholdHigh};
  StageTimes times;

  const ThresholdRule& rule = options.thresholds;
  Plan p;
  // Nothing to write: no passes (the strengths are never edgeMark), no tiles, or a channel count
  // whose result stays zero. Thresholds found in the image are still reported.
  if (parameters.hysteresisIts <= 0 || edges.planes == 0 || !preparePlan(p, image, parameters, options)) {
    if (rule.needsCounts()) {
      const StrengthCounts counts = countStrengths(image, parameters, options, environment);
      report.thresholds = resolveThresholds(rule, &counts);
    }
    if (!edges.cleared && edges.data != nullptr) clearPixels(edges, 0, edges.width, 0, edges.height);
    lastStageTimes = times;
    return report;
  }

  // Found thresholds: a first sweep runs the bands' stages up to the suppression, counts the
  // strengths, and keeps each pixel's suppressed square in 12 bits; with the thresholds found, the
  // tiles are classified from the kept squares, which takes little more than reading them. Where
  // the thresholds lie beyond what 12 bits decide (strengths of 64 and above: high quantiles, or
  // images of strong contrast), the bands run as for given thresholds after the sweep.
  // Measured on a 1080p photograph with 2 workers, against the same call with the thresholds it
  // found given: 1.5 to 1.75 times when the sweep kept the blurred levels (a byte a pixel) and the
  // bands ran again from the Sobel passes on; see doc/thresholds.md for today's figures.
  // The low bytes lie in the caller's result as far as it has room (all of them, for most results),
  // since the result is written only once they are read: a found-threshold call then takes half a
  // byte a pixel more than a fixed one. A result given cleared gets its zeros back as the kept
  // squares are read (or before the edges are written, when the bands run instead), or when the
  // call fails.
  Owned<std::uint8_t> keptRest;
  Owned<std::uint8_t> keptHigh;
  ResultAsScratch inResult;
  if (rule.needsCounts()) {
    p.keptLowPitch = p.domainWidth;
    const auto pitch = static_cast<std::size_t>(p.keptLowPitch);
    const std::size_t room = roomInResult(image, options.mask, edges);
    p.keptFirstRows = static_cast<int>(std::min<std::size_t>(room / pitch, static_cast<std::size_t>(p.domainHeight)));
    const std::size_t rows = static_cast<std::size_t>(p.domainHeight);
    try {
      keptRest = allocate<std::uint8_t>(pitch * (rows - static_cast<std::size_t>(p.keptFirstRows)), false);
      keptHigh = allocate<std::uint8_t>(pitch / 2 * rows, false);
    } catch (const std::bad_alloc&) {
      throw outOfMemory();
    }
    if (p.keptFirstRows > 0) {
      p.keptLow = edges.data;
      inResult.hold(edges, static_cast<std::size_t>(p.keptFirstRows) * pitch);
    } else {
      p.keptLow = keptRest.get();
    }
    p.keptLowRest = keptRest.get();
    p.keptHigh = keptHigh.get();
    const auto countStarted = Clock::now();
    Thresholds thresholds;
    try {
      const StrengthCounts counts = countSweep(p, bandWorkers(p, options), environment);
      thresholds = resolveThresholds(rule, &counts);
    } catch (const std::bad_alloc&) {
      throw outOfMemory();
    }
    times.counting = secondsSince(countStarted);
    report.thresholds = thresholds;
    p.setThresholds(thresholds.low, thresholds.high);
    if (!p.keptClassifies()) {  // the bands run from the image: the kept squares are read no more
      keptRest.reset();
      keptHigh.reset();
      p.keptLow = p.keptLowRest = p.keptHigh = nullptr;
    }
  }

  const std::size_t tileCount = static_cast<std::size_t>(p.tilesX) * static_cast<std::size_t>(p.tilesY);
  Owned<TileBits> tileBits;
  Owned<std::uint16_t> tileFlags;
  try {
    tileBits = allocate<TileBits>(tileCount, false);  // every row of every tile is written by a band
    tileFlags = allocate<std::uint16_t>(tileCount, false);
  } catch (const std::bad_alloc&) {
    throw outOfMemory();
  }
  p.tiles = tileBits.get();
  p.tileFlags = tileFlags.get();

  // Bands of whole tile rows, handed to the workers a tile row of a strip at a time (band_split.h).
  const int bandStrips = (p.domainWidth + p.stripWidth - 1) / p.stripWidth;
  const auto units = static_cast<std::uint32_t>(bandStrips) * static_cast<std::uint32_t>(p.tilesY);
  const unsigned requested = options.workers == 0 ? cpu::defaultWorkerCount() : options.workers;
  const unsigned workers = std::max(1u, std::min({requested, units, 256u}));
  report.workers = workers;
  const auto bandsStarted = Clock::now();
  if (p.keptLow != nullptr) {
    p.keptClearRows = inResult.rowsToClear(p.keptLowPitch);
    classifyKept(p, workers);
    inResult.cleared();
  } else {
    const BandFunction band = bandFunction();
    shareBands(p, workers, environment,
               [&](unsigned, const BandBuffers& buffers, int tileRowBegin, BandControl& control) {
                 band(p, buffers, tileRowBegin, p.tilesY, control);
               });
  }
  times.bands = secondsSince(bandsStarted);

  // The workers write disjoint chunks of tiles (writerRange). Worth waking the other workers only
  // for large results.
  const unsigned writers = tileCount >= PARALLEL_OUTPUT_TILES
                               ? std::max(1u, std::min(workers, static_cast<unsigned>(writerChunks(p, edges))))
                               : 1u;
  const auto passesStarted = Clock::now();
  try {
    if (writers == 1) {
      Crew alone;  // no other worker: the calling thread runs every round
      report.passesRun = laterPasses(p, parameters.hysteresisIts, environment, alone);
      times.laterPasses = secondsSince(passesStarted);
      inResult.clear(1);
      writeEdges(p, edges, {0, p.tilesX, 0, p.tilesY});
    } else {
      inResult.clear(writers);  // the kept squares are read no more
      report.passesRun =
          passesBesideOutput(p, parameters.hysteresisIts, writers, edges, environment, times.laterPasses);
    }
  } catch (const std::bad_alloc&) {
    throw outOfMemory();
  }
  times.output = secondsSince(passesStarted) - times.laterPasses;
  times.total = secondsSince(started);
  lastStageTimes = times;
  return report;
}

}  // namespace quarlen::fused
