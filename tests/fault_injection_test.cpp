// Failures of the runtime in the middle of a call, without a GPU: a runtime that forwards to the CPU
// executor fails the Nth of its operations, for every N that a whole call makes, once or from then
// on (a sticky fault). Each failure must end the call with an error that names it, leave no device
// memory behind, and leave the runtime fit for the next call, which must give the bytes of a call
// that never failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "entry/canny.h"
#include "base/errors.h"
#include "runtime/backend.h"
#include "runtime/cpu/executor.h"
#include "support/fixtures.h"

namespace quarlen {
namespace {

enum class Operation { selectDevice, allocate, clear, copy, launch, synchronize };

const char* operationName(Operation operation) {
  switch (operation) {
    case Operation::selectDevice:
      return "device selection";
    case Operation::allocate:
      return "allocation";
    case Operation::clear:
      return "clear";
    case Operation::copy:
      return "copy";
    case Operation::launch:
      return "launch";
    case Operation::synchronize:
      return "synchronisation";
  }
  return "?";
}

// The CPU executor behind the runtime interface, failing operation number `failAt` (counted from 1
// in each call; 0: none) the way a GPU does: an allocation runs out of memory, anything else reports
// a device fault. A sticky fault, like a kernel's on a GPU, also fails every later operation of the
// call, frees included (whose memory goes all the same, as with a context reset). Launch
// configuration and argument setup are left alone: their refusal skips a launch by design.
class FailingRuntime final : public GpuRuntime {
 public:
  static constexpr int deviceFault = 719;

  explicit FailingRuntime(cpu::CpuExecutor& inner) : inner_(inner) {}

  void startCall(int failAt, bool sticky = false) {
    failAt_ = failAt;
    sticky_ = sticky;
    operations_.clear();
  }
  const std::vector<Operation>& operations() const { return operations_; }

  const char* name() const override { return "failing"; }
  int setDevice(int device) override { return fails(Operation::selectDevice) ? deviceFault : inner_.setDevice(device); }
  int malloc(DeviceAddress* slot, std::size_t bytes) override {
    if (!fails(Operation::allocate)) return inner_.malloc(slot, bytes);
    *slot = 0;
    return runtimeMemoryAllocation;
  }
  int free(DeviceAddress address) override {
    const int status = inner_.free(address);
    return sticky_ && failed() ? deviceFault : status;
  }
  int clear(DeviceAddress address, std::size_t bytes) override {
    return fails(Operation::clear) ? deviceFault : inner_.clear(address, bytes);
  }
  int copyHostToDevice(DeviceAddress destination, const void* source, std::size_t bytes) override {
    return fails(Operation::copy) ? deviceFault : inner_.copyHostToDevice(destination, source, bytes);
  }
  int copyDeviceToHost(void* destination, DeviceAddress source, std::size_t bytes) override {
    return fails(Operation::copy) ? deviceFault : inner_.copyDeviceToHost(destination, source, bytes);
  }
  int copyDeviceToDevice(DeviceAddress destination, DeviceAddress source, std::size_t bytes) override {
    return fails(Operation::copy) ? deviceFault : inner_.copyDeviceToDevice(destination, source, bytes);
  }
  int configureCall(Dim3 grid, Dim3 block, std::size_t sharedBytes, int stream) override {
    return inner_.configureCall(grid, block, sharedBytes, stream);
  }
  int setupArgument(const void* argument, std::size_t size, std::size_t offset) override {
    return inner_.setupArgument(argument, size, offset);
  }
  int launch(KernelId key) override { return fails(Operation::launch) ? deviceFault : inner_.launch(key); }
  int synchronize() override { return fails(Operation::synchronize) ? deviceFault : inner_.synchronize(); }
  ModuleHandle registerModule(const char* moduleName) override { return inner_.registerModule(moduleName); }
  int registerFunction(ModuleHandle module, KernelId key, const char* kernelName) override {
    return inner_.registerFunction(module, key, kernelName);
  }
  void unregisterModule(ModuleHandle module) override { inner_.unregisterModule(module); }
  std::vector<std::string> registeredKernels() const override { return inner_.registeredKernels(); }
  std::string describeStatus(int status) const override {
    return status == deviceFault ? "injected device fault" : GpuRuntime::describeStatus(status);
  }

 private:
  bool failed() const { return failAt_ != 0 && static_cast<int>(operations_.size()) >= failAt_; }
  bool fails(Operation operation) {
    operations_.push_back(operation);
    const int n = static_cast<int>(operations_.size());
    return n == failAt_ || (sticky_ && failed());
  }

  cpu::CpuExecutor& inner_;
  int failAt_ = 0;
  bool sticky_ = false;
  std::vector<Operation> operations_;
};

struct Case {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  CannyParameters parameters;
  HysteresisKernel hysteresis = HysteresisKernel::blockShared;
};

std::vector<std::uint8_t> runCall(FailingRuntime& runtime, const Case& c, const std::vector<std::uint8_t>& image) {
  const std::int32_t planes = c.parameters.channels;
  std::vector<std::uint8_t> edges(static_cast<std::size_t>(c.width) * c.height * 3, 0);
  CallOptions options;
  options.path = PathChoice::kernels;
  options.hysteresis = c.hysteresis;
  CallEnvironment environment;
  environment.runtime = &runtime;
  detectEdges(columnMajorImage(image.data(), c.width, c.height, planes), c.parameters, options,
              columnMajorEdges(edges.data(), c.width, c.height, planes, 255), environment);
  return edges;
}

TEST(FaultInjection, EveryFailedOperationEndsTheCallCleanlyAndTheNextCallSucceeds) {
  const Case cases[] = {
      {"colour, smoothed, three passes", 40, 37, {3, 20.0f, 60.0f, 3, 1.4f}},
      {"grey, unsmoothed, one pass", 33, 17, {1, 10.0f, 40.0f, 1, 0.0f}},
      {"candidate-list hysteresis", 32, 32, {3, 20.0f, 60.0f, 2, 1.0f}, HysteresisKernel::candidateList},
      {"smaller than a tile: no launch runs", 7, 5, {3, 20.0f, 60.0f, 2, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> image =
        testing::randomImage(static_cast<std::size_t>(c.height), static_cast<std::size_t>(c.width),
                             static_cast<std::size_t>(c.parameters.channels), 7);
    testing::RegisteredExecutor registered({.workers = 2});
    FailingRuntime runtime(registered.executor);

    runtime.startCall(0);
    const std::vector<std::uint8_t> expected = runCall(runtime, c, image);
    const std::vector<Operation> operations = runtime.operations();
    ASSERT_GT(operations.size(), 10u);

    for (std::size_t n = 1; n <= 2 * operations.size(); ++n) {
      const bool sticky = n > operations.size();
      const std::size_t failAt = sticky ? n - operations.size() : n;
      const Operation failed = operations[failAt - 1];
      SCOPED_TRACE(std::string(sticky ? "sticky " : "") + "failure of operation " + std::to_string(failAt) + ", a " +
                   operationName(failed));
      runtime.startCall(static_cast<int>(failAt), sticky);
      try {
        runCall(runtime, c, image);
        ADD_FAILURE() << "the call returned a result";
      } catch (const QuarlenError& error) {
        EXPECT_EQ(error.id(), failed == Operation::allocate ? "quarlen:outOfMemory" : "quarlen:deviceError");
        if (failed != Operation::allocate) {
          EXPECT_NE(std::string(error.what()).find("injected device fault"), std::string::npos) << error.what();
        }
      }
      EXPECT_EQ(registered.executor.liveAllocations(), 0u);

      runtime.startCall(0);
      EXPECT_EQ(runCall(runtime, c, image), expected);
      EXPECT_EQ(registered.executor.liveAllocations(), 0u);
    }
  }
}

}  // namespace
}  // namespace quarlen
