#include "schedules/fused/later_passes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "schedules/fused/call_resources.h"
#include "schedules/fused/tile_bits.h"

namespace quarlen::fused {
namespace {

// The chunks of the rounds. Measured at 1080p (10 passes): about 1300 tiles closed in all, at
// about 0.1 us each, and 600 changes whose neighbours are queued; a chunk takes 1-3 us, long
// enough that claiming it costs little and short enough that a helper arriving late finds some left.
constexpr std::uint32_t CLOSE_CHUNK = 16;   // tiles closed
constexpr std::uint32_t QUEUE_CHUNK = 32;   // changed tiles whose neighbours are queued
constexpr std::uint32_t SCAN_CHUNK_ROWS = 2;  // tile rows scanned for the first queue

// The pass a tile was last queued for, or CLOSED once it has no open candidate left (tiles without
// candidates after the first pass are told by their flags instead).
constexpr std::uint32_t CLOSED = ~std::uint32_t{0};

// `items` in chunks of `per` (more when there would be more chunks than a round holds).
struct Chunks {
  Chunks(std::size_t itemCount, std::size_t least)
      : items(itemCount), per(std::max(least, (itemCount + Crew::MAX_CHUNKS - 1) / Crew::MAX_CHUNKS)),
        count(static_cast<std::uint32_t>((itemCount + per - 1) / per)) {}
  std::size_t begin(std::uint32_t chunk) const { return std::min(items, chunk * per); }
  std::size_t end(std::uint32_t chunk) const { return std::min(items, (std::size_t{chunk} + 1) * per); }
  std::size_t items;
  std::size_t per;
  std::uint32_t count;
};

// The tiles queued for one pass. A tile is queued at most once a pass (its mark decides, by one
// compare-and-swap), so room for every tile is enough; each chunk gathers its tiles in a batch and
// appends them at once, so that the threads meet on the count once a batch.
struct Queue {
  std::uint32_t* tiles = nullptr;
  std::atomic<std::size_t> count{0};
};

class Batch {
 public:
  explicit Batch(Queue& queue) : queue_(queue) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { flush(); }
  void add(std::uint32_t tile) {
    tiles_[count_++] = tile;
    if (count_ == ROOM) flush();
  }

 private:
  static constexpr unsigned ROOM = 256;
  void flush() {
    if (count_ == 0) return;
    const std::size_t at = queue_.count.fetch_add(count_, std::memory_order_relaxed);
    std::memcpy(queue_.tiles + at, tiles_, count_ * sizeof(std::uint32_t));
    count_ = 0;
  }
  Queue& queue_;
  unsigned count_ = 0;
  std::uint32_t tiles_[ROOM];
};

// Queues for pass `pass` the neighbours that the edges `edge` of tile (bx, by) face and that have
// an open candidate next to one of them: the others would not change in the pass (about half the
// tiles would be queued without this look at 1080p). Runs in chunks of a round, side by side: the
// marks are claimed by compare-and-swap, and the tiles' bits are only read.
void queueNeighbours(const Plan& p, std::uint32_t* mark, int bx, int by, const std::uint16_t (&edge)[TILE_SIZE],
                     std::uint32_t pass, Batch& batch) {
  const BorderBits border = borderBits(edge);
  for (unsigned facing = borderFlags(border); facing != 0; facing &= facing - 1) {
    const unsigned d = static_cast<unsigned>(std::countr_zero(facing));
    const int nx = bx + NEIGHBOUR_DX[d];
    const int ny = by + NEIGHBOUR_DY[d];
    if (nx < 0 || ny < 0 || nx >= p.tilesX || ny >= p.tilesY) continue;
    if ((p.flags(nx, ny) & HAS_CANDIDATES) == 0) continue;
    const std::size_t n = static_cast<std::size_t>(ny) * p.tilesX + nx;
    std::atomic_ref<std::uint32_t> m(mark[n]);
    std::uint32_t seen = m.load(std::memory_order_relaxed);
    if (seen == CLOSED || seen == pass) continue;
    if (!touchesOpenCandidates(border, static_cast<Neighbour>(d), openBorderBits(p.tiles[n]))) continue;
    // Fails only when another chunk queued the tile for this pass meanwhile.
    if (m.compare_exchange_strong(seen, pass, std::memory_order_relaxed)) batch.add(static_cast<std::uint32_t>(n));
  }
}

}  // namespace

std::int32_t laterPasses(const Plan& p, std::int32_t passes, const CallEnvironment& environment, Crew& crew) {
  const std::size_t tileCount = static_cast<std::size_t>(p.tilesX) * static_cast<std::size_t>(p.tilesY);
  if (passes < 2) return 1;
  const Owned<std::uint32_t> mark = allocate<std::uint32_t>(tileCount, true);
  const Owned<std::uint32_t> lists[2] = {allocate<std::uint32_t>(tileCount, false),
                                         allocate<std::uint32_t>(tileCount, false)};
  Queue queue;

  // The first queue: the neighbours that the tiles' edges face after the first pass.
  queue.tiles = lists[0].get();
  const Chunks scanChunks(static_cast<std::size_t>(p.tilesY), SCAN_CHUNK_ROWS);
  auto scan = [&](std::uint32_t chunk) {
    Batch batch(queue);
    const auto rowEnd = static_cast<int>(scanChunks.end(chunk));
    for (auto by = static_cast<int>(scanChunks.begin(chunk)); by < rowEnd; ++by)
      for (int bx = 0; bx < p.tilesX; ++bx)
        if ((p.flags(bx, by) & 0xFFu) != 0) queueNeighbours(p, mark.get(), bx, by, p.tile(bx, by).edge, 2, batch);
  };
  crew.share(scanChunks.count, scan);
  const std::uint32_t* dirty = queue.tiles;
  std::size_t dirtyCount = queue.count.load(std::memory_order_relaxed);

  // Room for a change of every tile of the largest pass so far, and for the count of each chunk.
  Owned<Change> changes;
  Owned<std::uint32_t> found;
  std::size_t room = 0;
  const CloseFunction close = closeFunction();
  std::int32_t ran = 1;
  auto nextCheck = Clock::now();
  for (std::int32_t pass = 2; pass <= passes && dirtyCount != 0; ++pass) {
    if (environment.interrupted && Clock::now() >= nextCheck) {
      nextCheck = Clock::now() + std::chrono::milliseconds(100);
      if (environment.interrupted()) throw interruptedError();
    }
    if (dirtyCount > room) {
      room = std::max(dirtyCount, 2 * room);
      changes = allocate<Change>(room, false);
      found = allocate<std::uint32_t>(Chunks(room, CLOSE_CHUNK).count, false);
    }

    // Every queued tile closed against its neighbours as the pass before left them; the tiles that
    // change go to their chunk's stretch of `changes`.
    const Chunks closeChunks(dirtyCount, CLOSE_CHUNK);
    auto closeChunk = [&](std::uint32_t chunk) {
      const std::size_t begin = closeChunks.begin(chunk);
      found.get()[chunk] =
          static_cast<std::uint32_t>(close(p, dirty + begin, closeChunks.end(chunk) - begin, changes.get() + begin));
    };
    crew.share(closeChunks.count, closeChunk);

    // The changes into the tiles, on this thread alone (a few microseconds): each change's edges
    // become the bits its tile gained, gathered at the front of `changes`.
    std::size_t changed = 0;
    for (std::uint32_t chunk = 0; chunk < closeChunks.count; ++chunk)
      for (std::uint32_t i = 0; i < found.get()[chunk]; ++i) {
        Change c = changes.get()[closeChunks.begin(chunk) + i];
        TileBits& t = p.tiles[c.tile];
        for (unsigned r = 0; r < TILE_SIZE; ++r) {
          const auto gained = static_cast<std::uint16_t>(c.edge[r] & ~t.edge[r]);
          t.edge[r] = c.edge[r];
          c.edge[r] = gained;
        }
        if (!hasOpenCandidates(t)) mark.get()[c.tile] = CLOSED;
        changes.get()[changed++] = c;
      }
    if (changed == 0) break;
    ran = pass;
    if (pass == passes) break;

    // The next pass's queue: the neighbours that the gained bits face.
    queue.tiles = lists[(pass - 1) % 2].get();
    queue.count.store(0, std::memory_order_relaxed);
    const Chunks queueChunks(changed, QUEUE_CHUNK);
    auto queueChunk = [&](std::uint32_t chunk) {
      Batch batch(queue);
      for (std::size_t i = queueChunks.begin(chunk); i < queueChunks.end(chunk); ++i) {
        const Change& c = changes.get()[i];
        const int bx = static_cast<int>(c.tile % static_cast<std::uint32_t>(p.tilesX));
        const int by = static_cast<int>(c.tile / static_cast<std::uint32_t>(p.tilesX));
        queueNeighbours(p, mark.get(), bx, by, c.edge, static_cast<std::uint32_t>(pass + 1), batch);
      }
    };
    crew.share(queueChunks.count, queueChunk);
    dirty = queue.tiles;
    dirtyCount = queue.count.load(std::memory_order_relaxed);
  }
  return ran;
}

}  // namespace quarlen::fused
