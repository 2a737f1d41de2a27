#include "schedules/kernel_path/pipeline.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/errors.h"
#include "base/parameters.h"
#include "schedules/kernel_path/workspace.h"
#include "kernels/all.h"

namespace quarlen {

LaunchGeometry launchGeometry(std::int32_t width, std::int32_t height) {
  const Dim3 grid{static_cast<unsigned>(width / 16.0), static_cast<unsigned>(height / 16.0), 1};
  return {grid, Dim3{TILE_SIZE, TILE_SIZE, 1}};
}

namespace {

void stopWhenInterrupted(const PipelineControl& control) {
  if (control.interrupted && control.interrupted())
    throw QuarlenError("quarlen:interrupted", "the call was interrupted");
}

// The pixels whose strengths a call processes: those of the whole tiles, within the region and the
// mask when the control has them.
class Processed {
 public:
  Processed(const PipelineControl& control, std::int32_t width, std::int32_t height)
      : region_(control.strengthsOnlyIn.value_or(PixelRegion{0, 0, width, height})), mask_(control.mask) {
    const std::int32_t wholeWidth = width / 16 * 16;
    const std::int32_t wholeHeight = height / 16 * 16;
    region_.width = std::max(0, std::min(region_.x + region_.width, wholeWidth) - region_.x);
    region_.height = std::max(0, std::min(region_.y + region_.height, wholeHeight) - region_.y);
  }
  bool operator()(std::int32_t x, std::int32_t y) const {
    const std::int32_t u = x - region_.x;
    const std::int32_t v = y - region_.y;
    if (u < 0 || v < 0 || u >= region_.width || v >= region_.height) return false;
    return mask_.data == nullptr || mask_.at(u, v, 0) != 0;
  }

 private:
  PixelRegion region_;
  MaskView mask_;
};

// Sets every suppressed strength outside the processed pixels to 0.0, through the host: the
// reference path values clarity over speed here.
void keepProcessedStrengths(GpuRuntime& runtime, DeviceAddress strengths, std::int32_t width, std::int32_t height,
                            const Processed& processed) {
  std::vector<float> values(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  downloadOrThrow(runtime, values.data(), strengths, values.size() * sizeof(float), "the suppressed strengths");
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x)
      if (!processed(x, y)) values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x] = 0.0f;
  uploadOrThrow(runtime, strengths, values.data(), values.size() * sizeof(float), "the suppressed strengths");
}

// The strengths of the processed pixels, counted on the host from the device's own floats: each is
// the correctly rounded root of a whole number, which squaresOfStrength recovers exactly.
StrengthCounts countProcessedStrengths(GpuRuntime& runtime, DeviceAddress strengths, std::int32_t width,
                                       std::int32_t height, const Processed& processed) {
  std::vector<float> values(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  downloadOrThrow(runtime, values.data(), strengths, values.size() * sizeof(float), "the gradient strengths");
  StrengthCounts counts;
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x)
      if (processed(x, y))
        counts.add(squaresOfStrength(values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x]));
  return counts;
}

}  // namespace

std::int32_t runPipeline(Call& call, const GatewayArguments& arguments, const DeviceWorkspace& w,
                         DeviceAddress deviceInput, DeviceAddress deviceOutput, const PipelineOptions& options,
                         const PipelineControl& control) {
  GpuRuntime& runtime = call.runtime;
  const LaunchGeometry geometry = launchGeometry(arguments.width, arguments.height);
  // The kernels take the sizes as unsigned 16-bit values; the gateway keeps them within that range.
  const auto iWidth = static_cast<std::uint16_t>(arguments.width);
  const auto iHeight = static_cast<std::uint16_t>(arguments.height);
  const std::size_t pixels = static_cast<std::size_t>(arguments.width) * static_cast<std::size_t>(arguments.height);

  const DeviceAddress grey = w.greyImage.address();
  const DeviceAddress scratch = w.passScratch.address();
  const DeviceAddress gradX = w.gradXImage.address();
  const DeviceAddress gradY = w.gradYImage.address();
  const DeviceAddress strength = w.strengthImage.address();
  const DeviceAddress suppressed = w.suppressedImage.address();
  const DeviceAddress direction = w.directionImage.address();

  stopWhenInterrupted(control);
  // Ingest.
  if (arguments.channels == 3)
    launchKernel<LoadConvertData>(runtime, geometry, deviceInput, grey, iWidth, iHeight);
  else if (arguments.channels == 1)
    launchKernel<LoadConvertData8>(runtime, geometry, deviceInput, grey, iWidth, iHeight);

  // Smoothing, in place of the grey image.
  if (arguments.sigma > 0.0f) {
    launchKernel<GaussianSeparablePassX>(runtime, geometry, grey, scratch, iWidth, iHeight, w.gaussTapsX.address());
    stopWhenInterrupted(control);
    launchKernel<GaussianSeparablePassY>(runtime, geometry, scratch, grey, iWidth, iHeight, w.gaussTapsY.address());
  }

  stopWhenInterrupted(control);
  // Horizontal, then vertical gradient.
  launchKernel<SobelSeparablePassX>(runtime, geometry, grey, scratch, iWidth, iHeight, w.sobelDerivTapsX.address());
  launchKernel<SobelSeparablePassY>(runtime, geometry, scratch, gradX, iWidth, iHeight, w.sobelSmoothTapsY.address());
  stopWhenInterrupted(control);
  launchKernel<SobelSeparablePassX>(runtime, geometry, grey, scratch, iWidth, iHeight, w.sobelSmoothTapsX.address());
  launchKernel<SobelSeparablePassY>(runtime, geometry, scratch, gradY, iWidth, iHeight, w.sobelDerivTapsY.address());
  stopWhenInterrupted(control);

  launchKernel<CannyGradientStrengthDirection>(runtime, geometry, gradX, gradY, iWidth, iHeight, strength, direction);
  stopWhenInterrupted(control);
  const Processed processed(control, arguments.width, arguments.height);
  float thresholdLow = arguments.thresholdLow;
  float thresholdHigh = arguments.thresholdHigh;
  if (control.thresholdsFromStrengths) {
    const Thresholds found = control.thresholdsFromStrengths(
        countProcessedStrengths(runtime, strength, arguments.width, arguments.height, processed));
    thresholdLow = found.low;
    thresholdHigh = found.high;
  }
  launchKernel<CannyNonmaxSupression>(runtime, geometry, direction, strength, suppressed, iWidth, iHeight);
  if (control.strengthsOnlyIn || control.mask.data != nullptr)
    keepProcessedStrengths(runtime, suppressed, arguments.width, arguments.height, processed);

  // Hysteresis: each pass continues from the output of the one before, until one changes nothing.
  std::int32_t passes = 0;
  for (std::int32_t pass = 0; pass < arguments.hysteresisIts; ++pass) {
    stopWhenInterrupted(control);
    if (options.hysteresis == HysteresisKernel::candidateList)
      launchKernel<CannyHysteresisBlock>(runtime, geometry, suppressed, strength, iWidth, iHeight,
                                         thresholdLow, thresholdHigh);
    else
      launchKernel<CannyHysteresisBlockShared>(runtime, geometry, suppressed, strength, iWidth, iHeight,
                                               thresholdLow, thresholdHigh);
    ++passes;
    if (pass + 1 < arguments.hysteresisIts) {
      bool unchanged = false;
      checkStatus(runtime, runtime.compareDeviceBytes(strength, suppressed, pixels * 4, &unchanged),
                  "comparing a hysteresis pass with its input");
      if (unchanged) break;  // strengthImage already holds what the output kernel reads
    }
    copyOnDeviceOrThrow(runtime, suppressed, strength, pixels * 4, "the hysteresis pass");
    checkStatus(runtime, runtime.synchronize(), "waiting for a hysteresis pass");
  }

  // Output: deviceOutput was cleared when allocated, so bytes outside whole tiles stay 0.
  if (arguments.channels == 3)
    launchKernel<CannyBlockConverter>(runtime, geometry, strength, deviceOutput, iWidth, iHeight);
  else if (arguments.channels == 1)
    launchKernel<CannyBlockConverter8>(runtime, geometry, strength, deviceOutput, iWidth, iHeight);
  // A kernel that faults while it runs is reported by the next call that waits for the device: the
  // copy of deviceOutput to the host, which the caller checks.
  return passes;
}

}  // namespace quarlen
