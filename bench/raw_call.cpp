// Calls quarlen N times on a raw column-major colour image, as the C++ side of
// bench/octave_callgrind.sh: one worker, the fused path, red-green-blue, thresholds 50 and 150,
// 10 passes, sigma 1, into one result array made once (as a C++ caller reuses its buffer).
//   quarlen_raw_call FILE ROWS COLUMNS CALLS
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "entry/canny.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: quarlen_raw_call FILE ROWS COLUMNS CALLS\n");
    return 2;
  }
  const int rows = std::atoi(argv[2]);
  const int columns = std::atoi(argv[3]);
  const int calls = std::atoi(argv[4]);
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (rows <= 0 || columns <= 0 || image.size() != static_cast<std::size_t>(rows) * columns * 3) {
    std::fprintf(stderr, "quarlen_raw_call: %s does not hold %d x %d x 3 bytes\n", argv[1], rows, columns);
    return 2;
  }
  std::vector<std::uint8_t> result(image.size());
  const quarlen::ImageView view = quarlen::columnMajorImage(image.data(), columns, rows, 3);
  const quarlen::EdgeView edges = quarlen::columnMajorEdges(result.data(), columns, rows, 3, 255);
  quarlen::CallOptions options;
  options.colorOrder = quarlen::ColorOrder::rgb;
  options.path = quarlen::PathChoice::fused;
  options.workers = 1;
  for (int k = 0; k < calls; ++k) quarlen::detectEdges(view, {3, 50.0f, 150.0f, 10, 1.0f}, options, edges);
  std::size_t on = 0;
  for (std::size_t i = 0; i < result.size() / 3; ++i) on += result[i] != 0;
  std::printf("edges=%zu\n", on);
  return 0;
}
