// How the tile rows of the bands are handed to the workers of one call.
//
// The work is numbered in units of one tile row of one strip, strip by strip (unit = strip * tile
// rows + tile row), so that consecutive units within a strip are one band. Each worker starts with
// an equal share of consecutive units and claims them one at a time from its front. A worker whose
// share is used up takes the far part of the largest share left: all of it from a worker that has
// not started yet (the pool runs the parts of a call one after another when the call has fewer CPUs
// than workers, and the first part then does everything in as few bands as one worker would), and
// the far half from a running one, so that a worker held up on a busy core does not hold up the call.
//
// A band that starts in the middle of a strip first computes the rows above its first tile row that
// its stages read (three quarters of a tile row's work), so a running share is split only when at
// least MIN_SPLIT units remain: the thief then takes one unit or more, and finishes about when the
// owner does. Measured at 1080p on two workers (a unit: 1024 x 16 pixels, about 30 us), the gap
// between the workers' ends was 59-89 us (medians of 150 calls) with shares split from 4 units
// left, 23-41 us from 2.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quarlen::fused {

class BandSplit {
 public:
  static constexpr std::uint32_t MIN_SPLIT = 2;

  // Shares of `units` for `workers` workers (at least one), none of them started.
  BandSplit(unsigned workers, std::uint32_t units) : workers_(workers), shares_(new Share[workers]) {
    for (unsigned w = 0; w < workers; ++w) {
      const auto begin = static_cast<std::uint32_t>(std::uint64_t{units} * w / workers);
      const auto end = static_cast<std::uint32_t>(std::uint64_t{units} * (w + 1) / workers);
      shares_[w].word.store(pack(begin, end), std::memory_order_relaxed);
    }
  }

  // From now on a thief leaves `worker` the front half of its share.
  void start(unsigned worker) { shares_[worker].running.store(true, std::memory_order_release); }

  // The next unit of the worker's own share; false when the share is used up.
  bool claim(unsigned worker, std::uint32_t& unit) {
    std::atomic<std::uint64_t>& word = shares_[worker].word;
    std::uint64_t w = word.load(std::memory_order_acquire);
    for (;;) {
      const std::uint32_t next = low(w);
      const std::uint32_t end = high(w);
      if (next >= end) return false;
      if (word.compare_exchange_weak(w, pack(next + 1, end), std::memory_order_acq_rel, std::memory_order_acquire)) {
        unit = next;
        return true;
      }
    }
  }

  // Makes the far part of another worker's share the share of `thief`, whose own is used up; false
  // when no share is worth splitting.
  bool steal(unsigned thief) {
    for (;;) {
      unsigned victim = thief;
      std::uint32_t bestTake = 0;
      std::uint64_t seen = 0;
      for (unsigned v = 0; v < workers_; ++v) {
        if (v == thief) continue;
        const std::uint64_t w = shares_[v].word.load(std::memory_order_acquire);
        const std::uint32_t left = high(w) > low(w) ? high(w) - low(w) : 0;
        const std::uint32_t take =
            !shares_[v].running.load(std::memory_order_acquire) ? left : left >= MIN_SPLIT ? left / 2 : 0;
        if (take > bestTake) {
          victim = v;
          bestTake = take;
          seen = w;
        }
      }
      if (bestTake == 0) return false;
      const std::uint32_t end = high(seen);
      const std::uint32_t cut = end - bestTake;
      // Fails when the victim claimed a unit or another thief took part of the share meanwhile: look again.
      if (!shares_[victim].word.compare_exchange_strong(seen, pack(low(seen), cut), std::memory_order_acq_rel,
                                                        std::memory_order_acquire))
        continue;
      shares_[thief].word.store(pack(cut, end), std::memory_order_release);
      return true;
    }
  }

 private:
  // A share as one word, so that a claim and a theft never both get a unit: next in the low half,
  // end in the high half.
  struct alignas(64) Share {
    std::atomic<std::uint64_t> word{0};
    std::atomic<bool> running{false};
  };

  static std::uint64_t pack(std::uint32_t next, std::uint32_t end) { return std::uint64_t{end} << 32 | next; }
  static std::uint32_t low(std::uint64_t w) { return static_cast<std::uint32_t>(w); }
  static std::uint32_t high(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }

  unsigned workers_;
  std::unique_ptr<Share[]> shares_;
};

}  // namespace quarlen::fused
