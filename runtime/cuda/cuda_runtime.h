// The runtime interface over the CUDA runtime, for machines with an NVIDIA GPU.
//
// Creating it calls nothing in CUDA, and neither does destroying it: the CUDA runtime's behaviour in
// static constructors and destructors is undefined. Device 0 is opened at the first operation that
// needs it. After an error that may have left the device's context unusable (a kernel fault is
// sticky: every later CUDA call fails with it), the context is reset before the next call, that is
// at the next allocation made while no device memory is held.
#pragma once

#include <memory>
#include <string>

#include "runtime/gpu_runtime.h"

namespace quarlen {

class CudaBackend : public GpuRuntime {
 public:
  // Opens device 0 if it is not open yet, resetting its context first after an earlier error.
  // Returns "" when the device can run the kernels, else why not: no device or driver, or a device
  // for which the fat binary holds no code (naming what the device needs and what is built in).
  virtual std::string prepare() = 0;
  // The opened device, as "NAME (compute capability X.Y)"; "" before it is opened.
  virtual std::string deviceDescription() const = 0;
};

std::unique_ptr<CudaBackend> makeCudaRuntime();

}  // namespace quarlen
