// One hysteresis pass over one tile, on bits. A pass of the kernels grows edgeMark through the
// 8-connected candidateMark cells of the tile, seeded by the edges of the tile and of its halo ring
// (the neighbours' cells as the previous pass left them), until a sweep changes nothing; its
// sweeps never stop it early (a shortest path holds at most 128 cells of a tile). So a pass ends
// in the least set of edges that contains the seeds and every candidate next to one of its edges:
// the connected closure, whatever order reaches it. Here a few steps grow every row at once, then
// rows are swept down and up, each row filled along its runs at once, until nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/platform.h"

#if defined(QUARLEN_SSE2)
#include <emmintrin.h>
#endif
#include "kernels/separable.h"
#include "schedules/fused/plan.h"

namespace quarlen::fused {

// Rows of a haloed tile as words: bit c + 1 of word r + 1 is tile cell (r, c); bits 0 and 17 and
// words 0 and 17 are the halo ring.
struct HaloBits {
  std::uint32_t edge[TILE_SIZE + 2];
  std::uint32_t candidate[TILE_SIZE + 2];  // interior bits only
};

inline constexpr std::uint32_t INTERIOR = 0xFFFFu << 1;

QUARLEN_INLINE std::uint32_t spread(std::uint32_t m) { return m | (m << 1) | (m >> 1); }

// Grows the edges of row r from the rows around it and along its own candidate runs. True when
// the row gained edges.
QUARLEN_INLINE bool growRow(HaloBits& h, unsigned r) {
  const std::uint32_t open = h.candidate[r] & ~h.edge[r];
  if (open == 0) return false;
  std::uint32_t grown = open & spread(h.edge[r - 1] | h.edge[r] | h.edge[r + 1]);
  if (grown == 0) return false;
  for (;;) {  // along the row's candidate runs
    const std::uint32_t next = (grown | spread(grown)) & open;
    if (next == grown) break;
    grown = next;
  }
  h.edge[r] |= grown;
  return true;
}

// Steps of every row at once, until a step gains nothing or `limit` steps have gained: in each, every
// open candidate next to an edge (as the rows stood before the step) becomes one. The rows do not
// wait on each other within a step. With GCC's and Clang's vector extension the 16 rows stay one
// vector of 16 words across the steps (one register with AVX-512, where a step is a handful of
// instructions; the halo rows come in by a lane shuffle), else the compiler computes them side by
// side as it can. Returns the steps that gained bits: `limit` when the rows may grow further.
// Measured at 1080p, 10 passes: the later passes took 0.33 ms with the rows stored and loaded again
// at every step (each step's loads, one row off its store, waited for the store to land).
QUARLEN_INLINE int growAllRows(HaloBits& h, int limit) {
  int steps = 0;
#if defined(QUARLEN_VECTOR_EXTENSION)
  typedef std::uint32_t Rows __attribute__((vector_size(4 * TILE_SIZE), aligned(4)));
  Rows at;
  Rows candidate;
  std::memcpy(&at, h.edge + 1, sizeof at);
  std::memcpy(&candidate, h.candidate + 1, sizeof candidate);
  const Rows top = {h.edge[0]};  // lane 0: the halo row above; the other lanes are not used
  const Rows bottom = {h.edge[TILE_SIZE + 1]};
  for (; steps < limit; ++steps) {
    const Rows above = QUARLEN_SHUFFLE_VECTOR(top, at, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
    const Rows below = QUARLEN_SHUFFLE_VECTOR(at, bottom, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    const Rows near = above | at | below;
    Rows grown = (near | (near << 1) | (near >> 1)) & candidate & ~at;
    at |= grown;
    grown |= QUARLEN_SHUFFLE_VECTOR(grown, grown, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    grown |= QUARLEN_SHUFFLE_VECTOR(grown, grown, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    grown |= QUARLEN_SHUFFLE_VECTOR(grown, grown, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    if ((grown[0] | grown[1]) == 0) break;
  }
  std::memcpy(h.edge + 1, &at, sizeof at);
#else
  for (; steps < limit; ++steps) {
    std::uint32_t grown[TILE_SIZE];
    std::uint32_t any = 0;
    for (unsigned r = 1; r <= TILE_SIZE; ++r) {
      grown[r - 1] = spread(h.edge[r - 1] | h.edge[r] | h.edge[r + 1]) & h.candidate[r] & ~h.edge[r];
      any |= grown[r - 1];
    }
    if (any == 0) break;
    for (unsigned r = 1; r <= TILE_SIZE; ++r) h.edge[r] |= grown[r - 1];
  }
#endif
  return steps;
}

// Steps of every row at once before the sweeps take over: 16 took the first pass from 9.5 to 7.9 %
// of the band's time at 1080p against 4 steps (32 and 64 gave no more), and bound the steps a tile
// spends before the sweeps (a path through a tile may wind through 128 cells).
inline constexpr int ALL_ROW_STEPS = 16;

// The closure of one pass. True when any edge was added. Most tiles close within a few steps of
// every row at once (the first step of most finds nothing); a long winding path of candidates is
// left to the sweeps, which follow a run along a row in one step and a path down or up in one
// sweep. Both only ever add candidates next to edges, so they end in the same closure.
QUARLEN_INLINE bool closeTile(HaloBits& h) {
  const int steps = growAllRows(h, ALL_ROW_STEPS);
  if (steps < ALL_ROW_STEPS) return steps > 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (unsigned r = 1; r <= TILE_SIZE; ++r) changed |= growRow(h, r);
    for (unsigned r = TILE_SIZE; r >= 1; --r) changed |= growRow(h, r);
  }
  return true;
}

// The tile's own bits into the interior of a haloed tile; the halo is cleared.
QUARLEN_INLINE void loadInterior(HaloBits& h, const TileBits& t) {
  h.edge[0] = h.edge[TILE_SIZE + 1] = 0;
  h.candidate[0] = h.candidate[TILE_SIZE + 1] = 0;
  for (unsigned r = 0; r < TILE_SIZE; ++r) {
    h.edge[r + 1] = static_cast<std::uint32_t>(t.edge[r]) << 1;
    h.candidate[r + 1] = static_cast<std::uint32_t>(t.candidate[r]) << 1;
  }
}

// The interior's edges into 16 rows of edge bits (a tile's, or a change's).
QUARLEN_INLINE void storeInterior(const HaloBits& h, std::uint16_t (&edge)[TILE_SIZE]) {
  for (unsigned r = 0; r < TILE_SIZE; ++r) edge[r] = static_cast<std::uint16_t>(h.edge[r + 1] >> 1);
}

// The haloed bits of tile (bx, by) as the previous pass left the tile and its neighbours.
QUARLEN_INLINE void loadHaloed(const Plan& p, int bx, int by, HaloBits& h) {
  loadInterior(h, p.tile(bx, by));
  const bool left = bx > 0;
  const bool right = bx + 1 < p.tilesX;
  if (left)
    for (unsigned r = 0; r < TILE_SIZE; ++r) h.edge[r + 1] |= (p.tile(bx - 1, by).edge[r] >> 15) & 1u;
  if (right)
    for (unsigned r = 0; r < TILE_SIZE; ++r)
      h.edge[r + 1] |= static_cast<std::uint32_t>(p.tile(bx + 1, by).edge[r] & 1u) << 17;
  auto haloRow = [&](int row, unsigned r) {
    std::uint32_t word = static_cast<std::uint32_t>(p.tile(bx, row).edge[r]) << 1;
    if (left) word |= (p.tile(bx - 1, row).edge[r] >> 15) & 1u;
    if (right) word |= static_cast<std::uint32_t>(p.tile(bx + 1, row).edge[r] & 1u) << 17;
    return word;
  };
  if (by > 0) h.edge[0] = haloRow(by - 1, TILE_SIZE - 1);
  if (by + 1 < p.tilesY) h.edge[TILE_SIZE + 1] = haloRow(by + 1, 0);
}

// A tile's edge rows after a pass that changed them.
struct Change {
  std::uint32_t tile;
  std::uint16_t edge[TILE_SIZE];
};

// One later pass over `count` tiles (indices into the plan's tiles): each tile's closure with its
// neighbours' edges as they stand, into out[] for every tile that changes. Returns how many did.
// Inlined into each vector variant with the band body (fused/simd.cpp): the steps of every row at
// once take one register of 16 rows with AVX-512.
QUARLEN_INLINE std::size_t closeTiles(const Plan& p, const std::uint32_t* tiles, std::size_t count, Change* out) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t n = tiles[i];
    HaloBits h;
    loadHaloed(p, static_cast<int>(n % static_cast<std::uint32_t>(p.tilesX)),
               static_cast<int>(n / static_cast<std::uint32_t>(p.tilesX)), h);
    if (!closeTile(h)) continue;
    Change& c = out[found++];
    c.tile = n;
    storeInterior(h, c.edge);
  }
  return found;
}

using CloseFunction = std::size_t (*)(const Plan& p, const std::uint32_t* tiles, std::size_t count, Change* out);

// The closeTiles of the vector instruction set chosen for this processor (fused/simd.cpp).
CloseFunction closeFunction();

// Whether any of a tile's 16 rows of bits has a bit set.
inline bool anyBit(const std::uint16_t (&rows)[TILE_SIZE]) {
  std::uint16_t any = 0;
  for (unsigned r = 0; r < TILE_SIZE; ++r) any |= rows[r];
  return any != 0;
}

// The bits of a tile's border pixels: its rows 0 and 15, and its columns 0 and 15 (bit r: row r).
struct BorderBits {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
};

// The border of 16 rows of bits; with SSE2 the columns come as the signs of the rows' words (bit
// 15 as it is, bit 0 shifted there), packed into bytes and gathered by a movemask each.
inline BorderBits borderBits(const std::uint16_t (&rows)[TILE_SIZE]) {
  BorderBits b;
  b.top = rows[0];
  b.bottom = rows[TILE_SIZE - 1];
#if defined(QUARLEN_SSE2)
  const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows));
  const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + 8));
  b.left = static_cast<std::uint16_t>(
      _mm_movemask_epi8(_mm_packs_epi16(_mm_slli_epi16(upper, TILE_SIZE - 1), _mm_slli_epi16(lower, TILE_SIZE - 1))));
  b.right = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(upper, lower)));
#else
  for (unsigned r = 0; r < TILE_SIZE; ++r) {
    b.left = static_cast<std::uint16_t>(b.left | ((rows[r] & 1u) << r));
    b.right = static_cast<std::uint16_t>(b.right | (((rows[r] >> (TILE_SIZE - 1)) & 1u) << r));
  }
#endif
  return b;
}

// The border of a tile's open candidates (candidates not yet edges).
inline BorderBits openBorderBits(const TileBits& t) {
  std::uint16_t open[TILE_SIZE];
  for (unsigned r = 0; r < TILE_SIZE; ++r) open[r] = static_cast<std::uint16_t>(t.candidate[r] & ~t.edge[r]);
  return borderBits(open);
}

// Which neighbours face the edge pixels of a tile's border `edge`, as flags in Neighbour order.
inline std::uint16_t borderFlags(const BorderBits& edge) {
  constexpr unsigned last = TILE_SIZE - 1;
  return static_cast<std::uint16_t>(
      ((edge.top != 0) << north) | ((edge.bottom != 0) << south) | ((edge.left != 0) << west) |
      ((edge.right != 0) << east) | ((edge.top & 1u) << northWest) | (((edge.top >> last) & 1u) << northEast) |
      ((edge.bottom & 1u) << southWest) | (((edge.bottom >> last) & 1u) << southEast));
}
inline std::uint16_t borderFlags(const std::uint16_t (&edge)[TILE_SIZE]) { return borderFlags(borderBits(edge)); }

// Whether an edge pixel of a tile's border `edge` that faces `toward` lies next to an open
// candidate of that neighbour (the border of its open candidates: `open`): only then can the
// neighbour's next pass change it.
inline bool touchesOpenCandidates(const BorderBits& edge, Neighbour toward, const BorderBits& open) {
  constexpr unsigned last = TILE_SIZE - 1;
  switch (toward) {
    case north: return (spread(edge.top) & open.bottom) != 0;
    case south: return (spread(edge.bottom) & open.top) != 0;
    case west: return (spread(edge.left) & open.right) != 0;
    case east: return (spread(edge.right) & open.left) != 0;
    case northWest: return (edge.top & 1u) != 0 && ((open.bottom >> last) & 1u) != 0;
    case northEast: return ((edge.top >> last) & 1u) != 0 && (open.bottom & 1u) != 0;
    case southWest: return (edge.bottom & 1u) != 0 && ((open.top >> last) & 1u) != 0;
    case southEast: return ((edge.bottom >> last) & 1u) != 0 && (open.top & 1u) != 0;
  }
  return true;
}

inline bool hasOpenCandidates(const TileBits& t) {
  std::uint16_t open = 0;
  for (unsigned r = 0; r < TILE_SIZE; ++r) open |= static_cast<std::uint16_t>(t.candidate[r] & ~t.edge[r]);
  return open != 0;
}

// The first pass of a tile: its halo holds unclassified strengths, never edgeMark, so only the
// tile's own edges seed it. Sets the tile's flags.
inline void firstPass(TileBits& t, std::uint16_t& flags) {
  std::uint16_t anyEdge = 0;
  std::uint16_t anyCandidate = 0;
  for (unsigned r = 0; r < TILE_SIZE; ++r) {
    anyEdge |= t.edge[r];
    anyCandidate |= t.candidate[r];
  }
  if (anyEdge != 0 && anyCandidate != 0) {
    HaloBits h;
    loadInterior(h, t);
    if (closeTile(h)) storeInterior(h, t.edge);
  }
  flags = static_cast<std::uint16_t>(borderFlags(t.edge) | (hasOpenCandidates(t) ? HAS_CANDIDATES : 0));
}

}  // namespace quarlen::fused
