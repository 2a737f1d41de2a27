// The runtime interface over the CUDA runtime, for machines with an NVIDIA GPU.
//
// Creating it calls nothing in CUDA, and neither does destroying it: the CUDA runtime's behaviour in
// static constructors and destructors is undefined. A call runs on the calling thread's current
// device (device 0 unless the caller made another current), which is opened at the first operation
// that needs it and never changed. After a sticky error (a kernel fault: the context is lost and
// every later CUDA call fails with it) that device is reset before its next call, that is at the
// next allocation made on it while no device memory is held; no other failure resets anything.
#pragma once

#include <memory>
#include <string>

#include "runtime/gpu_runtime.h"

namespace quarlen {

class CudaBackend : public GpuRuntime {
 public:
  // Opens the calling thread's current device if it is not open yet, resetting its context first
  // after a sticky error.
  // Returns "" when the device can run the kernels, else why not: no device or driver, or a device
  // for which the fat binary holds no code (naming what the device needs and what is built in).
  virtual std::string prepare() = 0;
  // The opened device, as "NAME (compute capability X.Y)"; "" before it is opened.
  virtual std::string deviceDescription() const = 0;
};

std::unique_ptr<CudaBackend> makeCudaRuntime();

}  // namespace quarlen
