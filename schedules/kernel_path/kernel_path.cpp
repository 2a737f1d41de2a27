#include "schedules/kernel_path/kernel_path.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "schedules/kernel_path/device_buffer.h"
#include "base/parameters.h"
#include "schedules/kernel_path/pipeline.h"
#include "schedules/kernel_path/workspace.h"
#include "runtime/backend.h"
#include "runtime/cpu/executor.h"

namespace quarlen {
namespace {

// The runtime's launch protocol and the device buffers are state of the module; one call at a time.
std::mutex callMutex;

// The host of a call that has none of its own: nothing prints.
class QuietHost final : public HostInterface {
 public:
  int inputCount() const override { return 0; }
  int outputsRequested() const override { return 0; }
  ScalarInput scalarInput(int) const override { return {}; }
  std::optional<std::string> textInput(int) const override { return std::nullopt; }
  ImageInput imageInput() const override { return {}; }
  std::uint8_t* createResult(std::size_t, std::size_t, ResultForm) override { return nullptr; }
  void print(const std::string&) override {}
  void warn(const std::string&, const std::string&) override {}
};

// Where the caller's image lies in the image the kernels run on. With 'Border','replicate' that is
// the image rounded up to whole tiles with one tile all round, every pixel outside the caller's a
// copy of the nearest one inside; otherwise the caller's image itself.
struct KernelImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t offset = 0;  // of the caller's pixel (0, 0), in both directions
};

constexpr std::int32_t REPLICATED_MARGIN = 16;

KernelImage kernelImage(const ImageView& image, BorderMode border) {
  if (border == BorderMode::zero || image.width == 0 || image.height == 0) return {image.width, image.height, 0};
  const auto padded = [](std::int32_t n) { return (n + 15) / 16 * 16 + 2 * REPLICATED_MARGIN; };
  return {padded(image.width), padded(image.height), REPLICATED_MARGIN};
}

// The caller's bytes as the kernels' ByteImage: column-major planes, blue first, extended to the
// kernel image's size by repeating the nearest pixel.
void upload(GpuRuntime& runtime, DeviceAddress deviceInput, const ImageView& image, const KernelImage& k,
            const CallOptions& options, std::int32_t planes) {
  if (planes == 0) return;
  const bool asStored =
      k.offset == 0 && image.isColumnMajor() && (options.colorOrder == ColorOrder::bgr || planes == 1);
  const std::size_t pixels = static_cast<std::size_t>(k.width) * static_cast<std::size_t>(k.height);
  if (asStored) {
    uploadOrThrow(runtime, deviceInput, image.data, pixels * static_cast<std::size_t>(planes), "the image");
    return;
  }
  std::vector<std::uint8_t> packed(pixels * static_cast<std::size_t>(planes));
  std::uint8_t* out = packed.data();
  const auto clamp = [](std::int32_t v, std::int32_t n) { return std::clamp(v, 0, n - 1); };
  for (std::int32_t p = 0; p < planes; ++p) {
    const std::int32_t source = sourcePlane(options.colorOrder, image.planes, p);
    for (std::int32_t x = 0; x < k.width; ++x) {
      const std::int32_t ix = clamp(x - k.offset, image.width);
      for (std::int32_t y = 0; y < k.height; ++y) *out++ = image.at(ix, clamp(y - k.offset, image.height), source);
    }
  }
  uploadOrThrow(runtime, deviceInput, packed.data(), packed.size(), "the image");
}

// The edge bytes of plane 0, the caller's part of them, into every plane the caller asked for.
void download(GpuRuntime& runtime, DeviceAddress deviceOutput, const KernelImage& k, const EdgeView& edges,
              std::int32_t planes) {
  if (edges.planes == 0 || planes == 0) {
    if (!edges.cleared)
      for (std::int32_t x = 0; x < edges.width; ++x)
        for (std::int32_t y = 0; y < edges.height; ++y)
          for (std::int32_t p = 0; p < edges.planes; ++p) edges.at(x, y, p) = 0;
    return;
  }
  const std::size_t pixels = static_cast<std::size_t>(k.width) * static_cast<std::size_t>(k.height);
  const bool direct = k.offset == 0 && edges.onValue == 255 && edges.planes == planes && edges.isColumnMajor();
  if (direct) {
    downloadOrThrow(runtime, edges.data, deviceOutput, pixels * static_cast<std::size_t>(planes), "the edge image");
    return;
  }
  std::vector<std::uint8_t> plane(pixels);
  downloadOrThrow(runtime, plane.data(), deviceOutput, pixels, "the edge image");
  for (std::int32_t x = 0; x < edges.width; ++x)
    for (std::int32_t y = 0; y < edges.height; ++y) {
      const bool edge = plane[static_cast<std::size_t>(x + k.offset) * static_cast<std::size_t>(k.height) +
                              static_cast<std::size_t>(y + k.offset)] != 0;
      // A result handed over uninitialised gets every byte; a cleared one only its edges.
      if (edge || !edges.cleared)
        for (std::int32_t p = 0; p < edges.planes; ++p) edges.at(x, y, p) = edge ? edges.onValue : 0;
    }
}

}  // namespace

CallReport runKernelPath(GpuRuntime& runtime, const ImageView& image, const CannyParameters& parameters,
                         const CallOptions& options, const EdgeView& edges, const CallEnvironment& environment) {
  checkImageSize(static_cast<std::size_t>(image.height), static_cast<std::size_t>(image.width), options.border);
  const KernelImage k = kernelImage(image, options.border);
  GatewayArguments arguments;
  arguments.channels = parameters.channels;
  arguments.width = k.width;
  arguments.height = k.height;
  arguments.thresholdLow = parameters.thresholdLow;
  arguments.thresholdHigh = parameters.thresholdHigh;
  arguments.hysteresisIts = parameters.hysteresisIts;
  arguments.sigma = parameters.sigma;
  const std::int32_t planes = channelPlanes(parameters.channels);

  PipelineControl control;
  control.interrupted = environment.interrupted;
  if (k.offset != 0) control.strengthsOnlyIn = PixelRegion{k.offset, k.offset, image.width, image.height};
  control.mask = options.mask;
  Thresholds used{parameters.thresholdLow, parameters.thresholdHigh};
  if (options.thresholds.needsCounts()) {
    control.thresholdsFromStrengths = [&](const StrengthCounts& counts) {
      used = resolveThresholds(options.thresholds, &counts);
      return used;
    };
  }

  std::lock_guard lock(callMutex);
  QuietHost quiet;
  Call call{quiet, runtime};
  const std::size_t pixels = static_cast<std::size_t>(k.width) * static_cast<std::size_t>(k.height);
  DeviceBuffer deviceInput = DeviceBuffer::allocateCleared(runtime, pixels * 3, "deviceInput");
  DeviceBuffer deviceOutput = DeviceBuffer::allocateCleared(runtime, pixels * 3, "deviceOutput");
  upload(runtime, deviceInput.address(), image, k, options, planes);

  DeviceWorkspace workspace = setupWorkspace(call, arguments.width, arguments.height, arguments.sigma);
  CallReport report;
  report.passesRun = runPipeline(call, arguments, workspace, deviceInput.address(), deviceOutput.address(),
                                 PipelineOptions{options.hysteresis}, control);
  download(runtime, deviceOutput.address(), k, edges, planes);
  releaseWorkspace(workspace);
  checkStatus(runtime, deviceInput.release(), "freeing deviceInput");
  checkStatus(runtime, deviceOutput.release(), "freeing deviceOutput");

  report.thresholds = used;
  report.path = PathTaken::kernels;
  report.backend = isCpuRuntime(runtime) ? "cpu" : "cuda";
  if (const auto* executor = dynamic_cast<const cpu::CpuExecutor*>(&runtime)) report.workers = executor->workerCount();
  return report;
}

}  // namespace quarlen
