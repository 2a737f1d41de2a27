// Thresholds found in the image: the order statistic of every path against a plain sort of the
// strengths that the kernels compute, the fused schedule against the kernel path byte for byte with
// automatic thresholds, quantiles and masks, and the call's decoding of [] thresholds and the new
// options, with every bad value's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "entry/canny.h"
#include "schedules/kernel_path/device_buffer.h"
#include "schedules/kernel_path/pipeline.h"
#include "schedules/kernel_path/workspace.h"
#include "schedules/strength_counts.h"
#include "support/fixtures.h"
#include "support/png_image.h"

namespace quarlen {
namespace {

using testing::ColumnMajorImage;
using testing::RegisteredExecutor;

// --- The counts ----------------------------------------------------------------------------------

TEST(SquareSums, AreExactlyTheSumsOfTwoWholeGradientSquares) {
  // The brute force marks every a² + b² with a and b in 0..1020, indexing isSum directly by the
  // sum, so it needs 2 · 1020² to be at most MAX_SQUARES; every value of the table's range is then
  // checked both ways, sums and non-sums alike.
  const SquareSumTable& sums = squareSums();
  std::vector<bool> isSum(MAX_SQUARES + 1, false);
  for (std::uint32_t a = 0; a <= 1020; ++a)
    for (std::uint32_t b = 0; b <= 1020; ++b) isSum[a * a + b * b] = true;
  // rank counts the sums met so far in ascending order, so sums.rank(s) must be the 0-based
  // position of s among all sums: 0, 1, 2, 4 and 5 get ranks 0 to 4, and 3 is skipped.
  std::uint32_t rank = 0;
  for (std::uint32_t s = 0; s <= MAX_SQUARES; ++s) {
    ASSERT_EQ(sums.contains(s), isSum[s]) << s;
    if (isSum[s]) {
      ASSERT_EQ(sums.rank(s), rank++) << s;
    }
  }
  // After the loop rank is the number of distinct sums, which the table's count must equal.
  EXPECT_EQ(sums.count, rank);
  EXPECT_FALSE(sums.contains(MAX_SQUARES + 1));
}

TEST(SquareSums, SurviveTheRootAndBack) {
  // The strength of every sum of squares gives that sum back, and the roots keep the order.
  float previous = -1.0f;
  // Only sums of two squares are tried, since squaresOfStrength throws on any other strength, as
  // the last two checks show.
  for (std::uint32_t s = 0; s <= MAX_SQUARES; ++s) {
    if (!squareSums().contains(s)) continue;
    const float strength = strengthOfSquares(s);
    ASSERT_EQ(squaresOfStrength(strength), s);
    // Strictly increasing strengths mean no two sums share a root, so a threshold as a float picks
    // out one sum.
    ASSERT_GT(strength, previous) << s;
    previous = strength;
  }
  EXPECT_THROW(squaresOfStrength(std::sqrt(3.0f)), QuarlenError);  // 3 is no sum of two squares
  EXPECT_THROW(squaresOfStrength(std::numeric_limits<float>::quiet_NaN()), QuarlenError);
}

// Counts of 25 pass 65535 both by single adds and by one add with a count, and MAX_SQUARES gets
// exactly 2^16.
TEST(StrengthCounts, KeepCountsPastSixteenBitsWhenAddedAndMerged) {
  StrengthCounts a;
  StrengthCounts b;
  for (int i = 0; i < 70000; ++i) a.add(25);
  b.add(25, 200000);
  b.add(0, 3);
  b.add(MAX_SQUARES, 65536);
  StrengthCounts c;  // merged into a with the tally merged into it
  c.add(25, 5);
  c.merge(std::move(b));
  a.merge(std::move(c));
  // The total is 335544 only if no count was cut to 16 bits anywhere along the two merges.
  EXPECT_EQ(a.total(), 70000u + 200000u + 3u + 65536u + 5u);
  // kthSmallest is 1-based: ranks 1 to 3 are the three zeros, ranks 4 to 270008 the 270005 counts
  // of 25 (3 + 270005), and rank 270009 the first MAX_SQUARES.
  EXPECT_EQ(a.kthSmallest(1), 0u);
  EXPECT_EQ(a.kthSmallest(3), 0u);
  EXPECT_EQ(a.kthSmallest(4), 25u);
  EXPECT_EQ(a.kthSmallest(270008), 25u);
  EXPECT_EQ(a.kthSmallest(270009), MAX_SQUARES);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  // forEach gives each sum once in ascending order with its merged count: 25 has 70000 + 200000 +
  // 5.
  a.forEach([&](std::uint32_t s, std::uint64_t n) { seen.emplace_back(s, n); });
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {{0, 3}, {25, 270005}, {MAX_SQUARES, 65536}};
  EXPECT_EQ(seen, expected);
}

// Rows of sums as the bands count them: small sums (counted apart, by value) and large ones, runs
// of one value past a byte count and past 16 bits, merged from two tallies.
TEST(StrengthCounts, CountRowsOfSmallAndLargeSumsExactly) {
  // A fixed seed makes the rows, and so any failure, the same on every run.
  std::mt19937 random(7);
  // Values that are no sum of two squares are filtered out below, which leaves those slots at the
  // row's initial 0.
  const std::vector<std::uint32_t> sums = {0, 1, 2, 25, 1000, 1021, 1024, 1025, 40000, MAX_SQUARES};
  std::map<std::uint32_t, std::uint64_t> expected;
  StrengthCounts a;
  StrengthCounts b;
  for (int rowIndex = 0; rowIndex < 40; ++rowIndex) {
    // Rows are 1 to 700 long; the first half repeats one value, so a run can reach 349 and pass a
    // byte count.
    std::vector<std::uint32_t> row(static_cast<std::size_t>(1 + random() % 700));
    const std::uint32_t run = sums[random() % sums.size()];
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::uint32_t s = i < row.size() / 2 ? run : sums[random() % sums.size()];
      // A skipped slot keeps 0, and the loop below counts that 0 in expected as well, so the tally
      // must count it too.
      if (!squareSums().contains(s)) continue;
      row[i] = s;
    }
    for (const std::uint32_t v : row) ++expected[v];
    (rowIndex % 2 == 0 ? a : b).addSquares(row.data(), row.size());
  }
  // Counts of one sum (none of the above) past 16 bits in one tally, and past them once more only
  // in the two added up.
  const std::vector<std::uint32_t> longRun(70000, 4);
  // 70000 fours pass 16 bits in a alone, while the 65000 in b stay below 65536 and pass it only
  // after the merge.
  a.addSquares(longRun.data(), longRun.size());
  b.addSquares(longRun.data(), 65000);
  expected[4] += 135000;
  a.merge(std::move(b));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  a.forEach([&](std::uint32_t s, std::uint64_t n) { seen.emplace_back(s, n); });
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> counted(expected.begin(), expected.end());
  EXPECT_EQ(seen, counted);
  // k is the number of values below the current sum, so ranks k + 1 and k + n are the first and
  // last of its block and must both give that sum.
  std::uint64_t k = 0;
  for (const auto& [s, n] : expected) {
    EXPECT_EQ(a.kthSmallest(k + 1), s);
    k += n;
    EXPECT_EQ(a.kthSmallest(k), s);
  }
  EXPECT_EQ(a.total(), k);
}

// k = max(1, ceil(p · n)): 0.71 of 10 is 7.1 and gives 8, 0.7 of 3 is 2.1 and gives 3, and p = 0
// gives 0, which is raised to 1.
TEST(OrderRank, IsTheCeilingOfPNAtLeastOne) {
  struct Case {
    double p;
    std::uint64_t n, k;
  };
  for (const Case& c : {Case{0.0, 10, 1}, Case{1.0, 10, 10}, Case{0.7, 10, 7}, Case{0.71, 10, 8}, Case{1e-12, 10, 1},
                        Case{1.0 - 1e-12, 10, 10}, Case{0.5, 1, 1}, Case{0.7, 3, 3}})
    EXPECT_EQ(orderRank(c.p, c.n), c.k) << c.p << " of " << c.n;
}

TEST(ResolveThresholds, FollowsEachRule) {
  StrengthCounts counts;
  // Five sums, one of each, so rank k picks the k-th of the strengths 0, 1, 2, 5, 10.
  for (std::uint32_t s : {0u, 1u, 4u, 25u, 100u}) counts.add(s);  // strengths 0, 1, 2, 5, 10
  ThresholdRule automatic;
  automatic.lowGiven = automatic.highGiven = false;
  // The 4th smallest sum is 25, so high is its root 5, and low is 0.4 of it.
  Thresholds t = resolveThresholds(automatic, &counts);  // k = ceil(3.5) = 4
  EXPECT_EQ(t.high, 5.0f);
  EXPECT_EQ(t.low, static_cast<float>(0.4 * 5.0));
  ThresholdRule share;
  share.lowGiven = false;
  share.high = 0.1;  // not a single-precision number: the ratio is taken of the rounded value
  share.thresholdRatio = 0.3;
  // No counts are passed, since a given high needs no order statistic; only the ratio derives low.
  t = resolveThresholds(share, nullptr);
  EXPECT_EQ(t.high, 0.1f);
  EXPECT_EQ(t.low, static_cast<float>(0.3 * static_cast<double>(0.1f)));
  ThresholdRule quantiles;
  quantiles.quantiles = true;
  quantiles.low = 0.0;
  quantiles.high = 1.0;
  // Quantile 0 gives rank max(1, 0) = 1, strength 0; quantile 1 gives rank 5, strength 10.
  t = resolveThresholds(quantiles, &counts);
  EXPECT_EQ(t.low, 0.0f);
  EXPECT_EQ(t.high, 10.0f);
  const StrengthCounts none;
  // With no strengths counted both thresholds fall to 0 rather than failing.
  t = resolveThresholds(automatic, &none);
  EXPECT_EQ(t.low, 0.0f);
  EXPECT_EQ(t.high, 0.0f);
}

// --- Every path against a plain sort of the kernels' strengths -----------------------------------

ColumnMajorImage photograph(const std::string& name) { return testing::readPng(std::string(QUARLEN_DATA_DIR) + "/" + name); }

// randomImage takes rows before columns, hence height before width here.
ColumnMajorImage randomBytes(int width, int height, int planes, std::uint32_t seed) {
  return {width, height, planes, testing::randomImage(height, width, planes, seed)};
}

ColumnMajorImage constant(int width, int height, std::uint8_t value) {
  return {width, height, 1, std::vector<std::uint8_t>(std::size_t(width) * height, value)};
}

// The strengths before suppression of the processed pixels, from the kernels over the CPU
// executor: for 'replicate' on the image padded by its edge pixels as the kernel path pads it.
std::vector<float> kernelStrengths(const ColumnMajorImage& image, int channels, float sigma, BorderMode border,
                                   const std::vector<std::uint8_t>& mask) {
  // For replicate the kernels run on a bigger image: each side is rounded up to a multiple of 16
  // and given 16 more pixels on both ends, so width 40 becomes 48 + 32 = 80, and the image starts
  // at offset 16.
  const bool replicate = border == BorderMode::replicate;
  const int margin = replicate ? 16 : 0;
  const int kw = replicate ? (image.width + 15) / 16 * 16 + 32 : image.width;
  const int kh = replicate ? (image.height + 15) / 16 * 16 + 32 : image.height;
  const int planes = channels == 3 ? 3 : 1;
  // Three planes are always allocated; with one channel only plane 0 is filled and the rest stay
  // 0.
  std::vector<std::uint8_t> bytes(std::size_t(kw) * kh * 3, 0);
  for (int p = 0; p < planes; ++p)
    for (int x = 0; x < kw; ++x)
      for (int y = 0; y < kh; ++y) {
        // Clamping copies the nearest edge pixel into the margin and padding; for zero borders
        // margin is 0 and kw, kh equal the image size, so the clamp changes nothing.
        const int ix = std::clamp(x - margin, 0, image.width - 1);
        const int iy = std::clamp(y - margin, 0, image.height - 1);
        bytes[std::size_t(y) + std::size_t(x) * kh + std::size_t(p) * kw * kh] =
            image.bytes[std::size_t(iy) + std::size_t(ix) * image.height + std::size_t(p) * image.width * image.height];
      }
  RegisteredExecutor device;
  InMemoryHost host;
  Call call{host, device.executor};
  // Both buffers start cleared, so any plane or pixel not copied reads as 0.
  DeviceBuffer input = DeviceBuffer::allocateCleared(device.executor, bytes.size(), "input");
  DeviceBuffer output = DeviceBuffer::allocateCleared(device.executor, bytes.size(), "output");
  device.executor.copyHostToDevice(input.address(), bytes.data(), bytes.size());
  DeviceWorkspace w = setupWorkspace(call, kw, kh, sigma);
  GatewayArguments arguments;
  arguments.channels = channels;
  arguments.width = kw;
  arguments.height = kh;
  // The first two pipeline arguments are the padded size, not the image's, so the strength image
  // is kw x kh.
  arguments.hysteresisIts = 0;  // the strength image stays as the gradient kernel wrote it
  arguments.sigma = sigma;
  runPipeline(call, arguments, w, input.address(), output.address());
  std::vector<float> strengths(std::size_t(kw) * kh);
  // The size is in bytes, four for each float strength.
  device.executor.copyDeviceToHost(strengths.data(), w.strengthImage.address(), strengths.size() * 4);
  releaseWorkspace(w);

  std::vector<float> processed;
  // With zero borders only whole 16 x 16 tiles are processed: width 40 keeps 32 columns, and a 1 x
  // 1 image keeps none, so its list is empty.
  const int columns = replicate ? image.width : image.width / 16 * 16;
  const int rows = replicate ? image.height : image.height / 16 * 16;
  // The mask is read column-major at the image's coordinates, the strengths row-major at the same
  // pixel shifted by the margin.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x)
      if (mask.empty() || mask[std::size_t(y) + std::size_t(x) * image.height] != 0)
        processed.push_back(strengths[std::size_t(y + margin) * kw + std::size_t(x + margin)]);
  // Sorted ascending so that sortedQuantile can pick an order statistic by index.
  std::sort(processed.begin(), processed.end());
  return processed;
}

// The same rank as orderRank, as an index: for 10 strengths and p = 0.7, k = 7 picks sorted[6]; an
// empty list gives 0, matching the resolver on empty counts.
float sortedQuantile(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0.0f;
  const double k = std::max(1.0, std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[static_cast<std::size_t>(k) - 1];
}

enum class MaskKind { none, disc, empty, onePixel };

std::vector<std::uint8_t> makeMask(MaskKind kind, int width, int height) {
  if (kind == MaskKind::none) return {};
  std::vector<std::uint8_t> mask(std::size_t(width) * height, 0);
  for (int x = 0; x < width; ++x)
    for (int y = 0; y < height; ++y) {
      // The disc is centred at 40% of the width and 60% of the height, with squared radius 0.1 ·
      // (w² + h²).
      const double dx = x - width * 0.4;
      const double dy = y - height * 0.6;
      const bool inside = kind == MaskKind::disc       ? dx * dx + dy * dy < 0.1 * (width * width + height * height)
                          : kind == MaskKind::onePixel ? x == width / 2 && y == height / 2
                                                       : false;
      // Every pixel of the empty mask is 0, so no pixel is processed and the thresholds must come
      // out 0.
      mask[std::size_t(y) + std::size_t(x) * height] = inside ? 7 : 0;  // any non-zero value is inside
    }
  return mask;
}

struct Case {
  const char* name;
  // A function pointer, so each case builds its image only when run; the capture-less lambdas
  // below convert to it.
  ColumnMajorImage (*image)();
  int channels;
  float sigma;
  BorderMode border;
  MaskKind mask;
  // Quantiles for the quantile rule; high also serves as PercentNotEdges for the automatic rule.
  double low, high;  // quantiles
};

// Sizes not multiples of 16, 1-pixel and 16-pixel strips, sigma 0, constant images with all
// strengths equal, and empty or one-pixel masks are each tried with both border modes where the
// padding differs.
const Case CASES[] = {
    {"camera", [] { return photograph("camera.png"); }, 1, 1.0f, BorderMode::zero, MaskKind::none, 0.2, 0.7},
    {"coffee replicate disc", [] { return photograph("coffee.png"); }, 3, 1.4f, BorderMode::replicate,
     MaskKind::disc, 0.5, 0.9},
    {"colour 40 x 37", [] { return randomBytes(40, 37, 3, 3); }, 3, 1.0f, BorderMode::zero, MaskKind::none, 0.0, 1.0},
    {"colour 40 x 37 replicate", [] { return randomBytes(40, 37, 3, 3); }, 3, 1.0f, BorderMode::replicate,
     MaskKind::disc, 1e-9, 1.0 - 1e-9},
    {"1 x 1 replicate", [] { return randomBytes(1, 1, 1, 4); }, 1, 1.0f, BorderMode::replicate, MaskKind::none, 0.0,
     1.0},
    {"1 x 1 zero: no tile", [] { return randomBytes(1, 1, 1, 4); }, 1, 1.0f, BorderMode::zero, MaskKind::none, 0.3,
     0.7},
    {"strip 1 x 70", [] { return randomBytes(1, 70, 1, 5); }, 1, 0.0f, BorderMode::replicate, MaskKind::none, 0.25,
     0.75},
    {"strip 70 x 2 colour", [] { return randomBytes(70, 2, 3, 6); }, 3, 2.0f, BorderMode::replicate, MaskKind::disc,
     0.1, 0.6},
    {"strip 300 x 16", [] { return randomBytes(300, 16, 1, 7); }, 1, 1.0f, BorderMode::zero, MaskKind::none, 0.5,
     0.5},
    {"all equal", [] { return constant(48, 33, 90); }, 1, 1.0f, BorderMode::zero, MaskKind::none, 0.1, 0.9},
    {"all equal replicate", [] { return constant(20, 20, 200); }, 1, 1.0f, BorderMode::replicate, MaskKind::none,
     0.0, 1.0},
    {"empty mask", [] { return randomBytes(48, 48, 1, 8); }, 1, 1.0f, BorderMode::zero, MaskKind::empty, 0.2, 0.7},
    {"one pixel mask", [] { return randomBytes(48, 40, 3, 9); }, 3, 1.0f, BorderMode::replicate,
     MaskKind::onePixel, 0.2, 0.7},
};

struct Outcome {
  std::vector<std::uint8_t> edges;
  CallReport report;
};

// Two workers, so the fused path's counts come from more than one tally and are merged.
Outcome runCall(const ColumnMajorImage& image, const CannyParameters& parameters, CallOptions options, PathChoice path) {
  options.path = path;
  options.workers = 2;
  Outcome run;
  // One byte per pixel, column-major, matching the single edge plane that columnMajorEdges
  // describes.
  run.edges.assign(std::size_t(image.width) * image.height, 0);
  const ImageView view = columnMajorImage(image.bytes.data(), image.width, image.height, image.planes);
  run.report = detectEdges(view, parameters, options,
                           columnMajorEdges(run.edges.data(), image.width, image.height, 1, 255));
  return run;
}

class FoundThresholds : public ::testing::TestWithParam<Case> {};

TEST_P(FoundThresholds, AreTheOrderStatisticsOfTheKernelsStrengthsOnEveryPath) {
  const Case& c = GetParam();
  const ColumnMajorImage image = c.image();
  // readPng returns width 0 when the file cannot be read, which would make every check below
  // meaningless.
  ASSERT_GT(image.width, 0) << "could not read the image";
  const std::vector<std::uint8_t> mask = makeMask(c.mask, image.width, image.height);
  const std::vector<float> sorted = kernelStrengths(image, c.channels, c.sigma, c.border, mask);

  CallOptions options;
  options.border = c.border;
  if (!mask.empty()) options.mask = columnMajorPlanes(mask.data(), image.width, image.height, 1);
  CallOptions automatic = options;
  automatic.thresholds.lowGiven = automatic.thresholds.highGiven = false;
  // PercentNotEdges is set to the high quantile, so both rules must find the same high and share
  // it below.
  automatic.thresholds.percentNotEdges = c.high;
  automatic.thresholds.thresholdRatio = 0.35;
  CallOptions quantiles = options;
  quantiles.thresholds.quantiles = true;
  quantiles.thresholds.low = c.low;
  quantiles.thresholds.high = c.high;

  // The two zero thresholds sit where the call at the end puts the reported pair; here the
  // threshold rules decide them.
  const CannyParameters parameters{c.channels, 0, 0, 10, c.sigma};
  const float high = sortedQuantile(sorted, c.high);
  // Low is 0.35 times the rounded high, taken in double and rounded once to float, as the
  // resolver's share rule does.
  const Thresholds expectedAutomatic{static_cast<float>(0.35 * static_cast<double>(high)), high};
  const Thresholds expectedQuantiles{sortedQuantile(sorted, c.low), high};
  for (const auto& [rule, expected] : {std::pair{automatic, expectedAutomatic}, std::pair{quantiles, expectedQuantiles}}) {
    const Outcome fused = runCall(image, parameters, rule, PathChoice::automatic);
    const Outcome kernels = runCall(image, parameters, rule, PathChoice::kernels);
    // PathChoice::automatic must choose the fused path for every case, so both paths are compared.
    EXPECT_EQ(fused.report.path, PathTaken::fused);
    EXPECT_EQ(fused.report.thresholds.low, expected.low);
    EXPECT_EQ(fused.report.thresholds.high, expected.high);
    EXPECT_EQ(kernels.report.thresholds.low, expected.low);
    EXPECT_EQ(kernels.report.thresholds.high, expected.high);
    // The edges must match byte for byte, not only the thresholds.
    EXPECT_TRUE(fused.edges == kernels.edges) << "the fused path and the kernels differ";
    // The thresholds the call reports give the same edges when given back.
    const CannyParameters again{c.channels, fused.report.thresholds.low, fused.report.thresholds.high, 10, c.sigma};
    // options carries no threshold rule, only the border and mask, so this call uses the reported
    // pair as fixed thresholds.
    EXPECT_TRUE(runCall(image, again, options, PathChoice::automatic).edges == fused.edges);
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, FoundThresholds, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           // Test names may hold only letters, digits and underscores, so "colour
                           // 40 x 37" becomes colour_40_x_37.
                           std::string name = param.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// --- The mask -------------------------------------------------------------------------------------

TEST(Mask, KeepsEdgesInsideOnlyAndCarriesNoneAcross) {
  // A bright square whose outline crosses the mask's border: outside the mask no pixel is an edge,
  // and the edges inside are those of the call without a mask where they do not depend on a pixel
  // outside it (a line of candidates that reaches inside only through the outside stays out).
  const ColumnMajorImage image = photograph("camera.png");
  ASSERT_GT(image.width, 0);
  const std::vector<std::uint8_t> mask = makeMask(MaskKind::disc, image.width, image.height);
  CallOptions options;
  options.mask = columnMajorPlanes(mask.data(), image.width, image.height, 1);
  // Fixed thresholds, so the mask can change the edges only through which pixels are processed,
  // not through thresholds found in it.
  const CannyParameters parameters{1, 20, 60, 10, 1.0f};
  const Outcome masked = runCall(image, parameters, options, PathChoice::automatic);
  const Outcome plain = runCall(image, parameters, {}, PathChoice::automatic);
  std::size_t inside = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    // Outside the mask (value 0) no pixel may be an edge.
    if (mask[i] == 0) {
      ASSERT_EQ(masked.edges[i], 0) << i;
    }
    // Every masked edge must also be an edge of the whole image; the count inside shows the mask
    // keeps a real share of them.
    if (masked.edges[i] != 0) {
      ASSERT_NE(plain.edges[i], 0) << "a masked call found an edge that the whole image has not";
      ++inside;
    }
  }
  EXPECT_GT(inside, 500u);
  // A mask of ones changes nothing.
  const std::vector<std::uint8_t> ones(mask.size(), 1);
  options.mask = columnMajorPlanes(ones.data(), image.width, image.height, 1);
  EXPECT_TRUE(runCall(image, parameters, options, PathChoice::automatic).edges == plain.edges);
}

TEST(Mask, OfTheWrongSizeIsRefused) {
  const ColumnMajorImage image = randomBytes(32, 32, 1, 1);
  // The mask is 32 wide but 31 tall, one row short of the 32 x 32 image.
  const std::vector<std::uint8_t> mask(31 * 32, 1);
  CallOptions options;
  options.mask = columnMajorPlanes(mask.data(), 32, 31, 1);
  try {
    runCall(image, {1, 10, 30, 10, 1.0f}, options, PathChoice::automatic);
    FAIL() << "no error";
  } catch (const QuarlenError& e) {
    EXPECT_EQ(e.id(), "quarlen:badOption");
  }
}

// --- The call's decoding --------------------------------------------------------------------------

InMemoryHost cameraCall(InputValue low, InputValue high) {
  // The host is given 48 rows and 64 columns, the image's height and width.
  const ColumnMajorImage image = randomBytes(64, 48, 1, 2);
  InMemoryHost host = InMemoryHost::call(image.bytes, 48, 64, 1, 1, 0, 0, 10, 1.0);
  // Only the two threshold arguments are replaced, so each test varies nothing else.
  host.arguments[1] = std::move(low);
  host.arguments[2] = std::move(high);
  return host;
}

TEST(Gateway, ReturnsAndPrintsTheThresholdsUsed) {
  RegisteredExecutor device;
  InMemoryHost automatic = cameraCall(InputValue::empty(), InputValue::empty());
  // Asking for two outputs makes the call return the thresholds it used.
  automatic.outputs = 2;
  const CallReport report = runGateway(automatic, device.executor);
  ASSERT_TRUE(automatic.thresholdsOutput.has_value());
  EXPECT_GT(report.thresholds.high, 0.0f);
  EXPECT_EQ(automatic.thresholdsOutput->first, static_cast<double>(report.thresholds.low));
  EXPECT_EQ(automatic.thresholdsOutput->second, static_cast<double>(report.thresholds.high));
  // The call prints the image size, both thresholds with %f and the hysteresis count, then one
  // more blank line.
  char line[160];
  std::snprintf(line, sizeof line, "matrix dims 48 64\n thresholdlow %f, thresholdhigh %f,hysteresisIts 10\n",
                static_cast<double>(report.thresholds.low), static_cast<double>(report.thresholds.high));
  EXPECT_EQ(automatic.console, std::string(line) + "\n");

  // Given back, the same edges; fixed thresholds come back as given (in single precision).
  InMemoryHost again = cameraCall(automatic.thresholdsOutput->first, automatic.thresholdsOutput->second);
  again.outputs = 2;
  runGateway(again, device.executor);
  EXPECT_EQ(again.result, automatic.result);
  EXPECT_EQ(again.thresholdsOutput, automatic.thresholdsOutput);

  // Low is [] and high 0.1, so low is 0.5 times 0.1 rounded to float, then rounded to float once
  // more.
  InMemoryHost share = cameraCall(InputValue::empty(), 0.1);
  share.outputs = 2;
  share.with("ThresholdRatio", 0.5);
  runGateway(share, device.executor);
  EXPECT_EQ(share.thresholdsOutput->first, static_cast<double>(static_cast<float>(0.5 * static_cast<double>(0.1f))));
  EXPECT_EQ(share.thresholdsOutput->second, static_cast<double>(0.1f));
}

TEST(Gateway, NamesEveryBadThresholdValue) {
  RegisteredExecutor device;
  struct Bad {
    const char* what;
    InputValue low, high;
    std::vector<std::pair<InputValue, InputValue>> options;
    const char* id;
    const char* says;
  };
  const InputValue NaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Bad> cases = {
      {"only high empty", 10.0, InputValue::empty(), {}, "quarlen:badArgument", "thresholdHigh (input 4) may be []"},
      {"quantile above 1", 0.2, 1.5, {{"Quantiles", InputValue::logical(true)}}, "quarlen:badArgument",
       "thresholdHigh (input 4) must be a quantile"},
      {"quantile below 0", -0.1, 0.5, {{"Quantiles", true}}, "quarlen:badArgument", "thresholdLow (input 3)"},
      {"quantile NaN", NaN, 0.5, {{"Quantiles", true}}, "quarlen:badArgument", "thresholdLow (input 3)"},
      {"Quantiles 2", 0.2, 0.5, {{"Quantiles", 2.0}}, "quarlen:badOption", "'Quantiles' must be true or false"},
      {"PercentNotEdges 0", InputValue::empty(), InputValue::empty(), {{"PercentNotEdges", 0.0}}, "quarlen:badOption",
       "'PercentNotEdges' must be a number between 0 and 1"},
      {"PercentNotEdges 1", InputValue::empty(), InputValue::empty(), {{"PercentNotEdges", 1.0}}, "quarlen:badOption",
       "got 1"},
      {"PercentNotEdges NaN", InputValue::empty(), InputValue::empty(), {{"PercentNotEdges", NaN}},
       "quarlen:badOption", "'PercentNotEdges'"},
      {"PercentNotEdges text", InputValue::empty(), InputValue::empty(), {{"PercentNotEdges", "high"}},
       "quarlen:badOption", "class char"},
      {"ThresholdRatio 1.5", InputValue::empty(), InputValue::empty(), {{"ThresholdRatio", 1.5}},
       "quarlen:badOption", "'ThresholdRatio' must be a number between 0 and 1"},
      {"ThresholdRatio two values", InputValue::empty(), InputValue::empty(),
       {{"ThresholdRatio", InputValue::ofClass("double", {0.2, 0.3})}}, "quarlen:badOption", "'ThresholdRatio'"},
      {"Mask of the wrong size", InputValue::empty(), InputValue::empty(),
       {{"Mask", InputValue::array("logical", 48, 63, std::vector<double>(48 * 63, 1.0))}}, "quarlen:badOption",
       "'Mask' must have the image's size, 48 x 64; got 48 x 63"},
      {"Mask of text", InputValue::empty(), InputValue::empty(), {{"Mask", "all"}}, "quarlen:badOption",
       "'Mask' must be a logical or real numeric array"},
      {"Mask as a cell", InputValue::empty(), InputValue::empty(), {{"Mask", InputValue::ofClass("cell")}},
       "quarlen:badOption", "class cell"},
  };
  // ADD_FAILURE lets the loop go on, so every case is checked even after one fails.
  for (const Bad& b : cases) {
    InMemoryHost host = cameraCall(b.low, b.high);
    for (const auto& [name, value] : b.options) host.with(name, value);
    try {
      runGateway(host, device.executor);
      ADD_FAILURE() << b.what << ": no error";
    } catch (const QuarlenError& e) {
      EXPECT_EQ(e.id(), b.id) << b.what;
      // Each message need only contain the expected text, so the rest of the wording may change.
      EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.what << ": " << e.what();
    }
  }
  // A complex mask is refused even though its size and values are right.
  InMemoryHost complexMask = cameraCall(InputValue::empty(), InputValue::empty());
  InputValue value = InputValue::array("double", 48, 64, std::vector<double>(48 * 64, 1.0));
  value.complex = true;
  complexMask.with("Mask", value);
  EXPECT_THROW(runGateway(complexMask, device.executor), QuarlenError);
  // More than two outputs is an error even with valid thresholds.
  InMemoryHost three = cameraCall(10.0, 30.0);
  three.outputs = 3;
  EXPECT_THROW(runGateway(three, device.executor), QuarlenError);
}

TEST(Gateway, TakesANumericMaskOfTheImageSize) {
  RegisteredExecutor device;
  std::vector<double> values(48 * 64, 0.0);
  // Column-major 48 x 64, so the first half of the values is the first 32 columns; -0.5 is
  // non-zero and so inside.
  for (std::size_t i = 0; i < values.size() / 2; ++i) values[i] = -0.5;  // the left half: non-zero
  InMemoryHost host = cameraCall(InputValue::empty(), InputValue::empty());
  host.outputs = 2;
  host.with("Mask", InputValue::array("double", 48, 64, values)).with("Quiet", true);
  runGateway(host, device.executor);
  // The right half is outside the mask and must hold no edges.
  for (std::size_t i = values.size() / 2; i < values.size(); ++i) ASSERT_EQ(host.result[i], 0) << i;
  // Automatic thresholds come from the left half alone and must still be positive.
  EXPECT_GT(host.thresholdsOutput->second, 0.0);
}

}  // namespace
}  // namespace quarlen
