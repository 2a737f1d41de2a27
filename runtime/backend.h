// The runtime this module uses: chosen when the library is loaded, with the kernel module "Canny"
// registered on it, and unregistered when the library is unloaded. CUDA when it was built in and a
// device is present, else the CPU executor.
#pragma once

#include <string>

#include "runtime/gpu_runtime.h"

namespace quarlen {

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
