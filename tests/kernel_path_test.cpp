// Whole calls on the kernel path as a GPU may run them: the chained stages in any thread order, the
// candidate-list traces in any interleaving; and the index width of the byte images at the largest
// size the gateway accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "entry/canny.h"
#include "base/parameters.h"
#include "base/image_view.h"
#include "kernels/geometry.h"
#include "support/fixtures.h"
#include "support/png_image.h"

namespace quarlen {
namespace {

using cpu::StepSchedule;
using cpu::ThreadOrder;

struct Interleaving {
  ThreadOrder order = ThreadOrder::forward;
  StepSchedule steps = StepSchedule::threadByThread;
  std::uint32_t seed = 1;
};

std::vector<std::uint8_t> kernelPath(const testing::ColumnMajorImage& image, const CannyParameters& parameters,
                                     HysteresisKernel hysteresis, const Interleaving& run) {
  testing::RegisteredExecutor runtime(
      {.order = run.order, .shuffleSeed = run.seed, .steps = run.steps, .stepSeed = run.seed});
  std::vector<std::uint8_t> edges(static_cast<std::size_t>(image.width) * image.height * image.planes, 0);
  CallOptions options;
  options.path = PathChoice::kernels;
  options.hysteresis = hysteresis;
  options.quiet = true;
  CallEnvironment environment;
  environment.runtime = &runtime.executor;
  detectEdges(columnMajorImage(image.bytes.data(), image.width, image.height, image.planes), parameters, options,
              columnMajorEdges(edges.data(), image.width, image.height, image.planes, 255), environment);
  return edges;
}

std::size_t differingBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return count;
}

testing::ColumnMajorImage coffee() {
  testing::ColumnMajorImage image = testing::readPng(std::string(QUARLEN_DATA_DIR) + "/coffee.png");
  EXPECT_GT(image.width, 0) << "data/coffee.png";
  return image;
}

// Every stage's phases in reversed and shuffled thread orders: a barrier missing anywhere in the
// chain, or a stage reading what another thread has not written yet, changes bytes.
TEST(KernelPathOrders, WholeCallsGiveTheSameBytesInEveryThreadOrder) {
  const testing::ColumnMajorImage photo = coffee();
  testing::ColumnMajorImage grey{72, 40, 1, testing::randomImage(40, 72, 1, 7)};
  const struct {
    const char* name;
    const testing::ColumnMajorImage& image;
    CannyParameters parameters;
    HysteresisKernel hysteresis;
  } cases[] = {
      {"photograph, sweeps", photo, {3, 40.0f, 100.0f, 10, 1.4f}, HysteresisKernel::blockShared},
      {"photograph, candidate lists", photo, {3, 40.0f, 100.0f, 10, 1.4f}, HysteresisKernel::candidateList},
      {"grey noise, no smoothing", grey, {1, 100.0f, 300.0f, 4, 0.0f}, HysteresisKernel::blockShared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> forward = kernelPath(c.image, c.parameters, c.hysteresis, {});
    EXPECT_EQ(differingBytes(kernelPath(c.image, c.parameters, c.hysteresis, {.order = ThreadOrder::reversed}),
                             forward),
              0u);
    for (const std::uint32_t seed : {1u, 2u})
      EXPECT_EQ(differingBytes(kernelPath(c.image, c.parameters, c.hysteresis,
                                          {.order = ThreadOrder::shuffled, .seed = seed}),
                               forward),
                0u)
          << "shuffle seed " << seed;
  }
}

// The candidate lists fill on a photograph: tiles crowded with candidates at 40 / 100, and every
// flat pixel a candidate below a negative low threshold. However the traces interleave (as the
// threads of a GPU block run them) the call gives the same bytes.
TEST(KernelPathOrders, CandidateListCallsGiveTheSameBytesInEveryInterleaving) {
  const testing::ColumnMajorImage photo = coffee();
  const Interleaving interleavings[] = {
      {ThreadOrder::reversed, StepSchedule::threadByThread},
      {ThreadOrder::forward, StepSchedule::roundRobin},
      {ThreadOrder::forward, StepSchedule::warpLockstep},
      {ThreadOrder::shuffled, StepSchedule::warpLockstep, 3},
      {ThreadOrder::forward, StepSchedule::seededRandom, 1},
      {ThreadOrder::forward, StepSchedule::seededRandom, 2},
  };
  for (const CannyParameters parameters : {CannyParameters{3, 40.0f, 100.0f, 10, 1.4f},
                                           CannyParameters{3, -1.5f, 50.0f, 10, 1.4f}}) {
    SCOPED_TRACE("thresholds " + std::to_string(parameters.thresholdLow));
    const std::vector<std::uint8_t> reference = kernelPath(photo, parameters, HysteresisKernel::candidateList, {});
    for (const Interleaving& run : interleavings)
      EXPECT_EQ(differingBytes(kernelPath(photo, parameters, HysteresisKernel::candidateList, run), reference), 0u)
          << "schedule " << static_cast<int>(run.steps) << ", order " << static_cast<int>(run.order) << ", seed "
          << run.seed;
  }
}

// The kernels index byte images in unsigned 32 bits (byteOffset: up to 3 x width x height) and
// float images too (elementIndex). At the largest images the gateway accepts, with either border,
// the widest offset must still fit: raising the size cap without widening them fails here.
TEST(IndexWidth, TheLargestAcceptedImageFitsThe32BitOffsetsWithEitherBorder) {
  const auto accepted = [](std::size_t rows, std::size_t width, BorderMode border) {
    try {
      checkImageSize(rows, width, border);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (const BorderMode border : {BorderMode::zero, BorderMode::replicate}) {
    for (const std::size_t width : {std::size_t{16}, std::size_t{4096}, std::size_t{8191}, std::size_t{8192},
                                    std::size_t{23170}, std::size_t{32768}, std::size_t{65535}}) {
      if (!accepted(1, width, border)) continue;
      std::size_t low = 1;  // accepted
      std::size_t high = static_cast<std::size_t>(MAX_IMAGE_EXTENT) + 1;
      while (high - low > 1) {
        const std::size_t mid = (low + high) / 2;
        (accepted(mid, width, border) ? low : high) = mid;
      }
      // The kernels' image: the caller's, or for 'replicate' rounded up to whole tiles plus a tile
      // of halo on every side.
      const auto extent = [&](std::size_t n) { return border == BorderMode::replicate ? (n + 15) / 16 * 16 + 32 : n; };
      const std::uint64_t w = extent(width);
      const std::uint64_t h = extent(low);
      SCOPED_TRACE("width " + std::to_string(width) + ", rows " + std::to_string(low));
      EXPECT_LT(3 * w * h, std::uint64_t{1} << 32);
      const auto iw = static_cast<std::uint32_t>(w);
      const auto ih = static_cast<std::uint32_t>(h);
      EXPECT_EQ(byteOffset(iw - 1, ih - 1, 2, iw, ih), (h - 1) + (w - 1) * h + 2 * w * h);
      EXPECT_EQ(elementIndex(iw - 1, ih - 1, iw), (h - 1) * w + (w - 1));
    }
  }
}

}  // namespace
}  // namespace quarlen
