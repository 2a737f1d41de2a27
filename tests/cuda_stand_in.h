// Control of the stand-in CUDA runtime library (tests/cuda_stand_in.cpp): what it is to do next,
// and what it saw.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cuda_stand_in {

struct State {
  // The machine.
  int devices = 2;
  int major = 8;
  int minor = 6;
  std::size_t memoryBytes = static_cast<std::size_t>(-1);
  // What goes wrong next.
  bool failNextCopy = false;      // cudaMemcpy: cudaErrorInvalidValue, not sticky
  bool refuseNextLaunch = false;  // cudaLaunchKernel: cudaErrorInvalidConfiguration, not sticky
  bool faultNextLaunch = false;   // the kernel faults: cudaErrorIllegalAddress, sticky
  // What happened.
  int resets = 0;
  int launches = 0;
  int mallocCalls = 0;
  int setDeviceCalls = 0;
  std::size_t bytesToHost = 0;
  std::vector<int> allocationDevices;
  std::vector<std::string> launchedKernels;
  std::vector<std::string> faults;  // what a real device would have faulted on
};

State& control();
// Frees everything and forgets what happened; keeps the machine.
void reset();

// The calling thread's last error, as cudaPeekAtLastError would give it without a sticky error.
int lastErrorCode();
// As another library would: make a device current, or hold memory on the current device.
void setCurrentDevice(int device);
int currentDeviceOfThisThread();
void* foreignAllocation(std::size_t bytes);
bool isLive(const void* pointer);
std::size_t liveAllocations();

}  // namespace cuda_stand_in
