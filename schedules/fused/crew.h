// Rounds of small chunks of work that one thread of a call (the driver) hands out, each round to
// itself and to whichever other workers of the call come to help while it lasts.
//
// The later hysteresis passes are a chain of short rounds (closing a pass's queued tiles, then
// queueing their neighbours for the next pass), each a few to a few hundred microseconds at
// 1080p: too short to wake a worker for, and each must end before the next begins. So the other
// workers of the call, once their own work is done (or between chunks of it), poll the crew and
// take a chunk of the round on offer; the driver takes chunks of its own round as well, and at the
// end waits only for chunks that a helper has taken and is running. It never waits for a helper
// that has not come: when the pool runs the call's parts one after another (a call nested in
// another's worker, or one CPU), the driver simply does every chunk itself, and the helper part
// finds the crew finished when it runs.
//
// A round is offered as one word (its number, its chunk count and its next chunk), so that a claim
// is one compare-and-swap that fails when the word has moved on; the work of the round is read only
// by a thread that claimed one of its chunks, and the driver changes it only once every claimed
// chunk is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/platform.h"

namespace quarlen::fused {

class Crew {
 public:
  // Chunks of a round at most (24 bits of the offer word).
  static constexpr std::uint32_t MAX_CHUNKS = (1u << 24) - 1;

  Crew() = default;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs work(chunk) for every chunk in [0, chunks) (chunks <= MAX_CHUNKS) on the calling thread
  // and on the helpers that come meanwhile; returns once every chunk has run. Only the driver calls
  // it, one round at a time. `work` must not throw.
  template <class Work>
  void share(std::uint32_t chunks, Work& work) {
    if (chunks <= 1) {  // not worth offering
      if (chunks == 1) work(0u);
      return;
    }
    context_ = &work;
    runChunk_ = [](void* context, std::uint32_t chunk) { (*static_cast<Work*>(context))(chunk); };
    helped_.store(0, std::memory_order_relaxed);
    round_ = (round_ + 1) & ROUND_MASK;
    offer_.store(pack(round_, chunks, 0), std::memory_order_release);
    std::uint32_t mine = 0;
    for (std::uint32_t chunk = 0; claim(chunk); ++mine) work(chunk);
    for (unsigned spins = 0; helped_.load(std::memory_order_acquire) + mine < chunks;) wait(spins);
  }

  // For a helper: runs one chunk of the round on offer. False when there is none left to take.
  bool help() {
    std::uint32_t chunk = 0;
    if (!claim(chunk)) return false;
    runChunk_(context_, chunk);
    helped_.fetch_add(1, std::memory_order_release);
    return true;
  }

  // No more rounds: helpers stop polling. What the driver wrote before is visible to a helper that
  // sees finished().
  void finish() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // A short wait in a polling loop: the processor's pause, and after a while the thread's time
  // slice given up too (a thread it waits for may have lost its processor).
  static void wait(unsigned& spins) {
    if (++spins < YIELD_AFTER) {
      spinPause();
    } else {
      spins = 0;
      std::this_thread::yield();
    }
  }

 private:
  static constexpr unsigned YIELD_AFTER = 256;
  static constexpr std::uint64_t ROUND_MASK = 0xFFFF;

  // The offer: round in bits 48..63, chunk count in bits 24..47, next chunk in bits 0..23.
  static std::uint64_t pack(std::uint64_t round, std::uint64_t chunks, std::uint64_t next) {
    return round << 48 | chunks << 24 | next;
  }

  bool claim(std::uint32_t& chunk) {
    std::uint64_t word = offer_.load(std::memory_order_acquire);
    for (;;) {
      const auto next = static_cast<std::uint32_t>(word & MAX_CHUNKS);
      const auto chunks = static_cast<std::uint32_t>((word >> 24) & MAX_CHUNKS);
      if (next >= chunks) return false;
      if (offer_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        chunk = next;
        return true;
      }
    }
  }

  alignas(64) std::atomic<std::uint64_t> offer_{0};
  alignas(64) std::atomic<std::uint32_t> helped_{0};  // chunks of this round that helpers have run
  std::atomic<bool> finished_{false};
  // Written by the driver before it offers a round, read by the threads that claimed its chunks.
  std::uint64_t round_ = 0;
  void* context_ = nullptr;
  void (*runChunk_)(void*, std::uint32_t) = nullptr;
};

}  // namespace quarlen::fused
