// Direction codes: the gradient angle quantised to one of the four lines through a pixel.
//
// The angle a = atan2(gy, gx) is measured from increasing x toward decreasing y (gy grows toward
// the first row). It is compared, in single precision, with the float thresholds T1, T3, T5 and T7
// nearest to pi/8, 3pi/8, 5pi/8 and 7pi/8:
//
//   code 45:  T1 < a <= T3   or  -T7 <= a < -T5
//   code 90:  T3 < a <= T5   or  -T5 <= a < -T3
//   code 135: T5 < a <= T7   or  -T3 <= a < -T1
//   code 0:   everything else: |a| <= T1, |a| > T7, and a NaN angle
//
// quantiseAngle() is that comparison. directionCode() gives, for every pair of floats, the code
// that quantiseAngle() gives for the correctly rounded single-precision arc tangent, without
// computing an arc tangent at all; see the argument above it. Library arc tangents differ between
// the CPU and the GPU in their last bit, so this rule is what makes both give the same codes.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/block.h"

namespace quarlen {

inline constexpr float DIRECTION_T1 = 0.392699093f;  // pi/8, slightly above
inline constexpr float DIRECTION_T3 = 1.17809725f;   // 3pi/8, slightly above
inline constexpr float DIRECTION_T5 = 1.96349537f;   // 5pi/8, slightly below
inline constexpr float DIRECTION_T7 = 2.74889350f;   // 7pi/8, slightly below

inline constexpr std::uint32_t DIRECTION_HORIZONTAL = 0;  // neighbours (x + 1, y), (x - 1, y)
inline constexpr std::uint32_t DIRECTION_RISING = 45;     // neighbours (x + 1, y - 1), (x - 1, y + 1)
inline constexpr std::uint32_t DIRECTION_VERTICAL = 90;   // neighbours (x, y + 1), (x, y - 1)
inline constexpr std::uint32_t DIRECTION_FALLING = 135;   // neighbours (x - 1, y - 1), (x + 1, y + 1)

// The code of angle a (radians), by the single-precision comparisons above, in their order.
QUARLEN_HD QUARLEN_INLINE std::uint32_t quantiseAngle(float a) {
  const bool rising = (DIRECTION_T1 < a && a <= DIRECTION_T3) || (-DIRECTION_T7 <= a && a < -DIRECTION_T5);
  const bool vertical = (DIRECTION_T3 < a && a <= DIRECTION_T5) || (-DIRECTION_T5 <= a && a < -DIRECTION_T3);
  const bool falling = (DIRECTION_T5 < a && a <= DIRECTION_T7) || (-DIRECTION_T3 <= a && a < -DIRECTION_T1);
  return rising ? DIRECTION_RISING : vertical ? DIRECTION_VERTICAL : falling ? DIRECTION_FALLING : DIRECTION_HORIZONTAL;
}

// atan2(gy, gx) in single precision; 0 for the zero vector, whatever the signs of its zeros. The
// angle the codes are defined over; directionCode() does not use it.
QUARLEN_HD QUARLEN_INLINE float gradientAngle(float gx, float gy) {
  return (gx == 0.0f && gy == 0.0f) ? 0.0f : atan2f(gy, gx);
}

// ---- The exact rule ---------------------------------------------------------------------------
//
// Let theta be the exact angle of (gx, gy) and a = RN(theta) its correctly rounded float. Every
// comparison above with a positive angle is `T < a` or `a <= T`, and RN(theta) > T holds exactly
// when theta lies above the midpoint M between T and the next float above it. (theta never equals
// M: M is a nonzero rational, and the arc tangent of a nonzero rational ratio is transcendental,
// as is pi minus it.) Negative angles mirror positive ones with 45 and 135 swapped, so the code
// depends on phi = |theta| and the signs only. Folded into the first quadrant, psi = atan(|gy|/|gx|)
// is phi when gx > 0 and pi - phi when gx < 0, and the four midpoints become bounds on
// |gy| / |gx|:
//
//   right half (gx > 0): code 0 if |gy| < |gx| tan(M1), code 90 if |gy| > |gx| tan(M3)
//   left half  (gx < 0): code 0 if |gy| < |gx| tan(pi - M7), code 90 if |gy| > |gx| tan(pi - M5)
//   otherwise a diagonal: 45 when gx and gy have the same sign, else 135.
//
// gx = 0 with gy != 0 is straight up or down (code 90), gy = 0 is code 0 on either half, and the
// zero vector is code 0, as atan2 gives them. Each of the four constants c = tan(...) is held as
// a pair hi + lo of doubles, within 2^-108 of c (relative); they were computed to 80 digits.
//
// Why the comparison |gy| > |gx| c can be decided exactly in double precision. Two floats have
// significands below 2^24, so for ratios within a few percent of c (0.41 < c < 2.42)
// |gy| / |gx| = P / Q with whole P, Q < 2^26. The continued fractions of the four constants have
// a convergent denominator q between 2^23 and 2^26 followed by one q' above 2^26 and below 2^29, so
// by the best-approximation property |Q c - P| > 1 / (q + q') > 2^-30 for every Q < 2^26, and
// |gy| / |gx| differs from c by more than 2^-58 c. (Ratios further from c are decided by any
// evaluation.) The evaluation below errs by less than 2^-103 c |gx|:
//   p + e = |gx| hi exactly (two-product: the float |gx| has 24 significant bits, so e is exact);
//   d = |gy| - p is exact where it matters (Sterbenz: |gy| and p within a factor 2; otherwise d is
//   at least p / 2 away from 0 and the small terms below cannot change its sign);
//   t = fma(|gx|, lo, e) is rounded once, by at most 2^-53 |t| < 2^-104 p;
//   and the sign of d - t is the sign of its rounding.
// So the sign found is the sign of |gy| - |gx| c, for every pair of finite floats, subnormals
// included (none of the products under- or overflows in double precision). Infinities and NaN
// take the atan2 special values: both infinite is a diagonal, one infinite is code 0 or 90 by
// which, and a NaN is code 0.
//
// Both the CPU and the GPU compute this identically: conversions from float to double, double
// products, differences and fused multiply-adds, all correctly rounded by IEEE 754, and compares.
// The tests check it against the arc tangent on every whole-number gradient and on a large sample
// of arbitrary floats.

namespace direction_detail {

// tan(M1), tan(M3): the right half's bounds on |gy| / |gx|.
inline constexpr double TAN_M1_HI = 0x1.a8279ba7ae53fp-2;
inline constexpr double TAN_M1_LO = -0x1.a5e5d7e8e14b5p-57;
inline constexpr double TAN_M3_HI = 0x1.3504f6c9bb353p+1;
inline constexpr double TAN_M3_LO = -0x1.1cdfd41c1717cp-53;
// tan(pi - M7), tan(pi - M5): the left half's.
inline constexpr double TAN_PI_M7_HI = 0x1.a82795f4011e1p-2;
inline constexpr double TAN_PI_M7_LO = 0x1.cb21e5a19ca63p-56;
inline constexpr double TAN_PI_M5_HI = 0x1.3504f1c7c4e6ep+1;
inline constexpr double TAN_PI_M5_LO = 0x1.ea824f5faeff2p-55;

// Correctly rounded double operations, spelled out on the GPU so that no compiler setting can fuse
// or reorder them.
QUARLEN_HD QUARLEN_INLINE double mulRn(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dmul_rn(a, b);
#else
  return a * b;
#endif
}
QUARLEN_HD QUARLEN_INLINE double subRn(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dsub_rn(a, b);
#else
  return a - b;
#endif
}
QUARLEN_HD QUARLEN_INLINE double fmaRn(double a, double b, double c) {
#if defined(__CUDA_ARCH__)
  return __fma_rn(a, b, c);
#else
  return std::fma(a, b, c);
#endif
}

// Whether ay > ax (hi + lo) for finite ax, ay >= 0, exactly; see the argument above.
QUARLEN_HD QUARLEN_INLINE bool ratioAbove(double ax, double ay, double hi, double lo) {
  const double p = mulRn(ax, hi);
  const double e = fmaRn(ax, hi, -p);
  const double t = fmaRn(ax, lo, e);
  return subRn(subRn(ay, p), t) > 0.0;
}

}  // namespace direction_detail

// The direction code of any gradient, NaN and infinities included: the code of the correctly
// rounded atan2f, decided exactly. Branch-free.
QUARLEN_HD QUARLEN_INLINE std::uint32_t directionCode(float gx, float gy) {
  using namespace direction_detail;
  const float fx = fabsf(gx);
  const float fy = fabsf(gy);
  const bool left = gx < 0.0f;
  const bool nan = fx != fx || fy != fy;
  const bool infinite = fx == INFINITY || fy == INFINITY;
  // Infinite components are compared as they stand: both infinite is a diagonal.
  const double ax = infinite ? (fx == INFINITY ? 1.0 : 0.0) : static_cast<double>(fx);
  const double ay = infinite ? (fy == INFINITY ? 1.0 : 0.0) : static_cast<double>(fy);
  const bool aboveLow = ratioAbove(ax, ay, left ? TAN_PI_M7_HI : TAN_M1_HI, left ? TAN_PI_M7_LO : TAN_M1_LO);
  const bool aboveHigh = ratioAbove(ax, ay, left ? TAN_PI_M5_HI : TAN_M3_HI, left ? TAN_PI_M5_LO : TAN_M3_LO);
  const std::uint32_t diagonal = (gx > 0.0f) == (gy > 0.0f) ? DIRECTION_RISING : DIRECTION_FALLING;
  return (nan || !aboveLow) ? DIRECTION_HORIZONTAL : aboveHigh ? DIRECTION_VERTICAL : diagonal;
}

#if !defined(__CUDA_ARCH__)

// ---- Whole-number gradients on the CPU ------------------------------------------------------------
//
// The Sobel passes produce whole numbers from -1020 to 1020. For those, the exact angle of every
// pair lies at least 1.6 units in the last place away from every threshold, and |gy| and |gx| tan(T)
// lie at least 3.7e-4 apart, far beyond the rounding of one double product: wholeGradientCode()
// decides their codes with one product per threshold, which the fused CPU schedule vectorises. The
// tests check that it equals directionCode() on every pair.

inline constexpr float WHOLE_GRADIENT_LIMIT = 1020.0f;

// tan(T) of each threshold as a real number, for angles folded into 0 <= phi <= pi/2 about the
// x axis: phi = |a| when gx >= 0, phi = pi - |a| when gx < 0.
inline constexpr double TAN_T1 = 0.41421357517586482;           // right half: |a| <= T1 is code 0
inline constexpr double TAN_T3 = 2.4142135827301394;            // right half: |a| > T3 is code 90
inline constexpr double TAN_PI_MINUS_T5 = 2.4142137997820234;   // left half: |a| <= T5 is code 90
inline constexpr double TAN_PI_MINUS_T7 = 0.41421364733167221;  // left half: |a| > T7 is code 0

// How far g lies from the whole number nearest to it clamped into [-1020, 1020]: 0 exactly when g
// is a whole number in that range (either zero), positive otherwise, NaN for NaN. Adding and
// subtracting 1.5 * 2^23 rounds a float of magnitude up to 2^22 to a whole number, exactly for whole
// ones, in every rounding mode. Plain float arithmetic and selects: a conversion to int here would
// be moved into a branch by the compiler and keep the loop from being vectorised.
QUARLEN_INLINE float wholeGradientOffset(float g) {
  constexpr float roundingShift = 12582912.0f;                                  // 1.5 * 2^23
  const float low = !(g >= -WHOLE_GRADIENT_LIMIT) ? -WHOLE_GRADIENT_LIMIT : g;  // NaN becomes the bound
  const float clamped = low > WHOLE_GRADIENT_LIMIT ? WHOLE_GRADIENT_LIMIT : low;
  const float whole = (clamped + roundingShift) - roundingShift;
  return std::fabs(whole - g);
}

// Whether both components are whole numbers from -1020 to 1020. One comparison for the pair: with
// two, the compiler branches between them, and a loop over it is no longer vectorised.
QUARLEN_INLINE bool areWholeGradients(float gx, float gy) {
  return wholeGradientOffset(gx) + wholeGradientOffset(gy) == 0.0f;
}

// The code of a gradient whose components are whole numbers from -1020 to 1020, without an arc
// tangent; equal to directionCode() of the same pair. Branch-free.
QUARLEN_INLINE std::uint32_t wholeGradientCode(float gx, float gy) {
  const double ax = std::fabs(static_cast<double>(gx));
  const double ay = std::fabs(static_cast<double>(gy));
  const bool left = gx < 0.0f;
  const double tanLow = left ? TAN_PI_MINUS_T7 : TAN_T1;
  const double tanHigh = left ? TAN_PI_MINUS_T5 : TAN_T3;
  const bool horizontal = !(ay > ax * tanLow);  // also the zero vector
  const bool vertical = ay > ax * tanHigh;
  const std::uint32_t diagonal = (gx > 0.0f) == (gy > 0.0f) ? DIRECTION_RISING : DIRECTION_FALLING;
  return horizontal ? DIRECTION_HORIZONTAL : vertical ? DIRECTION_VERTICAL : diagonal;
}

// wholeGradientCode() in single precision, twice the lanes per vector and no conversions. Exact on
// the same pairs: each tan(T) rounded to a float errs by less than 2^-24 of it, the product |gx| tan
// by as much again, so |gx| tan(T) is computed within 5e-5 of its value for |gx| <= 1020, well inside
// the 3.7e-4 that separates it from every whole |gy|. The build never contracts the product into a
// fused multiply-add (-ffp-contract=off); a fused one would only err less. The tests check it
// against directionCode() on every pair.
inline constexpr float TAN_T1_SINGLE = static_cast<float>(TAN_T1);
inline constexpr float TAN_T3_SINGLE = static_cast<float>(TAN_T3);
inline constexpr float TAN_PI_MINUS_T5_SINGLE = static_cast<float>(TAN_PI_MINUS_T5);
inline constexpr float TAN_PI_MINUS_T7_SINGLE = static_cast<float>(TAN_PI_MINUS_T7);

QUARLEN_INLINE std::uint32_t wholeGradientCodeSingle(float gx, float gy) {
  const float ax = std::fabs(gx);
  const float ay = std::fabs(gy);
  const bool left = gx < 0.0f;
  const float tanLow = left ? TAN_PI_MINUS_T7_SINGLE : TAN_T1_SINGLE;
  const float tanHigh = left ? TAN_PI_MINUS_T5_SINGLE : TAN_T3_SINGLE;
  const bool horizontal = !(ay > ax * tanLow);  // also the zero vector
  const bool vertical = ay > ax * tanHigh;
  const std::uint32_t diagonal = (gx > 0.0f) == (gy > 0.0f) ? DIRECTION_RISING : DIRECTION_FALLING;
  return horizontal ? DIRECTION_HORIZONTAL : vertical ? DIRECTION_VERTICAL : diagonal;
}

#endif

}  // namespace quarlen
