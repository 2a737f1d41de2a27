// The transfer kernels: caller bytes -> grey floats, edge map -> caller bytes, and the grey round
// trip, against per-pixel formulas over the caller's column-major layout.
#include "kernels/transfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/exact_fma.h"
#include "support/fixtures.h"

namespace quarlen {
namespace {

using cpu::CpuExecutor;
using cpu::ThreadOrder;
using testing::randomImage;

// Fill value for float outputs: a pixel no kernel writes stays NaN, which std::isnan detects and
// which equals no grey level.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// One block per whole 16x16 tile, and the division truncates, so partial tiles on the right or
// bottom get no block: 17x17 gives a 1x1 grid, 15x15 a 0x0 grid that runs nothing.
Dim3 gridFor(std::uint32_t width, std::uint32_t height) { return Dim3{width / 16, height / 16, 1}; }

// The grey level of one colour pixel, written out: plane 1 times 0.59, then plane 0 times 0.11 and
// plane 2 times 0.3 added with one rounding each, truncated toward zero.
float goldGrey(std::uint8_t c0, std::uint8_t c1, std::uint8_t c2) {
  // The plane-1 product is rounded to float on its own before the two fused steps, so the order of
  // the terms matters to the last bit: (0, 255, 0) gives about 150.45, hence 150.
  float t = static_cast<float>(c1) * 0.59f;
  t = testing::exactMultiplyAdd(static_cast<float>(c0), 0.11f, t);
  t = testing::exactMultiplyAdd(static_cast<float>(c2), 0.3f, t);
  // Truncation, not rounding: (255, 0, 0) gives about 28.05, hence 28, and (0, 0, 255) gives about
  // 76.5, hence 76.
  return std::trunc(t);
}

// Reads the caller's layout independently of byteOffset: y varies fastest, then x in steps of
// height, then plane in steps of width * height; x 17, y 5, plane 1 in 32x16 gives 5 + 272 + 512 =
// 789.
std::uint8_t byteAt(const std::vector<std::uint8_t>& image, std::uint32_t x, std::uint32_t y, std::uint32_t plane,
                    std::uint32_t width, std::uint32_t height) {
  return image[y + x * height + plane * width * height];
}

TEST(Layout, PlacesPixelsInTheByteAndFloatImages) {
  EXPECT_EQ(byteOffset(17, 5, 1, 32, 16), 789u);
  // The float image is row-major instead, 5 * 32 + 17 = 177, so each conversion changes the pixel
  // order between the two layouts.
  EXPECT_EQ(elementIndex(17, 5, 32), 177u);
  EXPECT_EQ(17 / TILE_SIZE, 1u);  // block (1, 0), thread (1, 5)
  EXPECT_EQ(17 % TILE_SIZE, 1u);
  EXPECT_EQ(byteOffset(1, 0, 0, 32, 16), 16u);
  EXPECT_EQ(elementIndex(1, 0, 32), 1u);
  EXPECT_EQ(wholeTileExtent(17), 16u);
  // The first argument steps by a whole 16x16 tile (256), the third by a row of 16, the second by
  // one.
  EXPECT_EQ(stagingIndex(2, 3, 4), 2u * 256 + 4 * 16 + 3);
}

TEST(Ingest, ConvertsColourPixelsWithTheGreyWeights) {
  struct Case {
    std::uint8_t c0, c1, c2;
    float grey;
  };
  // Each case sits in its own column of row 3, so all ten fit the one tile of a 16x16 image. Equal
  // planes 15, 120 and 240 expect 14, 119 and 239: the float weights leave those sums just below
  // the integer and truncation drops them, while 255 stays 255.
  const Case cases[] = {
      {0, 0, 0, 0},    {255, 255, 255, 255}, {255, 0, 0, 28},  {0, 255, 0, 150},     {0, 0, 255, 76},
      {0, 100, 0, 58}, {0, 0, 100, 30},      {15, 15, 15, 14}, {120, 120, 120, 119}, {240, 240, 240, 239},
  };
  std::vector<std::uint8_t> image(16 * 16 * 3, 0);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    image[byteOffset(i, 3, 0, 16, 16)] = cases[i].c0;
    image[byteOffset(i, 3, 1, 16, 16)] = cases[i].c1;
    image[byteOffset(i, 3, 2, 16, 16)] = cases[i].c2;
  }
  std::vector<float> grey(16 * 16, NaN);
  CpuExecutor executor;
  executor.runGrid<LoadConvertData>(gridFor(16, 16), static_cast<const std::uint8_t*>(image.data()), grey.data(),
                                    std::uint16_t{16}, std::uint16_t{16});
  for (std::uint32_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(grey[elementIndex(i, 3, 16)], cases[i].grey) << "case " << i;
}

TEST(Ingest, TakesOnePlaneBytesUnchanged) {
  std::vector<std::uint8_t> image(16 * 16, 0);
  // The one-plane kernel copies the plane-0 byte to float without weighting; the zero at (5, 9)
  // checks the value lands only at its own pixel.
  image[byteOffset(4, 9, 0, 16, 16)] = 200;
  std::vector<float> grey(16 * 16, NaN);
  CpuExecutor executor;
  executor.runGrid<LoadConvertData8>(gridFor(16, 16), static_cast<const std::uint8_t*>(image.data()), grey.data(),
                                     std::uint16_t{16}, std::uint16_t{16});
  EXPECT_EQ(grey[elementIndex(4, 9, 16)], 200.0f);
  EXPECT_EQ(grey[elementIndex(5, 9, 16)], 0.0f);
}

struct Size {
  std::uint32_t width, height;
};

class TransferSizes : public ::testing::TestWithParam<std::tuple<Size, ThreadOrder>> {
 protected:
  std::uint32_t width() const { return std::get<0>(GetParam()).width; }
  std::uint32_t height() const { return std::get<0>(GetParam()).height; }
  // True for pixels a gridFor block covers; in 17x17 the column and row at 16 are outside and must
  // stay unwritten.
  bool inTile(std::uint32_t x, std::uint32_t y) const {
    return x < wholeTileExtent(width()) && y < wholeTileExtent(height());
  }
  // Two workers in the parameter's thread order; the fixed shuffle seed makes a shuffled failure
  // repeat.
  CpuExecutor executor{{.workers = 2, .order = std::get<1>(GetParam()), .shuffleSeed = 3}};
};

TEST_P(TransferSizes, IngestMatchesTheGreyFormulaInWholeTilesAndWritesNothingElse) {
  const std::uint32_t w = width(), h = height();
  const std::vector<std::uint8_t> colour = randomImage(h, w, 3, w * 31 + h);
  std::vector<float> grey(w * h, NaN), plain(w * h, NaN);
  executor.runGrid<LoadConvertData>(gridFor(w, h), colour.data(), grey.data(), std::uint16_t(w), std::uint16_t(h));
  // Both kernels read the same three-plane image; the one-plane kernel takes plane 0 of it, as
  // checked below.
  executor.runGrid<LoadConvertData8>(gridFor(w, h), colour.data(), plain.data(), std::uint16_t(w), std::uint16_t(h));
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float g = grey[elementIndex(x, y, w)], p = plain[elementIndex(x, y, w)];
      if (inTile(x, y)) {
        ASSERT_EQ(g,
                  goldGrey(byteAt(colour, x, y, 0, w, h), byteAt(colour, x, y, 1, w, h), byteAt(colour, x, y, 2, w, h)))
            << "(" << x << ", " << y << ")";
        ASSERT_EQ(p, byteAt(colour, x, y, 0, w, h)) << "(" << x << ", " << y << ")";
      } else {
        // Outside whole tiles both outputs must still hold the NaN fill.
        ASSERT_TRUE(std::isnan(g) && std::isnan(p)) << "(" << x << ", " << y << ") is in no tile";
      }
    }
}

TEST_P(TransferSizes, OutputMarksExactlyTheEdgePixelsAndWritesOnlyWholeTiles) {
  const std::uint32_t w = width(), h = height();
  // Marks, zero, a plain value, the float just past edgeMark toward -4, and NaN, so only exact
  // equality can turn into 255.
  const float values[] = {edgeMark, candidateMark, 0.0f, 7.5f, std::nextafter(edgeMark, -4.0f), NaN, edgeMark};
  std::vector<float> strength(w * h);
  // 7919 leaves 2 modulo 7, so pixel i takes value 2i mod 7: pixels 0, 1, 2, 3 get values 0, 2, 4,
  // 6.
  for (std::uint32_t i = 0; i < strength.size(); ++i) strength[i] = values[(i * 7919u) % std::size(values)];
  constexpr std::uint8_t untouched = 0x77;
  std::vector<std::uint8_t> colour(w * h * 3, untouched), grey(w * h * 3, untouched);
  executor.runGrid<CannyBlockConverter>(gridFor(w, h), static_cast<const float*>(strength.data()), colour.data(),
                                        std::uint16_t(w), std::uint16_t(h));
  executor.runGrid<CannyBlockConverter8>(gridFor(w, h), static_cast<const float*>(strength.data()), grey.data(),
                                         std::uint16_t(w), std::uint16_t(h));
  for (std::uint32_t plane = 0; plane < 3; ++plane)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // 255 only for exactly -2.0f; every other value gives 0, NaN included since it equals
        // nothing.
        const std::uint8_t mark = strength[elementIndex(x, y, w)] == -2.0f ? 255 : 0;
        const std::uint8_t expectColour = inTile(x, y) ? mark : untouched;
        // The one-plane converter writes plane 0 only, so planes 1 and 2 keep the fill even inside
        // tiles.
        const std::uint8_t expectGrey = inTile(x, y) && plane == 0 ? mark : untouched;
        ASSERT_EQ(byteAt(colour, x, y, plane, w, h), expectColour) << "(" << x << ", " << y << ") plane " << plane;
        ASSERT_EQ(byteAt(grey, x, y, plane, w, h), expectGrey) << "(" << x << ", " << y << ") plane " << plane;
      }
}

TEST_P(TransferSizes, GreyRoundTripGivesTheIngestGreyLevelInAllThreePlanes) {
  const std::uint32_t w = width(), h = height();
  const std::vector<std::uint8_t> colour = randomImage(h, w, 3, w + 7 * h);
  std::vector<float> grey(w * h, NaN);
  std::vector<std::uint8_t> roundTrip(w * h * 3, 0x77);
  executor.runGrid<LoadConvertData>(gridFor(w, h), colour.data(), grey.data(), std::uint16_t(w), std::uint16_t(h));
  // The round trip reads the colour bytes itself; each of its planes must equal the ingest grey
  // truncated to a byte, and 0x77 outside whole tiles.
  executor.runGrid<MatlabGrayScaleTest>(gridFor(w, h), colour.data(), roundTrip.data(), std::uint16_t(w),
                                        std::uint16_t(h));
  for (std::uint32_t plane = 0; plane < 3; ++plane)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(byteAt(roundTrip, x, y, plane, w, h),
                  inTile(x, y) ? static_cast<std::uint8_t>(grey[elementIndex(x, y, w)]) : 0x77)
            << "(" << x << ", " << y << ") plane " << plane;
}

// 15: no tile; 37 and 18: heights that are not a multiple of 4; 4120: more than 256 tiles across.
INSTANTIATE_TEST_SUITE_P(Transfer, TransferSizes,
                         ::testing::Combine(::testing::Values(Size{15, 15}, Size{16, 16}, Size{17, 17}, Size{40, 37},
                                                              Size{33, 18}, Size{4120, 16}, Size{16, 4120}),
                                            ::testing::Values(ThreadOrder::forward, ThreadOrder::reversed,
                                                              ThreadOrder::shuffled)));

TEST(Transfer, MatlabGrayScaleTestIsLaunchableThroughTheRuntime) {
  testing::RegisteredExecutor device;
  CpuExecutor& executor = device.executor;
  const std::vector<std::uint8_t> colour = randomImage(32, 48, 3, 11);
  DeviceAddress in = 0, out = 0;
  ASSERT_EQ(executor.malloc(&in, colour.size()), 0);
  ASSERT_EQ(executor.malloc(&out, colour.size()), 0);
  executor.copyHostToDevice(in, colour.data(), colour.size());
  const std::uint16_t width = 48, height = 32;
  // 3x2 blocks of 16x16 threads cover 48x32 exactly, so every pixel checked below was written.
  ASSERT_EQ(executor.configureCall(Dim3{3, 2, 1}, Dim3{16, 16, 1}, 0, 0), 0);
  // Arguments are packed in parameter order: the two addresses at offsets 0 and 4, then the two
  // 16-bit sizes at 8 and 10.
  executor.setupArgument(&in, 4, 0);
  executor.setupArgument(&out, 4, 4);
  executor.setupArgument(&width, 2, 8);
  executor.setupArgument(&height, 2, 10);
  ASSERT_EQ(executor.launch(KernelId::matlabGrayScaleTest), 0);
  std::vector<std::uint8_t> result(colour.size());
  executor.copyDeviceToHost(result.data(), out, result.size());
  // Only plane 2 is compared, against the written-out formula rather than the ingest kernel.
  for (std::uint32_t x = 0; x < 48; ++x)
    for (std::uint32_t y = 0; y < 32; ++y)
      ASSERT_EQ(
          byteAt(result, x, y, 2, 48, 32),
          goldGrey(byteAt(colour, x, y, 0, 48, 32), byteAt(colour, x, y, 1, 48, 32), byteAt(colour, x, y, 2, 48, 32)));
  executor.free(in);
  executor.free(out);
}

}  // namespace
}  // namespace quarlen
