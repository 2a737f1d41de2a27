// The C++ API of quarlen: one Canny call over a strided image, written into a strided result.
// The MEX gateway, the Python module and the command-line tool all end here.
//
//   CannyParameters parameters{3, 50.0f, 150.0f, 10, 1.0f};
//   CallReport report = detectEdges(image, parameters, options, edges);
//
// The call picks its path in one place (choosePath): the fused CPU schedule whenever it gives the
// same bytes as the kernels, else the kernels over the runtime (the CPU executor or a GPU).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/image_view.h"
#include "host/options.h"
#include "host/thresholds.h"
#include "runtime/gpu_runtime.h"

namespace quarlen {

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

// Which path a call with these parameters and options takes; `cpuBackend`: the call runs on the
// module's CPU executor.
PathTaken choosePath(const CannyParameters& parameters, const CallOptions& options, bool cpuBackend);

// The strengths that a call with these options counts for found thresholds (the processed pixels,
// inside the mask), counted on the CPU. Adding the counts of the pixels of several chunks gives
// those of the whole image: the thresholds of a chunked call are those of one call.
StrengthCounts countStrengths(const ImageView& image, const CannyParameters& parameters, const CallOptions& options);

// Runs one call. `edges` must be zero-filled and of the image's size. Throws QuarlenError.
CallReport detectEdges(const ImageView& image, const CannyParameters& parameters, const CallOptions& options,
                       const EdgeView& edges, const CallEnvironment& environment = {});

}  // namespace quarlen
