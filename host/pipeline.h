// The fixed order of work on the device in one call.
#pragma once

#include <cstdint>

#include "host/call.h"
#include "host/launch.h"
#include "host/options.h"

namespace quarlen {

struct DeviceWorkspace;
struct GatewayArguments;

struct PipelineOptions {
  HysteresisKernel hysteresis = HysteresisKernel::blockShared;
};

// 16 x 16 blocks over the whole tiles of the image: floor(width / 16) x floor(height / 16).
LaunchGeometry launchGeometry(std::int32_t width, std::int32_t height);

// Launches every stage, from the ingest of deviceInput to the output kernel's bytes in deviceOutput.
void runPipeline(Call& call, const GatewayArguments& arguments, const DeviceWorkspace& workspace,
                 DeviceAddress deviceInput, DeviceAddress deviceOutput, const PipelineOptions& options = {});

}  // namespace quarlen
