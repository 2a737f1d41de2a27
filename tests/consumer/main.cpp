// Finds the outline of a bright square (with a mid-grey rim, so that the gradient has one maximum
// across each side) through the C++ API and prints what the module would run on.
// Exits with 1 unless the edges are the square's outline.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "entry/canny.h"
#include "entry/info.h"

int main() {
  constexpr std::int32_t size = 48;
  std::vector<std::uint8_t> image(size * size, 0);
  for (std::int32_t y = 16; y < 32; ++y)
    for (std::int32_t x = 16; x < 32; ++x)
      image[static_cast<std::size_t>(y * size + x)] = x > 16 && x < 31 && y > 16 && y < 31 ? 200 : 100;
  std::vector<std::uint8_t> edges(image.size(), 0);

  const quarlen::ImageView imageView{image.data(), size, size, 1, 1, size, 0};
  const quarlen::EdgeView edgeView{edges.data(), size, size, 1, 1, size, 0, 255};
  quarlen::CallOptions options;
  options.quiet = true;
  const quarlen::CannyParameters parameters{1, 100.0f, 300.0f, 10, 0.0f};
  const quarlen::CallReport report = quarlen::detectEdges(imageView, parameters, options, edgeView);

  // Every edge pixel lies within one pixel of the square's border, and every side has some.
  int count = 0;
  bool outside = false;
  for (std::int32_t y = 0; y < size; ++y) {
    for (std::int32_t x = 0; x < size; ++x) {
      if (edges[static_cast<std::size_t>(y * size + x)] == 0) continue;
      ++count;
      const bool nearBorder = (x >= 15 && x <= 32 && y >= 15 && y <= 32) && !(x >= 17 && x <= 30 && y >= 17 && y <= 30);
      outside = outside || !nearBorder;
    }
  }

  const quarlen::ModuleInfo info = quarlen::moduleInfo();
  std::printf("version %s\nbackend %s\nworkers %u\nsimd %s\npath %s\nedges %d\n", info.version.c_str(),
              info.backend.c_str(), info.workers, info.simd.c_str(), quarlen::pathName(report.path), count);
  return count >= 4 * 14 && !outside ? 0 : 1;
}
