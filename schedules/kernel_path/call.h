// The two seams that one call works through.
#pragma once

#include <string>

#include "base/host_interface.h"
#include "runtime/gpu_runtime.h"

namespace quarlen {

struct Call {
  HostInterface& host;
  GpuRuntime& runtime;
};

// Unless `status` is success: throws QuarlenError("quarlen:deviceError") naming the step that failed
// and the runtime's own account of the failure. Every runtime operation a result depends on is
// checked with it, so that no call returns what a failed step produced.
void checkStatus(GpuRuntime& runtime, int status, const std::string& step);

// Copies that must succeed for the result to mean anything; a failure throws "quarlen:deviceError".
void uploadOrThrow(GpuRuntime& runtime, DeviceAddress destination, const void* source, std::size_t bytes,
                   const char* what);
void downloadOrThrow(GpuRuntime& runtime, void* destination, DeviceAddress source, std::size_t bytes, const char* what);
void copyOnDeviceOrThrow(GpuRuntime& runtime, DeviceAddress destination, DeviceAddress source, std::size_t bytes,
                         const char* what);

}  // namespace quarlen
