/*
 * Builds and frees the device buffers of one kernel-path call. setupWorkspace selects the caller's
 * device, uploads the four Sobel tap arrays and allocates seven cleared image buffers and two
 * Gaussian tap buffers, filling the Gaussian ones only for a positive sigma. releaseWorkspace
 * frees them all and reports the first failure.
 */
#include "schedules/kernel_path/workspace.h"

#include <cstddef>

#include "base/gaussian_taps.h"

namespace quarlen {
namespace {

// If the upload throws, the buffer's destructor frees the allocation on the way out.
DeviceBuffer uploadTaps(GpuRuntime& runtime, const std::array<float, 3>& taps, const char* what) {
  DeviceBuffer buffer = DeviceBuffer::allocateCleared(runtime, sizeof taps, what);
  uploadOrThrow(runtime, buffer.address(), taps.data(), sizeof taps, what);
  return buffer;
}

}  // namespace

DeviceWorkspace setupWorkspace(Call& call, int width, int height, float sigma) {
  GpuRuntime& runtime = call.runtime;
  checkStatus(runtime, runtime.setDevice(CALLERS_DEVICE), "selecting the calling thread's device");
  // Four bytes per pixel, so a 48 × 48 kernel image takes 9216 bytes per buffer.
  const std::size_t imageBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  DeviceWorkspace w;
  w.sobelDerivTapsX = uploadTaps(runtime, SOBEL_DERIV_TAPS_X, "sobelDerivTapsX");
  w.sobelSmoothTapsY = uploadTaps(runtime, SOBEL_SMOOTH_TAPS_Y, "sobelSmoothTapsY");
  w.sobelSmoothTapsX = uploadTaps(runtime, SOBEL_SMOOTH_TAPS_X, "sobelSmoothTapsX");
  w.sobelDerivTapsY = uploadTaps(runtime, SOBEL_DERIV_TAPS_Y, "sobelDerivTapsY");
  w.greyImage = DeviceBuffer::allocateCleared(runtime, imageBytes, "greyImage");
  w.passScratch = DeviceBuffer::allocateCleared(runtime, imageBytes, "passScratch");
  w.gradXImage = DeviceBuffer::allocateCleared(runtime, imageBytes, "gradXImage");
  w.gradYImage = DeviceBuffer::allocateCleared(runtime, imageBytes, "gradYImage");
  w.strengthImage = DeviceBuffer::allocateCleared(runtime, imageBytes, "strengthImage");
  w.suppressedImage = DeviceBuffer::allocateCleared(runtime, imageBytes, "suppressedImage");
  w.directionImage = DeviceBuffer::allocateCleared(runtime, imageBytes, "directionImage");
  w.gaussTapsX = DeviceBuffer::allocateCleared(runtime, GAUSS_TAP_BYTES, "gaussTapsX");
  w.gaussTapsY = DeviceBuffer::allocateCleared(runtime, GAUSS_TAP_BYTES, "gaussTapsY");
  // With sigma 0 the Gaussian tap buffers stay cleared; runPipeline skips the smoothing passes
  // then, so they are never read.
  if (sigma > 0.0f) generateGaussianTaps(call, w, sigma);
  return w;
}

void releaseWorkspace(DeviceWorkspace& w) {
  int status = runtimeSuccess;
  GpuRuntime* runtime = nullptr;
  for (DeviceBuffer* buffer : {&w.sobelDerivTapsX, &w.sobelSmoothTapsY, &w.sobelSmoothTapsX, &w.sobelDerivTapsY,
                               &w.greyImage, &w.passScratch, &w.gradXImage, &w.gradYImage, &w.strengthImage,
                               &w.suppressedImage, &w.directionImage, &w.gaussTapsX, &w.gaussTapsY}) {
    // Takes the runtime from any buffer still held, so a workspace whose buffers were all released
    // already raises nothing.
    if (buffer->runtime() != nullptr) runtime = buffer->runtime();
    const int freed = buffer->release();
    // Keeps the first failing status yet still releases every later buffer, so one failure leaks
    // no other allocation.
    if (status == runtimeSuccess) status = freed;
  }
  if (runtime != nullptr) checkStatus(*runtime, status, "freeing the device workspace");
}

void generateGaussianTaps(Call& call, DeviceWorkspace& workspace, float sigma) {
  const GaussianTaps taps = computeGaussianTaps(sigma);
  uploadOrThrow(call.runtime, workspace.gaussTapsX.address(), taps.scaledTaps.data(), GAUSS_TAP_BYTES, "gaussTapsX");
  uploadOrThrow(call.runtime, workspace.gaussTapsY.address(), taps.unscaledTaps.data(), GAUSS_TAP_BYTES, "gaussTapsY");
}

}  // namespace quarlen
