// a * b + c of three floats worked out exactly in integers and rounded once to the nearest float
// (ties to even): the reference for the fused multiply-adds, which owes nothing to the C library's
// fmaf nor to the processor's instruction.
//
// Every operand; a result beyond the largest float is an infinity, and subnormal results are
// rounded to their own steps.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace quarlen::testing {

namespace exact_detail {

// x = mantissa * 2^exponent, the mantissa a whole number with its sign.
struct Scaled {
  __int128 mantissa;
  int exponent;
};

inline Scaled scaled(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const int biased = static_cast<int>((bits >> 23) & 0xFF);
  const std::int64_t fraction = bits & 0x7FFFFF;
  const std::int64_t magnitude = biased == 0 ? fraction : fraction | 0x800000;
  const int exponent = (biased == 0 ? 1 : biased) - 150;
  return {(bits >> 31) != 0 ? -magnitude : magnitude, exponent};
}

inline double powerOfTwo(int k) {
  if (k < -1022) return 0.0;
  if (k > 1023) return HUGE_VAL;
  return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + k) << 52);
}

}  // namespace exact_detail

inline float exactMultiplyAdd(float a, float b, float c) {
  using namespace exact_detail;
  // Infinities and NaN: no rounding is involved, and double arithmetic gives the one answer.
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c))
    return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) + static_cast<double>(c));
  const Scaled x = scaled(a);
  const Scaled y = scaled(b);
  Scaled high{x.mantissa * y.mantissa, x.exponent + y.exponent};
  Scaled low = scaled(c);
  if (high.mantissa == 0) high = {0, low.exponent};
  if (low.mantissa == 0) low = {0, high.exponent};
  if (high.exponent < low.exponent) std::swap(high, low);
  if (high.exponent - low.exponent > 60) {
    // The smaller term lies far below the last place of the result and can only break a tie: a
    // unit just below the larger term's last bit, of its sign, rounds the same.
    high = {high.mantissa * 256, high.exponent - 8};
    low = {low.mantissa > 0 ? 1 : low.mantissa < 0 ? -1 : 0, high.exponent};
  }
  const __int128 sum = high.mantissa * (__int128{1} << (high.exponent - low.exponent)) + low.mantissa;
  if (sum == 0) return 0.0f;
  unsigned __int128 magnitude = static_cast<unsigned __int128>(sum < 0 ? -sum : sum);
  int bits = 0;
  for (unsigned __int128 m = magnitude; m != 0; m >>= 1) ++bits;
  // Keep 24 significant bits, or fewer where the result is subnormal (steps of 2^-149).
  int exponent = low.exponent;
  const int drop = bits - 24 > -149 - exponent ? bits - 24 : -149 - exponent;
  if (drop > bits) {
    magnitude = 0;  // below half the smallest step
  } else if (drop > 0) {
    const unsigned __int128 rest = magnitude & ((static_cast<unsigned __int128>(1) << drop) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
    magnitude >>= drop;
    if (rest > half || (rest == half && (magnitude & 1) != 0)) ++magnitude;
  }
  if (drop > 0) exponent += drop;
  const double value = static_cast<double>(static_cast<std::uint64_t>(magnitude)) * powerOfTwo(exponent);
  const double rounded = value > 0x1.fffffep127 ? HUGE_VAL : value;
  return static_cast<float>(sum < 0 ? -rounded : rounded);
}

}  // namespace quarlen::testing
