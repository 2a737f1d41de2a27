// The runtimes of this module: the CPU executor, and the CUDA runtime when it was built in. Both
// have the kernel module "Canny" registered when the library is loaded, and unregistered when it is
// unloaded; neither registration nor unregistration calls CUDA. The GPU is opened at the first call
// that uses it.
#pragma once

#include <string>

#include "base/options.h"
#include "runtime/gpu_runtime.h"

namespace quarlen {

// The runtime a call with this 'Backend' choice runs on. automatic: the CUDA runtime when a usable
// device is present, else the CPU executor; cpu: the CPU executor; cuda: the CUDA runtime, or
// QuarlenError("quarlen:deviceError") saying why it cannot be used.
GpuRuntime& runtimeFor(BackendChoice choice);

// runtimeFor(BackendChoice::automatic).
GpuRuntime& moduleRuntime();

// Which backend a call with 'Backend','auto' would use now: "cpu" or "cuda", the device it names, and
// why a built-in backend is not usable (empty when it is).
struct BackendStatus {
  std::string backend;
  std::string device;
  std::string reason;
};
BackendStatus backendStatus();

// Whether `runtime` is the CPU executor.
bool isCpuRuntime(const GpuRuntime& runtime);

// Registers the module and its 13 kernels on `runtime`, in registration order.
ModuleHandle registerCannyModule(GpuRuntime& runtime);

}  // namespace quarlen
