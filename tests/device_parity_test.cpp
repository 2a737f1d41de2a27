// The GPU against the CPU, byte for byte, on a table of calls. It needs a usable CUDA device and
// skips, saying why, where there is none; tools/gpu-test runs it on a machine with a GPU and fails
// when it was skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/canny.h"
#include "runtime/backend.h"
#include "support/fixtures.h"

namespace quarlen {
namespace {

// Selects what makeImage draws: the fixture's random bytes with seed 2026, whole-number steps, or
// one shaded disc per 64 by 64 cell.
enum class Pattern { random, steps, discs };

// One row of the parity table; hysteresis defaults to blockShared, and only such rows are also
// compared against the CPU backend's own path.
struct ParityCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  Pattern pattern;
  CannyParameters parameters;
  HysteresisKernel hysteresis = HysteresisKernel::blockShared;
};

// Column-major planes. Steps of contrast 1 to 4 give Sobel gradients of 4 to 16 and strengths that
// are whole numbers, right on whole-number thresholds; shaded discs give every direction.
std::vector<std::uint8_t> makeImage(const ParityCase& c) {
  // Any channel count other than 1 gives three planes, so the image and the result share one plane
  // count.
  const auto planes = static_cast<std::size_t>(c.parameters.channels == 1 ? 1 : 3);
  const auto w = static_cast<std::size_t>(c.width);
  const auto h = static_cast<std::size_t>(c.height);
  if (c.pattern == Pattern::random) return testing::randomImage(h, w, planes, 2026);
  std::vector<std::uint8_t> image(w * h * planes);
  for (std::size_t p = 0; p < planes; ++p)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t y = 0; y < h; ++y) {
        double v = 0.0;
        if (c.pattern == Pattern::steps) {
          // Columns change level every 7 pixels over 0..4 and rows every 11 over 0..3, so
          // neighbours differ by whole steps; e.g. x 14, y 22 on plane 0 gives 100 + 2 + 2 = 104.
          v = 100.0 + static_cast<double>((x / 7) % 5 + (y / 11) % 4) + static_cast<double>(p);
        } else {
          // Offsets from the cell centre 31.5 make each disc symmetric within its 64 by 64 cell,
          // so its rim covers every gradient direction.
          const double dx = static_cast<double>(x % 64) - 31.5;
          const double dy = static_cast<double>(y % 64) - 31.5;
          const double r = std::sqrt(dx * dx + dy * dy);
          // Inside radius 24 the level falls by 2 per pixel from 180 and rises 13 per plane, at
          // most about 206; outside it is 40 to 42, so every value fits a byte.
          v = r < 24.0 ? 180.0 - 2.0 * r + static_cast<double>(p) * 13.0 : 40.0 + static_cast<double>((x + y) % 3);
        }
        // Column-major index within plane p; the cast truncates, so r 0.707 gives 178.58 and
        // stores 178.
        image[(p * w + x) * h + y] = static_cast<std::uint8_t>(v);
      }
  return image;
}

// Options come by value, so setting hysteresis here leaves the caller's copy alone.
std::vector<std::uint8_t> run(const ParityCase& c, const std::vector<std::uint8_t>& image, CallOptions options,
                              GpuRuntime* runtime) {
  const std::int32_t planes = c.parameters.channels == 1 ? 1 : 3;
  // Always three planes, zero-filled: a grey call writes one plane and the other two stay 0 in
  // both results, so they still compare equal.
  std::vector<std::uint8_t> edges(static_cast<std::size_t>(c.width) * c.height * 3, 0);
  options.hysteresis = c.hysteresis;
  CallEnvironment environment;
  environment.runtime = runtime;
  detectEdges(columnMajorImage(image.data(), c.width, c.height, planes), c.parameters, options,
              columnMajorEdges(edges.data(), c.width, c.height, planes, 255), environment);
  return edges;
}

// Returns an empty string when the buffers match, otherwise the count and the first differing
// position; both must be width × height × 3 bytes long.
std::string difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::int32_t height) {
  std::size_t count = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && count++ == 0) first = i;
  if (count == 0) return "";
  const auto h = static_cast<std::size_t>(height);
  // Row, column and plane come from the column-major index; e.g. height 15, width 17 (plane of 255
  // bytes), index 300 gives row 0, column 20 % 17 = 3, plane 1.
  return std::to_string(count) + " bytes differ, the first at row " + std::to_string(first % h) + ", column " +
         std::to_string(first / h % (a.size() / 3 / h)) + ", plane " + std::to_string(first / (a.size() / 3));
}

TEST(DeviceParity, TheGpuGivesTheBytesOfTheCpuOnEveryCase) {
  const BackendStatus status = backendStatus();
  // Skips instead of failing when this build or machine has no CUDA backend, with the reason the
  // status gives when it has one.
  if (status.backend != "cuda")
    GTEST_SKIP() << (status.reason.empty() ? "this build has no CUDA backend" : status.reason);

  std::printf("comparing %s with the CPU\n", status.device.c_str());
  const ParityCase cases[] = {
      {"one tile", 16, 16, Pattern::random, {3, 20.0f, 60.0f, 4, 1.0f}},
      {"awkward sizes", 17, 15, Pattern::random, {3, 20.0f, 60.0f, 4, 1.0f}},
      {"40 x 37, grey", 40, 37, Pattern::random, {1, 30.0f, 90.0f, 10, 1.4f}},
      {"33 x 33, no smoothing", 33, 33, Pattern::random, {3, 100.0f, 300.0f, 3, 0.0f}},
      {"strengths on whole thresholds", 96, 64, Pattern::steps, {3, 4.0f, 8.0f, 20, 0.0f}},
      {"strengths on whole thresholds, grey", 96, 66, Pattern::steps, {1, 8.0f, 12.0f, 20, 0.0f}},
      {"every direction", 128, 128, Pattern::discs, {3, 10.0f, 30.0f, 30, 0.0f}},
      {"every direction, smoothed", 130, 126, Pattern::discs, {3, 5.0f, 20.0f, 30, 2.0f}},
      {"no hysteresis pass", 48, 48, Pattern::random, {3, 20.0f, 60.0f, 0, 1.0f}},
      {"word-aligned output rows", 64, 48, Pattern::discs, {3, 10.0f, 30.0f, 5, 1.0f}},
      {"unaligned output rows", 64, 50, Pattern::discs, {1, 10.0f, 30.0f, 5, 1.0f}},
      {"candidate lists", 128, 96, Pattern::discs, {3, 10.0f, 30.0f, 8, 1.0f}, HysteresisKernel::candidateList},
      {"candidate lists on noise",
       80,
       80,
       Pattern::random,
       {3, 10.0f, 400.0f, 8, 1.5f},
       HysteresisKernel::candidateList},
      // Seeds on every edge of the noise, and lists that fill: below a negative low threshold every
      // flat pixel is a candidate, so tiles hold hundreds of them connected to an edge.
      {"candidate lists seeded on smoothed noise",
       80,
       80,
       Pattern::random,
       {3, 20.0f, 60.0f, 8, 1.5f},
       HysteresisKernel::candidateList},
      {"candidate lists that fill", 128, 96, Pattern::discs, {3, -1.5f, 30.0f, 8, 1.0f}, HysteresisKernel::candidateList},
      {"full HD", 1920, 1080, Pattern::discs, {3, 10.0f, 30.0f, 10, 1.4f}},
      {"full HD noise", 1920, 1080, Pattern::random, {3, 40.0f, 100.0f, 10, 1.4f}},
  };
  // One registered CPU executor serves every case's kernel run.
  testing::RegisteredExecutor cpuExecutor;
  for (const ParityCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> image = makeImage(c);
    // gpu forces the CUDA backend on the kernel path; kernelsOnCpu asks only for the kernel path
    // and gets the executor as its runtime; cpu forces the CPU backend on its default path.
    CallOptions gpu;
    gpu.backend = BackendChoice::cuda;
    gpu.path = PathChoice::kernels;
    CallOptions kernelsOnCpu;
    kernelsOnCpu.path = PathChoice::kernels;
    CallOptions cpu;
    cpu.backend = BackendChoice::cpu;
    // The GPU result is computed once and compared against both references.
    const std::vector<std::uint8_t> onGpu = run(c, image, gpu, nullptr);
    EXPECT_EQ(difference(onGpu, run(c, image, kernelsOnCpu, &cpuExecutor.executor), c.height), "")
        << "against the kernels on the CPU executor";
    // Candidate-list rows are checked against the kernels on the executor only.
    if (c.hysteresis == HysteresisKernel::blockShared) {
      EXPECT_EQ(difference(onGpu, run(c, image, cpu, nullptr), c.height), "") << "against the CPU path";
    }
  }
}

}  // namespace
}  // namespace quarlen
