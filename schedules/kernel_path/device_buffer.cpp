#include "schedules/kernel_path/device_buffer.h"

#include <string>

#include "schedules/kernel_path/call.h"
#include "base/errors.h"

namespace quarlen {

DeviceBuffer DeviceBuffer::allocateCleared(GpuRuntime& runtime, std::size_t bytes, const char* what) {
  DeviceBuffer buffer;
  const int status = runtime.malloc(&buffer.address_, bytes);
  if (status == runtimeMemoryAllocation) {
    throw QuarlenError("quarlen:outOfMemory",
                       "could not allocate " + std::to_string(bytes) + " bytes of device memory for " + what);
  }
  // Any other failure is the device's: a fault left behind by an earlier step, or no device at all.
  checkStatus(runtime, status, std::string("allocating device memory for ") + what);
  buffer.runtime_ = &runtime;
  buffer.bytes_ = bytes;
  checkStatus(runtime, runtime.clear(buffer.address_, bytes), std::string("clearing the device memory of ") + what);
  return buffer;
}

int DeviceBuffer::release() {
  const int status = runtime_ != nullptr ? runtime_->free(address_) : runtimeSuccess;
  runtime_ = nullptr;
  address_ = 0;
  bytes_ = 0;
  return status;
}

}  // namespace quarlen
