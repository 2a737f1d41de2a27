/*
 * Turns one host call into a Canny run. decodeArguments checks the input count, output count,
 * image class and scalars, then the size limits, and narrows them into GatewayArguments.
 * runDecoded creates the result first, prints the diagnostics line unless quiet, wraps the host's
 * buffers in column-major views and hands them to detectEdges. Of the two runGateway overloads,
 * one forces the kernel path on a given runtime; the other passes the caller's options with an
 * empty environment.
 */
#include "host/gateway.h"

#include <cstdio>
#include <limits>
#include <string>

#include "host/canny.h"
#include "host/errors.h"

namespace quarlen {
namespace {

std::string formatNumber(double value) {
  char text[64];
  // %.17g keeps enough significant digits for the printed value to read back as the same double.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Slot 0 is empty so that index k names input k, counting the image as input 1.
constexpr const char* INPUT_NAMES[GATEWAY_INPUTS + 1] = {
    "", "image", "channels", "thresholdLow", "thresholdHigh", "hysteresisIts", "sigma"};

double scalar(const HostInterface& host, int k) {
  const std::optional<double> value = host.scalarInput(k);
  // No value from the host is refused with the input's name and number, e.g. "sigma (input 6) must
  // be...".
  if (!value) {
    throw QuarlenError("quarlen:badArgument", std::string(INPUT_NAMES[k]) + " (input " + std::to_string(k) +
                                                  ") must be a non-empty numeric value");
  }
  return *value;
}

// Truncates toward zero, refusing what a 32-bit integer cannot hold (not-a-number included).
std::int32_t wholeNumber(double value, int k) {
  // Written as a negated test so that NaN, which fails every comparison, is refused. The bounds
  // lie one past the int32 range, so -2147483648.7 passes and truncates to -2147483648, while
  // 2147483648.0 is refused.
  if (!(value > -2147483649.0 && value < 2147483648.0)) {
    throw QuarlenError("quarlen:badArgument", std::string(INPUT_NAMES[k]) + " (input " + std::to_string(k) +
                                                  ") must be a number within the range of a 32-bit integer, got " +
                                                  formatNumber(value));
  }
  // Truncation toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<std::int32_t>(value);
}

QuarlenError tooLarge(const std::string& what) { return QuarlenError("quarlen:imageTooLarge", what); }

}  // namespace

GatewayArguments decodeArguments(const HostInterface& host) {
  if (host.inputCount() != GATEWAY_INPUTS) {
    throw QuarlenError("quarlen:usage",
                       "expected 6 inputs, edges = quarlen(image, channels, thresholdLow, thresholdHigh, "
                       "hysteresisIts, sigma); got " +
                           std::to_string(host.inputCount()));
  }
  if (host.outputsRequested() > 1) {
    throw QuarlenError("quarlen:usage",
                       "a call returns one output; " + std::to_string(host.outputsRequested()) + " were requested");
  }
  const ImageInput image = host.imageInput();
  if (image.className != "uint8") {
    throw QuarlenError("quarlen:badImage", "image (input 1) must be of class uint8, got " + image.className);
  }

  GatewayArguments arguments;
  arguments.channels = wholeNumber(scalar(host, 2), 2);
  // This must hold before the division below. The message reprints the raw input, so 0.5, which
  // truncates to 0, is reported as 0.5.
  if (arguments.channels < 1) {
    throw QuarlenError("quarlen:badArgument", "channels (input 2) must be the number of image planes, 1 or 3; got " +
                                                  formatNumber(*host.scalarInput(2)));
  }
  if (image.rows > static_cast<std::size_t>(MAX_IMAGE_EXTENT))
    throw tooLarge("image has " + std::to_string(image.rows) + " rows; at most 65535 are supported");
  // Integer division turns the host's column count into columns per plane: 5760 columns with 3
  // channels give 1920, and any remainder is dropped.
  const std::size_t width = image.columnsTimesPlanes / static_cast<std::size_t>(arguments.channels);
  if (width > static_cast<std::size_t>(MAX_IMAGE_EXTENT))
    throw tooLarge("image has " + std::to_string(width) + " columns per plane; at most 65535 are supported");
  // width * rows * 4 is the byte size of one float image. Both factors are at most 65535 here, so
  // the product fits size_t. For example, 16384 x 16384 gives 2^30 and is accepted, while 65535 x
  // 65535 is refused.
  if (width * image.rows * 4 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw tooLarge("image of " + std::to_string(image.rows) + " x " + std::to_string(width) +
                   " pixels is too large: its float images would not fit 2 GiB");
  }
  // Both values are at most 65535 after the checks above, so they fit int32.
  arguments.height = static_cast<std::int32_t>(image.rows);
  arguments.width = static_cast<std::int32_t>(width);

  // The thresholds and sigma are narrowed to float with no range check.
  arguments.thresholdLow = static_cast<float>(scalar(host, 3));
  arguments.thresholdHigh = static_cast<float>(scalar(host, 4));
  arguments.hysteresisIts = wholeNumber(scalar(host, 5), 5);
  arguments.sigma = static_cast<float>(scalar(host, 6));
  return arguments;
}

std::string diagnosticsLine(const GatewayArguments& a) {
  const char* format = "matrix dims %d %d\n thresholdlow %f, thresholdhigh %f,hysteresisIts %d\n";
  // The first snprintf, given a null buffer, only measures the text. The second writes it, and
  // size()+1 lets its terminator land in the string's own trailing null.
  const int length = std::snprintf(nullptr, 0, format, a.height, a.width, static_cast<double>(a.thresholdLow),
                                   static_cast<double>(a.thresholdHigh), a.hysteresisIts);
  std::string line(static_cast<std::size_t>(length), '\0');
  std::snprintf(line.data(), line.size() + 1, format, a.height, a.width, static_cast<double>(a.thresholdLow),
                static_cast<double>(a.thresholdHigh), a.hysteresisIts);
  return line;
}

namespace {

void runDecoded(HostInterface& host, const GatewayArguments& arguments, const CallOptions& options,
                const CallEnvironment& environment) {
  const ImageInput input = host.imageInput();
  // The result first: a host that cannot create it fails before anything of ours is taken.
  std::uint8_t* result = host.createResult(input.rows, static_cast<std::size_t>(arguments.width));
  const std::size_t pixels = static_cast<std::size_t>(arguments.width) * static_cast<std::size_t>(arguments.height);
  // A null result is accepted only for an image with no pixels.
  if (result == nullptr && pixels != 0) {
    throw QuarlenError("quarlen:outOfMemory", "could not create the " + std::to_string(arguments.height) + " x " +
                                                  std::to_string(arguments.width) + " x 3 result");
  }
  if (!options.quiet) {
    host.print(diagnosticsLine(arguments));
    if (arguments.sigma > 0.0f) host.print("\n");  // the Gaussian taps' empty line
  }

  // This mapping is the one channelPlanes uses: any count other than 1 or 3 gives 0 planes, so the
  // result stays zero.
  const std::int32_t planes = arguments.channels == 3 ? 3 : arguments.channels == 1 ? 1 : 0;
  const ImageView image = columnMajorImage(input.bytes, arguments.width, arguments.height, planes);
  const EdgeView edges = columnMajorEdges(result, arguments.width, arguments.height, planes, 255);
  // channels is passed through unchanged, not as the plane count.
  const CannyParameters parameters{arguments.channels, arguments.thresholdLow, arguments.thresholdHigh,
                                   arguments.hysteresisIts, arguments.sigma};
  // The CallReport that detectEdges returns is dropped here.
  detectEdges(image, parameters, options, edges, environment);
}

}  // namespace

void runGateway(HostInterface& host, GpuRuntime& runtime, const PipelineOptions& pipelineOptions) {
  const GatewayArguments arguments = decodeArguments(host);
  CallOptions options;
  // The path is fixed to the kernels. Because environment.runtime is set, runCall treats the call
  // as not on the module's CPU executor and runs it on `runtime`.
  options.path = PathChoice::kernels;
  options.hysteresis = pipelineOptions.hysteresis;
  CallEnvironment environment;
  environment.runtime = &runtime;
  runDecoded(host, arguments, options, environment);
}

void runGateway(HostInterface& host, const CallOptions& options) {
  const GatewayArguments arguments = decodeArguments(host);
  // An empty environment lets options.backend choose the module's runtime.
  runDecoded(host, arguments, options, {});
}

}  // namespace quarlen
