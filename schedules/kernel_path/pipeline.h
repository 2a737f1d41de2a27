// The fixed order of work on the device in one call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "schedules/kernel_path/call.h"
#include "schedules/kernel_path/launch.h"
#include "base/image_view.h"
#include "base/options.h"
#include "schedules/strength_counts.h"

namespace quarlen {

struct DeviceWorkspace;
struct GatewayArguments;

struct PipelineOptions {
  HysteresisKernel hysteresis = HysteresisKernel::blockShared;
};

// The pixels [x, x + width) x [y, y + height) of the kernels' image.
struct PixelRegion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// What a call adds to the fixed schedule.
struct PipelineControl {
  // When set, every suppressed strength outside this region is set to 0.0 before the first
  // hysteresis pass: the caller's image inside a padded one ('Border','replicate').
  std::optional<PixelRegion> strengthsOnlyIn;
  // The caller's mask over the region above (or over the image when there is none), non-zero
  // inside: every suppressed strength outside it is set to 0.0 before the first pass as well.
  MaskView mask;
  // When set, the thresholds come from the image: called once with the counts of the strengths
  // (before suppression) of the processed pixels, the whole tiles' pixels inside the region and
  // the mask, and the hysteresis passes use what it returns.
  std::function<Thresholds(const StrengthCounts&)> thresholdsFromStrengths;
  // Asked between launches; true stops the schedule with QuarlenError("quarlen:interrupted").
  std::function<bool()> interrupted;
};

// 16 x 16 blocks over the whole tiles of the image: floor(width / 16) x floor(height / 16).
LaunchGeometry launchGeometry(std::int32_t width, std::int32_t height);

// Launches every stage, from the ingest of deviceInput to the output kernel's bytes in deviceOutput.
// The hysteresis passes end early when a pass changes no byte of the strength image: every later
// pass would start from the same image and give it again, so the result is the same. Returns the
// number of passes run.
std::int32_t runPipeline(Call& call, const GatewayArguments& arguments, const DeviceWorkspace& workspace,
                         DeviceAddress deviceInput, DeviceAddress deviceOutput, const PipelineOptions& options = {},
                         const PipelineControl& control = {});

}  // namespace quarlen
