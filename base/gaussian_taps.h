// The two 15-tap tables of the Gaussian passes: the sampled Gaussian over offsets -7..7, normalised
// to sum 1, computed along two roads (with and without the 1 / (2 pi sigma^2) factor) that may
// differ in the last bit.
#pragma once

#include <array>
#include <cstddef>

namespace quarlen {

// The passes reach 7 pixels either side.
inline constexpr unsigned GAUSS_TAPS = 15;
inline constexpr unsigned GAUSS_HALO = 7;

using GaussTable = std::array<float, GAUSS_TAPS>;
inline constexpr std::size_t GAUSS_TAP_BYTES = sizeof(GaussTable);

struct GaussianTaps {
  GaussTable scaledTaps;    // for the horizontal pass
  GaussTable unscaledTaps;  // for the vertical pass
};

// The tables for sigma > 0.
GaussianTaps computeGaussianTaps(float sigma);

}  // namespace quarlen
