// Gradient strength and direction codes, and non-maximum suppression: the kernels against plain
// per-pixel formulas, on hand-made fixtures and on seeded random images, in every thread order.
#include "kernels/gradient.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cpu/executor.h"
#include "support/exact_fma.h"

namespace quarlen {
namespace {

using cpu::CpuExecutor;
using cpu::ThreadOrder;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
// Output buffers start filled with these, so any element still holding one after a run was never
// written. -7.25 is negative, so no square root the kernel could compute can produce it.
constexpr float strengthSentinel = -7.25f;
// It is none of the four codes 0, 45, 90 and 135, so an unwritten code element cannot pass for a
// result.
constexpr std::uint32_t codeSentinel = 0xDEADBEEFu;

// Equality for results checked bit for bit: any two NaNs match whatever their sign or payload,
// while 0.0 and -0.0 differ, which == would not tell apart.
bool sameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Pixels in the whole 16 x 16 tiles the grid covers: width and height round down to multiples of
// 16, so for 40 x 37 only x < 32 and y < 32 count, and a 15-wide image has none.
bool inWholeTile(unsigned x, unsigned y, unsigned width, unsigned height) {
  return x < width / 16 * 16 && y < height / 16 * 16;
}

// One grid cell per whole tile, with the same rounding down as inWholeTile; leftover columns and
// rows get no cell, and a side under 16 gives a grid of zero cells.
Dim3 gridOf(unsigned width, unsigned height) { return Dim3{width / 16, height / 16, 1}; }

// ---- Gold: the rules per pixel, written out plainly --------------------------------------------

std::uint32_t goldCode(float gx, float gy) {
  // The thresholds are float literals and std::atan2 on floats returns a float, so every
  // comparison below is made in single precision.
  const float t1 = 0.392699093f, t3 = 1.17809725f, t5 = 1.96349537f, t7 = 2.74889350f;
  // The zero vector is pinned to angle 0 for either sign of each zero, rather than left to atan2's
  // signed-zero results.
  const float a = (gx == 0.0f && gy == 0.0f) ? 0.0f : std::atan2(gy, gx);
  // Positive intervals are open below and closed above, and negative ones mirror that: t1 itself
  // gives 0 and t3 gives 45, while -t3 gives 135 and -t7 gives 45. A NaN angle fails every
  // comparison and ends at 0, as does any angle beyond t7 in magnitude.
  if ((t1 < a && a <= t3) || (-t7 <= a && a < -t5)) return 45;
  if ((t3 < a && a <= t5) || (-t5 <= a && a < -t3)) return 90;
  if ((t5 < a && a <= t7) || (-t3 <= a && a < -t1)) return 135;
  return 0;
}

// The kernel's strength is compared bit for bit, so this fixes the rounding: gy * gy is rounded on
// its own, then passed with gx, gx to exactMultiplyAdd before the square root.
float goldStrength(float gx, float gy) { return std::sqrt(testing::exactMultiplyAdd(gx, gx, gy * gy)); }

float goldSuppressed(const std::vector<float>& strength, const std::vector<std::uint32_t>& code, int width, int height,
                     int x, int y) {
  // Pixels outside the image read as 0.0, so a positive strength on the border beats its missing
  // neighbour; a corner pixel of strength 4 with code 135 only has to beat (1, 1).
  auto at = [&](int u, int v) {
    return (u < 0 || v < 0 || u >= width || v >= height) ? 0.0f : strength[v * width + u];
  };
  // Offset of one neighbour along the code's line, the other being its negation: code 0 and any
  // unknown code compare left and right, 90 above and below, 45 (x+1, y-1) with (x-1, y+1), and
  // 135 (x-1, y-1) with (x+1, y+1).
  int dx = 1, dy = 0;
  switch (code[y * width + x]) {
    case 45:
      dx = 1, dy = -1;
      break;
    case 90:
      dx = 0, dy = 1;
      break;
    case 135:
      dx = -1, dy = -1;
      break;
    default:
      break;
  }
  const float c = at(x, y);
  // Both comparisons are strict, so a pixel equal to either neighbour, as on a plateau, becomes 0.
  // Zero strength is never kept against non-negative neighbours, and a NaN centre gives 0.
  return (c > at(x + dx, y + dy) && c > at(x - dx, y - dy)) ? c : 0.0f;
}

// ---- Running the kernels -----------------------------------------------------------------------

struct GradientOutput {
  // Strength and code per pixel, row-major, each the size of the input.
  std::vector<float> strength;
  std::vector<std::uint32_t> code;
};

GradientOutput runGradient(const std::vector<float>& gx, const std::vector<float>& gy, unsigned width, unsigned height,
                           ThreadOrder order = ThreadOrder::forward) {
  // Both outputs start as sentinels, so the checks can tell pixels the kernel left alone from
  // pixels it wrote.
  GradientOutput out{std::vector<float>(gx.size(), strengthSentinel),
                     std::vector<std::uint32_t>(gx.size(), codeSentinel)};
  // Two workers in the given order, with a fixed seed for the shuffled order.
  CpuExecutor executor({.workers = 2, .order = order, .shuffleSeed = 11});
  // Sizes are narrowed to 16 bits, which every size used here fits. This kernel takes width and
  // height before its outputs; the suppression kernel takes them after.
  executor.runGrid<CannyGradientStrengthDirection>(
      gridOf(width, height), gx.data(), gy.data(), static_cast<std::uint16_t>(width),
      static_cast<std::uint16_t>(height), out.strength.data(), out.code.data());
  return out;
}

std::vector<float> runNonmax(const std::vector<std::uint32_t>& code, const std::vector<float>& strength, unsigned width,
                             unsigned height, ThreadOrder order = ThreadOrder::forward) {
  // Same sentinel as the strength output, so an unwritten pixel reads as -7.25.
  std::vector<float> out(strength.size(), strengthSentinel);
  CpuExecutor executor({.workers = 2, .order = order, .shuffleSeed = 5});
  // Arguments run code, strength, output, then width and height.
  executor.runGrid<CannyNonmaxSupression>(gridOf(width, height), code.data(), strength.data(), out.data(),
                                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  return out;
}

// ---- Direction quantiser -----------------------------------------------------------------------

TEST(DirectionQuantiser, ThresholdsFallOnTheSideTheSinglePrecisionComparisonGives) {
  // pi rounded to float lies beyond the largest threshold, so both pi and -pi fall to code 0.
  const float pi = std::numbers::pi_v<float>;
  struct Case {
    float angle;
    std::uint32_t code;
  };
  // Each threshold and its negative, then the float one step further from zero, pin which side of
  // every boundary each code owns. 0.392699093 itself gives 0, but the next float up gives 45.
  const Case cases[] = {
      {0.392699093f, 0},
      {1.17809725f, 45},
      {1.96349537f, 90},
      {2.74889350f, 135},
      {-0.392699093f, 0},
      {-1.17809725f, 135},
      {-1.96349537f, 90},
      {-2.74889350f, 45},
      {pi, 0},
      {-pi, 0},
      {0.0f, 0},
      {-0.0f, 0},
      {std::nextafter(0.392699093f, 1.0f), 45},
      {std::nextafter(-0.392699093f, -1.0f), 135},
      {std::nextafter(1.17809725f, 2.0f), 90},
      {std::nextafter(-1.17809725f, -2.0f), 90},
      {std::nextafter(1.96349537f, 2.0f), 135},
      {std::nextafter(-1.96349537f, -2.0f), 45},
      {std::nextafter(2.74889350f, 3.0f), 0},
      {std::nextafter(-2.74889350f, -3.0f), 0},
      {nan, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(quantiseAngle(c.angle), c.code) << "angle " << c.angle;
}

// Every integer pair in [-1020, 1020] squared, 2041 x 2041 = 4,165,681 pairs, runs through all
// three code functions against goldCode.
TEST(DirectionRule, WholeGradientsGetTheArcTangentCodeOnEveryPair) {
  std::uint64_t mismatches = 0;
  std::string first;
  for (std::int32_t gy = -1020; gy <= 1020; ++gy)
    for (std::int32_t gx = -1020; gx <= 1020; ++gx) {
      const float fx = static_cast<float>(gx);
      const float fy = static_cast<float>(gy);
      const std::uint32_t gold = goldCode(fx, fy);
      // Every mismatch is counted, but only the first stores its coordinates for the message.
      if ((directionCode(fx, fy) != gold || wholeGradientCode(fx, fy) != gold ||
           wholeGradientCodeSingle(fx, fy) != gold) &&
          mismatches++ == 0)
        first = "(" + std::to_string(gx) + ", " + std::to_string(gy) + ")";
    }
  EXPECT_EQ(mismatches, 0u) << "first at " << first;
}

// The code of the correctly rounded float angle. The long double arc tangent carries at least 11
// bits more than a float, and no ratio of two floats comes close enough to a threshold's boundary
// for that to be too few.
std::uint32_t correctlyRoundedCode(float gx, float gy) {
  // Both signs of zero give 0, as goldCode's pinned angle does.
  if (gx == 0.0f && gy == 0.0f) return 0;
  // The long double angle is rounded to float once and then given the quantiser the kernel uses,
  // so this expectation can differ from directionCode only through the angle.
  return quantiseAngle(static_cast<float>(std::atan2(static_cast<long double>(gy), static_cast<long double>(gx))));
}

// Whether a lies within one unit in the last place of a threshold or its negative, where atan2f,
// which is faithful but not correctly rounded, may land on the other side.
bool nearThreshold(float a) {
  // Each of the four thresholds, its negative, and the floats one step either side. Stepping
  // toward 4 or -4 moves up or down for either sign, since every threshold is smaller than 4 in
  // magnitude.
  for (float t : {DIRECTION_T1, DIRECTION_T3, DIRECTION_T5, DIRECTION_T7})
    for (float s : {t, -t})
      if (a == s || a == std::nextafter(s, 4.0f) || a == std::nextafter(s, -4.0f)) return true;
  return false;
}

TEST(DirectionRule, ArbitraryFloatsGetTheCodeOfTheCorrectlyRoundedAngle) {
  // A fixed seed makes the random pairs the same on each run, so a failure can be replayed.
  std::mt19937_64 random(20261212);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_real_distribution<long double> unit(-1.0L, 1.0L);
  // Exponents from -140 to 120 scale gx from the subnormal range up to about 2^120.
  std::uniform_int_distribution<int> exponent(-140, 120);
  // The boundaries of the four codes as ratios |gy| / |gx|: the tangents of the midpoints above
  // T1 and T3, and of pi minus the midpoints above T5 and T7.
  const long double pi = std::numbers::pi_v<long double>;
  // In long double, halfway between a threshold and the next float above it. An exact angle just
  // above this rounds to the next float and changes code; one just below rounds onto the
  // threshold.
  auto midpoint = [](float t) { return (static_cast<long double>(t) + std::nextafter(t, 4.0f)) / 2; };
  // T5 and T7 lie past a right angle, so their boundaries are taken as tan(pi - m), giving
  // positive ratios |gy| / |gx| for gx < 0.
  const long double ratios[] = {std::tan(midpoint(DIRECTION_T1)), std::tan(midpoint(DIRECTION_T3)),
                                std::tan(pi - midpoint(DIRECTION_T5)), std::tan(pi - midpoint(DIRECTION_T7))};

  std::vector<std::pair<float, float>> pairs;
  // Any two finite floats, from subnormal to huge.
  while (pairs.size() < 1'000'000) {
    // Random bit patterns reach every exponent equally often, unlike a uniform real draw;
    // infinities and NaNs are rejected.
    const float gx = std::bit_cast<float>(bits(random));
    const float gy = std::bit_cast<float>(bits(random));
    if (std::isfinite(gx) && std::isfinite(gy)) pairs.emplace_back(gx, gy);
  }
  // Pairs whose ratio lies within a few units in the last place of a boundary, at every scale.
  for (int i = 0; i < 1'000'000; ++i) {
    const long double gx = std::ldexp(unit(random), exponent(random));
    // i % 4 cycles through the four boundaries. A relative error of at most 2^-21 is a few float
    // units in the last place.
    const long double ratio = ratios[i % 4] * (1.0L + unit(random) * 0x1p-21L);
    const float fx = static_cast<float>(gx);
    // (i / 4) % 2 flips the sign of gy on alternate rounds of four, so each boundary is also met
    // with negative gy.
    const float fy = static_cast<float>(gx * ratio) * ((i / 4) % 2 == 0 ? 1.0f : -1.0f);
    // Pairs are dropped where gx underflowed to zero in float or gy overflowed.
    if (fx != 0.0f && std::isfinite(fy)) pairs.emplace_back(fx, fy);
  }
  // The ratios of two floats closest to each boundary (from the continued fractions of the four
  // tangents): |gy| / |gx| within 2^-44 of it. The left-half boundaries 5 and 7 have gx < 0. At every
  // scale and with either sign of gy.
  struct Closest {
    float gx;
    float gy;
  };
  const Closest closest[] = {
      {9111391, 3774062},   {25783024, 10679679}, {16671633, 6905617},  // tan(M1)
      {6043159, 14589479},  {4982753, 12029432},  {3922347, 9469385},   // tan(M3)
      {-6842659, 16519639}, {-6040092, 14582071}, {-802567, 1937568},   // tan(pi - M5)
      {-8709926, 3607769},  {-11676611, 4836610}, {-5743241, 2378928},  // tan(pi - M7)
  };
  // 12 pairs times five power-of-two scales and two signs give 120 pairs. The scaling is exact:
  // even 802567 x 2^-140, about 2^-120.4, stays above the smallest normal float, and 25783024 x
  // 2^100, about 2^124.6, stays below the largest.
  for (const Closest& c : closest)
    for (int scale : {-140, -60, 0, 40, 100})
      for (float sign : {1.0f, -1.0f}) pairs.emplace_back(std::ldexp(c.gx, scale), sign * std::ldexp(c.gy, scale));
  // The special values, every pair of them.
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::denorm_min(), -3e38f, 3e38f,
                            inf,  -inf,  nan,  -nan};
  // 11 x 11 = 121 pairs, including zeros, infinities and NaNs of both signs.
  for (float gx : specials)
    for (float gy : specials) pairs.emplace_back(gx, gy);

  std::uint64_t wrong = 0;
  std::uint64_t unlikeArcTangent = 0;
  std::string first;
  for (const auto& [gx, gy] : pairs) {
    const std::uint32_t code = directionCode(gx, gy);
    // Non-finite pairs are held to goldCode's single-precision atan2, finite ones to the correctly
    // rounded angle.
    const bool special = !std::isfinite(gx) || !std::isfinite(gy);
    const std::uint32_t expected = special ? goldCode(gx, gy) : correctlyRoundedCode(gx, gy);
    // Only the first wrong pair is formatted, with nine significant digits, enough to print each
    // float so it reads back unchanged.
    if (code != expected && wrong++ == 0) {
      std::ostringstream text;
      text << std::setprecision(9) << "(" << gx << ", " << gy << ") gives " << code << ", not " << expected;
      first = text.str();
    }
    // A second, looser check: directionCode may part from goldCode's atan2 only where
    // gradientAngle puts the pair within one float step of a threshold. A disagreement anywhere
    // else counts here.
    if (code != goldCode(gx, gy) && !nearThreshold(gradientAngle(gx, gy))) ++unlikeArcTangent;
  }
  EXPECT_EQ(wrong, 0u) << "first at " << first;
  EXPECT_EQ(unlikeArcTangent, 0u) << "codes unlike atan2f's away from the thresholds";
}

TEST(DirectionQuantiser, OnlyPairsOfWholeNumbersUpTo1020TakeTheShortcut) {
  struct Case {
    float gx, gy;
    bool whole;
  };
  // Both components must be whole and within ±1020, and either zero counts. One float step past
  // 1020, any fraction, tiny or huge values, infinities and NaN all fail.
  const Case cases[] = {
      {0.0f, 0.0f, true},
      {-0.0f, -0.0f, true},
      {1020.0f, -1020.0f, true},
      {-1020.0f, 7.0f, true},
      {1021.0f, 0.0f, false},
      {0.0f, -1021.0f, false},
      {std::nextafter(1020.0f, 2000.0f), 1.0f, false},
      {0.5f, 0.0f, false},
      {3.0f, -3.25f, false},
      {1e-30f, 0.0f, false},
      {0.0f, 1e10f, false},
      {-1e10f, 0.0f, false},
      {-3e38f, 3e38f, false},
      {inf, 0.0f, false},
      {0.0f, -inf, false},
      {nan, 0.0f, false},
      {0.0f, nan, false},
      {inf, -inf, false},
  };
  for (const Case& c : cases) EXPECT_EQ(areWholeGradients(c.gx, c.gy), c.whole) << "(" << c.gx << ", " << c.gy << ")";
}

// ---- Gradient kernel ---------------------------------------------------------------------------

TEST(GradientKernel, EdgeCasesGiveTheirStrengthAndCode) {
  struct Case {
    float gx;
    float gy;
    std::uint32_t code;
    std::optional<float> strength = std::nullopt;  // else as the formula gives it
  };
  const Case cases[] = {
      // zero vectors of every sign
      {0.0f, 0.0f, 0, 0.0f},
      {-0.0f, 0.0f, 0, 0.0f},
      {0.0f, -0.0f, 0, 0.0f},
      {-0.0f, -0.0f, 0, 0.0f},
      // axes, with either sign of the zero component
      {1, 0.0f, 0, 1.0f},
      {-1, 0.0f, 0, 1.0f},
      {-1, -0.0f, 0},
      {0.0f, 1, 90, 1.0f},
      {-0.0f, 1, 90},
      {0.0f, -1, 90},
      {-0.0f, -1, 90},
      // diagonals
      {1, 1, 45},
      {-7, -7, 45},
      {1, -1, 135},
      {-1, 1, 135},
      {3, 4, 45, 5.0f},
      {-3, -4, 45, 5.0f},
      // around 22.5 degrees and its mirrors
      {1000, 414, 0},
      {1000, 415, 45},
      {1000, -414, 0},
      {1000, -415, 135},
      {-1000, 414, 0},
      {-1000, 415, 135},
      {-1000, -414, 0},
      {-1000, -415, 45},
      // around 67.5 and 112.5 degrees
      {414, 1000, 90},
      {415, 1000, 45},
      {-414, 1000, 90},
      {-415, 1000, 135},
      {414, -1000, 90},
      {415, -1000, 135},
      {12, 5, 45},
      {5, 12, 45},
      {2, 5, 90},
      // the corners of the whole-number range
      {1020, 1020, 45},
      {-1020, 1020, 135},
      {-1020, -1020, 45},
      {1020, -1020, 135},
      // not whole, or beyond the Sobel range: the arc tangent decides
      {1, 0.45f, 45},
      {1, 0.4f, 0},
      {2.5f, -2.5f, 135},
      {2000, 830, 45},
      {2000, 828, 0},
      {-1021, 0.0f, 0},
      {1e30f, 1e30f, 45},
      // infinities and NaN
      {inf, inf, 45, inf},
      {-inf, inf, 135, inf},
      {inf, -inf, 135, inf},
      {-inf, -inf, 45, inf},
      {inf, 5, 0, inf},
      {5, -inf, 90, inf},
      {nan, 1, 0, nan},
      {1, nan, 0, nan},
      {nan, nan, 0, nan},
      {nan, inf, 0, nan},
  };
  // All cases go into one 16 x 16 tile at indices 0 to n-1. The rest of the tile holds zero
  // gradients that are not checked.
  constexpr unsigned size = 16;
  std::vector<float> gx(size * size, 0.0f), gy(size * size, 0.0f);
  const std::size_t n = std::size(cases);
  ASSERT_LE(n, gx.size()) << "one tile holds the cases";
  for (std::size_t i = 0; i < n; ++i) gx[i] = cases[i].gx, gy[i] = cases[i].gy;

  // Forward order only; the random test below covers the other orders.
  const GradientOutput out = runGradient(gx, gy, size, size);
  for (std::size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(out.code[i], c.code) << "(" << c.gx << ", " << c.gy << ")";
    // Cases without a strength take the gold formula's. The comparison is by bits, so a signed
    // zero or a NaN must match exactly.
    EXPECT_TRUE(sameFloat(out.strength[i], c.strength.value_or(goldStrength(c.gx, c.gy))))
        << "(" << c.gx << ", " << c.gy << "): " << out.strength[i];
  }
}

// Parameterised by thread order, so the random comparison runs once for each of the three orders
// instantiated below.
class GradientOrders : public ::testing::TestWithParam<ThreadOrder> {};

TEST_P(GradientOrders, MatchesGoldOnRandomImagesAndWritesOnlyWholeTiles) {
  struct Size {
    unsigned width, height;
  };
  // Sides off multiples of 16 leave strips outside the tiles. 15 x 40 and 33 x 15 have a side
  // under 16, so they have no tiles and expect every pixel left as a sentinel.
  const Size sizes[] = {{16, 16}, {17, 33}, {40, 37}, {48, 20}, {15, 40}, {33, 15}};
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> whole(-1020, 1020);
  std::uniform_real_distribution<float> fraction(-1100.0f, 1100.0f);
  std::uniform_int_distribution<int> kind(0, 19);
  // Of 20 kinds, one each gives +0 and -0, two give a fraction in ±1100 that may also lie past
  // 1020, and the other sixteen a whole number in ±1020.
  auto draw = [&] {
    const int k = kind(random);
    if (k == 0) return 0.0f;
    if (k == 1) return -0.0f;
    if (k <= 3) return fraction(random);
    return static_cast<float>(whole(random));
  };
  for (const Size s : sizes) {
    const std::size_t pixels = std::size_t{s.width} * s.height;
    std::vector<float> gx(pixels), gy(pixels);
    for (std::size_t i = 0; i < pixels; ++i) gx[i] = draw(), gy[i] = draw();

    const GradientOutput out = runGradient(gx, gy, s.width, s.height, GetParam());
    for (unsigned y = 0; y < s.height; ++y)
      for (unsigned x = 0; x < s.width; ++x) {
        const std::size_t i = std::size_t{y} * s.width + x;
        // Pixels outside the whole tiles must keep both sentinels.
        const bool tile = inWholeTile(x, y, s.width, s.height);
        const float strength = tile ? goldStrength(gx[i], gy[i]) : strengthSentinel;
        const std::uint32_t code = tile ? goldCode(gx[i], gy[i]) : codeSentinel;
        // ASSERT ends the test at the first bad pixel, keeping the log short.
        ASSERT_TRUE(sameFloat(out.strength[i], strength)) << s.width << " x " << s.height << " at (" << x << ", " << y
                                                          << "): " << out.strength[i] << " not " << strength;
        ASSERT_EQ(out.code[i], code) << s.width << " x " << s.height << " at (" << x << ", " << y << ") for (" << gx[i]
                                     << ", " << gy[i] << ")";
      }
  }
}

// Runs the random test once each for forward, reversed and shuffled worker order.
INSTANTIATE_TEST_SUITE_P(Gradient, GradientOrders,
                         ::testing::Values(ThreadOrder::forward, ThreadOrder::reversed, ThreadOrder::shuffled));

// ---- Non-maximum suppression -------------------------------------------------------------------

// A strength image, all 0 with code 0 unless set, in buffers with a tail of large strengths behind
// the image, so that a read past the last pixel shows in the result.
struct NonmaxFixture {
  unsigned width, height;
  std::vector<float> strength;
  std::vector<std::uint32_t> code;

  NonmaxFixture(unsigned w, unsigned h)
      : width(w), height(h), strength(std::size_t{w} * h + 2 * w, 0.0f), code(std::size_t{w} * h + 2 * w, 0) {
    // The tail holds 1000, above any strength in the cases, so a neighbour read from it would
    // suppress the pixel. Tail codes stay 0.
    for (std::size_t i = std::size_t{w} * h; i < strength.size(); ++i) strength[i] = 1000.0f;
  }
  // Sets strength and code of one pixel. The code defaults to 0, which compares left and right.
  void set(unsigned x, unsigned y, float s, std::uint32_t c = 0) {
    strength[std::size_t{y} * width + x] = s;
    code[std::size_t{y} * width + x] = c;
  }
};

TEST(NonmaxSuppression, KeepsOnlyStrictMaximaAlongTheDirectionLine) {
  struct Pixel {
    unsigned x, y;
    float strength;
    std::uint32_t code;
  };
  struct Expect {
    unsigned x, y;
    float out;
  };
  struct Case {
    const char* name;
    unsigned width, height;
    std::vector<Pixel> pixels;
    std::vector<Expect> expect;
  };
  // Each case lists the pixels it sets, all others being 0 with code 0, and the outputs to check.
  // In 32 x 32 the four tiles meet at 16, so the seam cases read across tiles.
  const Case cases[] = {
      {"2-7-5 row", 32, 32, {{9, 4, 2, 0}, {10, 4, 7, 0}, {11, 4, 5, 0}}, {{10, 4, 7}, {9, 4, 0}, {11, 4, 0}}},
      {"plateau", 32, 32, {{9, 4, 3, 0}, {10, 4, 7, 0}, {11, 4, 7, 0}, {12, 4, 3, 0}}, {{10, 4, 0}, {11, 4, 0}}},
      {"code 90 ignores its side neighbours",
       32,
       32,
       {{10, 4, 5, 90}, {10, 3, 4, 0}, {10, 5, 4, 0}, {11, 4, 9, 0}, {9, 4, 9, 0}},
       {{10, 4, 5}}},
      {"code 90 against a larger neighbour below", 32, 32, {{10, 4, 5, 90}, {10, 5, 6, 0}}, {{10, 4, 0}}},
      {"code 45 compares (x+1, y-1) and (x-1, y+1)",
       32,
       32,
       {{5, 5, 5, 45}, {6, 4, 4, 0}, {4, 6, 4, 0}, {4, 4, 9, 0}, {6, 6, 9, 0}, {6, 5, 9, 0}, {5, 4, 9, 0}},
       {{5, 5, 5}}},
      {"code 45 against a larger (x-1, y+1)", 32, 32, {{5, 5, 5, 45}, {4, 6, 6, 0}}, {{5, 5, 0}}},
      {"code 135 compares (x-1, y-1) and (x+1, y+1)",
       32,
       32,
       {{5, 5, 5, 135}, {4, 4, 4, 0}, {6, 6, 4, 0}, {6, 4, 9, 0}, {4, 6, 9, 0}, {6, 5, 9, 0}, {5, 6, 9, 0}},
       {{5, 5, 5}}},
      {"code 135 against a larger (x+1, y+1)", 32, 32, {{5, 5, 5, 135}, {6, 6, 6, 0}}, {{5, 5, 0}}},
      {"image corner counts 0.0 outside", 32, 32, {{0, 0, 4, 135}, {1, 1, 3, 0}}, {{0, 0, 4}}},
      {"zero strength is never kept", 32, 32, {{7, 7, 0, 0}}, {{7, 7, 0}}},
      {"seam (15, 16) reads (16, 15) through the corner cell",
       32,
       32,
       {{15, 16, 5, 45}, {16, 15, 6, 0}},
       {{15, 16, 0}}},
      {"seam (15, 16) reads (14, 17)", 32, 32, {{15, 16, 5, 45}, {14, 17, 6, 0}}, {{15, 16, 0}}},
      {"seam (15, 16) kept above both", 32, 32, {{15, 16, 5, 45}, {16, 15, 4, 0}, {14, 17, 4, 0}}, {{15, 16, 5}}},
      {"seam (16, 15) reads (15, 16) through the bottom-left corner cell",
       32,
       32,
       {{16, 15, 5, 45}, {15, 16, 6, 0}},
       {{16, 15, 0}}},
      {"seam (15, 15) reads (16, 16)", 32, 32, {{15, 15, 5, 135}, {16, 16, 6, 0}}, {{15, 15, 0}}},
      {"seam (16, 16) reads (15, 15)", 32, 32, {{16, 16, 5, 135}, {15, 15, 6, 0}}, {{16, 16, 0}}},
      // (0, 6) is the element after (31, 5), and the tail behind the image holds 1000.
      {"last column counts 0.0 on its right", 32, 32, {{31, 5, 3, 0}, {30, 5, 2, 0}, {0, 6, 9, 0}}, {{31, 5, 3}}},
      {"last row counts 0.0 below", 32, 32, {{5, 31, 3, 90}, {5, 30, 2, 0}}, {{5, 31, 3}}},
      {"bottom-right corner", 32, 32, {{31, 31, 3, 135}, {30, 30, 2, 0}}, {{31, 31, 3}}},
      {"first column counts 0.0 on its left", 32, 32, {{0, 5, 3, 0}, {1, 5, 2, 0}, {31, 4, 9, 0}}, {{0, 5, 3}}},
      {"40 x 37: x = 31 compares the pixel x = 32 outside the tiles",
       40,
       37,
       {{31, 5, 5, 0}, {32, 5, 6, 0}, {31, 8, 5, 0}, {32, 8, 4, 0}, {31, 31, 5, 90}, {31, 32, 6, 0}},
       {{31, 5, 0}, {31, 8, 5}, {31, 31, 0}}},
  };
  for (const Case& c : cases) {
    NonmaxFixture f(c.width, c.height);
    for (const Pixel& p : c.pixels) f.set(p.x, p.y, p.strength, p.code);
    // Each case runs in all three orders on the same fixture, since the kernel only reads its
    // inputs.
    for (ThreadOrder order : {ThreadOrder::forward, ThreadOrder::reversed, ThreadOrder::shuffled}) {
      const std::vector<float> out = runNonmax(f.code, f.strength, c.width, c.height, order);
      for (const Expect& e : c.expect)
        EXPECT_EQ(out[std::size_t{e.y} * c.width + e.x], e.out) << c.name << " at (" << e.x << ", " << e.y << ")";
      // Besides the listed pixels, every pixel outside the whole tiles must keep the sentinel; of
      // these cases only 40 x 37 has any.
      for (unsigned y = 0; y < c.height; ++y)
        for (unsigned x = 0; x < c.width; ++x)
          if (!inWholeTile(x, y, c.width, c.height)) {
            ASSERT_EQ(out[std::size_t{y} * c.width + x], strengthSentinel)
                << c.name << " wrote (" << x << ", " << y << ")";
          }
    }
  }
}

class NonmaxOrders : public ::testing::TestWithParam<ThreadOrder> {};

TEST_P(NonmaxOrders, MatchesGoldOnRandomImagesAndWritesOnlyWholeTiles) {
  struct Size {
    unsigned width, height;
  };
  // Sizes again include strips outside the tiles, and 33 x 15 has no tiles at all.
  const Size sizes[] = {{16, 16}, {17, 17}, {40, 37}, {48, 33}, {64, 16}, {33, 15}};
  const std::uint32_t codes[] = {0, 45, 90, 135};
  std::mt19937 random(99);
  // Few distinct strengths, so that ties and plateaus are common.
  std::uniform_int_distribution<int> level(0, 5);
  std::uniform_int_distribution<int> pick(0, 3);
  for (const Size s : sizes) {
    const std::size_t pixels = std::size_t{s.width} * s.height;
    std::vector<float> strength(pixels);
    std::vector<std::uint32_t> code(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      // Levels times 1.5 give 0 to 7.5 in steps of 1.5, all exact in float, so comparing exactly
      // with the gold holds. Level 0 gives zero strength, which is never kept.
      strength[i] = static_cast<float>(level(random)) * 1.5f;
      code[i] = codes[pick(random)];
    }
    const std::vector<float> out = runNonmax(code, strength, s.width, s.height, GetParam());
    const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool tile = inWholeTile(static_cast<unsigned>(x), static_cast<unsigned>(y), s.width, s.height);
        // The gold treats outside the image as 0.0 but reads pixels outside the tiles and inside
        // the image at their real strength, as the 40 x 37 fixture case also checks.
        const float expected = tile ? goldSuppressed(strength, code, w, h, x, y) : strengthSentinel;
        // Floats are compared exactly. Outside the tiles the sentinel is expected.
        ASSERT_EQ(out[static_cast<std::size_t>(y * w + x)], expected)
            << s.width << " x " << s.height << " at (" << x << ", " << y << ")";
      }
  }
}

// Runs the random suppression test once per worker order.
INSTANTIATE_TEST_SUITE_P(Nonmax, NonmaxOrders,
                         ::testing::Values(ThreadOrder::forward, ThreadOrder::reversed, ThreadOrder::shuffled));

}  // namespace
}  // namespace quarlen
