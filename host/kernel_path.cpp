/*
 * Runs one edge-detection call on the device. The caller's image is packed into column-major byte
 * planes and uploaded, the workspace is set up, runPipeline launches the stages, and the edge
 * bytes are copied back into the caller's EdgeView. A single mutex serialises whole calls. Each
 * call allocates its own cleared input and output buffers and frees them before it returns.
 * QuietHost stands in for the host interface: it supplies no inputs and prints nothing.
 */
#include "host/kernel_path.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include "host/device_buffer.h"
#include "host/gateway.h"
#include "host/pipeline.h"
#include "host/workspace.h"

namespace quarlen {
namespace {

// The runtime's launch protocol and the device buffers are state of the module; one call at a time.
std::mutex callMutex;

// The host of a call that has none of its own: nothing prints.
class QuietHost final : public HostInterface {
 public:
  int inputCount() const override { return 0; }
  int outputsRequested() const override { return 0; }
  std::optional<double> scalarInput(int) const override { return std::nullopt; }
  ImageInput imageInput() const override { return {}; }
  std::uint8_t* createResult(std::size_t, std::size_t) override { return nullptr; }
  void print(const std::string&) override {}
};

// True when the view already has the kernels' layout: each column of height bytes follows the one
// before, and the planes lie back to back. For example, a 4 x 3 image needs xStride 3, yStride 1
// and planeStride 12.
bool isColumnMajor(const ImageView& image) {
  return image.xStride == image.height && image.yStride == 1 &&
         image.planeStride == static_cast<std::ptrdiff_t>(image.width) * image.height;
}

// The plane of the caller's image that the kernels read as plane p.
std::int32_t sourcePlane(const ImageView& image, const CallOptions& options, std::int32_t p) {
  // For RGB input the planes are reversed so that kernel plane 0 is blue. With 3 planes, p = 0
  // reads the caller's plane 2 and p = 2 reads plane 0. A single plane maps to itself in either
  // order.
  return options.colorOrder == ColorOrder::rgb ? image.planes - 1 - p : p;
}

// The caller's bytes as the kernels' ByteImage: column-major planes, blue first.
void upload(GpuRuntime& runtime, DeviceAddress deviceInput, const ImageView& image, const CallOptions& options,
            std::int32_t planes) {
  const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  // With no planes (channels neither 1 nor 3), nothing is uploaded and the device input stays
  // cleared.
  if (planes == 0) return;
  // The caller's bytes go up unchanged only when no plane needs reordering: the view is already
  // column-major and is either BGR or a single plane.
  if (isColumnMajor(image) && (options.colorOrder == ColorOrder::bgr || planes == 1)) {
    uploadOrThrow(runtime, deviceInput, image.data, pixels * static_cast<std::size_t>(planes), "the image");
    return;
  }
  // Otherwise the bytes are repacked plane by plane and column by column with y fastest, which is
  // the order isColumnMajor tests for.
  std::vector<std::uint8_t> packed(pixels * static_cast<std::size_t>(planes));
  std::uint8_t* out = packed.data();
  for (std::int32_t p = 0; p < planes; ++p)
    for (std::int32_t x = 0; x < image.width; ++x)
      for (std::int32_t y = 0; y < image.height; ++y) *out++ = image.at(x, y, sourcePlane(image, options, p));
  uploadOrThrow(runtime, deviceInput, packed.data(), packed.size(), "the image");
}

// The edge bytes of plane 0 into every plane the caller asked for.
void download(GpuRuntime& runtime, DeviceAddress deviceOutput, const EdgeView& edges, std::int32_t channelPlanes) {
  const std::size_t pixels = static_cast<std::size_t>(edges.width) * static_cast<std::size_t>(edges.height);
  if (edges.planes == 0 || channelPlanes == 0) return;
  // The device bytes can go straight into the caller's buffer only when edges are marked with 255,
  // the plane counts match and the layout is column-major.
  const bool direct = edges.onValue == 255 && edges.planes == channelPlanes && edges.xStride == edges.height &&
                      edges.yStride == 1 && edges.planeStride == static_cast<std::ptrdiff_t>(pixels);
  if (direct) {
    downloadOrThrow(runtime, edges.data, deviceOutput, pixels * static_cast<std::size_t>(channelPlanes),
                    "the edge image");
    return;
  }
  // Otherwise only plane 0 is read back. Each nonzero byte sets onValue in every plane of the
  // caller's image, and pixels whose byte is 0 keep what the caller had there.
  std::vector<std::uint8_t> plane(pixels);
  downloadOrThrow(runtime, plane.data(), deviceOutput, pixels, "the edge image");
  for (std::int32_t x = 0; x < edges.width; ++x)
    for (std::int32_t y = 0; y < edges.height; ++y)
      if (plane[static_cast<std::size_t>(x) * edges.height + y] != 0)
        for (std::int32_t p = 0; p < edges.planes; ++p) edges.at(x, y, p) = edges.onValue;
}

}  // namespace

CallReport runKernelPath(GpuRuntime& runtime, const ImageView& image, const CannyParameters& parameters,
                         const CallOptions& options, const EdgeView& edges, const CallEnvironment&) {
  GatewayArguments arguments;
  arguments.channels = parameters.channels;
  arguments.width = image.width;
  arguments.height = image.height;
  arguments.thresholdLow = parameters.thresholdLow;
  arguments.thresholdHigh = parameters.thresholdHigh;
  arguments.hysteresisIts = parameters.hysteresisIts;
  arguments.sigma = parameters.sigma;
  // Channel counts other than 1 or 3 give 0 planes, so upload and download do nothing and
  // runPipeline skips both ingest and output.
  const std::int32_t planes = parameters.channels == 3 ? 3 : parameters.channels == 1 ? 1 : 0;

  // Held until the function returns, covering allocation, launches, download and freeing.
  std::lock_guard lock(callMutex);
  QuietHost quiet;
  Call call{quiet, runtime};
  const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  // Three bytes per pixel whatever the channel count. The buffers are cleared so that bytes
  // outside whole tiles read and stay 0.
  DeviceBuffer deviceInput = DeviceBuffer::allocateCleared(runtime, pixels * 3, "deviceInput");
  DeviceBuffer deviceOutput = DeviceBuffer::allocateCleared(runtime, pixels * 3, "deviceOutput");
  upload(runtime, deviceInput.address(), image, options, planes);

  DeviceWorkspace workspace = setupWorkspace(call, arguments.width, arguments.height, arguments.sigma);
  runPipeline(call, arguments, workspace, deviceInput.address(), deviceOutput.address(),
              PipelineOptions{options.hysteresis});
  // The download comes before the workspace is released. It is the first wait on the device after
  // the output kernel, so a kernel fault is reported here.
  download(runtime, deviceOutput.address(), edges, planes);
  releaseWorkspace(workspace);
  checkStatus(runtime, deviceInput.release(), "freeing deviceInput");
  checkStatus(runtime, deviceOutput.release(), "freeing deviceOutput");

  CallReport report;
  report.path = PathTaken::kernels;
  report.backend = runtime.name();
  // A negative iteration count runs no passes and is reported as 0.
  report.passesRun = arguments.hysteresisIts > 0 ? arguments.hysteresisIts : 0;
  return report;
}

}  // namespace quarlen
