// The gateway: decoding of the six inputs, the diagnostics line, the result array, and the errors
// that bad input gets instead of a crash or a silent wrong result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/gaussian_taps.h"
#include "schedules/kernel_path/workspace.h"
#include "support/fixtures.h"

namespace quarlen {
namespace {

using testing::randomImage;
using testing::RegisteredExecutor;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Width is the host's second dimension divided by the channel count, and both channels and passes
// are truncated toward zero. The planes argument is 1 here, so columnsTimesPlanes is the whole
// second dimension. Worked case: 640 with channels 3 gives 640 / 3 = 213 in integer division, and
// 1920 with 3.7 truncated to 3 gives 640. Only decodeArguments runs, so the empty image never
// matters.
TEST(Decoding, FollowsTheCallersArrayShapeAndTruncatesWholeNumbers) {
  struct Case {
    // The host's row count and second dimension, as the caller's array would carry them.
    std::size_t rows, columnsTimesPlanes;
    // Inputs 2 and 5 as doubles, so fractions and negatives can be passed.
    double channels, hysteresisIts;
    // The int32 values decodeArguments must produce.
    std::int32_t expectChannels, expectWidth, expectIts;
  };
  const Case cases[] = {
      {480, 640 * 3, 3, 10, 3, 640, 10},    // colour image
      {480, 640 * 3, 3.7, 2.9, 3, 640, 2},  // 3.7 is taken as 3, 2.9 as 2
      {480, 640, 1, 1, 1, 640, 1},          // grey image
      {480, 640 * 3, 1, 1, 1, 1920, 1},     // colour image passed as one plane
      {480, 640, 3, 1, 3, 213, 1},          // two-dimensional array passed as three planes
      {480, 640, 2, -4, 2, 320, -4},        // other channel counts and negative passes are kept
  };
  for (const Case& c : cases) {
    // The image is empty, and thresholds 0.1 and 0.3 and sigma 0 are fixed; only the shape,
    // channels and passes vary from case to case.
    InMemoryHost host =
        InMemoryHost::call({}, c.rows, c.columnsTimesPlanes, 1, c.channels, 0.1, 0.3, c.hysteresisIts, 0);
    const GatewayArguments a = decodeArguments(host);
    // The truncated count is kept even when it is 2, which the result tests below treat as having
    // nothing to read.
    EXPECT_EQ(a.channels, c.expectChannels);
    EXPECT_EQ(a.width, c.expectWidth);
    EXPECT_EQ(a.height, static_cast<std::int32_t>(c.rows));
    EXPECT_EQ(a.hysteresisIts, c.expectIts);
  }
}

// No range check at this stage: a NaN high threshold and a negative sigma come back as given, only
// narrowed to float. 0.1 is compared with 0.1f, the float nearest to it, so the conversion is a
// plain double-to-float narrowing.
TEST(Decoding, ThresholdsAndSigmaAreTakenAsTheyComeInSinglePrecision) {
  InMemoryHost host = InMemoryHost::call({}, 16, 16, 1, 1, 0.1, NaN, 1, -2.5);
  const GatewayArguments a = decodeArguments(host);
  EXPECT_EQ(a.thresholdLow, 0.1f);
  EXPECT_TRUE(std::isnan(a.thresholdHigh));
  EXPECT_EQ(a.sigma, -2.5f);
}

// The expected text is byte-exact: six decimals on each threshold, a space before thresholdlow and
// none after the comma before hysteresisIts. The second figure is 640, the column count, not 640
// times the 3 planes.
TEST(Diagnostics, PrintsRowsColumnsThresholdsAndPassesExactly) {
  RegisteredExecutor device;
  InMemoryHost host = InMemoryHost::call(std::vector<std::uint8_t>(480 * 640 * 3), 480, 640, 3, 3, 0.1, 0.3, 10, 0);
  runGateway(host, device.executor);
  EXPECT_EQ(host.console, "matrix dims 480 640\n thresholdlow 0.100000, thresholdhigh 0.300000,hysteresisIts 10\n");

  // This grey call with sigma 1.5 and zero passes ends in one more newline than the first call, so
  // the two lines are not the whole output of every call. The thresholds 2 and 7.5 print with six
  // decimals like any others.
  InMemoryHost smoothed = InMemoryHost::call(std::vector<std::uint8_t>(32 * 16), 32, 16, 1, 1, 2, 7.5, 0, 1.5);
  runGateway(smoothed, device.executor);
  EXPECT_EQ(smoothed.console, "matrix dims 32 16\n thresholdlow 2.000000, thresholdhigh 7.500000,hysteresisIts 0\n\n");
}

// With the default output, both a one-plane and a three-plane image give a height x width x 3
// result, here 48 x 64 x 3. An all-black image has no gradient to pass the thresholds, so every
// byte is 0.
TEST(Result, IsHeightByWidthByThreeAndZeroForABlackImage) {
  RegisteredExecutor device;
  for (std::size_t planes : {1u, 3u}) {
    InMemoryHost host = InMemoryHost::call(std::vector<std::uint8_t>(48 * 64 * planes), 48, 64, planes,
                                           static_cast<double>(planes), 0.1, 0.3, 10, 0);
    runGateway(host, device.executor);
    EXPECT_EQ(host.resultRows, 48u);
    EXPECT_EQ(host.resultColumns, 64u);
    EXPECT_EQ(host.result, std::vector<std::uint8_t>(48 * 64 * 3, 0));
  }
}

// With channels 2 the call still fills a full three-plane result with zeros. The log, kept because
// of keepLog, holds no line beginning with either copy prefix, so no copy of that kind ran for the
// random image.
TEST(Result, OtherChannelCountsReturnZerosWithoutTouchingTheImage) {
  RegisteredExecutor device({.keepLog = true});
  InMemoryHost host = InMemoryHost::call(randomImage(32, 64, 2, 3), 32, 64, 2, 2, 0, 1, 3, 1);
  runGateway(host, device.executor);
  EXPECT_EQ(host.result, std::vector<std::uint8_t>(32 * 64 * 3, 0));
  const auto copies = testing::linesStartingWith(device.executor.log(), {"copy host->@1 ", "copy @2->host"});
  EXPECT_TRUE(copies.empty());
}

// A host that hands over its result uninitialised (the oct-file, the MEX file's uint8 result) gets
// every byte written: the same bytes as into a cleared result, on both paths, for every shape whose
// pixels outside whole tiles, unwritten planes or empty tiles could keep the poison.
TEST(Result, AnUninitialisedResultIsWrittenEverywhere) {
  // One shape of call. Each is run once with a cleared result and once per poison byte.
  struct Case {
    const char* name;
    std::size_t rows, columns, planes;
    double channels, hysteresisIts;
    std::vector<std::pair<const char*, const char*>> options;
    bool oneSquare = false;  // a flat image with one bright square: most tiles without an edge
    std::size_t frames = 0;  // above 0: a stack of this many frames
    double workers = 0;      // above 0: the 'Workers' option
  };
  // The cases cover partial tiles at the right and bottom, grey images, the logical form, both
  // borders, zero passes, channels 2, images smaller than a tile, mostly empty tiles, stacks, and
  // large images with two workers.
  const std::vector<Case> cases = {
      {"colour, whole tiles", 48, 64, 3, 3, 10, {}},
      {"colour, partial tiles", 40, 37, 3, 3, 10, {}},
      {"grey: planes 2 and 3 unwritten", 40, 37, 1, 1, 10, {}},
      {"logical", 40, 37, 3, 3, 10, {{"Output", "logical"}}},
      {"replicate", 40, 37, 3, 3, 10, {{"Border", "replicate"}}},
      {"rgb, odd sizes", 33, 17, 3, 3, 4, {{"ColorOrder", "rgb"}}},
      {"no passes", 40, 37, 3, 3, 0, {}},
      {"channels 2: nothing to read", 32, 64, 2, 2, 10, {}},
      {"smaller than a tile", 15, 7, 1, 1, 10, {}},
      {"logical grey smaller than a tile", 15, 7, 1, 1, 10, {{"Output", "logical"}}},
      {"empty tiles, colour", 70, 90, 3, 3, 10, {}, true},
      {"empty tiles, grey logical", 70, 90, 1, 1, 10, {{"Output", "logical"}}, true},
      {"stack of grey frames", 40, 37, 1, 1, 10, {}, false, 3},
      {"stack of colour frames, logical", 40, 37, 3, 3, 10, {{"Output", "logical"}}, false, 2},
      // Enough tiles for two writers beside the later passes.
      {"large, partial tiles", 1000, 1100, 3, 3, 10, {}, false, 0, 2},
      {"large, logical replicate", 1000, 1100, 3, 3, 10, {{"Output", "logical"}, {"Border", "replicate"}}, false, 0, 2},
  };
  // Both paths run every case. Each path's cleared result is the reference for that path only, so
  // the two paths are never compared with each other.
  for (const PathChoice path : {PathChoice::fused, PathChoice::kernels})
    for (const Case& c : cases) {
      // The call is built anew on each run, so every run starts from the same image and options.
      // std::nullopt leaves poisonResult unset; a byte sets it.
      auto run = [&](std::optional<std::uint8_t> poison) {
        // A case with frames 0 is an ordinary single-image call, so one frame of planes is
        // generated.
        const std::size_t frames = std::max<std::size_t>(c.frames, 1);
        // A stack's frames are generated as planes * frames consecutive planes of one column-major
        // buffer. Seed 21 is used each time, so every run sees identical input.
        std::vector<std::uint8_t> image = randomImage(c.rows, c.columns, c.planes * frames, 21);
        if (c.oneSquare)
          for (std::size_t i = 0; i < image.size(); ++i) {
            // Column-major indexing: y is the row, and the modulo by columns wraps back at each
            // plane, so every plane gets the same square. Example with rows 70: i = 70 * 25 + 22
            // gives y 22 and x 25, inside the square, so the byte is 220.
            const std::size_t y = i % c.rows, x = i / c.rows % c.columns;
            image[i] = x >= 20 && x < 30 && y >= 20 && y < 30 ? 220 : 20;
          }
        // Thresholds 40 and 100 and sigma 1.4 hold for every case.
        InMemoryHost host =
            c.frames > 0 ? InMemoryHost::stackCall(image, c.rows, c.columns, c.planes, c.frames, c.channels, 40, 100,
                                                   c.hysteresisIts, 1.4)
                         : InMemoryHost::call(image, c.rows, c.columns, c.planes, c.channels, 40, 100,
                                              c.hysteresisIts, 1.4);
        for (const auto& [name, value] : c.options) host.with(name, value);
        if (c.workers > 0) host.with("Workers", c.workers);
        // Quiet keeps the diagnostics line and warnings out of these runs.
        host.with("Quiet", 1);
        host.poisonResult = poison;
        // Only CallOptions are passed, so the path is chosen here and no registered executor is
        // given.
        runGateway(host, CallOptions{.path = path});
        return host.result;
      };
      // The reference for this case and path: whatever the gateway writes into a cleared result.
      const std::vector<std::uint8_t> cleared = run(std::nullopt);
      // 0xA5 differs from every value the result may hold, while 0xFF and 0x01 equal the uint8
      // edge value 255 and logical 1. Every poisoned run must give exactly the cleared bytes.
      for (const std::uint8_t poison : std::initializer_list<std::uint8_t>{0xA5, 0xFF, 0x01})
        EXPECT_EQ(run(poison), cleared) << c.name << (path == PathChoice::fused ? " (fused)" : " (kernels)");
    }
}

// One refused input. spoil turns the valid 32 x 32 x 3 call into a bad one, id is the expected
// error identifier, and mentions is text the message must contain.
struct BadInput {
  const char* name;
  // A plain function pointer; the instantiation's lambdas capture nothing, so they convert to it.
  void (*spoil)(InMemoryHost&);
  const char* id;
  const char* mentions;
};

// Lets gtest print a parameter by its name rather than its raw bytes.
void PrintTo(const BadInput& input, std::ostream* os) { *os << input.name; }

class BadInputs : public ::testing::TestWithParam<BadInput> {};

// Besides the error, the call must leave no trace: an empty executor log, no diagnostics printed
// and no live allocation. The two result-creation failures are in this suite too, so the result is
// created before any device work.
TEST_P(BadInputs, AreRefusedWithAnErrorNamingThemBeforeAnythingIsAllocated) {
  RegisteredExecutor device({.keepLog = true});
  InMemoryHost host = InMemoryHost::call(std::vector<std::uint8_t>(32 * 32 * 3), 32, 32, 3, 3, 0.1, 0.3, 2, 0);
  GetParam().spoil(host);
  try {
    runGateway(host, device.executor);
    FAIL() << "no error";
  } catch (const QuarlenError& error) {
    EXPECT_EQ(error.id(), GetParam().id);
    EXPECT_NE(std::string(error.what()).find(GetParam().mentions), std::string::npos) << error.what();
  }
  EXPECT_TRUE(device.executor.log().empty());
  EXPECT_TRUE(host.console.empty());
  EXPECT_EQ(device.executor.liveAllocations(), 0u);
}

// Input k (2 to 6) of the call, for spoiling it.
InputValue& input(InMemoryHost& h, int k) { return h.arguments[static_cast<std::size_t>(k - 2)]; }

// A real part only, marked complex, for the complex-argument case.
InputValue complexValue(double re) {
  InputValue v(re);
  v.complex = true;
  return v;
}

// A single value marked sparse, for the sparse-argument case.
InputValue sparseValue(double value) {
  InputValue v(value);
  v.sparse = true;
  return v;
}

// h.arguments holds inputs 2 to 6. So resize(4) leaves the image and four arguments, five inputs
// in all ("got 5"), and clear leaves only the image ("got 1"). The size cases work on the decoded
// width: 65536 * 3 columns with 3 channels is a width of 65536.
INSTANTIATE_TEST_SUITE_P(
    Gateway, BadInputs,
    ::testing::Values(
        BadInput{"FiveInputs", [](InMemoryHost& h) { h.arguments.resize(4); }, "quarlen:usage", "got 5"},
        BadInput{"NoInputs", [](InMemoryHost& h) { h.arguments.clear(); }, "quarlen:usage", "got 1"},
        BadInput{"ThreeOutputs", [](InMemoryHost& h) { h.outputs = 3; }, "quarlen:usage", "at most two outputs"},
        BadInput{"DoubleImage", [](InMemoryHost& h) { h.imageClass = "double"; }, "quarlen:badImage", "im2uint8"},
        BadInput{"SingleImage", [](InMemoryHost& h) { h.imageClass = "single"; }, "quarlen:badImage", "uint8(image)"},
        BadInput{"FunctionHandleImage", [](InMemoryHost& h) { h.imageClass = "function_handle"; }, "quarlen:badImage",
                 "got function_handle"},
        BadInput{"MapImage", [](InMemoryHost& h) { h.imageClass = "containers.Map"; }, "quarlen:badImage",
                 "got containers.Map"},
        BadInput{"InlineImage", [](InMemoryHost& h) { h.imageClass = "inline"; }, "quarlen:badImage", "got inline"},
        BadInput{"CellImage", [](InMemoryHost& h) { h.imageClass = "cell"; }, "quarlen:badImage", "got cell"},
        BadInput{"ComplexImage", [](InMemoryHost& h) { h.imageComplex = true; }, "quarlen:badImage", "complex"},
        BadInput{"EmptyChannels", [](InMemoryHost& h) { input(h, 2) = InputValue::empty(); }, "quarlen:badArgument",
                 "channels (input 2) must be a numeric scalar, got 0 elements"},
        BadInput{"TextSigma", [](InMemoryHost& h) { input(h, 6) = "x"; }, "quarlen:badArgument", "sigma"},
        BadInput{"EmptyThresholdHigh", [](InMemoryHost& h) { input(h, 4) = InputValue::empty(); },
                 "quarlen:badArgument", "thresholdHigh"},
        BadInput{"ComplexChannels", [](InMemoryHost& h) { input(h, 2) = complexValue(3); }, "quarlen:badArgument",
                 "channels (input 2) must be a real numeric scalar, got a complex value"},
        BadInput{"SparseThresholdLow", [](InMemoryHost& h) { input(h, 3) = sparseValue(10); }, "quarlen:badArgument",
                 "thresholdLow (input 3) must be a full"},
        BadInput{"TwoThresholds", [](InMemoryHost& h) { input(h, 4) = InputValue::ofClass("double", {10, 20}); },
                 "quarlen:badArgument", "thresholdHigh (input 4) must be a numeric scalar, got 2 elements"},
        BadInput{"LogicalPasses", [](InMemoryHost& h) { input(h, 5) = InputValue::logical(true); },
                 "quarlen:badArgument", "got logical"},
        BadInput{"CellSigma", [](InMemoryHost& h) { input(h, 6) = InputValue::ofClass("cell"); },
                 "quarlen:badArgument", "sigma (input 6) must be a real numeric scalar, got cell"},
        BadInput{"ZeroChannels", [](InMemoryHost& h) { input(h, 2) = 0; }, "quarlen:badArgument", "channels"},
        BadInput{"FractionalChannels", [](InMemoryHost& h) { input(h, 2) = 0.5; }, "quarlen:badArgument", "channels"},
        BadInput{"NegativeChannels", [](InMemoryHost& h) { input(h, 2) = -3; }, "quarlen:badArgument", "channels"},
        BadInput{"NaNChannels", [](InMemoryHost& h) { input(h, 2) = NaN; }, "quarlen:badArgument", "channels"},
        BadInput{"NaNPasses", [](InMemoryHost& h) { input(h, 5) = NaN; }, "quarlen:badArgument", "hysteresisIts"},
        BadInput{"HugePasses", [](InMemoryHost& h) { input(h, 5) = 1e10; }, "quarlen:badArgument", "hysteresisIts"},
        BadInput{"TooManyRows", [](InMemoryHost& h) { h.rows = 65536; }, "quarlen:imageTooLarge", "65536 rows"},
        BadInput{"TooManyColumns", [](InMemoryHost& h) { h.columnsTimesPlanes = 65536 * 3; }, "quarlen:imageTooLarge",
                 "65536 columns"},
        BadInput{"TooManyBytes",
                 [](InMemoryHost& h) {
                   // 40000 rows and 40000 columns each stay below the 65536 that the two cases
                   // above exceed. Only the total size can bring this error.
                   h.rows = 40000;
                   h.columnsTimesPlanes = 40000 * 3;
                 },
                 "quarlen:imageTooLarge", "40000 x 40000"},
        BadInput{"TooWideOnceReplicated",
                 [](InMemoryHost& h) {
                   // One row of 65500 columns with 3 channels stays under the 65536 limit on its
                   // own. The message must name 'replicate', so the border option is what pushes
                   // the width too far.
                   h.rows = 1;
                   h.columnsTimesPlanes = 65500 * 3;
                   h.with("Border", "replicate");
                 },
                 "quarlen:imageTooLarge", "'replicate'"},
        BadInput{"ResultNotCreated", [](InMemoryHost& h) { h.refuseResult = true; }, "quarlen:outOfMemory",
                 "32 x 32 x 3 uint8 result"},
        BadInput{"ResultCreationThrows",
                 [](InMemoryHost& h) {
                   // Here creating the result throws instead of returning nothing. The gateway
                   // must turn that into the same outOfMemory error, naming the logical form's
                   // size without a plane count.
                   h.throwOnResult = true;
                   h.with("Output", "logical");
                 },
                 "quarlen:outOfMemory", "32 x 32 logical result"}),
    [](const ::testing::TestParamInfo<BadInput>& p) { return p.param.name; });

// Every capacity below what a full call needs must end in outOfMemory and leave no allocation
// live, whichever allocation was the one refused.
TEST(DeviceMemory, AFailedAllocationIsAnErrorAndFreesEverything) {
  // Capacities from "not even the input" to "all but the last table" make each allocation fail.
  const std::size_t imageBytes = 64 * 64 * 3;
  // The bound works out to 2 * 12288 + 48 + 114688 + 60 = 139372 bytes. Stepping by 997 from 0
  // gives 140 capacities, the largest 138583, and each must still fail.
  for (std::size_t capacity = 0; capacity < 2 * imageBytes + 4 * 12 + 7 * 64 * 64 * 4 + 60; capacity += 997) {
    // A fresh executor for each capacity, capped at that many bytes.
    RegisteredExecutor device({.capacityBytes = capacity});
    InMemoryHost host = InMemoryHost::call(randomImage(64, 64, 3, 1), 64, 64, 3, 3, 10, 30, 2, 1);
    try {
      runGateway(host, device.executor);
      ADD_FAILURE() << "no error with " << capacity << " bytes";
    } catch (const QuarlenError& error) {
      EXPECT_EQ(error.id(), "quarlen:outOfMemory");
    }
    EXPECT_EQ(device.executor.liveAllocations(), 0u) << capacity << " bytes";
  }
}

// Two identical calls on one executor. The log must show 30 malloc lines and 30 free lines in
// total, and zero live allocations at the end shows every one was released.
TEST(DeviceMemory, NothingStaysAllocatedAfterCalls) {
  RegisteredExecutor device({.keepLog = true});
  for (int call = 0; call < 2; ++call) {
    InMemoryHost host = InMemoryHost::call(randomImage(40, 37, 3, 9), 40, 37, 3, 3, 10, 30, 3, 1);
    runGateway(host, device.executor);
  }
  EXPECT_EQ(device.executor.liveAllocations(), 0u);
  const auto log = device.executor.log();
  EXPECT_EQ(testing::linesStartingWith(log, {"malloc"}).size(), 30u);
  EXPECT_EQ(testing::linesStartingWith(log, {"free"}).size(), 30u);
}

// setupWorkspace fills the four Sobel tables and zeroes a 20 x 17 float grey image. It copies the
// Gaussian taps only for sigma above 0; with sigma 0 the x table still exists but holds 15 zeros.
// releaseWorkspace must free all of it.
TEST(Workspace, HoldsTheSobelTablesAndTheGaussianTablesOnlyWhenSmoothing) {
  RegisteredExecutor device;
  InMemoryHost host;
  // Call ties the empty host to the executor; only the workspace is built, so no image is needed.
  Call call{host, device.executor};
  // Copies a device buffer back as floats, with the length taken from the buffer's byte size.
  auto read = [&](const DeviceBuffer& buffer) {
    std::vector<float> values(buffer.bytes() / sizeof(float));
    device.executor.copyDeviceToHost(values.data(), buffer.address(), buffer.bytes());
    return values;
  };
  for (float sigma : {0.0f, 2.0f}) {
    DeviceWorkspace w = setupWorkspace(call, 20, 17, sigma);
    // The derivative taps run -1, 0, 1 along x but 1, 0, -1 along y, with 1, 2, 1 smoothing on
    // both axes.
    EXPECT_EQ(read(w.sobelDerivTapsX), (std::vector<float>{-1, 0, 1}));
    EXPECT_EQ(read(w.sobelSmoothTapsY), (std::vector<float>{1, 2, 1}));
    EXPECT_EQ(read(w.sobelSmoothTapsX), (std::vector<float>{1, 2, 1}));
    EXPECT_EQ(read(w.sobelDerivTapsY), (std::vector<float>{1, 0, -1}));
    EXPECT_EQ(read(w.greyImage), std::vector<float>(20 * 17, 0.0f));
    const GaussianTaps taps = computeGaussianTaps(sigma);
    if (sigma > 0) {
      // The x table gets the scaled taps and the y table the unscaled ones.
      EXPECT_EQ(read(w.gaussTapsX), std::vector<float>(taps.scaledTaps.begin(), taps.scaledTaps.end()));
      EXPECT_EQ(read(w.gaussTapsY), std::vector<float>(taps.unscaledTaps.begin(), taps.unscaledTaps.end()));
    } else {
      EXPECT_EQ(read(w.gaussTapsX), std::vector<float>(15, 0.0f));
    }
    releaseWorkspace(w);
    EXPECT_EQ(device.executor.liveAllocations(), 0u);
  }
}

// Four references are computed one call at a time. Then four threads each run their own host five
// times on the one shared executor, and every final result must match its reference with nothing
// left allocated. Odd seeds use sigma 1 and even seeds sigma 0, so smoothed and unsmoothed calls
// overlap.
TEST(Concurrency, OverlappingCallsGiveTheResultsOfSeparateCalls) {
  RegisteredExecutor device;
  auto makeHost = [](std::uint32_t seed) {
    return InMemoryHost::call(randomImage(48, 80, 3, seed), 48, 80, 3, 3, 20, 60, 3, seed % 2 ? 1.0 : 0.0);
  };
  std::vector<std::vector<std::uint8_t>> alone;
  for (std::uint32_t seed = 0; seed < 4; ++seed) {
    InMemoryHost host = makeHost(seed);
    runGateway(host, device.executor);
    alone.push_back(host.result);
  }
  std::vector<InMemoryHost> hosts;
  // All hosts exist before any thread starts, so the vector never reallocates under the references
  // the threads hold.
  for (std::uint32_t seed = 0; seed < 4; ++seed) hosts.push_back(makeHost(seed));
  std::vector<std::thread> threads;
  for (auto& host : hosts)
    threads.emplace_back([&] {
      for (int repeat = 0; repeat < 5; ++repeat) runGateway(host, device.executor);
    });
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(hosts[i].result, alone[i]);
  EXPECT_EQ(device.executor.liveAllocations(), 0u);
}

}  // namespace
}  // namespace quarlen

namespace quarlen {
namespace {

using testing::randomImage;
using testing::RegisteredExecutor;

// A 32 x 48 colour call with thresholds 40 and 120, 4 passes and sigma 1. These thresholds draw no
// warning in the Warnings cases.
InMemoryHost smallCall() { return InMemoryHost::call(randomImage(32, 48, 3, 4), 32, 48, 3, 3, 40, 120, 4, 1); }

// Names and values come in mixed letter case, Quiet comes as a logical, and Workers is given
// twice: the later 2 replaces the earlier 3.
TEST(Options, NamesAndValuesAreCaseInsensitiveInAnyOrderAndTheLastOneCounts) {
  InMemoryHost host = smallCall();
  host.with("border", "REPLICATE")
      .with("OUTPUT", "Logical")
      .with("colorOrder", "rgb")
      .with("Quiet", InputValue::logical(true))
      .with("workers", 3)
      .with("Backend", "CPU")
      .with("Workers", 2);
  const CallOptions options = decodeOptions(host);
  EXPECT_EQ(options.border, BorderMode::replicate);
  EXPECT_EQ(options.output, OutputForm::logical);
  EXPECT_EQ(options.colorOrder, ColorOrder::rgb);
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(options.workers, 2u);
  EXPECT_EQ(options.backend, BackendChoice::cpu);

  // Without options: the defaults, and what the caller passed as its own defaults.
  const CallOptions none = decodeOptions(smallCall(), CallOptions{.path = PathChoice::kernels});
  EXPECT_EQ(none.output, OutputForm::planes);
  EXPECT_EQ(none.border, BorderMode::zero);
  EXPECT_FALSE(none.quiet);
  EXPECT_EQ(none.path, PathChoice::kernels);
}

// Each bad name or value must fail with badOption before a result is created or the executor logs
// anything.
TEST(Options, BadNamesAndValuesNameTheOptionAndWhatItTakes) {
  struct Case {
    InputValue name, value;
    const char* mentions;
  };
  // Workers takes whole numbers from 1 to 1024. The messages print 1e6 as 1000000, 1.5 unchanged
  // and NaN as nan, and name the class of a value that is not text.
  const Case cases[] = {
      {"Colour", "rgb", "unknown option 'Colour'; the options are 'Output', 'ColorOrder'"},
      {"", "rgb", "unknown option ''"},
      {3, "rgb", "option names (input 7) must be text"},
      {InputValue::ofClass("cell"), 1, "got a value of class cell"},
      {"Output", "double", "option 'Output' must be one of 'uint8', 'logical', got 'double'"},
      {"Output", 1, "option 'Output' must be one of 'uint8', 'logical', got a value of class double"},
      {"ColorOrder", "rgba", "'ColorOrder' must be one of 'bgr', 'rgb'"},
      {"Border", "symmetric", "'Border' must be one of 'zero', 'replicate'"},
      {"Backend", "opencl", "'Backend' must be one of 'auto', 'cpu', 'cuda'"},
      {"Quiet", 2, "'Quiet' must be true or false"},
      {"Quiet", "yes", "'Quiet' must be true or false"},
      {"Quiet", InputValue::ofClass("logical", {1, 0}), "'Quiet' must be true or false"},
      {"Workers", 0, "'Workers' must be a whole number of CPU workers from 1 to 1024, got 0"},
      {"Workers", 1.5, "got 1.5"},
      {"Workers", -2, "got -2"},
      {"Workers", 1e6, "got 1000000"},
      {"Workers", std::numeric_limits<double>::quiet_NaN(), "got nan"},
      {"Workers", InputValue::ofClass("double", {2, 2}), "'Workers' must be a whole number"},
      {"Workers", "4", "'Workers' must be a whole number"},
  };
  // A fresh executor for each case, so the log check sees only that case.
  for (const Case& c : cases) {
    RegisteredExecutor device({.keepLog = true});
    InMemoryHost host = smallCall();
    host.with(c.name, c.value);
    try {
      runGateway(host, device.executor);
      ADD_FAILURE() << "no error for " << c.mentions;
    } catch (const QuarlenError& error) {
      EXPECT_EQ(error.id(), "quarlen:badOption");
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
    EXPECT_FALSE(host.resultCreated);
    EXPECT_TRUE(device.executor.log().empty());
  }
}

// A trailing name with no value is refused while the options are decoded. Inputs 2 to 6 take the
// first five places, so the first option name is input 7.
TEST(Options, AnOptionWithoutItsValueIsRefused) {
  InMemoryHost host = smallCall();
  host.arguments.push_back("Quiet");
  try {
    decodeOptions(host);
    FAIL() << "no error";
  } catch (const QuarlenError& error) {
    EXPECT_EQ(error.id(), "quarlen:badOption");
    EXPECT_STREQ(error.what(), "option 'Quiet' (input 7) has no value");
  }
}

// An order warning comes when low is above high. In these cases a scale warning comes only when
// both thresholds lie strictly between 0 and 1. Quiet removes the warnings and the diagnostics
// line alike.
TEST(Warnings, ThresholdsInTheWrongOrderOrOnTheWrongScaleWarnUnlessQuiet) {
  struct Case {
    double low, high;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {40, 120, {}},
      {120, 40, {"quarlen:thresholdOrder"}},
      {0.1, 0.3, {"quarlen:thresholdScale"}},
      {0.3, 0.1, {"quarlen:thresholdOrder", "quarlen:thresholdScale"}},
      {0, 1, {}},  // 0 is no normalised threshold
      {0.5, 30, {}},
  };
  RegisteredExecutor device;
  for (const Case& c : cases)
    for (bool quiet : {false, true}) {
      InMemoryHost host = InMemoryHost::call(randomImage(16, 16, 1, 1), 16, 16, 1, 1, c.low, c.high, 1, 0);
      host.with("Quiet", InputValue::logical(quiet));
      runGateway(host, device.executor);
      std::vector<std::string> ids;
      // Only identifiers are compared, in the order raised: order comes before scale.
      for (const auto& [id, text] : host.warnings) ids.push_back(id);
      EXPECT_EQ(ids, quiet ? std::vector<std::string>{} : c.ids) << c.low << " " << c.high;
      EXPECT_EQ(host.console.empty(), quiet);
    }
}

// The result of a call through the kernels, after adding `options` to it.
std::vector<std::uint8_t> edgesOf(RegisteredExecutor& device, std::vector<std::uint8_t> image, std::size_t rows,
                                  std::size_t columns, std::size_t planes,
                                  std::initializer_list<std::pair<const char*, const char*>> options = {},
                                  double passes = 10) {
  // Channels equal planes, the thresholds are 40 and 100, sigma is 1.4, and passes are 10 unless
  // given.
  InMemoryHost host =
      InMemoryHost::call(std::move(image), rows, columns, planes, static_cast<double>(planes), 40, 100, passes, 1.4);
  for (const auto& [name, value] : options) host.with(name, value);
  runGateway(host, device.executor);
  return host.result;
}

// bgr is the default, so asking for rgb must give the same bytes as the default run on an image
// whose planes are swapped end for end.
TEST(Options, RgbOrderIsTheDefaultOnTheImageWithItsPlanesReversed) {
  RegisteredExecutor device;
  const std::vector<std::uint8_t> image = randomImage(40, 37, 3, 11);
  std::vector<std::uint8_t> reversed(image.size());
  const std::size_t plane = 40 * 37;
  // Plane p of reversed is plane 2 - p of image. Each plane is 40 * 37 = 1480 bytes, so plane 0 is
  // copied from bytes 2960 to 4439.
  for (std::size_t p = 0; p < 3; ++p)
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>((2 - p) * plane), plane,
                reversed.begin() + static_cast<std::ptrdiff_t>(p * plane));
  const auto rgb = edgesOf(device, image, 40, 37, 3, {{"ColorOrder", "rgb"}});
  EXPECT_EQ(rgb, edgesOf(device, reversed, 40, 37, 3));
  EXPECT_NE(rgb, edgesOf(device, image, 40, 37, 3));  // the case says something
  // A grey image has no order to reverse.
  const std::vector<std::uint8_t> grey = randomImage(40, 37, 1, 12);
  // A single plane has no order, so the option leaves the result unchanged.
  EXPECT_EQ(edgesOf(device, grey, 40, 37, 1, {{"ColorOrder", "rgb"}}), edgesOf(device, grey, 40, 37, 1));
}

// For each border, the logical result has only 40 x 37 bytes. Each is 1 exactly where the first
// plane of the uint8 result is 255. Requiring more than 0 edges keeps the comparison from passing
// on an empty map.
TEST(Options, LogicalOutputIsTheEdgeMapOfPlaneOne) {
  RegisteredExecutor device;
  for (std::size_t planes : {1u, 3u})
    for (const char* border : {"zero", "replicate"}) {
      const std::vector<std::uint8_t> image = randomImage(40, 37, planes, 13);
      const auto bytes = edgesOf(device, image, 40, 37, planes, {{"Border", border}});
      InMemoryHost host = InMemoryHost::call(image, 40, 37, planes, static_cast<double>(planes), 40, 100, 10, 1.4);
      host.with("Output", "logical").with("Border", border);
      runGateway(host, device.executor);
      EXPECT_EQ(host.resultForm, ResultForm::logical);
      ASSERT_EQ(host.result.size(), 40u * 37u);
      std::size_t edges = 0;
      for (std::size_t i = 0; i < host.result.size(); ++i) {
        EXPECT_EQ(host.result[i], bytes[i] == 255 ? 1 : 0) << i;
        edges += host.result[i];
      }
      EXPECT_GT(edges, 0u);
    }
}

// Every byte is 128. With the zero border, the drop to 0 outside the image makes edges along the
// frame; replicate sees no gradient anywhere and returns all zeros.
TEST(Border, ReplicateLeavesNoFrameOnAUniformImage) {
  RegisteredExecutor device;
  const std::vector<std::uint8_t> grey(64 * 64 * 3, 128);
  const auto zero = edgesOf(device, grey, 64, 64, 3);
  EXPECT_GT(std::count(zero.begin(), zero.end(), 255), 0);  // the zero halo's false frame
  const auto replicate = edgesOf(device, grey, 64, 64, 3, {{"Border", "replicate"}});
  EXPECT_EQ(replicate, std::vector<std::uint8_t>(64 * 64 * 3, 0));
}

TEST(Border, ReplicateFindsEdgesInTheLastRowsAndColumns) {
  // A bright square whose lower right part lies beyond the whole tiles of a 70 x 90 image.
  const std::size_t rows = 70, columns = 90;
  // Column-major: byte x * rows + y is row y of column x. The square covers columns 75 to 85 and
  // rows 55 to 65.
  std::vector<std::uint8_t> image(rows * columns, 20);
  for (std::size_t x = 75; x < 86; ++x)
    for (std::size_t y = 55; y < 66; ++y) image[x * rows + y] = 220;
  RegisteredExecutor device;
  const auto zero = edgesOf(device, image, rows, columns, 1);
  const auto replicate = edgesOf(device, image, rows, columns, 1, {{"Border", "replicate"}});
  auto edgesBeyondWholeTiles = [&](const std::vector<std::uint8_t>& e) {
    std::size_t n = 0;
    for (std::size_t x = 0; x < columns; ++x)
      for (std::size_t y = 0; y < rows; ++y) n += (x >= 80 || y >= 64) && e[x * rows + y] == 255;
    return n;
  };
  // With the zero border, nothing in the lambda's region is marked, though the square reaches into
  // it. Replicate marks more than 20 pixels there.
  EXPECT_EQ(edgesBeyondWholeTiles(zero), 0u);
  EXPECT_GT(edgesBeyondWholeTiles(replicate), 20u);
  // The square's edges, and nothing along the image's own border.
  for (std::size_t x = 0; x < columns; ++x)
    for (std::size_t y = 0; y < rows; ++y)
      if (replicate[x * rows + y] == 255) {
        // Every edge pixel lies within three pixels of the square (columns 72 to 88, rows 52 to
        // 68), so none sits on the image's own border.
        EXPECT_TRUE(x >= 72 && x < 89 && y >= 52 && y < 69) << x << " " << y;
      }
}

// Sizes down to 1 x 1, and a 0-row image, with replicate: the result must still be rows x columns
// x 3 with nothing left allocated.
TEST(Border, ReplicateOnTinyImagesGivesAResultOfTheImagesSize) {
  RegisteredExecutor device;
  for (auto [rows, columns] : {std::pair<std::size_t, std::size_t>{1, 1}, {1, 40}, {7, 3}, {0, 5}}) {
    InMemoryHost host = InMemoryHost::call(randomImage(rows, columns, 3, 2), rows, columns, 3, 3, 10, 30, 5, 1);
    host.with("Border", "replicate").with("Quiet", 1);
    runGateway(host, device.executor);
    EXPECT_EQ(host.result.size(), rows * columns * 3);
    EXPECT_EQ(device.executor.liveAllocations(), 0u);
  }
}

// Given 1e9 passes, fewer than 20 run before the edges stop changing, and the result must equal
// that of 100 passes. 1e9 fits an int32 and prints whole, while 1e10 is refused in the bad inputs.
TEST(Hysteresis, AHugePassCountEndsOnceTheEdgesStopChanging) {
  RegisteredExecutor device;
  std::vector<std::uint8_t> magic(64 * 64);
  // A fixed texture rather than random bytes: byte i is (37 i + 11 * (i / 64)) mod 256. For
  // example, i = 65 gives (2405 + 11) mod 256 = 112.
  for (std::size_t i = 0; i < magic.size(); ++i) magic[i] = static_cast<std::uint8_t>((i * 37 + i / 64 * 11) % 256);
  for (const char* border : {"zero", "replicate"}) {
    InMemoryHost endless = InMemoryHost::call(magic, 64, 64, 1, 1, 10, 30, 1e9, 0);
    endless.with("Border", border);
    const CallReport report = runGateway(endless, device.executor);
    EXPECT_LT(report.passesRun, 20);
    InMemoryHost hundred = InMemoryHost::call(magic, 64, 64, 1, 1, 10, 30, 100, 0);
    hundred.with("Border", border);
    runGateway(hundred, device.executor);
    EXPECT_EQ(endless.result, hundred.result) << border;
    EXPECT_GT(std::count(endless.result.begin(), endless.result.end(), 255), 0);
    EXPECT_EQ(endless.console,
              "matrix dims 64 64\n thresholdlow 10.000000, thresholdhigh 30.000000,hysteresisIts "
              "1000000000\n");
  }
}

// An interrupt after 0, 1, 3 or 6 polls must each stop this 48 x 48 call with interrupted, so the
// call polls at least 7 times. Nothing stays allocated, and a later uninterrupted call gives the
// reference bytes again.
TEST(Interrupts, StopTheCallWithNothingLeftAllocatedAndTheNextCallWorks) {
  RegisteredExecutor device;
  const std::vector<std::uint8_t> image = randomImage(48, 48, 3, 21);
  const auto expected = edgesOf(device, image, 48, 48, 3);
  for (int pollsBeforeInterrupt : {0, 1, 3, 6}) {
    InMemoryHost host = InMemoryHost::call(image, 48, 48, 3, 3, 40, 100, 10, 1.4);
    int polls = 0;
    host.interrupt = [&] { return polls++ >= pollsBeforeInterrupt; };
    try {
      runGateway(host, device.executor);
      ADD_FAILURE() << "not interrupted after " << pollsBeforeInterrupt << " polls";
    } catch (const QuarlenError& error) {
      EXPECT_EQ(error.id(), "quarlen:interrupted");
    }
    EXPECT_EQ(device.executor.liveAllocations(), 0u);
  }
  EXPECT_EQ(edgesOf(device, image, 48, 48, 3), expected);
}

// Skipped where backendStatus reports cuda. Otherwise asking for cuda fails with deviceError
// quoting the option pair, while 'Backend','cpu' runs and reports cpu. Neither call passes an
// executor.
TEST(Backend, CudaWithoutAUsableDeviceIsADeviceError) {
  if (backendStatus().backend == "cuda") GTEST_SKIP() << "a CUDA device is present";
  InMemoryHost host = smallCall();
  host.with("Backend", "cuda");
  try {
    runGateway(host);
    FAIL() << "no error";
  } catch (const QuarlenError& error) {
    EXPECT_EQ(error.id(), "quarlen:deviceError");
    EXPECT_NE(std::string(error.what()).find("'Backend','cuda'"), std::string::npos) << error.what();
  }
  InMemoryHost cpu = smallCall();
  cpu.with("Backend", "cpu").with("Quiet", 1);
  const CallReport report = runGateway(cpu);
  EXPECT_EQ(report.backend, "cpu");
}

// On the kernels path, 1 and 3 workers each report their own count and give the same bytes as the
// call without the option.
TEST(Options, WorkersSetTheCpuWorkersOfTheCallAndChangeNoByte) {
  InMemoryHost reference = smallCall();
  reference.with("Quiet", 1);
  runGateway(reference, CallOptions{.path = PathChoice::kernels});
  for (double workers : {1.0, 3.0}) {
    InMemoryHost host = smallCall();
    host.with("Workers", workers).with("Quiet", 1);
    const CallReport report = runGateway(host, CallOptions{.path = PathChoice::kernels});
    EXPECT_EQ(report.workers, static_cast<unsigned>(workers));
    EXPECT_EQ(host.result, reference.result);
  }
}

// After a 480 x 640 colour call the executor keeps some spare bytes, no more than
// SPARE_LIMIT_BYTES. That limit is itself at most 32 << 20 = 33554432 bytes, and releaseSpares
// gives all of them back.
TEST(DeviceMemory, TheExecutorKeepsLittleSpareMemoryAfterACallAndGivesItAllBack) {
  RegisteredExecutor device;
  InMemoryHost host = InMemoryHost::call(randomImage(480, 640, 3, 3), 480, 640, 3, 3, 40, 100, 3, 1);
  runGateway(host, device.executor);
  EXPECT_GT(device.executor.spareBytes(), 0u);
  EXPECT_LE(device.executor.spareBytes(), cpu::CpuExecutor::SPARE_LIMIT_BYTES);
  EXPECT_LE(cpu::CpuExecutor::SPARE_LIMIT_BYTES, std::size_t{32} << 20);
  device.executor.releaseSpares();
  EXPECT_EQ(device.executor.spareBytes(), 0u);
}

}  // namespace
}  // namespace quarlen
