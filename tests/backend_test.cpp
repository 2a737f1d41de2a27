// Choosing the runtime of a call: the CPU executor, or the CUDA runtime when a usable device is
// present, and what the fat binary must hold for a device to be usable.
#include "runtime/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/canny.h"
#include "base/errors.h"
#include "runtime/cuda/architectures.h"

namespace quarlen {
namespace {

TEST(FatBinary, RunsWhereMachineCodeOfTheSameMajorVersionOrOlderPtxExists) {
  const std::vector<int> sass = {75, 80, 86, 89, 90, 120};
  const std::vector<int> ptx = {120};
  struct Case {
    int major;
    int minor;
    bool runs;
  };
  const Case cases[] = {
      {7, 5, true},  {8, 0, true},  {8, 6, true},   {8, 7, true},    // sm_86 code on an 8.7 device
      {8, 9, true},  {9, 0, true},  {12, 0, true},  {12, 1, true},   // sm_120 code on 12.1
      {13, 0, true},                                                 // compute_120 PTX, compiled by the driver
      {7, 0, false}, {6, 1, false}, {10, 0, false}, {11, 0, false},  // older, or between sm_90 and compute_120
  };
  for (const Case& c : cases) {
    const std::string missing = missingArchitecture(c.major, c.minor, sass, ptx);
    EXPECT_EQ(missing.empty(), c.runs) << c.major << "." << c.minor << ": " << missing;
  }
  const std::string missing = missingArchitecture(10, 0, sass, ptx);
  for (const char* part : {"compute capability 10.0", "sm_75", "sm_120", "compute_120", "QUARLEN_CUDA_ARCHITECTURES"})
    EXPECT_NE(missing.find(part), std::string::npos) << part << " in: " << missing;
  EXPECT_FALSE(missingArchitecture(13, 0, sass, {}).empty()) << "no PTX: nothing runs on a later major version";
}

TEST(Backend, TheCpuChoiceIsTheExecutorAndAutomaticFallsBackToItWithoutAUsableDevice) {
  EXPECT_TRUE(isCpuRuntime(runtimeFor(BackendChoice::cpu)));
  const BackendStatus status = backendStatus();
  if (status.backend == "cuda") GTEST_SKIP() << "a usable CUDA device is present: " << status.device;

  EXPECT_EQ(status.backend, "cpu");
  EXPECT_TRUE(isCpuRuntime(runtimeFor(BackendChoice::automatic)));
  EXPECT_TRUE(isCpuRuntime(moduleRuntime()));
#if defined(QUARLEN_WITH_CUDA)
  EXPECT_FALSE(status.reason.empty()) << "quarlen('info') says why the GPU is not used";
#else
  EXPECT_TRUE(status.reason.empty());
#endif
  try {
    runtimeFor(BackendChoice::cuda);
    ADD_FAILURE() << "'Backend','cuda' ran without a usable device";
  } catch (const QuarlenError& error) {
    EXPECT_EQ(error.id(), "quarlen:deviceError");
    EXPECT_NE(std::string(error.what()).find(status.reason), std::string::npos) << error.what();
  }

  // A whole call asking for the GPU fails the same way, and the next call on the CPU runs.
  std::vector<std::uint8_t> image(32 * 32, 100), edges(32 * 32 * 3, 0);
  CallOptions options;
  options.backend = BackendChoice::cuda;
  const CannyParameters parameters{1, 10.0f, 30.0f, 2, 0.0f};
  EXPECT_THROW(detectEdges(columnMajorImage(image.data(), 32, 32, 1), parameters, options,
                           columnMajorEdges(edges.data(), 32, 32, 1, 255)),
               QuarlenError);
  options.backend = BackendChoice::automatic;
  EXPECT_NO_THROW(detectEdges(columnMajorImage(image.data(), 32, 32, 1), parameters, options,
                              columnMajorEdges(edges.data(), 32, 32, 1, 255)));
}

}  // namespace
}  // namespace quarlen
