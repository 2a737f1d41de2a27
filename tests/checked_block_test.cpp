// The checked build of the CPU block (-DQUARLEN_CHECKED_BLOCK=ON) stops or shows what a GPU would
// punish and the plain CPU build forgives. Other builds compile none of these tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/transfer.h"
#include "runtime/cpu/executor.h"

namespace quarlen {
namespace {

#if defined(QUARLEN_CHECKED_BLOCK)

// Reads its right-hand neighbour's per-thread value: on a GPU that is another thread's register.
struct ReadsAnotherThreadsSlot {
  struct Shared {};
  template <class Block>
  static void run(Block& block, Shared&, std::int32_t* out) {
    PerThread<Block, std::int32_t> value;
    block.phase([&](Thread t) { value[t] = static_cast<std::int32_t>(t.linear()); });
    block.phase([&](Thread t) { out[t.linear()] = value[Thread{(t.tx + 1) % TILE_SIZE, t.ty}]; });
  }
};

// Reads shared cells that no thread of the block wrote: the values a GPU leaves there are whatever
// the last block had.
struct ReadsUnwrittenSharedMemory {
  struct Shared {
    float values[BLOCK_THREADS];
    std::int32_t counts[BLOCK_THREADS];
  };
  template <class Block>
  static void run(Block& block, Shared& shared, float* values, std::int32_t* counts) {
    block.phase([&](Thread t) {
      values[block.bx * BLOCK_THREADS + t.linear()] = shared.values[t.linear()];
      counts[block.bx * BLOCK_THREADS + t.linear()] = shared.counts[t.linear()];
    });
    block.phase([&](Thread t) {  // what the next block would find if nothing cleared it
      shared.values[t.linear()] = 1.0f;
      shared.counts[t.linear()] = 1;
    });
  }
};

TEST(CheckedBlock, StopsAThreadThatTouchesAnotherThreadsSlot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        cpu::CpuExecutor executor({.workers = 1});
        std::vector<std::int32_t> out(BLOCK_THREADS);
        executor.runGrid<ReadsAnotherThreadsSlot>(Dim3{1, 1, 1}, out.data());
      },
      "another thread's per-thread slot");
}

TEST(CheckedBlock, EveryBlockFindsItsSharedMemoryPoisoned) {
  cpu::CpuExecutor executor({.workers = 1});
  std::vector<float> values(2 * BLOCK_THREADS, 0.0f);
  std::vector<std::int32_t> counts(2 * BLOCK_THREADS, 0);
  executor.runGrid<ReadsUnwrittenSharedMemory>(Dim3{2, 1, 1}, values.data(), counts.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(std::isnan(values[i])) << i;
    EXPECT_EQ(counts[i], -1) << i;
  }
}

TEST(CheckedBlock, StopsAWordAccessToAnUnalignedAddress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(4) std::uint8_t bytes[8] = {};
  EXPECT_EQ(transfer_detail::loadWord(bytes + 4), 0u);
  EXPECT_DEATH((void)transfer_detail::loadWord(bytes + 1), "unaligned");
  EXPECT_DEATH(transfer_detail::storeWord(bytes + 2, 7u), "unaligned");
}

#endif

}  // namespace
}  // namespace quarlen
