// The device buffers of one call: the images between the stages and the tap tables of the
// separable passes. Every buffer is cleared when allocated, so pixels that no kernel writes (those
// outside whole tiles) read as 0 wherever a halo reaches them.
#pragma once

#include "kernels/sobel.h"
#include "schedules/kernel_path/call.h"
#include "schedules/kernel_path/device_buffer.h"

namespace quarlen {

struct DeviceWorkspace {
  DeviceBuffer sobelDerivTapsX;
  DeviceBuffer sobelSmoothTapsY;
  DeviceBuffer sobelSmoothTapsX;
  DeviceBuffer sobelDerivTapsY;
  DeviceBuffer greyImage;
  DeviceBuffer passScratch;
  DeviceBuffer gradXImage;
  DeviceBuffer gradYImage;
  DeviceBuffer strengthImage;
  DeviceBuffer suppressedImage;
  DeviceBuffer directionImage;
  DeviceBuffer gaussTapsX;
  DeviceBuffer gaussTapsY;
};

// Selects the calling thread's device, allocates and clears every buffer, uploads the Sobel taps
// and, when sigma is above 0, the Gaussian taps. Throws QuarlenError when device memory runs out; whatever was already
// allocated is freed then.
DeviceWorkspace setupWorkspace(Call& call, int width, int height, float sigma);

// Frees the buffers, in allocation order; then throws "quarlen:deviceError" if a free failed.
void releaseWorkspace(DeviceWorkspace& workspace);

// Computes the Gaussian tap tables for sigma and uploads them into gaussTapsX and gaussTapsY.
void generateGaussianTaps(Call& call, DeviceWorkspace& workspace, float sigma);

}  // namespace quarlen
