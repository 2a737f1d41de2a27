// The CUDA backend as built, over the stand-in CUDA runtime library (tests/cuda_stand_in.cpp) in
// place of NVIDIA's: the sequences of calls a real device meets when something fails, what the
// backend leaves behind for the next call and for the other GPU users of the process, and the
// arguments of every launch.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cuda_architectures.h"
#include "entry/canny.h"
#include "base/errors.h"
#include "runtime/backend.h"
#include "tests/cuda_stand_in.h"

namespace quarlen {
namespace {

constexpr std::int32_t SIDE = 64;

// One call on the CUDA backend through the kernel path: "ok", or the error's identifier and message.
std::string call(std::int32_t hysteresisIts = 3) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(SIDE) * SIDE * 3, 90);
  std::vector<std::uint8_t> edges(image.size(), 0);
  CallOptions options;
  options.backend = BackendChoice::cuda;
  options.path = PathChoice::kernels;
  options.quiet = true;
  try {
    detectEdges(columnMajorImage(image.data(), SIDE, SIDE, 3), CannyParameters{3, 20.0f, 60.0f, hysteresisIts, 1.0f},
                options, columnMajorEdges(edges.data(), SIDE, SIDE, 3, 255));
    return "ok";
  } catch (const QuarlenError& error) {
    return error.id() + ": " + error.what();
  }
}

class CudaBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    cuda_stand_in::reset();
    // A device the fat binary holds machine code for.
    cuda_stand_in::control().major = BUILT_SASS_ARCHITECTURES[0] / 10;
    cuda_stand_in::control().minor = BUILT_SASS_ARCHITECTURES[0] % 10;
    ASSERT_EQ(call(), "ok") << "the backend's first call on a fresh device";
    cuda_stand_in::control().resets = 0;
  }
  void TearDown() override {
    EXPECT_EQ(cuda_stand_in::control().faults, std::vector<std::string>{}) << "what a real device would fault on";
    EXPECT_EQ(cuda_stand_in::control().setDeviceCalls, 0) << "the caller's current device was changed";
  }
};

struct FailureCase {
  const char* name;
  std::function<void()> inject;
  const char* failure;  // in the failing call's message
  bool sticky;
};

// A failure, then the calls after it: an ordinary failure leaves nothing behind, neither an error
// that the next call would report as its own nor a reset that frees other users' memory; a sticky
// one (the context is lost anyway) is followed by exactly one reset, and its message says what it
// means for the process.
TEST_F(CudaBackend, EveryCallAfterAFailureStartsClean) {
  const FailureCase cases[] = {
      {"out of device memory", [] { cuda_stand_in::control().memoryBytes = 100000; }, "quarlen:outOfMemory", false},
      {"a failed copy", [] { cuda_stand_in::control().failNextCopy = true; }, "cudaErrorInvalidValue", false},
      {"a refused launch", [] { cuda_stand_in::control().refuseNextLaunch = true; }, "cudaErrorInvalidConfiguration",
       false},
      {"a kernel fault", [] { cuda_stand_in::control().faultNextLaunch = true; }, "cudaErrorIllegalAddress", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    cuda_stand_in::reset();
    ASSERT_EQ(call(), "ok");
    void* other = cuda_stand_in::foreignAllocation(4096);  // another library's data on the device
    const int resetsBefore = cuda_stand_in::control().resets;

    c.inject();
    const std::string failed = call();
    cuda_stand_in::control().memoryBytes = static_cast<std::size_t>(-1);
    EXPECT_NE(failed.find(c.failure), std::string::npos) << failed;
    EXPECT_EQ(failed.find("sticky") != std::string::npos, c.sticky) << failed;

    EXPECT_EQ(call(), "ok") << "the call after it";
    EXPECT_EQ(call(), "ok") << "and the one after that";
    EXPECT_EQ(cuda_stand_in::control().resets - resetsBefore, c.sticky ? 1 : 0);
    EXPECT_EQ(cuda_stand_in::isLive(other), !c.sticky) << "the other library's allocation";
    EXPECT_EQ(cuda_stand_in::liveAllocations(), c.sticky ? 0u : 1u) << "quarlen holds nothing between calls";
  }
}

TEST_F(CudaBackend, RunsOnTheCallersDeviceAndLeavesItCurrent) {
  for (const int device : {1, 0, 1}) {
    cuda_stand_in::setCurrentDevice(device);
    cuda_stand_in::control().allocationDevices.clear();
    EXPECT_EQ(call(), "ok");
    EXPECT_EQ(cuda_stand_in::currentDeviceOfThisThread(), device);
    EXPECT_FALSE(cuda_stand_in::control().allocationDevices.empty());
    for (const int allocatedOn : cuda_stand_in::control().allocationDevices) EXPECT_EQ(allocatedOn, device);
  }
  // A failed call leaves it current too, and a sticky fault on device 1 resets device 1 only.
  cuda_stand_in::setCurrentDevice(1);
  cuda_stand_in::control().faultNextLaunch = true;
  EXPECT_NE(call(), "ok");
  EXPECT_EQ(cuda_stand_in::currentDeviceOfThisThread(), 1);
  cuda_stand_in::setCurrentDevice(0);
  EXPECT_EQ(call(), "ok") << "device 0 is untouched by device 1's fault";
  EXPECT_EQ(cuda_stand_in::control().resets, 0);
  cuda_stand_in::setCurrentDevice(1);
  EXPECT_EQ(call(), "ok");
  EXPECT_EQ(cuda_stand_in::control().resets, 1);
  cuda_stand_in::setCurrentDevice(0);
}

// Whether a hysteresis pass changed anything is asked of the device: one word comes back per pass,
// not two images.
TEST_F(CudaBackend, APassEndComparisonBringsBackOneWord) {
  for (const std::int32_t passes : {1, 2, 5}) {
    SCOPED_TRACE(passes);
    cuda_stand_in::control().bytesToHost = 0;
    cuda_stand_in::control().launchedKernels.clear();
    ASSERT_EQ(call(passes), "ok");
    std::size_t comparisons = 0;
    for (const std::string& kernel : cuda_stand_in::control().launchedKernels)
      comparisons += kernel.find("findDifference") != std::string::npos;
    // The stand-in runs no kernel, so the first pass changes nothing and ends the loop.
    EXPECT_EQ(comparisons, passes > 1 ? 1u : 0u);
    EXPECT_EQ(cuda_stand_in::control().bytesToHost, std::size_t{SIDE} * SIDE * 3 + 4 * comparisons);
  }
}

}  // namespace
}  // namespace quarlen
