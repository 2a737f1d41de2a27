// One call of the module: edges = quarlen(image, channels, thresholdLow, thresholdHigh,
// hysteresisIts, sigma, Name, Value, ...), from the decoding of its inputs to the result.
#pragma once

#include <cstdint>
#include <string>

#include "base/host_interface.h"
#include "base/options.h"
#include "base/parameters.h"
#include "entry/canny.h"
#include "schedules/kernel_path/pipeline.h"

namespace quarlen {

inline constexpr int GATEWAY_INPUTS = 6;
inline constexpr unsigned MAX_WORKERS = 1024;

// Decodes and checks the six inputs; throws QuarlenError naming the input that is wrong. The class
// and shape of every input are checked before any of its data is read. A 2-D or 3-D image is one
// image of columnsTimesPlanes / channels columns; a 4-D one (rows x columns x channels x frames, the
// layout of MATLAB's VideoReader) a stack of frames, whose third dimension must be `channels`, 1 or 3.
GatewayArguments decodeArguments(const HostInterface& host);

// Decodes the name-value pairs after the six inputs over `defaults`; throws
// QuarlenError("quarlen:badOption") naming the option and the values it takes.
CallOptions decodeOptions(const HostInterface& host, CallOptions defaults = {});

// "matrix dims <height> <width>\n thresholdlow <low>, thresholdhigh <high>,hysteresisIts <its>\n",
// with the thresholds the call uses.
std::string diagnosticsLine(const GatewayArguments& arguments);

// Runs one whole call on the module's own backend, by the path that choosePath() picks; the call's
// options are read over `defaults`. Throws QuarlenError on bad input, when the device fails or when
// the user interrupts; nothing stays allocated either way. The report of a stack is that of its
// frames together: their path, the stack's workers and the most passes any frame ran.
CallReport runGateway(HostInterface& host, const CallOptions& defaults = {});

// Runs one whole call through the kernels on `runtime`: the reference path that the tests drive.
// Overlapping calls are serialised.
CallReport runGateway(HostInterface& host, GpuRuntime& runtime, const PipelineOptions& options = {});

}  // namespace quarlen
