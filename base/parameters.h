// What one call is asked and what it reports, as every layer below the front ends sees it: the five
// numeric arguments after the image, the sizes the kernels take, and the account of a finished call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/options.h"
#include "base/thresholds.h"

namespace quarlen {

class GpuRuntime;

// The five numeric arguments after the image, as the gateway decodes them.
struct CannyParameters {
  std::int32_t channels = 3;
  float thresholdLow = 0.0f;
  float thresholdHigh = 0.0f;
  std::int32_t hysteresisIts = 10;
  float sigma = 0.0f;
};

// The planes of the image a call reads, and of the result it writes: 3 for a colour image, 1 for a
// grey one, none for any other channel count (the result stays zero).
inline std::int32_t channelPlanes(std::int32_t channels) { return channels == 3 ? 3 : channels == 1 ? 1 : 0; }

// The plane of a `planes`-plane image that a call reads as plane p (plane 0 weighs 0.11, plane 2
// 0.3): itself in blue-green-red order, its mirror in red-green-blue order.
inline std::int32_t sourcePlane(ColorOrder order, std::int32_t planes, std::int32_t p) {
  return order == ColorOrder::rgb ? planes - 1 - p : p;
}

// The arguments of one run of the kernels: the sizes of the image they run on and the five numbers.
struct GatewayArguments {
  std::int32_t channels = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  float thresholdLow = 0.0f;
  float thresholdHigh = 0.0f;
  std::int32_t hysteresisIts = 0;
  float sigma = 0.0f;
  // [] for a threshold: found in the image (both), or a share of thresholdHigh (thresholdLow only).
  bool lowGiven = true;
  bool highGiven = true;
  double lowValue = 0.0;  // the thresholds as given, in double precision (quantiles are read from them)
  double highValue = 0.0;
};

inline constexpr std::int32_t MAX_IMAGE_EXTENT = 65535;

// Throws QuarlenError("quarlen:imageTooLarge") when the kernels cannot take a rows x width image
// with this border: at most 65535 pixels per direction, padding included, and float images below
// 2 GiB.
void checkImageSize(std::size_t rows, std::size_t width, BorderMode border);

enum class PathTaken { fused, kernels };

const char* pathName(PathTaken path);

// What a call did: the path and backend that ran it, how many CPU workers it used, and how many
// hysteresis passes it ran before the edges stopped changing.
struct CallReport {
  PathTaken path = PathTaken::kernels;
  std::string backend;  // "cpu" or "cuda"
  unsigned workers = 0;
  std::int32_t passesRun = 0;
  Thresholds thresholds;  // the thresholds the call used, whichever way they were chosen
};

struct CallEnvironment {
  // The runtime of the kernel path; nullptr: the module's own, chosen from options.backend.
  GpuRuntime* runtime = nullptr;
  // Asked now and then during a long call (between stages and hysteresis passes, on the calling
  // thread only: hosts answer it from their own interpreter state); true stops the call with
  // QuarlenError("quarlen:interrupted") once everything it took is freed.
  std::function<bool()> interrupted;
};

}  // namespace quarlen
