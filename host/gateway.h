// One call of the module: edges = quarlen(image, channels, thresholdLow, thresholdHigh,
// hysteresisIts, sigma, Name, Value, ...), from the decoding of its inputs to the result.
#pragma once

#include <cstdint>
#include <string>

#include "host/call.h"
#include "host/canny.h"
#include "host/options.h"
#include "host/pipeline.h"

namespace quarlen {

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

inline constexpr int GATEWAY_INPUTS = 6;
inline constexpr std::int32_t MAX_IMAGE_EXTENT = 65535;
inline constexpr unsigned MAX_WORKERS = 1024;

// Decodes and checks the six inputs; throws QuarlenError naming the input that is wrong. The class
// and shape of every input are checked before any of its data is read.
GatewayArguments decodeArguments(const HostInterface& host);

// Decodes the name-value pairs after the six inputs over `defaults`; throws
// QuarlenError("quarlen:badOption") naming the option and the values it takes.
CallOptions decodeOptions(const HostInterface& host, CallOptions defaults = {});

// Throws QuarlenError("quarlen:imageTooLarge") when the kernels cannot take a rows x width image
// with this border: at most 65535 pixels per direction, padding included, and float images below
// 2 GiB.
void checkImageSize(std::size_t rows, std::size_t width, BorderMode border);

// "matrix dims <height> <width>\n thresholdlow <low>, thresholdhigh <high>,hysteresisIts <its>\n",
// with the thresholds the call uses.
std::string diagnosticsLine(const GatewayArguments& arguments);

// Runs one whole call on the module's own backend, by the path that choosePath() picks; the call's
// options are read over `defaults`. Throws QuarlenError on bad input, when the device fails or when
// the user interrupts; nothing stays allocated either way.
CallReport runGateway(HostInterface& host, const CallOptions& defaults = {});

// Runs one whole call through the kernels on `runtime`: the reference path that the tests drive.
// Overlapping calls are serialised.
CallReport runGateway(HostInterface& host, GpuRuntime& runtime, const PipelineOptions& options = {});

}  // namespace quarlen
