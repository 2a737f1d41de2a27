#include "runtime/cpu/scratch_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace quarlen::cpu {
namespace {

// Each block starts with a header that holds its size; the caller's bytes follow it, aligned as
// malloc aligns its own blocks.
struct alignas(std::max_align_t) Header {
  std::size_t bytes;
};

// The kept blocks, the most recently given back last. At most MAX_KEPT_BLOCKS of them: a call
// borrows a handful (its tiles, their flags, each worker's rows).
constexpr std::size_t MAX_KEPT_BLOCKS = 16;

struct Kept {
  std::mutex mutex;
  std::vector<Header*> blocks;
  std::size_t bytes = 0;
  Kept() { blocks.reserve(MAX_KEPT_BLOCKS + 1); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() { releaseAll(); }
  void releaseAll() noexcept {
    for (Header* h : blocks) std::free(h);
    blocks.clear();
    bytes = 0;
  }
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

void* borrowScratch(std::size_t bytes, bool cleared) {
  Header* block = nullptr;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    // The smallest kept block that holds `bytes`, unless it is more than four times as large: a
    // small borrow does not take a large call's tiles away from the next large call.
    auto best = k.blocks.end();
    for (auto it = k.blocks.begin(); it != k.blocks.end(); ++it) {
      const std::size_t size = (*it)->bytes;
      if (size >= bytes && size / 4 <= bytes && (best == k.blocks.end() || size < (*best)->bytes)) best = it;
    }
    if (best != k.blocks.end()) {
      block = *best;
      k.blocks.erase(best);
      k.bytes -= block->bytes;
    }
  }
  if (block != nullptr) {
    if (cleared) std::memset(block + 1, 0, bytes);
    return block + 1;
  }
  if (bytes > static_cast<std::size_t>(-1) - sizeof(Header)) return nullptr;
  void* fresh = cleared ? std::calloc(1, sizeof(Header) + bytes) : std::malloc(sizeof(Header) + bytes);
  if (fresh == nullptr) return nullptr;
  block = static_cast<Header*>(fresh);
  block->bytes = bytes;
  return block + 1;
}

void returnScratch(void* pointer) noexcept {
  if (pointer == nullptr) return;
  Header* block = static_cast<Header*>(pointer) - 1;
  if (block->bytes > SCRATCH_KEPT_BYTES) {
    std::free(block);
    return;
  }
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.blocks.push_back(block);  // room reserved: never allocates
  k.bytes += block->bytes;
  // Over either bound: the blocks given back longest ago go first.
  while (k.bytes > SCRATCH_KEPT_BYTES || k.blocks.size() > MAX_KEPT_BLOCKS) {
    Header* oldest = k.blocks.front();
    k.blocks.erase(k.blocks.begin());
    k.bytes -= oldest->bytes;
    std::free(oldest);
  }
}

void releaseScratch() noexcept {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  k.releaseAll();
}

std::size_t keptScratchBytes() noexcept {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.bytes;
}

}  // namespace quarlen::cpu
