#include "schedules/strength_counts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <memory>

#include "base/errors.h"
#include "kernels/gradient.h"

namespace quarlen {
namespace {

constexpr std::uint32_t MAX_GRADIENT = 1020;
constexpr std::size_t WORDS = MAX_SQUARES / 64 + 1;

struct SquareSumStore {
  std::vector<std::uint64_t> bits = std::vector<std::uint64_t>(WORDS, 0);
  std::vector<std::uint32_t> before = std::vector<std::uint32_t>(WORDS, 0);
  SquareSumTable table;

  SquareSumStore() {
    for (std::uint32_t a = 0; a <= MAX_GRADIENT; ++a)
      for (std::uint32_t b = a; b <= MAX_GRADIENT; ++b) {
        const std::uint32_t s = a * a + b * b;
        bits[s / 64] |= std::uint64_t{1} << (s % 64);
      }
    std::uint32_t count = 0;
    for (std::size_t w = 0; w < WORDS; ++w) {
      before[w] = count;
      count += static_cast<std::uint32_t>(std::popcount(bits[w]));
    }
    table = {bits.data(), before.data(), count};
  }
};

}  // namespace

const SquareSumTable& squareSums() {
  static const SquareSumStore store;
  return store.table;
}

void StrengthCounts::Free::operator()(void* p) const { std::free(p); }

StrengthCounts::StrengthCounts()
    : counts_(static_cast<std::uint8_t*>(std::calloc(squareSums().count, 1))),
      small_(static_cast<std::uint16_t*>(std::calloc(SMALL_SQUARES, sizeof(std::uint16_t)))) {
  if (!counts_ || !small_) throw std::bad_alloc();
}

void StrengthCounts::noteWrap(std::uint32_t rank) { wraps_.push_back(rank); }
void StrengthCounts::noteSmallWrap(std::uint32_t squares) { smallWraps_.push_back(squares); }

// A tally's inner loop, once per pixel of every counted row: the 16-bit counts through a local
// pointer marked as not aliasing anything, so that no count written makes the compiler reload it.
void StrengthCounts::addSquares(const std::uint32_t* squares, std::size_t n) {
  std::uint16_t* __restrict small = small_.get();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t s = squares[i];
    if (s >= SMALL_SQUARES) [[unlikely]] {
      countRank(squareSums().rank(s));
      continue;
    }
    if (++small[s] == 0) [[unlikely]]
      noteSmallWrap(s);
  }
  total_ += n;
}

void StrengthCounts::add(std::uint32_t squares, std::uint64_t count) {
  const std::uint32_t rank = squareSums().rank(squares);
  const std::uint64_t sum = counts_[rank] + count;
  counts_[rank] = static_cast<std::uint8_t>(sum & 0xFFu);
  wraps_.insert(wraps_.end(), static_cast<std::size_t>(sum >> 8), rank);
  total_ += count;
}

// The other tally's tables are kept as they are, and added up only where they are read: adding them
// here, at the end of a counting sweep, read every page of them (0.3 ms of the sweep's 3.7 ms on
// two workers, 1080p), while finding an order statistic mostly reads only the first pages.
void StrengthCounts::merge(StrengthCounts&& other) {
  total_ += other.total_;
  for (StrengthCounts& joined : other.joined_) joined_.push_back(std::move(joined));
  other.joined_.clear();
  other.total_ = 0;
  joined_.push_back(std::move(other));
}

// Visits every sum of squares with its count, in increasing order: the byte counts with their
// wraps added back, and the 16-bit counts of the small sums with theirs, of this tally and of every
// one merged into it. Stops when `visit` returns true.
template <class Visit>
void StrengthCounts::visitCounts(Visit&& visit) const {
  std::vector<const StrengthCounts*> tallies{this};
  std::vector<std::uint32_t> wraps = wraps_;
  std::vector<std::uint32_t> smallWraps = smallWraps_;
  for (const StrengthCounts& joined : joined_) {
    tallies.push_back(&joined);
    wraps.insert(wraps.end(), joined.wraps_.begin(), joined.wraps_.end());
    smallWraps.insert(smallWraps.end(), joined.smallWraps_.begin(), joined.smallWraps_.end());
  }
  std::sort(wraps.begin(), wraps.end());
  std::sort(smallWraps.begin(), smallWraps.end());
  auto wrap = wraps.begin();
  auto smallWrap = smallWraps.begin();
  const SquareSumTable& sums = squareSums();
  std::uint32_t rank = 0;
  for (std::size_t w = 0; w < WORDS; ++w)
    for (std::uint64_t bits = sums.bits[w]; bits != 0; bits &= bits - 1, ++rank) {
      const auto squares = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      std::uint64_t count = 0;
      for (const StrengthCounts* tally : tallies) count += tally->counts_[rank];
      for (; wrap != wraps.end() && *wrap == rank; ++wrap) count += 0x100u;
      if (squares < SMALL_SQUARES) {
        for (const StrengthCounts* tally : tallies) count += tally->small_[squares];
        for (; smallWrap != smallWraps.end() && *smallWrap == squares; ++smallWrap) count += 0x10000u;
      }
      if (count != 0 && visit(squares, count)) return;
    }
}

void StrengthCounts::forEach(const std::function<void(std::uint32_t, std::uint64_t)>& visit) const {
  visitCounts([&](std::uint32_t squares, std::uint64_t count) {
    visit(squares, count);
    return false;
  });
}

std::uint32_t StrengthCounts::kthSmallest(std::uint64_t k) const {
  if (k < 1 || k > total_) throw QuarlenError("quarlen:internal", "order statistic outside the counted strengths");
  std::uint64_t seen = 0;
  std::uint32_t found = 0;
  visitCounts([&](std::uint32_t squares, std::uint64_t count) {
    seen += count;
    found = squares;
    return seen >= k;
  });
  return found;
}

std::uint64_t orderRank(double p, std::uint64_t n) {
  const double k = std::ceil(p * static_cast<double>(n));
  if (!(k >= 1.0)) return 1;
  return std::min(n, static_cast<std::uint64_t>(k));
}

float strengthOfSquares(std::uint32_t squares) { return strengthRoot(static_cast<float>(squares)); }

std::uint32_t squaresOfStrength(float strength) {
  const double square = static_cast<double>(strength) * static_cast<double>(strength);
  if (!(square >= 0.0 && square <= MAX_SQUARES + 0.5))
    throw QuarlenError("quarlen:internal", "a gradient strength outside the range of whole gradients");
  const auto squares = static_cast<std::uint32_t>(std::llround(square));
  if (!squareSums().contains(squares))
    throw QuarlenError("quarlen:internal", "a gradient strength that no pair of whole gradients gives");
  return squares;
}

Thresholds resolveThresholds(const ThresholdRule& rule, const StrengthCounts* counts) {
  const bool counted = rule.needsCounts();
  if (counted && (counts == nullptr || counts->total() == 0)) return {0.0f, 0.0f};
  const auto quantile = [&](double p) { return strengthOfSquares(counts->kthSmallest(orderRank(p, counts->total()))); };
  Thresholds t;
  if (!rule.highGiven)
    t.high = quantile(rule.percentNotEdges);
  else
    t.high = rule.quantiles ? quantile(rule.high) : static_cast<float>(rule.high);
  if (!rule.lowGiven)
    t.low = static_cast<float>(rule.thresholdRatio * static_cast<double>(t.high));
  else
    t.low = rule.quantiles ? quantile(rule.low) : static_cast<float>(rule.low);
  return t;
}

}  // namespace quarlen
