// Prints one line per call of a fixed table: the call and a digest of its result bytes. Each call
// runs on both CPU paths and, on the fused path, in every vector variant this processor has; the
// program fails when any two of them differ. A build for another platform prints the same lines
// exactly when it gives the same bytes, which is what tools/check-platforms compares.
//
//   edge_digest [NAME ROWS COLUMNS PLANES FILE]...   also each raw column-major image FILE
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/errors.h"
#include "entry/canny.h"
#include "schedules/fused/simd.h"

namespace {

struct Image {
  std::string name;
  std::int32_t rows;
  std::int32_t columns;
  std::int32_t planes;
  std::vector<std::uint8_t> bytes;  // column-major, plane after plane
};

// A generator of its own, so that every platform draws the same images.
struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 32);
  }
};

// Soft discs and bars over noise: edges in every direction, across tile borders, at every strength.
Image synthetic(const std::string& name, std::int32_t rows, std::int32_t columns, std::int32_t planes,
                std::uint64_t seed, int noise) {
  Image image{name, rows, columns, planes, std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * columns * planes)};
  Random random{seed};
  for (std::int32_t p = 0; p < planes; ++p)
    for (std::int32_t x = 0; x < columns; ++x)
      for (std::int32_t y = 0; y < rows; ++y) {
        const int dx = x - columns / 3, dy = y - rows / 2;
        int v = dx * dx + dy * dy < rows * rows / 9 ? 180 - 20 * p : 60 + 30 * p;
        if ((x / 7 + y / 11) % 5 == 0) v += 45;
        v += noise > 0 ? static_cast<int>(random.next() % static_cast<std::uint32_t>(2 * noise + 1)) - noise : 0;
        image.bytes[(static_cast<std::size_t>(p) * columns + x) * rows + y] =
            static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return image;
}

std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

struct Setting {
  const char* name;
  quarlen::CannyParameters parameters;
  quarlen::BorderMode border;
  quarlen::ColorOrder order;
};

std::vector<std::uint8_t> run(const Image& image, const Setting& s, quarlen::PathChoice path) {
  const std::int32_t planes = quarlen::channelPlanes(s.parameters.channels);
  std::vector<std::uint8_t> edges(static_cast<std::size_t>(image.rows) * image.columns * (planes == 0 ? 1 : planes), 0);
  quarlen::CallOptions options;
  options.quiet = true;
  options.backend = quarlen::BackendChoice::cpu;
  options.path = path;
  options.border = s.border;
  options.colorOrder = s.order;
  quarlen::detectEdges(quarlen::columnMajorImage(image.bytes.data(), image.columns, image.rows, image.planes),
                       s.parameters, options,
                       quarlen::columnMajorEdges(edges.data(), image.columns, image.rows, planes, 255));
  return edges;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Image> images = {
      synthetic("colour-noise-73x61", 61, 73, 3, 1, 40),  synthetic("colour-200x150", 150, 200, 3, 2, 8),
      synthetic("grey-40x37", 37, 40, 1, 3, 20),          synthetic("grey-17x16", 16, 17, 1, 4, 60),
      synthetic("colour-flat-48x48", 48, 48, 3, 5, 0),
  };
  for (int k = 1; k + 4 < argc; k += 5) {
    Image image{argv[k], std::stoi(argv[k + 1]), std::stoi(argv[k + 2]), std::stoi(argv[k + 3]), {}};
    std::ifstream file(argv[k + 4], std::ios::binary);
    image.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (image.bytes.size() != static_cast<std::size_t>(image.rows) * image.columns * image.planes) {
      std::fprintf(stderr, "edge_digest: %s does not hold %s's bytes\n", argv[k + 4], argv[k]);
      return 2;
    }
    images.push_back(std::move(image));
  }
  using quarlen::BorderMode;
  using quarlen::ColorOrder;
  const Setting settings[] = {
      {"sharp", {3, 40.0f, 100.0f, 10, 0.0f}, BorderMode::zero, ColorOrder::bgr},
      {"blur1.4", {3, 20.0f, 60.0f, 10, 1.4f}, BorderMode::zero, ColorOrder::bgr},
      {"blur3-replicate-rgb", {3, 10.0f, 30.0f, 50, 3.0f}, BorderMode::replicate, ColorOrder::rgb},
      {"grey-of-colour", {1, 30.0f, 90.0f, 4, 0.7f}, BorderMode::zero, ColorOrder::bgr},
  };
  const std::vector<std::string> levels = quarlen::fused::availableSimdLevels();
  bool same = true;
  try {
    for (const Image& image : images)
      for (const Setting& s : settings) {
        Setting setting = s;
        if (image.planes == 1) setting.parameters.channels = 1;
        const std::vector<std::uint8_t> reference = run(image, setting, quarlen::PathChoice::kernels);
        for (const std::string& level : levels) {
          quarlen::fused::chooseSimdLevel(level);
          if (run(image, setting, quarlen::PathChoice::fused) != reference) {
            std::printf("%s %s: the fused path in %s differs from the kernel path\n", image.name.c_str(), s.name,
                        level.c_str());
            same = false;
          }
        }
        quarlen::fused::chooseSimdLevel("");
        std::printf("%s %s %016llx\n", image.name.c_str(), s.name, static_cast<unsigned long long>(digest(reference)));
      }
  } catch (const quarlen::QuarlenError& error) {
    std::fprintf(stderr, "edge_digest: %s\n", error.what());
    return 2;
  }
  return same ? 0 : 1;
}
