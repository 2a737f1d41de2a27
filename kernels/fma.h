// The fused multiply-add of the formulas: a * b + c rounded once, as IEEE 754 fixes it, with the
// same result on the GPU, on every CPU and with every C library.
//
// Where the compiler has the processor's instruction (QUARLEN_HARDWARE_FMA, and the GPU) it is
// that instruction. Elsewhere fmaf would be a call into the C library, and MinGW-w64's fmaf is not
// correctly rounded, so the sum is formed in double instead: the product of two floats is exact in
// double (24 + 24 bits), and the sum is rounded to odd (an inexact sum whose last bit is even moves
// one unit toward what was lost). A value rounded to odd in 53 bits and then to nearest in 24 gives
// the correctly rounded float; plain rounding to nearest twice would not, where the double sum
// lands exactly halfway between two floats.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/platform.h"

namespace quarlen {

QUARLEN_HD QUARLEN_INLINE float fusedMultiplyAdd(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
  return __fmaf_rn(a, b, c);
#elif defined(QUARLEN_HARDWARE_FMA)
  return fmaf(a, b, c);
#else
  const double product = static_cast<double>(a) * static_cast<double>(b);
  const double addend = static_cast<double>(c);
  const double sum = product + addend;
  // What the rounding of the sum lost, exactly (Knuth's two-sum); NaN when an operand is infinite
  // or NaN, and then the sum stands as it is.
  const double addendPart = sum - product;
  const double lost = (product - (sum - addendPart)) + (addend - addendPart);
  const bool inexact = lost < 0.0 || lost > 0.0;
  std::uint64_t bits = std::bit_cast<std::uint64_t>(sum);
  const std::uint64_t towardLost = (lost > 0.0) == (sum > 0.0) ? 1u : ~std::uint64_t{0};
  bits += inexact && (bits & 1u) == 0 ? towardLost : 0u;
  return static_cast<float>(std::bit_cast<double>(bits));
#endif
}

}  // namespace quarlen
