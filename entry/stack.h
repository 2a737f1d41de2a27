// Many frames of one size in one call: video frames, a folder of photographs of one size, tiles of
// a scan. Every frame gets exactly the bytes of its own detectEdges call.
//
//   ImageStack images{frameView, frames, frameStride};
//   StackReport report = detectEdgesStack(images, parameters, options, edgeStack);
//
// How the workers share a stack (chooseStackSchedule): on the fused CPU schedule, when there are at
// least as many frames as workers, each worker takes whole frames one after another and runs each
// alone (no band seams, no waiting for a frame's slowest band, every stage of every frame in
// parallel); with fewer frames than workers, or on the kernel path, the frames run one after
// another, each split into bands (or blocks) over all the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry/canny.h"

namespace quarlen {

// Frames of one size: frame f is `frame` moved by f * frameStride bytes (which may be negative).
template <class View>
struct FrameStack {
  View frame;
  std::int32_t frames = 0;
  std::ptrdiff_t frameStride = 0;

  View at(std::int32_t f) const {
    View view = frame;
    view.data = frame.data + static_cast<std::ptrdiff_t>(f) * frameStride;
    return view;
  }
};

using ImageStack = FrameStack<ImageView>;
using EdgeStack = FrameStack<EdgeView>;

enum class StackSchedule {
  framesOverWorkers,  // each worker runs whole frames alone
  framesInTurn,       // one frame after another, each over all the workers
};

const char* stackScheduleName(StackSchedule schedule);

// What a stack call did: its schedule and worker count, and each frame's own report (its path,
// passes, and whatever else a single call reports about its frame).
struct StackReport {
  StackSchedule schedule = StackSchedule::framesInTurn;
  unsigned workers = 0;
  std::vector<CallReport> frames;
};

// The schedule of a stack of `frames` frames on `workers` workers (0: the default count) by `path`.
StackSchedule chooseStackSchedule(std::int32_t frames, unsigned workers, PathTaken path);

// Runs detectEdges on every frame of `images` into the same frame of `edges` (zero-filled, of the
// images' size and frame count). The first failing frame's error is thrown, after the frames under
// way have finished; the interruption check is asked on the calling thread only.
StackReport detectEdgesStack(const ImageStack& images, const CannyParameters& parameters, const CallOptions& options,
                             const EdgeStack& edges, const CallEnvironment& environment = {});

}  // namespace quarlen
