// The fused CPU schedule against the kernels over the CPU executor: both paths on the same images,
// arguments and options, every byte compared. Also its passes, its workers, its vector variants,
// its stop on interruption, and the shared worker pool in a forked child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "schedules/fused/band_split.h"
#include "schedules/fused/crew.h"
#include "schedules/fused/fused_canny.h"
#include "schedules/fused/simd.h"
#include "schedules/fused/simd_compare.h"
#include "runtime/cpu/cpu_features.h"
#include "base/errors.h"
#include "base/gaussian_taps.h"
#include "schedules/kernel_path/workspace.h"
#include "kernels/all.h"
#include "runtime/cpu/scratch_memory.h"
#include "runtime/cpu/thread_pool.h"
#include "support/fixtures.h"
#include "support/png_image.h"

namespace quarlen {
namespace {

using testing::ColumnMajorImage;

// --- Images --------------------------------------------------------------------------------------

ColumnMajorImage photograph(const std::string& name) {
  return testing::readPng(std::string(QUARLEN_DATA_DIR) + "/" + name);
}

ColumnMajorImage randomBytes(int width, int height, int planes, std::uint32_t seed) {
  return {width, height, planes, testing::randomImage(height, width, planes, seed)};
}

// Discs of several brightnesses over a gradient, with noise: edges in every direction, and
// candidates that join strong edges across tile borders.
ColumnMajorImage shapes(int width, int height, int planes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Disc {
    double x, y, r, colour[3];
  };
  std::vector<Disc> discs(12);
  for (Disc& d : discs)
    d = {unit(random) * width,
         unit(random) * height,
         3 + unit(random) * (width + height) / 6,
         {unit(random) * 255, unit(random) * 255, unit(random) * 255}};
  std::normal_distribution<double> noise(0.0, 6.0);
  ColumnMajorImage image{width, height, planes, std::vector<std::uint8_t>(std::size_t(width) * height * planes)};
  for (int p = 0; p < planes; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) {
        double v = 40 + 100.0 * x / width + 50.0 * y / height + 25 * p;
        for (const Disc& d : discs)
          if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) v = d.colour[p];
        v += noise(random);
        image.bytes[y + std::size_t(x) * height + std::size_t(p) * width * height] =
            static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return image;
}

// A faint line through many tiles that touches one strong spot at its start: its edge crosses one
// tile border per hysteresis pass.
ColumnMajorImage chain(int width, int height) {
  ColumnMajorImage image{width, height, 1, std::vector<std::uint8_t>(std::size_t(width) * height, 0)};
  auto set = [&](int x, int y, int v) { image.bytes[y + std::size_t(x) * height] = static_cast<std::uint8_t>(v); };
  for (int x = 4; x < width - 4; ++x) set(x, height / 2 + 3, 3);
  set(4, height / 2 + 3, 200);
  return image;
}

// --- Calls ---------------------------------------------------------------------------------------

struct Outcome {
  std::vector<std::uint8_t> result;  // rows x columns x 3, column-major
  CallReport report;
};

Outcome call(const ColumnMajorImage& image, CannyParameters parameters, CallOptions options, PathChoice path,
             const CallEnvironment& environment = {}) {
  options.path = path;
  Outcome out;
  out.result.assign(std::size_t(image.width) * image.height * 3, 0);
  const int planes = channelPlanes(parameters.channels);
  const ImageView view = columnMajorImage(image.bytes.data(), image.width, image.height, image.planes);
  const EdgeView edges = options.output == OutputForm::logical
                             ? columnMajorEdges(out.result.data(), image.width, image.height, 1, 1)
                             : columnMajorEdges(out.result.data(), image.width, image.height, planes, 255);
  out.report = detectEdges(view, parameters, options, edges, environment);
  return out;
}

::testing::AssertionResult sameBytes(const std::vector<std::uint8_t>& fused, const std::vector<std::uint8_t>& kernels,
                                     int width, int height) {
  for (std::size_t i = 0; i < kernels.size(); ++i)
    if (fused[i] != kernels[i]) {
      const std::size_t plane = i / (std::size_t(width) * height);
      const std::size_t inPlane = i % (std::size_t(width) * height);
      return ::testing::AssertionFailure()
             << "first difference at x " << inPlane / height << ", y " << inPlane % height << ", plane " << plane
             << ": fused " << int(fused[i]) << ", kernels " << int(kernels[i]);
    }
  return ::testing::AssertionSuccess();
}

std::size_t edgeCount(const std::vector<std::uint8_t>& result) {
  return static_cast<std::size_t>(std::count_if(result.begin(), result.end(), [](std::uint8_t b) { return b != 0; }));
}

// --- Both paths, byte for byte -------------------------------------------------------------------

enum class Source { astronaut, camera, coffee, random, shapes, chain };

struct Case {
  const char* name;
  Source source;
  int width, height, planes;  // synthetic sizes
  CannyParameters parameters;
  unsigned workers = 2;
  ColorOrder order = ColorOrder::bgr;
  OutputForm output = OutputForm::planes;
};

ColumnMajorImage imageOf(const Case& c) {
  switch (c.source) {
    case Source::astronaut:
      return photograph("astronaut.png");
    case Source::camera:
      return photograph("camera.png");
    case Source::coffee:
      return photograph("coffee.png");
    case Source::random:
      return randomBytes(c.width, c.height, c.planes, 7);
    case Source::shapes:
      return shapes(c.width, c.height, c.planes, 11);
    case Source::chain:
      return chain(c.width, c.height);
  }
  return {};
}

constexpr float TINY = std::numeric_limits<float>::denorm_min();

const Case CASES[] = {
    // The bundled photographs, colour and grey.
    {"astronaut 50/150 sigma 1", Source::astronaut, 0, 0, 0, {3, 50, 150, 10, 1.0f}},
    {"astronaut as rgb, 3 workers", Source::astronaut, 0, 0, 0, {3, 40, 100, 10, 1.4f}, 3, ColorOrder::rgb},
    {"astronaut as one plane", Source::astronaut, 0, 0, 0, {1, 30, 90, 10, 1.0f}},
    {"camera sigma 2.5", Source::camera, 0, 0, 0, {1, 20, 60, 10, 2.5f}},
    {"camera no smoothing, 100 passes", Source::camera, 0, 0, 0, {1, 50, 150, 100, 0.0f}},
    {"coffee sigma 0.8, 1 worker", Source::coffee, 0, 0, 0, {3, 40, 100, 10, 0.8f}, 1},
    {"coffee logical", Source::coffee, 0, 0, 0, {3, 40, 100, 10, 1.4f}, 2, ColorOrder::bgr, OutputForm::logical},
    // Sizes: not multiples of 16, smaller than a tile, strips.
    {"40 x 37 colour", Source::shapes, 40, 37, 3, {3, 20, 60, 10, 1.0f}},
    {"17 x 17 grey", Source::random, 17, 17, 1, {1, 50, 150, 10, 1.0f}},
    {"15 x 100 (less than a tile wide)", Source::shapes, 15, 100, 3, {3, 20, 60, 10, 1.0f}},
    {"1 x 200 strip", Source::random, 1, 200, 1, {1, 50, 150, 10, 1.0f}},
    {"200 x 1 strip", Source::random, 200, 1, 3, {3, 50, 150, 10, 1.0f}},
    {"16 x 16 one tile", Source::random, 16, 16, 3, {3, 10, 30, 10, 1.4f}},
    {"100 x 33", Source::shapes, 100, 33, 1, {1, 20, 60, 2, 1.4f}},
    {"23 x 4097 colour, columns past the last whole tile", Source::shapes, 23, 4097, 3, {3, 20, 60, 10, 1.0f}},
    {"30000 x 1 colour", Source::random, 30000, 1, 3, {3, 20, 60, 10, 1.0f}},
    // Wide images go through in strips of columns.
    {"2100 x 50 colour, three strips", Source::shapes, 2100, 50, 3, {3, 10, 40, 10, 1.0f}},
    {"1041 x 40 grey, two strips", Source::random, 1041, 40, 1, {1, 200, 500, 10, 1.4f}, 3},
    {"1300 x 64 chain across strips", Source::chain, 1300, 64, 1, {1, 5, 50, 100, 0.0f}},
    // Sigma: extreme values.
    {"sigma 1e-30", Source::shapes, 97, 81, 3, {3, 20, 60, 10, 1e-30f}},
    {"sigma 1e30", Source::shapes, 97, 81, 3, {3, 1, 3, 10, 1e30f}},
    {"sigma negative", Source::shapes, 97, 81, 1, {1, 20, 60, 10, -1.0f}},
    // Thresholds.
    {"thresholds 0/0", Source::shapes, 130, 90, 3, {3, 0, 0, 10, 1.0f}},
    {"thresholds 0/tiny", Source::random, 130, 90, 1, {1, 0, TINY, 10, 1.0f}},
    {"equal thresholds", Source::shapes, 130, 90, 3, {3, 40, 40, 10, 1.0f}},
    {"low above high", Source::shapes, 130, 90, 3, {3, 90, 40, 10, 1.0f}},
    {"infinite high threshold", Source::shapes, 130, 90, 3, {3, 20, std::numeric_limits<float>::infinity(), 10, 1.0f}},
    // Passes and workers.
    {"0 passes", Source::shapes, 130, 90, 3, {3, 20, 60, 0, 1.0f}},
    {"-3 passes", Source::shapes, 130, 90, 3, {3, 20, 60, -3, 1.0f}},
    {"1 pass", Source::shapes, 130, 90, 3, {3, 10, 60, 1, 1.0f}},
    {"2 passes", Source::shapes, 130, 90, 3, {3, 10, 60, 2, 1.0f}},
    {"chain, 3 passes", Source::chain, 300, 64, 1, {1, 5, 50, 3, 0.0f}},
    {"chain, 10 passes", Source::chain, 300, 64, 1, {1, 5, 50, 10, 0.0f}},
    {"chain, 100 passes, 3 workers", Source::chain, 300, 64, 1, {1, 5, 50, 100, 0.0f}, 3},
    {"random colour, 1 worker", Source::random, 90, 70, 3, {3, 100, 300, 10, 1.4f}, 1},
    {"random colour, 3 workers", Source::random, 90, 70, 3, {3, 100, 300, 10, 1.4f}, 3},
    {"more workers than tile rows", Source::shapes, 64, 20, 3, {3, 20, 60, 10, 1.0f}, 3},
    {"more workers than tile rows, bands from the middle of strips", Source::shapes, 2100, 40, 3,
     {3, 10, 40, 10, 1.0f}, 5},
    {"channels 2: zeros", Source::random, 40, 40, 2, {2, 20, 60, 10, 1.0f}},
    // Enough tiles for the result to be written by two writers beside the later passes.
    {"1100 x 1000, writers beside the passes", Source::shapes, 1100, 1000, 3, {3, 10, 40, 10, 1.0f}, 2},
};

class BothPaths : public ::testing::TestWithParam<Case> {};

TEST_P(BothPaths, GiveTheSameBytes) {
  const Case& c = GetParam();
  const ColumnMajorImage image = imageOf(c);
  ASSERT_GT(image.width, 0) << "could not read the image";
  CallOptions options;
  options.workers = c.workers;
  options.colorOrder = c.order;
  options.output = c.output;
  const Outcome fused = call(image, c.parameters, options, PathChoice::fused);
  const Outcome kernels = call(image, c.parameters, options, PathChoice::kernels);
  EXPECT_EQ(fused.report.path, PathTaken::fused);
  EXPECT_EQ(kernels.report.path, PathTaken::kernels);
  EXPECT_TRUE(sameBytes(fused.result, kernels.result, image.width, image.height));
}

INSTANTIATE_TEST_SUITE_P(Fused, BothPaths, ::testing::ValuesIn(CASES), [](const ::testing::TestParamInfo<Case>& param) {
  std::string name = param.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(FusedPath, PhotographsHaveEdgesSoTheComparisonsMeanSomething) {
  const ColumnMajorImage image = photograph("astronaut.png");
  ASSERT_GT(image.width, 0);
  const Outcome fused = call(image, {3, 50, 150, 10, 1.0f}, {}, PathChoice::fused);
  EXPECT_GT(edgeCount(fused.result), 3u * 2000u);
}

TEST(FusedPath, IsChosenWheneverItGivesTheKernelsBytes) {
  const CallOptions automatic;
  EXPECT_EQ(choosePath({3, 50, 150, 10, 1}, automatic, true), PathTaken::fused);
  EXPECT_EQ(choosePath({3, 0, 0, 10, 1}, automatic, true), PathTaken::fused);
  EXPECT_EQ(choosePath({3, 50, 150, 10, 1}, automatic, false), PathTaken::kernels);  // a GPU
  const float NaN = std::numeric_limits<float>::quiet_NaN();
  for (const CannyParameters& p : {CannyParameters{3, -1, 150, 10, 1}, CannyParameters{3, 50, -2, 10, 1},
                                   CannyParameters{3, NaN, 150, 10, 1}, CannyParameters{3, 50, NaN, 10, 1}})
    EXPECT_EQ(choosePath(p, automatic, true), PathTaken::kernels);
  CallOptions list;
  list.hysteresis = HysteresisKernel::candidateList;
  EXPECT_EQ(choosePath({3, 50, 150, 10, 1}, list, true), PathTaken::kernels);
  CallOptions forced;
  forced.path = PathChoice::fused;
  EXPECT_THROW(choosePath({3, -1, 150, 10, 1}, forced, true), QuarlenError);
}

// --- 'Border','replicate' ------------------------------------------------------------------------

// The replicate semantics built from the kernels: the image padded by its edge pixels to P, every
// stage up to suppression on P, suppressed strengths outside the image set to 0, the hysteresis
// passes and the output kernel over P, and the image's part of the result cropped out.
std::vector<std::uint8_t> replicateModel(const ColumnMajorImage& image, const CannyParameters& parameters) {
  const int W = image.width;
  const int H = image.height;
  const int pw = (W + 15) / 16 * 16 + 32;
  const int ph = (H + 15) / 16 * 16 + 32;
  const int planes = parameters.channels == 3 ? 3 : 1;
  std::vector<std::uint8_t> padded(std::size_t(pw) * ph * planes);
  for (int p = 0; p < planes; ++p)
    for (int x = 0; x < pw; ++x)
      for (int y = 0; y < ph; ++y) {
        const int sx = std::clamp(x - 16, 0, W - 1);
        const int sy = std::clamp(y - 16, 0, H - 1);
        padded[y + std::size_t(x) * ph + std::size_t(p) * pw * ph] =
            image.bytes[sy + std::size_t(sx) * H + std::size_t(p) * W * H];
      }
  testing::RegisteredExecutor device;
  cpu::CpuExecutor& e = device.executor;
  const Dim3 grid{unsigned(pw / 16), unsigned(ph / 16), 1};
  const auto iw = static_cast<std::uint16_t>(pw);
  const auto ih = static_cast<std::uint16_t>(ph);
  const std::size_t n = std::size_t(pw) * ph;
  std::vector<float> grey(n), scratch(n), gx(n), gy(n), strength(n), suppressed(n);
  std::vector<std::uint32_t> direction(n);
  if (planes == 3)
    e.runGrid<LoadConvertData>(grid, static_cast<const std::uint8_t*>(padded.data()), grey.data(), iw, ih);
  else
    e.runGrid<LoadConvertData8>(grid, static_cast<const std::uint8_t*>(padded.data()), grey.data(), iw, ih);
  if (parameters.sigma > 0) {
    const GaussianTaps taps = computeGaussianTaps(parameters.sigma);
    e.runGrid<GaussianSeparablePassX>(grid, static_cast<const float*>(grey.data()), scratch.data(), iw, ih,
                                      taps.scaledTaps.data());
    e.runGrid<GaussianSeparablePassY>(grid, static_cast<const float*>(scratch.data()), grey.data(), iw, ih,
                                      taps.unscaledTaps.data());
  }
  const float* g = grey.data();
  e.runGrid<SobelSeparablePassX>(grid, g, scratch.data(), iw, ih, SOBEL_DERIV_TAPS_X.data());
  e.runGrid<SobelSeparablePassY>(grid, static_cast<const float*>(scratch.data()), gx.data(), iw, ih,
                                 SOBEL_SMOOTH_TAPS_Y.data());
  e.runGrid<SobelSeparablePassX>(grid, g, scratch.data(), iw, ih, SOBEL_SMOOTH_TAPS_X.data());
  e.runGrid<SobelSeparablePassY>(grid, static_cast<const float*>(scratch.data()), gy.data(), iw, ih,
                                 SOBEL_DERIV_TAPS_Y.data());
  e.runGrid<CannyGradientStrengthDirection>(grid, static_cast<const float*>(gx.data()),
                                            static_cast<const float*>(gy.data()), iw, ih, strength.data(),
                                            direction.data());
  e.runGrid<CannyNonmaxSupression>(grid, static_cast<const std::uint32_t*>(direction.data()),
                                   static_cast<const float*>(strength.data()), suppressed.data(), iw, ih);
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      if (x < 16 || x >= 16 + W || y < 16 || y >= 16 + H) suppressed[std::size_t(y) * pw + x] = 0.0f;
  for (int pass = 0; pass < parameters.hysteresisIts; ++pass) {
    e.runGrid<CannyHysteresisBlockShared>(grid, static_cast<const float*>(suppressed.data()), strength.data(), iw, ih,
                                          parameters.thresholdLow, parameters.thresholdHigh);
    suppressed = strength;
  }
  std::vector<std::uint8_t> out(n * 3, 0);
  e.runGrid<CannyBlockConverter>(grid, static_cast<const float*>(suppressed.data()), out.data(), iw, ih);
  std::vector<std::uint8_t> result(std::size_t(W) * H * 3, 0);
  for (int p = 0; p < planes; ++p)
    for (int x = 0; x < W; ++x)
      for (int y = 0; y < H; ++y)
        result[y + std::size_t(x) * H + std::size_t(p) * W * H] = out[(y + 16) + std::size_t(x + 16) * ph];
  return result;
}

TEST(Replicate, GivesTheBytesOfThePaddedImageThroughTheKernels) {
  struct RCase {
    ColumnMajorImage image;
    CannyParameters parameters;
  };
  const RCase cases[] = {
      {shapes(40, 37, 3, 5), {3, 20, 60, 10, 1.0f}},     {shapes(64, 48, 1, 6), {1, 20, 60, 10, 1.4f}},
      {randomBytes(5, 9, 3, 8), {3, 50, 150, 10, 1.0f}}, {randomBytes(1, 30, 1, 9), {1, 50, 150, 10, 0.0f}},
      {shapes(33, 70, 3, 10), {3, 10, 60, 2, 2.5f}},     {chain(150, 40), {1, 5, 50, 100, 0.0f}},
      {shapes(23, 400, 3, 11), {3, 20, 60, 10, 1.0f}},    {randomBytes(1, 3000, 3, 12), {3, 50, 150, 10, 1.0f}},
  };
  for (const RCase& c : cases) {
    CallOptions options;
    options.border = BorderMode::replicate;
    const Outcome fused = call(c.image, c.parameters, options, PathChoice::fused);
    const std::vector<std::uint8_t> model = replicateModel(c.image, c.parameters);
    EXPECT_TRUE(sameBytes(fused.result, model, c.image.width, c.image.height))
        << c.image.width << " x " << c.image.height;
  }
}

TEST(Replicate, AgreesWithTheKernelPathOnceItHasTheBorderOption) {
  const ColumnMajorImage image = shapes(70, 45, 3, 12);
  CallOptions options;
  options.border = BorderMode::replicate;
  std::vector<std::uint8_t> kernels;
  try {
    kernels = call(image, {3, 20, 60, 10, 1.0f}, options, PathChoice::kernels).result;
  } catch (const QuarlenError& error) {
    GTEST_SKIP() << "the kernel path has no 'replicate' yet: " << error.what();
  }
  if (kernels == call(image, {3, 20, 60, 10, 1.0f}, {}, PathChoice::kernels).result)
    GTEST_SKIP() << "the kernel path ignores 'replicate' yet";
  const Outcome fused = call(image, {3, 20, 60, 10, 1.0f}, options, PathChoice::fused);
  EXPECT_TRUE(sameBytes(fused.result, kernels, image.width, image.height));
}

// --- Views ---------------------------------------------------------------------------------------

// The pixels where a row-major result of one plane of 0/1 (W x H) and a column-major result of
// 0/255 (its first plane) disagree.
std::size_t rowMajorDifferences(const std::vector<std::uint8_t>& rowMajor, const std::vector<std::uint8_t>& columnMajor,
                                int W, int H) {
  std::size_t differences = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      differences += (rowMajor[std::size_t(y) * W + x] == 1) != (columnMajor[y + std::size_t(x) * H] == 255);
  return differences;
}

TEST(FusedPath, ReadsAndWritesStridedViewsInPlace) {
  // An interleaved row-major image with a row pitch beyond its width, read bottom-up through a
  // negative row stride, and a row-major result of one logical plane.
  const ColumnMajorImage image = shapes(75, 50, 3, 13);
  const int W = image.width;
  const int H = image.height;
  const int pitch = W * 3 + 5;
  std::vector<std::uint8_t> interleaved(std::size_t(pitch) * H, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int p = 0; p < 3; ++p)
        interleaved[std::size_t(H - 1 - y) * pitch + x * 3 + p] =
            image.bytes[y + std::size_t(x) * H + std::size_t(p) * W * H];
  const ImageView view{interleaved.data() + std::size_t(H - 1) * pitch, W, H, 3, 3, -pitch, 1};
  std::vector<std::uint8_t> rowMajor(std::size_t(W) * H, 0);
  const EdgeView edges{{rowMajor.data(), W, H, 1, 1, W, 0}, 1};
  const CannyParameters parameters{3, 20, 60, 10, 1.0f};
  CallOptions options;
  options.path = PathChoice::fused;
  detectEdges(view, parameters, options, edges);

  const Outcome kernels = call(image, parameters, {}, PathChoice::kernels);
  EXPECT_EQ(rowMajorDifferences(rowMajor, kernels.result, W, H), 0u);
  EXPECT_GT(edgeCount(kernels.result), 0u);
}

// Interleaved colour (NumPy's, Pillow's and OpenCV's rows of pixels) in every vector variant, each
// pixel's bytes in either order, with widths that leave pixels beyond the last 16 and both borders,
// against the same pixels held as MATLAB holds them.
TEST(FusedPath, InterleavedColourGivesTheBytesOfPlanesInEveryVariant) {
  struct Interleaved {
    ColumnMajorImage image;
    bool reversed;  // the planes' bytes last to first within each pixel (BGR held as RGB)
    BorderMode border;
  };
  const Interleaved cases[] = {{shapes(75, 50, 3, 13), false, BorderMode::zero},
                        {shapes(33, 40, 3, 14), true, BorderMode::replicate},
                        {randomBytes(47, 20, 3, 15), true, BorderMode::zero}};
  const CannyParameters parameters{3, 20, 60, 10, 1.0f};
  for (const Interleaved& c : cases) {
    const int W = c.image.width;
    const int H = c.image.height;
    std::vector<std::uint8_t> pixels(std::size_t(W) * H * 3);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int p = 0; p < 3; ++p)
          pixels[(std::size_t(y) * W + x) * 3 + (c.reversed ? 2 - p : p)] = c.image.bytes[y + std::size_t(x) * H + std::size_t(p) * W * H];
    const ImageView view{pixels.data() + (c.reversed ? 2 : 0), W, H, 3, 3, std::ptrdiff_t(W) * 3, c.reversed ? -1 : 1};
    CallOptions options;
    options.border = c.border;
    const Outcome planes = call(c.image, parameters, options, PathChoice::fused);
    ASSERT_GT(edgeCount(planes.result), 0u);
    options.path = PathChoice::fused;
    for (const std::string& level : fused::availableSimdLevels()) {
      ASSERT_TRUE(fused::chooseSimdLevel(level));
      std::vector<std::uint8_t> rowMajor(std::size_t(W) * H, 0);
      detectEdges(view, parameters, options, EdgeView{{rowMajor.data(), W, H, 1, 1, W, 0}, 1});
      EXPECT_EQ(rowMajorDifferences(rowMajor, planes.result, W, H), 0u) << level << ", " << W << " x " << H;
    }
  }
  fused::chooseSimdLevel("");
}

// A row-major result handed over uninitialised (NumPy's empty()) gets every pixel of every plane
// written, and nothing beyond its rows: the bytes of one given cleared, with the padding between
// rows untouched. With one worker and with two writers beside the later passes, both borders,
// given and found thresholds (a result without padding holds the kept squares meanwhile).
TEST(FusedPath, AnUninitialisedRowMajorResultGetsEveryPixelWritten) {
  struct RowMajor {
    ColumnMajorImage image;
    int planes;  // of the result
    unsigned workers;
    BorderMode border;
    bool found;
    int padding;  // bytes after each row
  };
  const RowMajor cases[] = {{shapes(75, 50, 3, 16), 1, 1, BorderMode::zero, false, 3},
                            {shapes(40, 37, 3, 17), 3, 1, BorderMode::replicate, true, 3},
                            {randomBytes(15, 7, 1, 18), 1, 1, BorderMode::zero, false, 3},
                            {shapes(1100, 1000, 3, 19), 1, 2, BorderMode::zero, false, 3},
                            {shapes(1100, 1000, 3, 20), 3, 2, BorderMode::replicate, true, 3},
                            {shapes(1100, 1000, 3, 21), 1, 2, BorderMode::zero, true, 0}};
  constexpr std::uint8_t POISON = 0xA5;
  for (const RowMajor& c : cases) {
    const int W = c.image.width;
    const int H = c.image.height;
    const int pitch = W + c.padding;
    CallOptions options;
    options.path = PathChoice::fused;
    options.workers = c.workers;
    options.border = c.border;
    if (c.found) options.thresholds.lowGiven = options.thresholds.highGiven = false;
    const ImageView view = columnMajorImage(c.image.bytes.data(), W, H, c.image.planes);
    auto run = [&](bool cleared) {
      std::vector<std::uint8_t> result(std::size_t(pitch) * H * c.planes, cleared ? 0 : POISON);
      const EdgeView edges{{result.data(), W, H, c.planes, 1, pitch, std::ptrdiff_t(pitch) * H}, 1, cleared};
      detectEdges(view, {c.image.planes, 20, 60, 10, 1.0f}, options, edges);
      for (int plane = 0; plane < c.planes; ++plane)  // the padding as it was given
        for (int y = 0; y < H; ++y)
          for (int x = W; x < pitch; ++x) {
            std::uint8_t& pad = result[std::size_t(plane) * pitch * H + std::size_t(y) * pitch + x];
            EXPECT_EQ(pad, cleared ? 0 : POISON) << W << " x " << H;
            pad = 0;
          }
      return result;
    };
    const std::vector<std::uint8_t> cleared = run(true);
    if (W >= 16 && H >= 16) {
      EXPECT_NE(std::count(cleared.begin(), cleared.end(), 1), 0) << W << " x " << H;
    }
    EXPECT_EQ(run(false), cleared) << W << " x " << H;
  }
}

TEST(StridedPlanes, DenseBytesAreTheBlockThatTheViewFillsInAnyOrder) {
  std::uint8_t block[4 * 3 * 2] = {};
  const struct {
    const char* name;
    StridedPlanes<std::uint8_t> view;
    std::size_t bytes;
  } cases[] = {
      {"MATLAB's planes of columns", columnMajorPlanes(block, 4, 3, 2), 24},
      {"NumPy's rows of pixels", {block, 4, 3, 2, 2, 8, 1}, 24},
      {"one row-major plane", {block, 4, 3, 1, 1, 4, 0}, 12},
      {"one row, any row stride", {block, 4, 1, 1, 1, 99, 0}, 4},
      {"rows padded", {block, 4, 3, 1, 1, 5, 0}, 0},
      {"rows bottom-up", {block + 8, 4, 3, 1, 1, -4, 0}, 0},
      {"two pixels on one byte", {block, 4, 3, 1, 0, 4, 0}, 0},
      {"no data", {nullptr, 4, 3, 1, 1, 4, 0}, 0},
      {"no pixels", {block, 0, 3, 1, 1, 0, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.view.denseBytes(), c.bytes) << c.name;
  const StridedPlanes<std::uint8_t> bottomUp{block + 8, 4, 3, 1, 1, -4, 0};
  EXPECT_EQ(bottomUp.lowestAddress(), reinterpret_cast<std::uintptr_t>(block));
  EXPECT_EQ(bottomUp.endAddress(), reinterpret_cast<std::uintptr_t>(block + 12));
}

TEST(FusedPath, FoundThresholdsKeepTheirSquaresInAResultWithRoomAndWriteItAsTheKernelsDo) {
  // The counting sweep keeps the low bytes of its suppressed squares in the caller's result where
  // it has room: all of them, some (the rest in a buffer of the call's own) or none (a padded
  // result, or one whose bytes the call also reads as the image or the mask). Every result ends as the kernels' result, whether given
  // cleared or not; padding is left alone.
  const ColumnMajorImage image = shapes(70, 45, 3, 23);
  const int W = image.width;
  const int H = image.height;
  const std::size_t pixels = std::size_t(W) * H;
  struct Layout {
    const char* name;
    BorderMode border;
    int planes;     // of the result: 3 (uint8) or 1 (logical)
    int rowPitch;   // 0: column-major; else a row-major plane with this pitch
    bool cleared;
    bool inImage;   // the result is the image's own first bytes
    bool isMask = false;  // the result's bytes are also the mask: its right half inside
  };
  const Layout layouts[] = {
      {"three planes, zero border: room for every row", BorderMode::zero, 3, 0, true, false},
      {"one plane, replicate: room for most rows", BorderMode::replicate, 1, 0, true, false},
      {"one plane, replicate, not cleared", BorderMode::replicate, 1, 0, false, false},
      {"row-major rows padded: no room", BorderMode::replicate, 1, W + 3, true, false},
      {"row-major, dense", BorderMode::zero, 1, W, false, false},
      {"the image's own bytes: no room", BorderMode::zero, 1, 0, false, true},
      {"the mask's bytes: no room", BorderMode::replicate, 1, 0, false, false, true},
  };
  const CannyParameters parameters{3, 0, 0, 10, 1.0f};
  for (const Layout& l : layouts) {
    CallOptions options;
    options.border = l.border;
    options.thresholds.lowGiven = options.thresholds.highGiven = false;
    options.output = l.planes == 1 ? OutputForm::logical : OutputForm::planes;
    std::vector<std::uint8_t> rightHalf(pixels, 0);
    for (std::size_t i = pixels / 2; i < pixels; ++i) rightHalf[i] = 1;  // column-major: the right columns
    if (l.isMask) options.mask = columnMajorPlanes(static_cast<const std::uint8_t*>(rightHalf.data()), W, H, 1);
    const Outcome kernels = call(image, parameters, options, PathChoice::kernels);

    std::vector<std::uint8_t> imageBytes = image.bytes;  // the image as the call sees it
    const std::size_t size = l.rowPitch > 0 ? std::size_t(l.rowPitch) * H : pixels * l.planes;
    std::vector<std::uint8_t> own = l.isMask ? rightHalf : std::vector<std::uint8_t>(size, l.cleared ? 0 : 0xA5);
    std::uint8_t* data = l.inImage ? imageBytes.data() : own.data();
    const std::uint8_t on = l.planes == 1 ? 1 : 255;  // as the kernels' result
    const EdgeView edges = l.rowPitch > 0 ? EdgeView{{data, W, H, 1, 1, l.rowPitch, 0}, on, l.cleared}
                                          : EdgeView{columnMajorPlanes(data, W, H, l.planes), on, l.cleared};
    options.path = PathChoice::fused;
    options.workers = 2;
    if (l.isMask) options.mask = columnMajorPlanes(static_cast<const std::uint8_t*>(data), W, H, 1);
    const CallReport report = detectEdges(columnMajorImage(imageBytes.data(), W, H, 3), parameters, options, edges);
    EXPECT_EQ(report.thresholds.high, kernels.report.thresholds.high) << l.name;
    std::size_t differences = 0;
    for (int p = 0; p < l.planes; ++p)
      for (int x = 0; x < W; ++x)
        for (int y = 0; y < H; ++y) {
          const std::uint8_t expected = kernels.result[y + std::size_t(x) * H + p * pixels];
          const std::uint8_t got =
              l.rowPitch > 0 ? data[std::size_t(y) * l.rowPitch + x] : data[y + std::size_t(x) * H + p * pixels];
          differences += got != expected;
        }
    EXPECT_EQ(differences, 0u) << l.name;
    for (int y = 0; y < H; ++y)
      for (int x = W; x < l.rowPitch; ++x) EXPECT_EQ(data[std::size_t(y) * l.rowPitch + x], 0) << l.name;
  }
  EXPECT_GT(edgeCount(call(image, parameters, {}, PathChoice::kernels).result), 0u);
}

TEST(FusedPath, AFoundThresholdCallThatFailsLeavesAClearedResultCleared) {
  // Stopped after the counting sweep kept its squares in the result.
  const ColumnMajorImage image = shapes(200, 300, 3, 29);
  std::vector<std::uint8_t> result(std::size_t(200) * 300 * 3, 0);
  CallEnvironment environment;
  int asked = 0;
  environment.interrupted = [&] { return ++asked >= 2; };
  CallOptions options;
  options.path = PathChoice::fused;
  options.workers = 1;
  options.thresholds.lowGiven = options.thresholds.highGiven = false;
  EXPECT_THROW(detectEdges(columnMajorImage(image.bytes.data(), 200, 300, 3), {3, 0, 0, 10, 1.0f}, options,
                           columnMajorEdges(result.data(), 200, 300, 3, 255), environment),
               QuarlenError);
  EXPECT_GE(asked, 2);
  EXPECT_EQ(edgeCount(result), 0u);
}

// --- Passes --------------------------------------------------------------------------------------

TEST(FusedPath, StopsWhenAPassWouldChangeNothing) {
  const ColumnMajorImage image = chain(300, 64);  // the line crosses many tile borders
  const Outcome three = call(image, {1, 5, 50, 3, 0.0f}, {}, PathChoice::fused);
  const Outcome hundred = call(image, {1, 5, 50, 100, 0.0f}, {}, PathChoice::fused);
  EXPECT_EQ(three.report.passesRun, 3);
  EXPECT_GT(hundred.report.passesRun, 15);
  EXPECT_LT(hundred.report.passesRun, 100);
  // The passes it ran were all needed, and those it left out change nothing.
  const std::int32_t ran = hundred.report.passesRun;
  EXPECT_EQ(call(image, {1, 5, 50, ran, 0.0f}, {}, PathChoice::kernels).result, hundred.result);
  EXPECT_NE(call(image, {1, 5, 50, ran - 1, 0.0f}, {}, PathChoice::kernels).result, hundred.result);
}

TEST(FusedPath, EveryVectorVariantGivesTheSameBytes) {
  // Given thresholds; automatic ones, which the counting sweep's kept squares decide; and a high
  // quantile, a strength above what they decide, after which the bands run again. The last two
  // with a mask ('replicate'): its pixels are neither counted nor kept.
  const ColumnMajorImage image = photograph("coffee.png");
  ASSERT_GT(image.width, 0);
  const CannyParameters given{3, 40, 100, 10, 1.4f};
  const CannyParameters found{3, 0, 0, 10, 1.4f};
  std::vector<std::uint8_t> mask(std::size_t(image.width) * image.height, 0);
  for (int x = 0; x < image.width; ++x)
    for (int y = 0; y < image.height; ++y) mask[std::size_t(y) + std::size_t(x) * image.height] = (x + 2 * y) % 7 != 0;
  CallOptions automatic;
  automatic.thresholds.lowGiven = automatic.thresholds.highGiven = false;
  automatic.border = BorderMode::replicate;
  automatic.mask = columnMajorPlanes(static_cast<const std::uint8_t*>(mask.data()), image.width, image.height, 1);
  CallOptions highQuantile = automatic;
  highQuantile.thresholds = {};
  highQuantile.thresholds.quantiles = true;
  highQuantile.thresholds.low = 0.9;
  highQuantile.thresholds.high = 0.99;
  const std::pair<CannyParameters, CallOptions> calls[] = {{given, {}}, {found, automatic}, {found, highQuantile}};
  const Outcome quantileKernels = call(image, found, highQuantile, PathChoice::kernels);
  ASSERT_GE(quantileKernels.report.thresholds.high, 64.0f);  // beyond the kept squares' 12 bits
  const std::vector<std::string> levels = fused::availableSimdLevels();
  ASSERT_FALSE(levels.empty());
  for (const auto& [parameters, options] : calls) {
    const Outcome kernels = call(image, parameters, options, PathChoice::kernels);
    for (const std::string& level : levels) {
      ASSERT_TRUE(fused::chooseSimdLevel(level));
      EXPECT_EQ(std::string(fused::simdLevel()), level);
      const Outcome out = call(image, parameters, options, PathChoice::fused);
      EXPECT_EQ(out.report.thresholds.high, kernels.report.thresholds.high) << level;
      EXPECT_TRUE(sameBytes(out.result, kernels.result, image.width, image.height))
          << level << ", thresholds " << out.report.thresholds.low << " " << out.report.thresholds.high;
    }
  }
  fused::chooseSimdLevel("");
  EXPECT_EQ(std::string(fused::simdLevel()), levels.front());
}

TEST(FusedPath, LargeImagesShareTheirLaterPassesAndOutputAmongWorkersWithTheSameBytes) {
  // Over 32768 tiles, and thousands of tiles queued for the second pass: both are split among the
  // workers. One worker does everything alone; its bytes are the kernels' (the table above).
  const ColumnMajorImage image = shapes(2900, 2900, 3, 17);
  const CannyParameters parameters{3, 4, 30, 10, 1.0f};
  CallOptions one;
  one.workers = 1;
  CallOptions three;
  three.workers = 3;
  const Outcome alone = call(image, parameters, one, PathChoice::fused);
  const Outcome shared = call(image, parameters, three, PathChoice::fused);
  EXPECT_EQ(shared.report.workers, 3u);
  EXPECT_GT(alone.report.passesRun, 2);
  EXPECT_EQ(alone.report.passesRun, shared.report.passesRun);
  EXPECT_TRUE(sameBytes(shared.result, alone.result, image.width, image.height));
}

TEST(FusedPath, AWorkerHeldUpLeavesItsTileRowsToTheOthersWithTheSameBytes) {
  // The calling thread stops for a while after its first tile row (in the interruption check that
  // only it makes) of the counting sweep of found thresholds and of the bands: the other workers
  // finish their shares and take over the rest of its one, in bands that start in the middle of a
  // strip.
  const ColumnMajorImage image = shapes(1500, 700, 3, 19);  // two strips of 44 tile rows
  const CannyParameters parameters{3, 10, 40, 10, 1.0f};
  for (const bool found : {false, true}) {
    CallOptions options;
    if (found) {  // each band of the sweep keeps its rows' squares, those below the image too
      options.thresholds.lowGiven = options.thresholds.highGiven = false;
      options.border = BorderMode::replicate;
    }
    const Outcome kernels = call(image, parameters, options, PathChoice::kernels);
    for (unsigned workers : {2u, 3u}) {
      options.workers = workers;
      int checks = 0;
      CallEnvironment environment;
      environment.interrupted = [&] {
        if (checks++ < 2) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return false;
      };
      const Outcome fused = call(image, parameters, options, PathChoice::fused, environment);
      EXPECT_GE(checks, found ? 2 : 1);
      EXPECT_EQ(fused.report.thresholds.low, kernels.report.thresholds.low);
      EXPECT_EQ(fused.report.thresholds.high, kernels.report.thresholds.high);
      EXPECT_TRUE(sameBytes(fused.result, kernels.result, image.width, image.height))
          << workers << " workers, " << (found ? "found thresholds" : "fixed thresholds");
    }
  }
}

// --- How the tile rows are shared out ------------------------------------------------------------

// Claims the units of `worker` until its share and every share worth splitting are used up.
std::vector<std::uint32_t> drain(fused::BandSplit& split, unsigned worker) {
  std::vector<std::uint32_t> units;
  std::uint32_t unit = 0;
  while (split.claim(worker, unit) || (split.steal(worker) && split.claim(worker, unit))) units.push_back(unit);
  return units;
}

std::vector<std::uint32_t> claimAll(fused::BandSplit& split, unsigned worker) {
  std::vector<std::uint32_t> units;
  std::uint32_t unit = 0;
  while (split.claim(worker, unit)) units.push_back(unit);
  return units;
}

std::vector<std::uint32_t> range(std::uint32_t begin, std::uint32_t end) {
  std::vector<std::uint32_t> units;
  for (std::uint32_t u = begin; u < end; ++u) units.push_back(u);
  return units;
}

TEST(BandSplit, AShareNotStartedIsTakenWholeARunningOneFromItsFarHalf) {
  {  // the call's parts one after another on one CPU: the first does everything, in order
    fused::BandSplit split(2, 10);
    split.start(0);
    EXPECT_EQ(drain(split, 0), range(0, 10));
    split.start(1);
    EXPECT_EQ(drain(split, 1), range(0, 0));
  }
  {  // worker 1 held up after one unit: worker 0 takes the far half of the rest, twice
    fused::BandSplit split(2, 16);
    split.start(0);
    split.start(1);
    std::uint32_t unit = 0;
    ASSERT_TRUE(split.claim(1, unit));
    EXPECT_EQ(unit, 8u);
    EXPECT_EQ(claimAll(split, 0), range(0, 8));
    ASSERT_TRUE(split.steal(0));  // 9 .. 15 left: the far 3 move, the owner keeps the larger part
    EXPECT_EQ(claimAll(split, 0), range(13, 16));
    ASSERT_TRUE(split.steal(0));  // 9 .. 12 left: 11 and 12 move
    EXPECT_EQ(claimAll(split, 0), range(11, 13));
    ASSERT_TRUE(split.steal(0));  // 9 and 10 left: 10 moves
    EXPECT_EQ(claimAll(split, 0), range(10, 11));
    EXPECT_FALSE(split.steal(0));  // 9 alone left: fewer than are worth a band of its own
    EXPECT_EQ(claimAll(split, 1), range(9, 10));
  }
}

TEST(BandSplit, WorkersClaimingAndTakingAtOnceGetEveryUnitExactlyOnce) {
  constexpr unsigned WORKERS = 4;
  constexpr std::uint32_t UNITS = 5000;
  for (int round = 0; round < 20; ++round) {
    fused::BandSplit split(WORKERS, UNITS);
    std::vector<std::atomic<int>> claimed(UNITS);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < WORKERS; ++w)
      threads.emplace_back([&, w] {
        if (w == 1 && round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a late start
        split.start(w);
        std::uint32_t unit = 0;
        while (split.claim(w, unit) || (split.steal(w) && split.claim(w, unit))) {
          claimed[unit].fetch_add(1);
          if (w == 0) std::this_thread::yield();  // a slow worker
        }
      });
    for (std::thread& t : threads) t.join();
    for (std::uint32_t u = 0; u < UNITS; ++u) ASSERT_EQ(claimed[u].load(), 1) << "unit " << u << ", round " << round;
  }
}

TEST(Crew, ADriverWithoutHelpersRunsEveryChunkOfEveryRoundItself) {
  // The call's parts one after another (nested, or one CPU): nobody helps, the driver never waits.
  fused::Crew crew;
  for (std::uint32_t chunks : {0u, 1u, 2u, 37u}) {
    std::vector<int> ran(chunks, 0);
    auto work = [&](std::uint32_t chunk) { ++ran[chunk]; };
    crew.share(chunks, work);
    EXPECT_EQ(ran, std::vector<int>(chunks, 1)) << chunks << " chunks";
  }
  crew.finish();
  EXPECT_TRUE(crew.finished());
  EXPECT_FALSE(crew.help());  // a helper that comes late finds nothing to do
}

TEST(Crew, HelpersRunChunksOnlyOfTheRoundOnOfferEachExactlyOnce) {
  constexpr unsigned HELPERS = 3;
  constexpr int ROUNDS = 300;
  fused::Crew crew;
  std::atomic<int> current{-1};  // the round the driver is in
  std::atomic<int> strays{0};    // chunks run outside their round
  int missedOrRepeated = 0;      // chunks of a round not run exactly once
  std::vector<std::thread> helpers;
  for (unsigned h = 0; h < HELPERS; ++h)
    helpers.emplace_back([&, h] {
      if (h == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a late helper
      for (unsigned spins = 0; !crew.finished();)
        if (!crew.help()) fused::Crew::wait(spins);
    });
  for (int round = 0; round < ROUNDS; ++round) {
    const auto chunks = static_cast<std::uint32_t>(round % 7 == 0 ? 1 : 1 + (round * 37) % 200);
    std::vector<std::atomic<int>> ran(chunks);
    current = round;
    auto work = [&, round](std::uint32_t chunk) {
      if (current.load() != round) ++strays;
      ran[chunk].fetch_add(1);
      if (chunk % 16 == 0) std::this_thread::yield();  // a chunk that takes a while
    };
    crew.share(chunks, work);
    current = -1;
    for (std::uint32_t c = 0; c < chunks; ++c) missedOrRepeated += ran[c].load() != 1;
  }
  crew.finish();
  for (std::thread& t : helpers) t.join();
  EXPECT_EQ(missedOrRepeated, 0);
  EXPECT_EQ(strays.load(), 0);
}

// --- The faster forms of the formulas that the band body uses -----------------------------------

TEST(FasterForms, ClassifiedEdgeAndCandidateAreClassifyOnEveryStrength) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float thresholds[][2] = {{50, 150}, {0, 0}, {40, 40}, {90, 40}, {0, inf}, {20, 1e-30f}};
  for (const auto& t : thresholds) {
    const float low = t[0];
    const float high = t[1];
    const float values[] = {0.0f, -0.0f, 1e-30f, low, std::nextafter(low, inf), std::nextafter(low, 0.0f), high,
                            std::nextafter(high, inf), std::nextafter(high, 0.0f), 1e30f, inf, nan};
    for (const float v : values) {
      const float cls = hysteresis_detail::classify(v, low, high);
      EXPECT_EQ(hysteresis_detail::classifiedEdge(v, high), cls == edgeMark) << v << " " << low << "/" << high;
      EXPECT_EQ(hysteresis_detail::classifiedCandidate(v, low, high), cls == candidateMark)
          << v << " " << low << "/" << high;
    }
  }
}

// The bands' sums of squares are the kernels' (whose roots are the strengths), bit for bit.
TEST(FasterForms, WholeGradientSquaresAreGradientSquaresOnEveryPair) {
  std::uint64_t mismatches = 0;
  for (int gy = -1020; gy <= 1020; ++gy)
    for (int gx = -1020; gx <= 1020; ++gx) {
      const float fx = static_cast<float>(gx);
      const float fy = static_cast<float>(gy);
      if (std::bit_cast<std::uint32_t>(wholeGradientSquares(fx, fy)) !=
              std::bit_cast<std::uint32_t>(gradientSquares(fx, fy)) &&
          mismatches++ == 0)
        ADD_FAILURE() << "first at (" << gx << ", " << gy << ")";
    }
  EXPECT_EQ(mismatches, 0u);
}

// The Sobel passes in 16-bit whole numbers give threeTapSum's values on every input they get: the
// horizontal passes every three levels 0..255; the vertical smoothing pass every three derivatives
// within +-255; the vertical derivative pass every outer pair of smoothed levels 0..1020 (its
// centre tap is 0) with centres across their range.
TEST(FasterForms, WholeSobelPassesAreThreeTapSumOnEveryInput) {
  struct Pass {
    const char* name;
    const std::array<float, 3>& taps;
    const std::array<std::int32_t, 3>& whole;
    int low, high;  // the range of the inputs
    std::vector<int> centres;  // empty: every value of the range
  };
  const Pass passes[] = {{"derivative across", SOBEL_DERIV_TAPS_X, SOBEL_DERIV_WHOLE_X, 0, 255, {}},
                         {"smoothing across", SOBEL_SMOOTH_TAPS_X, SOBEL_SMOOTH_WHOLE_X, 0, 255, {}},
                         {"smoothing down", SOBEL_SMOOTH_TAPS_Y, SOBEL_SMOOTH_WHOLE_Y, -255, 255, {}},
                         {"derivative down", SOBEL_DERIV_TAPS_Y, SOBEL_DERIV_WHOLE_Y, 0, 1020, {0, 1, 2, 511, 1019, 1020}}};
  for (const Pass& pass : passes) {
    std::vector<int> centres = pass.centres;
    if (centres.empty())
      for (int v = pass.low; v <= pass.high; ++v) centres.push_back(v);
    std::uint64_t mismatches = 0;
    for (const int b : centres)
      for (int a = pass.low; a <= pass.high; ++a)
        for (int c = pass.low; c <= pass.high; ++c) {
          const float sum = separable::threeTapSum(pass.taps.data(), static_cast<float>(a), static_cast<float>(b),
                                                   static_cast<float>(c));
          const std::int32_t whole = separable::wholeThreeTapSum(pass.whole, a, b, c);
          if ((static_cast<float>(whole) != sum || whole != static_cast<std::int16_t>(whole)) && mismatches++ == 0)
            ADD_FAILURE() << pass.name << ": first at (" << a << ", " << b << ", " << c << ")";
        }
    EXPECT_EQ(mismatches, 0u) << pass.name;
  }
}

// The bands suppress and classify the strengths' squares: neighbouring whole squares have distinct
// roots, and a root exceeds a threshold exactly when its square exceeds squaresThreshold of it.
TEST(FasterForms, SquaresDecideAsTheirRootsDo) {
  const auto most = static_cast<std::int32_t>(WHOLE_SQUARES_MAX);
  for (std::int32_t n = 0; n < most; ++n)
    if (!(strengthRoot(static_cast<float>(n)) < strengthRoot(static_cast<float>(n + 1)))) {
      ADD_FAILURE() << "the roots of " << n << " and " << n + 1 << " do not increase";
      break;
    }
  const float inf = std::numeric_limits<float>::infinity();
  const float root = strengthRoot(12345.0f);
  const float largest = strengthRoot(WHOLE_SQUARES_MAX);
  const float thresholds[] = {-inf, -1.5f, -0.0f, 0.0f, 1e-30f, 0.5f, 1.0f, 40.0f, 50.0f, 149.99f, 150.0f,
                              std::nextafter(150.0f, inf), root, std::nextafter(root, 0.0f), std::nextafter(root, inf),
                              1442.0f, largest, std::nextafter(largest, 0.0f), std::nextafter(largest, inf), 1e30f,
                              inf, std::numeric_limits<float>::quiet_NaN()};
  for (const float t : thresholds) {
    const float square = squaresThreshold(t);
    std::int32_t mismatches = 0;
    for (std::int32_t n = 0; n <= most; ++n) {
      const float s = static_cast<float>(n);
      if ((strengthRoot(s) > t) != (s > square) && mismatches++ == 0) ADD_FAILURE() << "threshold " << t << ", sum " << n;
    }
    EXPECT_EQ(mismatches, 0) << "threshold " << t;
  }
}

TEST(FasterForms, SideBySideTapSumsAreTapSumBitForBit) {
  // Values of every magnitude and sign, taps of a real Gaussian and arbitrary ones: any change of
  // the order of the operations, or a fused multiply-add, shows in the last bits.
  std::mt19937 random(21);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> values(64 + GAUSS_TAPS);
  for (float& v : values) v = std::ldexp(unit(random), static_cast<int>(random() % 40) - 20);
  const GaussianTaps gaussian = computeGaussianTaps(1.4f);
  std::array<float, GAUSS_TAPS> arbitrary{};
  for (float& k : arbitrary) k = unit(random);
  for (const float* k : {gaussian.scaledTaps.data(), static_cast<const float*>(arbitrary.data())}) {
    // 64 positions in registers of each width: 16 of 4 lanes, 8 of 8 and 4 of 16.
    float sums[3][64];
    const auto window = [&](unsigned j) { return values.data() + j; };
    separable::tapSums<GAUSS_TAPS, 16, 16>(k, window, sums[0]);
    separable::tapSums<GAUSS_TAPS, 32, 8>(k, window, sums[1]);
    separable::tapSums<GAUSS_TAPS, 64, 4>(k, window, sums[2]);
    for (int width = 0; width < 3; ++width)
      for (int i = 0; i < 64; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(sums[width][i]),
                  std::bit_cast<std::uint32_t>(separable::tapSum<GAUSS_TAPS>(k, values.data() + i)))
            << "position " << i << " in registers of " << (16 << width) << " bytes";
  }
}

TEST(FasterForms, RowsSummedAtOnceAreTapSumBitForBit) {
  // Four outputs of a vertical pass from 18 rows, each output's window starting a row further down,
  // in registers of each width: every sum must be tapSum() of its own column of rows.
  std::mt19937 random(22);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  constexpr int OUTPUTS = 4;
  constexpr int ROWS = static_cast<int>(GAUSS_TAPS) + OUTPUTS - 1;
  std::vector<std::array<float, 16>> rows(ROWS);
  for (auto& row : rows)
    for (float& v : row) v = std::ldexp(unit(random), static_cast<int>(random() % 30) - 20);
  const GaussianTaps gaussian = computeGaussianTaps(1.4f);
  std::array<float, GAUSS_TAPS> arbitrary{};
  for (float& k : arbitrary) k = unit(random);
  for (const float* k : {gaussian.unscaledTaps.data(), static_cast<const float*>(arbitrary.data())}) {
    float sums[3][OUTPUTS][16];
    const auto row = [&](int r) { return rows[static_cast<std::size_t>(r)].data(); };
    auto run = [&](auto width, float (&out)[OUTPUTS][16]) {
      float* const at[OUTPUTS] = {out[0], out[1], out[2], out[3]};
      separable::rowTapSums<GAUSS_TAPS, decltype(width)::value, OUTPUTS>(k, row, at);
    };
    run(std::integral_constant<int, 16>{}, sums[0]);
    run(std::integral_constant<int, 32>{}, sums[1]);
    run(std::integral_constant<int, 64>{}, sums[2]);
    // Stored truncated to 16-bit whole numbers, as the vertical pass of the fused path stores its
    // rows (the sums here are far inside their range).
    std::int16_t truncatedSums[OUTPUTS][16];
    std::int16_t* const at[OUTPUTS] = {truncatedSums[0], truncatedSums[1], truncatedSums[2], truncatedSums[3]};
    separable::rowTapSums<GAUSS_TAPS, 64, OUTPUTS, decltype(row), std::int16_t>(k, row, at);
    for (int width = 0; width < 3; ++width)
      for (int i = 0; i < OUTPUTS; ++i)
        for (int x = 0; x < (4 << width); ++x) {
          float column[GAUSS_TAPS];
          for (unsigned j = 0; j < GAUSS_TAPS; ++j) column[j] = rows[i + j][static_cast<std::size_t>(x)];
          const float sum = separable::tapSum<GAUSS_TAPS>(k, column);
          EXPECT_EQ(std::bit_cast<std::uint32_t>(sums[width][i][x]), std::bit_cast<std::uint32_t>(sum))
              << "output " << i << ", position " << x << " in registers of " << (16 << width) << " bytes";
          if (width == 2) {
            EXPECT_EQ(truncatedSums[i][x], separable::truncated(sum))
                << "output " << i << ", position " << x;
          }
        }
  }
}

#if defined(QUARLEN_CLASS_BITS_VECTOR)
TEST(FasterForms, SuppressionStraightIntoBitsIsSuppressionThenClassification) {
  if (!cpu::cpuFeatures().avx2) GTEST_SKIP() << "no AVX2 here";
  // Rows of squares with many ties and zeros, every code, thresholds over squares from 0 up (in
  // either order), groups where no strength passes either threshold, and pixels left out at the end
  // of the row: the bits must be those of classifiedEdge and classifiedCandidate of
  // suppressedStrength over the line neighbours of each pixel's code, with AVX-512 and with AVX2.
  std::mt19937 random(23);
  const std::uint32_t codes[] = {DIRECTION_HORIZONTAL, DIRECTION_RISING, DIRECTION_VERTICAL, DIRECTION_FALLING};
  const float thresholds[] = {0.0f, 1.0f, 40.0f, 2500.0f, 22499.0f, WHOLE_SQUARES_MAX};
  constexpr int WIDTH = 16 + 2;  // a pixel of margin on either side
  for (int trial = 0; trial < 4000; ++trial) {
    std::array<std::array<float, WIDTH>, 3> rows{};
    const std::uint32_t most = trial % 3 == 0 ? 3u : trial % 3 == 1 ? 100u : static_cast<std::uint32_t>(WHOLE_SQUARES_MAX);
    for (auto& row : rows)
      for (float& v : row) v = static_cast<float>(random() % (most + 1));
    std::array<std::uint32_t, WIDTH> code{};
    for (std::uint32_t& c : code) c = codes[random() % 4];
    const float low = thresholds[random() % 6];
    // Every fifth trial may have its low threshold above the high one.
    const float drawn = thresholds[random() % 6];
    const float high = trial % 5 == 0 ? drawn : std::max(low, drawn);
    const int taking = static_cast<int>(random() % 17);
    const float* up = rows[0].data() + 1;
    const float* at = rows[1].data() + 1;
    const float* down = rows[2].data() + 1;
    const unsigned lanes = (1u << taking) - 1u;
    const bool wide = cpu::cpuFeatures().avx512f && trial % 2 == 0;
    const fused::band::ClassBits bits =
        wide ? fused::band::suppressedClassBits512(up, at, down, code.data() + 1, 0, low, high, static_cast<__mmask16>(lanes))
             : fused::band::suppressedClassBits256(up, at, down, code.data() + 1, 0, low, high, lanes);
    for (int x = 0; x < 16; ++x) {
      const gradient_detail::NeighbourStep step = gradient_detail::neighbourStep(code[static_cast<std::size_t>(x) + 1]);
      const float* rowA = step.dy < 0 ? up : step.dy > 0 ? down : at;
      const float* rowB = step.dy < 0 ? down : step.dy > 0 ? up : at;
      const float suppressed = x < taking ? suppressedStrength(at[x], rowA[x + step.dx], rowB[x - step.dx]) : 0.0f;
      ASSERT_EQ(((bits.edge >> x) & 1u) != 0, hysteresis_detail::classifiedEdge(suppressed, high))
          << (wide ? "AVX-512" : "AVX2") << ", trial " << trial << ", pixel " << x;
      ASSERT_EQ(((bits.candidate >> x) & 1u) != 0, hysteresis_detail::classifiedCandidate(suppressed, low, high))
          << (wide ? "AVX-512" : "AVX2") << ", trial " << trial << ", pixel " << x;
    }
  }
}
#endif

// --- Interruption --------------------------------------------------------------------------------

TEST(FusedPath, AnInterruptedCallStopsWithItsOwnError) {
  const ColumnMajorImage image = shapes(200, 300, 3, 14);
  std::vector<std::uint8_t> result(std::size_t(200) * 300 * 3, 0);
  CallEnvironment environment;
  int asked = 0;
  environment.interrupted = [&] {
    ++asked;
    return true;
  };
  CallOptions options;
  options.path = PathChoice::fused;
  options.workers = 2;
  try {
    detectEdges(columnMajorImage(image.bytes.data(), 200, 300, 3), {3, 20, 60, 10, 1.0f}, options,
                columnMajorEdges(result.data(), 200, 300, 3, 255), environment);
    FAIL() << "the call was not stopped";
  } catch (const QuarlenError& error) {
    EXPECT_EQ(error.id(), "quarlen:interrupted");
  }
  EXPECT_GE(asked, 1);
  // The next call runs normally.
  environment.interrupted = [] { return false; };
  EXPECT_NO_THROW(detectEdges(columnMajorImage(image.bytes.data(), 200, 300, 3), {3, 20, 60, 10, 1.0f}, options,
                              columnMajorEdges(result.data(), 200, 300, 3, 255), environment));
}

// --- Scratch memory ------------------------------------------------------------------------------

TEST(ScratchMemory, ABlockGivenBackServesTheNextCallClearedWhenAsked) {
  cpu::releaseScratch();
  constexpr std::size_t BYTES = std::size_t{1} << 20;
  auto* first = static_cast<std::uint8_t*>(cpu::borrowScratch(BYTES, false));
  ASSERT_NE(first, nullptr);
  std::fill(first, first + BYTES, std::uint8_t{0xAB});
  cpu::returnScratch(first);
  EXPECT_EQ(cpu::keptScratchBytes(), BYTES);
  auto* again = static_cast<std::uint8_t*>(cpu::borrowScratch(BYTES - 100, true));
  EXPECT_EQ(again, first) << "the kept block, not a new one";
  EXPECT_TRUE(std::all_of(again, again + BYTES - 100, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(cpu::keptScratchBytes(), 0u);
  cpu::returnScratch(again);
  cpu::releaseScratch();
  EXPECT_EQ(cpu::keptScratchBytes(), 0u);
}

TEST(ScratchMemory, KeepsNoMoreThanItsBound) {
  cpu::releaseScratch();
  // A block larger than the bound is freed at once; blocks over it together push out the oldest.
  cpu::returnScratch(cpu::borrowScratch(cpu::SCRATCH_KEPT_BYTES + 1, false));
  EXPECT_EQ(cpu::keptScratchBytes(), 0u);
  constexpr std::size_t PART = cpu::SCRATCH_KEPT_BYTES / 3;
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(cpu::borrowScratch(PART, false));
  for (void* b : blocks) cpu::returnScratch(b);
  EXPECT_LE(cpu::keptScratchBytes(), cpu::SCRATCH_KEPT_BYTES);
  EXPECT_GE(cpu::keptScratchBytes(), 2 * PART);
  cpu::releaseScratch();
}

TEST(ScratchMemory, ThreadsBorrowingAtOnceNeverShareABlock) {
  // Each thread fills what it borrows with its own byte and checks it is still there when it gives
  // the block back: a block lent twice at once would show another thread's byte.
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      const auto mine = static_cast<std::uint8_t>(t + 1);
      for (int i = 0; i < 2000; ++i) {
        const std::size_t bytes = 64 + random() % 20000;
        auto* block = static_cast<std::uint8_t*>(cpu::borrowScratch(bytes, i % 2 == 0));
        if (block == nullptr) continue;
        std::fill(block, block + bytes, mine);
        std::this_thread::yield();
        if (!std::all_of(block, block + bytes, [mine](std::uint8_t b) { return b == mine; })) shared = true;
        cpu::returnScratch(block);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(shared.load());
  cpu::releaseScratch();
}

// --- Workers -------------------------------------------------------------------------------------

TEST(WorkerPool, GrowsWhenACallAsksForMoreWorkers) {
  cpu::ThreadPool& pool = cpu::sharedPool();
  std::vector<int> ran(5, 0);
  pool.run([&](unsigned worker) { ran[worker] = 1; }, 5);
  EXPECT_EQ(ran, std::vector<int>(5, 1));
  EXPECT_GE(pool.size(), 5u);
  std::vector<int> two(5, 0);
  pool.run([&](unsigned worker) { two[worker] = 1; }, 2);
  EXPECT_EQ(two, (std::vector<int>{1, 1, 0, 0, 0}));
}

// A helper woken by a caller must not share the caller's processor while another one is free: the
// job would take one worker's time.
TEST(WorkerPool, HelpersRunOffTheCallersProcessor) {
  if (cpu::currentProcessor() < 0 || cpu::defaultWorkerCount() < 2)
    GTEST_SKIP() << "the system does not tell processors apart, or the process may use only one";
  cpu::ThreadPool& pool = cpu::sharedPool();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> callers{-1}, helpers{-1};
    pool.run(
        [&](unsigned part) {
          if (part == 1) {
            helpers = cpu::currentProcessor();
            return;
          }
          callers = cpu::currentProcessor();
          // Part 1 goes to a helper while this part runs.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (helpers < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        2);
    ASSERT_GE(helpers, 0) << "no helper took part 1";
    EXPECT_NE(helpers, callers) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the helper fall asleep
  }
}

TEST(WorkerPool, ACallInAForkedChildOfACallingProcessWorks) {
  const ColumnMajorImage image = shapes(120, 90, 3, 15);
  CallOptions options;
  options.path = PathChoice::fused;
  options.workers = 2;
  const std::vector<std::uint8_t> expected = call(image, {3, 20, 60, 10, 1.0f}, options, PathChoice::fused).result;
  call(image, {3, 20, 60, 10, 1.0f}, options, PathChoice::kernels);  // the executor's workers too

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool same = false;
    try {  // both paths: the kernels run on the CPU executor, which shares the pool
      same = call(image, {3, 20, 60, 10, 1.0f}, options, PathChoice::fused).result == expected &&
             call(image, {3, 20, 60, 10, 1.0f}, options, PathChoice::kernels).result == expected;
    } catch (...) {
    }
    _exit(same ? 0 : 1);
  }
  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((waited = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the call in the forked child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the call in the forked child gave other bytes or failed";
}

}  // namespace
}  // namespace quarlen
