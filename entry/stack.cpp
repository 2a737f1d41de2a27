#include "entry/stack.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "runtime/backend.h"
#include "runtime/cpu/thread_pool.h"

namespace quarlen {

const char* stackScheduleName(StackSchedule schedule) {
  return schedule == StackSchedule::framesOverWorkers ? "frames over workers" : "frames in turn";
}

StackSchedule chooseStackSchedule(std::int32_t frames, unsigned workers, PathTaken path) {
  const unsigned count = workers == 0 ? cpu::defaultWorkerCount() : workers;
  // A frame alone on one worker does all the work of a banded call without its seams: the bands'
  // overlapping rows, the serial hysteresis passes and output of a small frame, and the wait for the
  // slowest band. It needs only that every worker has frames to take.
  if (path == PathTaken::fused && count > 1 && frames >= static_cast<std::int32_t>(count))
    return StackSchedule::framesOverWorkers;
  return StackSchedule::framesInTurn;
}

namespace {

QuarlenError interrupted() { return QuarlenError("quarlen:interrupted", "the call was interrupted"); }

void checkStack(const ImageStack& images, const EdgeStack& edges) {
  if (images.frames < 0) throw QuarlenError("quarlen:badImage", "a stack cannot have a negative number of frames");
  if (edges.frames != images.frames || edges.frame.width != images.frame.width ||
      edges.frame.height != images.frame.height)
    throw QuarlenError("quarlen:badArgument", "the result stack must have the images' frame count and frame size");
}

// Frames one after another on the calling thread, each with the call's own worker count.
void framesInTurn(const ImageStack& images, const CannyParameters& parameters, const CallOptions& options,
                  const EdgeStack& edges, const CallEnvironment& environment, StackReport& report) {
  for (std::int32_t f = 0; f < images.frames; ++f) {
    if (environment.interrupted && environment.interrupted()) throw interrupted();
    report.frames[static_cast<std::size_t>(f)] =
        detectEdges(images.at(f), parameters, options, edges.at(f), environment);
  }
}

// Whole frames per worker, taken in order from a shared counter. A frame runs with one worker, so it
// never wakes the pool; the interruption check is asked between frames by the calling thread alone,
// and every worker stops taking frames once a frame has failed or the user interrupted.
void framesOverWorkers(const ImageStack& images, const CannyParameters& parameters, const CallOptions& options,
                       const EdgeStack& edges, const CallEnvironment& environment, StackReport& report) {
  CallOptions frameOptions = options;
  frameOptions.workers = 1;
  CallEnvironment frameEnvironment;  // no interruption check inside a frame: see above
  frameEnvironment.runtime = environment.runtime;

  std::atomic<std::int32_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failureMutex;
  std::exception_ptr failure;
  const std::thread::id caller = std::this_thread::get_id();
  using Clock = std::chrono::steady_clock;
  auto nextCheck = Clock::now();

  auto job = [&](unsigned) {
    const bool onCaller = std::this_thread::get_id() == caller;
    for (;;) {
      try {
        // The calling thread looks before it takes each frame (its first look comes before any
        // frame of its own), so that an interruption is never missed however the frames fall.
        if (onCaller && environment.interrupted && Clock::now() >= nextCheck) {
          nextCheck = Clock::now() + std::chrono::milliseconds(100);
          if (environment.interrupted()) throw interrupted();
        }
        const std::int32_t f = next.fetch_add(1);
        if (f >= images.frames || stop.load()) return;
        report.frames[static_cast<std::size_t>(f)] =
            detectEdges(images.at(f), parameters, frameOptions, edges.at(f), frameEnvironment);
      } catch (...) {
        stop.store(true);
        std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
        return;
      }
    }
  };
  cpu::sharedPool().run(job, report.workers);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

StackReport detectEdgesStack(const ImageStack& images, const CannyParameters& parameters, const CallOptions& options,
                             const EdgeStack& edges, const CallEnvironment& environment) {
  checkStack(images, edges);
  StackReport report;
  report.frames.resize(static_cast<std::size_t>(images.frames));
  GpuRuntime& runtime = environment.runtime != nullptr ? *environment.runtime : runtimeFor(options.backend);
  const bool cpuBackend = environment.runtime == nullptr && isCpuRuntime(runtime);
  const PathTaken path = choosePath(parameters, options, cpuBackend);
  report.schedule = chooseStackSchedule(images.frames, options.workers, path);
  const unsigned requested = options.workers == 0 ? cpu::defaultWorkerCount() : options.workers;
  if (report.schedule == StackSchedule::framesOverWorkers) {
    report.workers = std::min(requested, static_cast<unsigned>(images.frames));
    framesOverWorkers(images, parameters, options, edges, environment, report);
  } else {
    report.workers = requested;
    framesInTurn(images, parameters, options, edges, environment, report);
  }
  return report;
}

}  // namespace quarlen
