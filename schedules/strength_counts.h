// The counts behind thresholds that a call finds in the image (automatic ones, a share of the
// strengths that are not edges, or quantiles of the strengths), shared by both schedules.
//
// Every path counts the same thing: the gradient strengths before suppression of the processed
// pixels ('zero': the pixels of the whole tiles; 'replicate': every pixel of the image; with a
// mask, only the pixels inside it). A strength is the correctly rounded root of the whole number
// gx^2 + gy^2 (whole gradients in [-1020, 1020]), and the root keeps the order, so the counts are
// kept per sum of squares: exact, and the same whichever device computed the strengths. The order
// statistic at p is the k-th smallest strength, k = max(1, ceil(p N)): no bins, no interpolation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/thresholds.h"

namespace quarlen {

// Largest sum of squares of two whole gradients: 2 x 1020^2.
inline constexpr std::uint32_t MAX_SQUARES = 2u * 1020u * 1020u;

// The distinct sums a^2 + b^2 with 0 <= a, b <= 1020, numbered in increasing order: every value
// gx^2 + gy^2 that a strength can have. One bit per whole number up to MAX_SQUARES, and the count
// of sums below each 64-bit word: a number is a prefix plus a population count (390 kB in all).
struct SquareSumTable {
  const std::uint64_t* bits = nullptr;
  const std::uint32_t* before = nullptr;
  std::uint32_t count = 0;

  // The number of sum `squares`, which must be one of them (contains).
  std::uint32_t rank(std::uint32_t squares) const {
    const std::uint64_t below = bits[squares / 64] & ((std::uint64_t{1} << (squares % 64)) - 1);
    return before[squares / 64] + static_cast<std::uint32_t>(std::popcount(below));
  }
  bool contains(std::uint32_t squares) const {
    return squares <= MAX_SQUARES && ((bits[squares / 64] >> (squares % 64)) & 1u) != 0;
  }
};

// Built at first use, then only read (from any thread).
const SquareSumTable& squareSums();

// Exact counts of strengths by their sum of squares. Counts are a byte per sum, and every wrap of a
// count past 255 is noted on the side: a tally costs at most 0.3 MB (the 311,538 sums), 128 kB for
// the small sums and a few bytes per 256 pixels, whatever the image's size.
class StrengthCounts {
 public:
  StrengthCounts();

  // One more strength whose sum of squares is `squares` (a square sum).
  void add(std::uint32_t squares) { addRank(squareSums().rank(squares)); }
  void addRank(std::uint32_t rank) {
    countRank(rank);
    ++total_;
  }
  // One more strength for each of the `n` sums of squares.
  void addSquares(const std::uint32_t* squares, std::size_t n);
  // `count` more strengths of this sum of squares.
  void add(std::uint32_t squares, std::uint64_t count);
  // The counts of `other` (another worker's tally of the same call) added to these.
  void merge(StrengthCounts&& other);

  std::uint64_t total() const { return total_; }
  // The sum of squares of the k-th smallest strength, 1 <= k <= total().
  std::uint32_t kthSmallest(std::uint64_t k) const;
  // Every sum of squares that was counted, with its count, in increasing order.
  void forEach(const std::function<void(std::uint32_t squares, std::uint64_t count)>& visit) const;

 private:
  // Cleared by calloc: the pages of sums that no strength reaches (most of them, in a photograph)
  // are never touched and take no memory.
  struct Free {
    void operator()(void* p) const;
  };
  // One more count of `rank` in the byte counts (not in the total).
  void countRank(std::uint32_t rank) {
    if (++counts_[rank] == 0) noteWrap(rank);
  }
  void noteWrap(std::uint32_t rank);
  void noteSmallWrap(std::uint32_t squares);
  template <class Visit>
  void visitCounts(Visit&& visit) const;

  std::unique_ptr<std::uint8_t[], Free> counts_;
  std::vector<std::uint32_t> wraps_;  // ranks, one entry per 256 counts
  // The sums below SMALL_SQUARES (strengths below 256: all but a few in a thousand of a
  // photograph's pixels) are counted apart, directly by their value, in 16-bit counts, with every
  // wrap past 65535 noted on the side. Their count needs no rank and no branch that the processor
  // cannot foresee; the byte counts by rank keep the rest.
  static constexpr std::uint32_t SMALL_SQUARES = 65536;
  std::unique_ptr<std::uint16_t[], Free> small_;
  std::vector<std::uint32_t> smallWraps_;  // sums, one entry per 65536 counts
  std::uint64_t total_ = 0;
  std::vector<StrengthCounts> joined_;  // tallies merged into this one, added up where they are read
};

// The rank of the order statistic at p among n values: max(1, ceil(p n)), p n in double precision.
std::uint64_t orderRank(double p, std::uint64_t n);

// The thresholds a call uses, in single precision. `counts` is read only when rule.needsCounts();
// with no strength counted at all the thresholds are 0 and 0. A threshold from a ratio is
// ratio x high in double precision, rounded to single.
Thresholds resolveThresholds(const ThresholdRule& rule, const StrengthCounts* counts);

// The strength of a sum of squares, as the kernels compute it.
float strengthOfSquares(std::uint32_t squares);

// The sum of squares under a strength that the kernels computed (a correctly rounded root of a
// whole number up to MAX_SQUARES): its square rounded to the nearest whole number, exact because a
// strength is within half a unit in the last place of the root.
std::uint32_t squaresOfStrength(float strength);

}  // namespace quarlen
