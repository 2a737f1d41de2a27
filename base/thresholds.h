// How a call's thresholds are chosen: the caller's numbers, or found in the image (automatic ones,
// or quantiles of the gradient strengths). The counting itself is the schedules' (strength_counts).
#pragma once

namespace quarlen {

// How a call's two thresholds are chosen. The caller's numbers are kept in double precision: a
// quantile's p n is formed from them.
struct ThresholdRule {
  bool lowGiven = true;   // false: [] (a share of thresholdHigh)
  bool highGiven = true;  // false: [] (automatic; then lowGiven is false too)
  bool quantiles = false;   // the given thresholds are quantiles p in [0, 1] of the strengths
  double low = 0.0;
  double high = 0.0;
  double percentNotEdges = 0.7;  // the quantile of an automatic thresholdHigh
  double thresholdRatio = 0.4;   // thresholdLow as a share of thresholdHigh when not given

  // Whether the thresholds come from the strengths of the image.
  bool needsCounts() const { return !highGiven || quantiles; }
  // The caller's two numbers as they stand (the default).
  bool fixed() const { return lowGiven && highGiven && !quantiles; }
};

inline constexpr double DEFAULT_PERCENT_NOT_EDGES = 0.7;
inline constexpr double DEFAULT_THRESHOLD_RATIO = 0.4;

struct Thresholds {
  float low = 0.0f;
  float high = 0.0f;
};

}  // namespace quarlen
