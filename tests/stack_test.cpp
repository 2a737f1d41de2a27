// Many images at once: stacks of frames in one call against one call per frame, calls from several
// threads at the same time, and the worker pool that lets their jobs run side by side.
#include "entry/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "runtime/cpu/thread_pool.h"
#include "support/fixtures.h"

namespace quarlen {
namespace {

// Bright blocks on a dark ground with a little noise, different in every frame: long edges, and
// faint ones that only hysteresis keeps.
std::vector<std::uint8_t> blocks(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(bytes);
  std::uint8_t level = 30;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (random() % 97 == 0) level = static_cast<std::uint8_t>(random() % 2 ? 40 + random() % 60 : 150 + random() % 90);
    out[i] = static_cast<std::uint8_t>(level + random() % 5);
  }
  return out;
}

// --- Stacks against one call per frame -----------------------------------------------------------

enum class Layout {
  rowMajor,        // NumPy's (frames, rows, columns[, 3]), colour interleaved
  columnMajor,     // MATLAB's rows x columns x channels x frames
  framesReversed,  // a row-major stack read from its last frame backwards (negative frame stride)
};

struct StackCase {
  const char* name;
  int width, height, planes, frames;
  unsigned workers;  // 0: the default count
  PathChoice path;
  Layout layout;
  BorderMode border;
};

const StackCase STACK_CASES[] = {
    {"GreyFramesOverTwoWorkers", 70, 50, 1, 7, 2, PathChoice::automatic, Layout::rowMajor, BorderMode::zero},
    {"ColourFramesOverThreeWorkers", 48, 40, 3, 5, 3, PathChoice::automatic, Layout::rowMajor, BorderMode::zero},
    {"ColourColumnMajorReplicate", 37, 45, 3, 4, 2, PathChoice::automatic, Layout::columnMajor, BorderMode::replicate},
    {"NegativeFrameStride", 64, 33, 1, 6, 2, PathChoice::automatic, Layout::framesReversed, BorderMode::zero},
    {"FewerFramesThanWorkersRunInTurn", 80, 64, 3, 2, 4, PathChoice::automatic, Layout::rowMajor, BorderMode::zero},
    {"OneFrame", 40, 40, 1, 1, 0, PathChoice::automatic, Layout::rowMajor, BorderMode::zero},
    {"NoFrames", 40, 40, 3, 0, 2, PathChoice::automatic, Layout::rowMajor, BorderMode::zero},
    {"OnePixelFrames", 1, 1, 3, 9, 2, PathChoice::automatic, Layout::rowMajor, BorderMode::replicate},
    {"OneWorker", 33, 20, 1, 5, 1, PathChoice::automatic, Layout::columnMajor, BorderMode::zero},
    {"KernelPath", 40, 36, 3, 3, 2, PathChoice::kernels, Layout::rowMajor, BorderMode::zero},
};

// A stack's bytes and views in the case's layout; frame f of the image stack is also handed to
// detectEdges alone, through the same strides.
struct StackBuffers {
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> edges;
  ImageStack images;
  EdgeStack results;
};

StackBuffers stackOf(const StackCase& c, int resultPlanes) {
  StackBuffers s;
  const std::ptrdiff_t pixels = static_cast<std::ptrdiff_t>(c.width) * c.height;
  s.image = blocks(static_cast<std::size_t>(pixels * c.planes * c.frames), 17);
  s.edges.assign(static_cast<std::size_t>(pixels * resultPlanes * c.frames), 0);
  auto views = [&](auto& view, auto* data, int planes) {
    view.frame.data = data;
    view.frame.width = c.width;
    view.frame.height = c.height;
    view.frame.planes = planes;
    view.frames = c.frames;
    view.frameStride = pixels * planes;
    if (c.layout == Layout::columnMajor) {
      view.frame.xStride = c.height;
      view.frame.yStride = 1;
      view.frame.planeStride = pixels;
    } else {
      view.frame.xStride = planes;
      view.frame.yStride = static_cast<std::ptrdiff_t>(c.width) * planes;
      view.frame.planeStride = 1;
    }
    if (c.layout == Layout::framesReversed && c.frames > 0) {
      view.frame.data += (c.frames - 1) * view.frameStride;
      view.frameStride = -view.frameStride;
    }
  };
  views(s.images, static_cast<const std::uint8_t*>(s.image.data()), c.planes);
  views(s.results, s.edges.data(), resultPlanes);
  return s;
}

class Stacks : public ::testing::TestWithParam<StackCase> {};

TEST_P(Stacks, GiveEveryFrameTheBytesOfItsOwnCall) {
  const StackCase& c = GetParam();
  const CannyParameters parameters{c.planes, 20.0f, 60.0f, 10, 1.0f};
  CallOptions options;
  options.workers = c.workers;
  options.path = c.path;
  options.border = c.border;
  StackBuffers stack = stackOf(c, c.planes);
  StackBuffers alone = stackOf(c, c.planes);
  const StackReport report = detectEdgesStack(stack.images, parameters, options, stack.results);
  ASSERT_EQ(report.frames.size(), static_cast<std::size_t>(c.frames));

  CallOptions single = options;
  single.workers = 1;
  for (int f = 0; f < c.frames; ++f) detectEdges(alone.images.at(f), parameters, single, alone.results.at(f));
  EXPECT_EQ(stack.edges, alone.edges);
  if (c.width >= 32 && c.frames > 0) {
    EXPECT_NE(std::count(stack.edges.begin(), stack.edges.end(), 255), 0) << "no edges: the comparison says little";
  }

  const unsigned workers = c.workers == 0 ? cpu::defaultWorkerCount() : c.workers;
  const bool spread = c.path != PathChoice::kernels && workers > 1 && c.frames >= static_cast<int>(workers);
  EXPECT_EQ(report.schedule, spread ? StackSchedule::framesOverWorkers : StackSchedule::framesInTurn);
  for (const CallReport& frame : report.frames)
    EXPECT_EQ(frame.path, c.path == PathChoice::kernels ? PathTaken::kernels : PathTaken::fused);
}

INSTANTIATE_TEST_SUITE_P(Frames, Stacks, ::testing::ValuesIn(STACK_CASES),
                         [](const ::testing::TestParamInfo<StackCase>& param) { return param.param.name; });

TEST(StackCall, RefusesAResultOfAnotherShape) {
  const StackCase c{"", 32, 32, 1, 4, 2, PathChoice::automatic, Layout::rowMajor, BorderMode::zero};
  StackBuffers s = stackOf(c, 1);
  s.results.frames = 3;
  try {
    detectEdgesStack(s.images, {1, 20, 60, 10, 1.0f}, {}, s.results);
    FAIL() << "a result stack of 3 frames was taken for 4 images";
  } catch (const QuarlenError& error) {
    EXPECT_EQ(error.id(), "quarlen:badArgument");
  }
}

TEST(StackCall, AnInterruptStopsEverySchedule) {
  for (const unsigned workers : {1u, 2u}) {
    const StackCase c{"", 64, 64, 3, 8, workers, PathChoice::automatic, Layout::rowMajor, BorderMode::zero};
    StackBuffers s = stackOf(c, 3);
    CallEnvironment environment;
    environment.interrupted = [] { return true; };
    CallOptions options;
    options.workers = workers;
    try {
      detectEdgesStack(s.images, {3, 20, 60, 10, 1.0f}, options, s.results, environment);
      FAIL() << "the stack was not stopped with " << workers << " workers";
    } catch (const QuarlenError& error) {
      EXPECT_EQ(error.id(), "quarlen:interrupted");
    }
    // The next stack runs to the end.
    EXPECT_EQ(detectEdgesStack(s.images, {3, 20, 60, 10, 1.0f}, options, s.results).frames.size(), 8u);
  }
}

// --- 4-D images through the gateway -------------------------------------------------------------

// A rows x columns x channels x frames image, as MATLAB's VideoReader gives it, against one
// six-argument call per frame: the same bytes in frame f of the result, whose shape is rows x
// columns x 3 x frames, or x 1 x frames for 'Output','logical'.
TEST(StackGateway, FourDimensionalImagesGiveEachFrameItsOwnCallsBytes) {
  struct Case {
    std::size_t planes, frames;
    const char* output;
    double workers;
  };
  for (const Case c : {Case{3, 4, "uint8", 2}, Case{1, 5, "uint8", 0}, Case{3, 3, "logical", 1},
                       Case{1, 2, "logical", 2}, Case{3, 0, "uint8", 2}}) {
    const std::size_t rows = 36, columns = 50;
    const std::size_t frameBytes = rows * columns * c.planes;
    const std::vector<std::uint8_t> bytes = blocks(frameBytes * c.frames, 5);
    InMemoryHost host =
        InMemoryHost::stackCall(bytes, rows, columns, c.planes, c.frames, double(c.planes), 20, 60, 10, 1.0);
    host.with("Output", c.output).with("Quiet", InputValue::logical(true));
    if (c.workers > 0) host.with("Workers", c.workers);
    runGateway(host);
    const std::size_t resultFrameBytes = host.result.size() / std::max<std::size_t>(c.frames, 1);
    EXPECT_EQ(host.resultRows, rows);
    EXPECT_EQ(host.resultColumns, columns);
    EXPECT_EQ(host.resultFrames, c.frames);
    EXPECT_EQ(resultFrameBytes, c.frames == 0 ? 0 : rows * columns * (c.output[0] == 'l' ? 1 : 3));
    for (std::size_t f = 0; f < c.frames; ++f) {
      InMemoryHost one =
          InMemoryHost::call(std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(f * frameBytes),
                                                       bytes.begin() + std::ptrdiff_t((f + 1) * frameBytes)),
                             rows, columns, c.planes, double(c.planes), 20, 60, 10, 1.0);
      one.with("Output", c.output).with("Quiet", InputValue::logical(true));
      runGateway(one);
      EXPECT_TRUE(
          std::equal(one.result.begin(), one.result.end(), host.result.begin() + std::ptrdiff_t(f * resultFrameBytes)))
          << "frame " << f << " of " << c.frames << ", " << c.planes << " planes, " << c.output;
    }
  }
}

TEST(StackGateway, RefusesStacksItCannotReadWithTheReason) {
  struct Case {
    std::vector<std::size_t> dimensions;
    double channels;
    const char *id, *words;
  };
  const Case cases[] = {
      {{8, 8, 3, 2}, 1, "quarlen:badImage", "third dimension is 3, but channels (input 2) is 1"},
      {{8, 8, 2, 2}, 2, "quarlen:badArgument", "must be 1 or 3 for a 4-D stack"},
      {{8, 8, 3, 2, 2}, 3, "quarlen:badImage", "has 5 dimensions; at most 4"},
      {{8, 70000, 1, 2}, 1, "quarlen:imageTooLarge", "70000 columns"},
  };
  for (const Case& c : cases) {
    std::size_t elements = 1;
    for (const std::size_t d : c.dimensions) elements *= d;
    InMemoryHost host = InMemoryHost::call(std::vector<std::uint8_t>(elements, 9), c.dimensions[0],
                                           elements / c.dimensions[0], 1, c.channels, 20, 60, 10, 1.0);
    host.dimensions = c.dimensions;
    try {
      runGateway(host);
      ADD_FAILURE() << "accepted: " << c.words;
    } catch (const QuarlenError& error) {
      EXPECT_EQ(error.id(), c.id);
      EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
    }
    EXPECT_FALSE(host.resultCreated);
  }
}

// --- Calls from several threads ------------------------------------------------------------------

// Calls through the gateway from several threads at once, with one worker each and with the
// default count, each on its own image: every caller gets the bytes of the same call made alone,
// and a call with a bad argument fails alone.
TEST(Concurrency, CallsFromSeveralThreadsEachGetTheirOwnBytes) {
  constexpr int CALLERS = 4;
  auto makeHost = [](int caller, double workers) {
    const std::size_t rows = 60 + 8 * caller;
    const std::size_t columns = 90;
    InMemoryHost host = InMemoryHost::call(blocks(rows * columns * 3, 100 + caller), rows, columns, 3, 3, 20, 60, 10,
                                           caller % 2 ? 1.0 : 0.0);
    host.with("Quiet", InputValue::logical(true));
    if (workers > 0) host.with("Workers", workers);
    return host;
  };
  for (const double workers : {1.0, 0.0}) {
    std::vector<std::vector<std::uint8_t>> alone;
    for (int caller = 0; caller < CALLERS; ++caller) {
      InMemoryHost host = makeHost(caller, workers);
      runGateway(host);
      alone.push_back(host.result);
    }
    std::vector<InMemoryHost> hosts;
    for (int caller = 0; caller < CALLERS; ++caller) hosts.push_back(makeHost(caller, workers));
    InMemoryHost bad = makeHost(0, workers);
    bad.with("Workers", InputValue::ofClass("cell"));
    std::atomic<int> badFailures{0};
    std::string badId;
    std::vector<std::thread> threads;
    for (auto& host : hosts)
      threads.emplace_back([&host] {
        for (int repeat = 0; repeat < 5; ++repeat) runGateway(host);
      });
    threads.emplace_back([&] {
      for (int repeat = 0; repeat < 5; ++repeat) try {
          runGateway(bad);
        } catch (const QuarlenError& error) {
          badId = error.id();
          ++badFailures;
        }
    });
    for (auto& thread : threads) thread.join();
    for (int caller = 0; caller < CALLERS; ++caller)
      EXPECT_EQ(hosts[caller].result, alone[caller]) << "caller " << caller << ", workers " << workers;
    EXPECT_EQ(badFailures.load(), 5);
    EXPECT_EQ(badId, "quarlen:badOption");
  }
}

// --- The worker pool -----------------------------------------------------------------------------

// Waits at most a few seconds for `ready`, so that a pool that serialises jobs fails the test
// instead of hanging it.
bool waitFor(std::atomic<bool>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ready.load();
}

TEST(WorkerPool, AJobStartsWhileAnotherThreadsJobIsStillRunning) {
  cpu::ThreadPool pool(1, 2);
  for (const unsigned parts : {1u, 2u, 3u}) {
    // Every part of the first job waits for the second job, which another thread submits only once
    // the first has started: the second must run while the first is still under way.
    std::atomic<bool> firstStarted{false};
    std::atomic<bool> secondDone{false};
    std::atomic<int> waitedOut{0};
    std::thread first([&] {
      pool.run(
          [&](unsigned) {
            firstStarted = true;
            if (!waitFor(secondDone)) ++waitedOut;
          },
          parts);
    });
    ASSERT_TRUE(waitFor(firstStarted));
    std::vector<int> ran(parts, 0);
    pool.run([&](unsigned part) { ran[part] = 1; }, parts);
    secondDone = true;
    first.join();
    EXPECT_EQ(ran, std::vector<int>(parts, 1));
    EXPECT_EQ(waitedOut.load(), 0) << "the second job waited for the first, with " << parts << " parts";
  }
}

TEST(WorkerPool, ALoneJobsPartsRunAtOnceOnTheHelpers) {
  // Every part waits for all the others to have started: only parts that run at the same time, on
  // as many threads, get through.
  for (const unsigned parts : {2u, 3u}) {
    cpu::ThreadPool pool(parts, parts);
    std::atomic<unsigned> started{0};
    std::atomic<bool> all{false};
    std::atomic<int> waitedOut{0};
    pool.run(
        [&](unsigned) {
          if (++started == parts) all = true;
          if (!waitFor(all)) ++waitedOut;
        },
        parts);
    EXPECT_EQ(waitedOut.load(), 0) << parts << " parts did not run at once";
  }
}

TEST(WorkerPool, RunsEveryPartOnceAndPassesOnTheFirstFailure) {
  cpu::ThreadPool pool(1, 2);
  std::vector<std::atomic<int>> runs(6);
  EXPECT_THROW(pool.run(
                   [&](unsigned part) {
                     ++runs[part];
                     if (part == 4) throw std::runtime_error("part 4");
                   },
                   6),
               std::runtime_error);
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  // Nested jobs: a part that submits a job of its own finishes it even when every helper is busy.
  std::atomic<int> inner{0};
  pool.run([&](unsigned) { pool.run([&](unsigned) { ++inner; }, 3); }, 4);
  EXPECT_EQ(inner.load(), 12);
}

TEST(WorkerPool, HelpersKeepWithinTheCpuBudget) {
  // Six parts on a pool of six workers with a budget of two CPUs: never more than two at once, and
  // every part still runs.
  cpu::ThreadPool pool(6, 2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::atomic<int>> runs(6);
  pool.run(
      [&](unsigned part) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++runs[part];
        --running;
      },
      6);
  EXPECT_LE(most.load(), 2);
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
}

}  // namespace
}  // namespace quarlen
