/*
 * Turns runtime status codes into exceptions: checkStatus throws
 * QuarlenError("quarlen:deviceError") for any status other than runtimeSuccess. The three copy
 * helpers pass their copy's status through it, naming the direction and what was copied.
 */
#include "schedules/kernel_path/call.h"

#include <string>

#include "base/errors.h"

namespace quarlen {

void checkStatus(GpuRuntime& runtime, int status, const std::string& step) {
  if (status != runtimeSuccess)
    throw QuarlenError("quarlen:deviceError",
                       step + " failed on the " + runtime.name() + " backend: " + runtime.describeStatus(status));
}

void uploadOrThrow(GpuRuntime& runtime, DeviceAddress destination, const void* source, std::size_t bytes,
                   const char* what) {
  // With what = "the image" the failing step reads "copying the image to the device", followed by
  // the backend's name and its account of the status.
  checkStatus(runtime, runtime.copyHostToDevice(destination, source, bytes),
              std::string("copying ") + what + " to the device");
}

void downloadOrThrow(GpuRuntime& runtime, void* destination, DeviceAddress source, std::size_t bytes,
                     const char* what) {
  checkStatus(runtime, runtime.copyDeviceToHost(destination, source, bytes),
              std::string("copying ") + what + " from the device");
}

void copyOnDeviceOrThrow(GpuRuntime& runtime, DeviceAddress destination, DeviceAddress source, std::size_t bytes,
                         const char* what) {
  checkStatus(runtime, runtime.copyDeviceToDevice(destination, source, bytes),
              std::string("copying ") + what + " on the device");
}

}  // namespace quarlen
