// Reads a PNG file into the caller's layout of the module: rows x columns x planes, column-major,
// plane by plane (as MATLAB's imread gives it: red, green, blue).
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarlen::testing {

struct ColumnMajorImage {
  int width = 0;
  int height = 0;
  int planes = 0;
  std::vector<std::uint8_t> bytes;  // byte of (x, y, p) at y + x * height + p * width * height
};

// Empty (width 0) when the file cannot be read.
inline ColumnMajorImage readPng(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return {};
  const bool grey = (png.format & PNG_FORMAT_FLAG_COLOR) == 0;
  png.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> interleaved(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, interleaved.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return {};
  }
  ColumnMajorImage image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.planes = grey ? 1 : 3;
  image.bytes.resize(interleaved.size());
  const std::size_t w = png.width;
  const std::size_t h = png.height;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t p = 0; p < static_cast<std::size_t>(image.planes); ++p)
        image.bytes[y + x * h + p * w * h] = interleaved[(y * w + x) * image.planes + p];
  return image;
}

}  // namespace quarlen::testing
