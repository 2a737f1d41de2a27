// The 3-tap separable Sobel passes. The schedule runs the pair twice over the grey image: derivative
// taps across columns and smoothing taps across rows give the horizontal gradient, smoothing taps
// across columns and derivative taps across rows the vertical one. The windows, the truncation of
// the horizontal pass and the zeros outside the image are those of the Gaussian passes, with a halo
// of one pixel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/geometry.h"
#include "kernels/module.h"
#include "kernels/separable.h"

namespace quarlen {

// The four 3-tap tables of the Sobel passes, as the schedules hand them to the kernels.
inline constexpr std::array<float, 3> SOBEL_DERIV_TAPS_X = {-1.0f, 0.0f, 1.0f};
inline constexpr std::array<float, 3> SOBEL_SMOOTH_TAPS_Y = {1.0f, 2.0f, 1.0f};
inline constexpr std::array<float, 3> SOBEL_SMOOTH_TAPS_X = {1.0f, 2.0f, 1.0f};
inline constexpr std::array<float, 3> SOBEL_DERIV_TAPS_Y = {1.0f, 0.0f, -1.0f};

inline constexpr unsigned SOBEL_TAPS = 3;

// The same taps as whole numbers, for separable::wholeThreeTapSum (the fused CPU path); a tap that
// is no whole number stops the build.
constexpr std::array<std::int32_t, 3> wholeTaps(const std::array<float, 3>& taps) {
  std::array<std::int32_t, 3> whole{};
  for (std::size_t i = 0; i < taps.size(); ++i) {
    whole[i] = static_cast<std::int32_t>(taps[i]);
    if (static_cast<float>(whole[i]) != taps[i]) throw "a Sobel tap that is no whole number";
  }
  return whole;
}
inline constexpr std::array<std::int32_t, 3> SOBEL_DERIV_WHOLE_X = wholeTaps(SOBEL_DERIV_TAPS_X);
inline constexpr std::array<std::int32_t, 3> SOBEL_SMOOTH_WHOLE_Y = wholeTaps(SOBEL_SMOOTH_TAPS_Y);
inline constexpr std::array<std::int32_t, 3> SOBEL_SMOOTH_WHOLE_X = wholeTaps(SOBEL_SMOOTH_TAPS_X);
inline constexpr std::array<std::int32_t, 3> SOBEL_DERIV_WHOLE_Y = wholeTaps(SOBEL_DERIV_TAPS_Y);

// Rows of formatData, truncated toward zero (t), filtered with the 3 taps of `kernel` into xPassData:
//   xPassData(x, y) = (k[1] * t(x, y) + k[0] * t(x - 1, y)) + k[2] * t(x + 1, y).
// Block 16 x 16; shared 1164 bytes (smem 16 x 18 integers: image columns 16 * bx - 1 .. 16 * bx + 16
// of the tile rows; k 3 floats); 2 barriers. iHeight is not read. Writes exactly the tile's pixels.
struct SobelSeparablePassX {
  static constexpr KernelId id = KernelId::sobelSeparablePassX;
  using Params = ParamList<const float*, float*, std::uint16_t, std::uint16_t, const float*>;
  struct Shared {
    std::int32_t smem[TILE_SIZE][TILE_SIZE + 2];
    float k[SOBEL_TAPS];
  };
  template <class Block>
  QUARLEN_HD static void run(Block& block, Shared& shared, const float* formatData, float* xPassData,
                             std::uint16_t iWidth, std::uint16_t, const float* kernel) {
    const unsigned tileX = TILE_SIZE * block.bx;
    const unsigned tileY = TILE_SIZE * block.by;
    separable::stageRowWindows(block, shared.smem, shared.k, formatData, kernel, iWidth);
    block.phase([&](Thread t) {
      const std::int32_t* window = shared.smem[t.ty] + t.tx;
      const float sum = separable::threeTapSum(shared.k, static_cast<float>(window[0]), static_cast<float>(window[1]),
                                               static_cast<float>(window[2]));
      separable::tileRow(xPassData, tileX, tileY + t.ty, iWidth)[t.tx] = sum;
    });
  }
};

// Columns of xPassData, unchanged (p), filtered with the 3 taps of `kernel` into oData:
//   oData(x, y) = (k[1] * p(x, y) + k[0] * p(x, y - 1)) + k[2] * p(x, y + 1).
// Block 16 x 16; shared 1164 bytes (smem 18 x 16 floats: image rows 16 * by - 1 .. 16 * by + 16 of
// the tile columns; k 3 floats); 2 barriers. Writes exactly the tile's pixels.
struct SobelSeparablePassY {
  static constexpr KernelId id = KernelId::sobelSeparablePassY;
  using Params = ParamList<const float*, float*, std::uint16_t, std::uint16_t, const float*>;
  struct Shared {
    float smem[TILE_SIZE + 2][TILE_SIZE];
    float k[SOBEL_TAPS];
  };
  template <class Block>
  QUARLEN_HD static void run(Block& block, Shared& shared, const float* xPassData, float* oData, std::uint16_t iWidth,
                             std::uint16_t iHeight, const float* kernel) {
    const unsigned tileX = TILE_SIZE * block.bx;
    const unsigned tileY = TILE_SIZE * block.by;
    separable::stageColumnWindows(block, shared.smem, shared.k, xPassData, kernel, iWidth, iHeight);
    block.phase([&](Thread t) {
      const float sum = separable::threeTapSum(shared.k, shared.smem[t.ty][t.tx], shared.smem[t.ty + 1][t.tx],
                                               shared.smem[t.ty + 2][t.tx]);
      separable::tileRow(oData, tileX, tileY + t.ty, iWidth)[t.tx] = sum;
    });
  }
};

}  // namespace quarlen
