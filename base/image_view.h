// The caller's image and the caller's result as strided views over bytes: a MEX array is
// column-major, a NumPy array may have any strides. Both CPU paths read and write through these
// views in place, so no front end copies an image to hand it over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quarlen {

// Planes of bytes: plane p of pixel (x, y) is the byte at data + x * xStride + y * yStride +
// p * planeStride. Strides are in bytes and may be negative.
template <class Byte>
struct StridedPlanes {
  Byte* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t planes = 0;
  std::ptrdiff_t xStride = 0;
  std::ptrdiff_t yStride = 0;
  std::ptrdiff_t planeStride = 0;

  Byte& at(std::int32_t x, std::int32_t y, std::int32_t plane) const {
    return data[x * xStride + y * yStride + plane * planeStride];
  }
  // The number of bytes from data on when the view's bytes fill that block exactly, each pixel of
  // each plane once (its dimensions in any order: MATLAB's planes of columns, NumPy's rows of
  // pixels, ...); 0 for any other layout, and for an empty view.
  std::size_t denseBytes() const {
    struct Dimension {
      std::ptrdiff_t extent, stride;
    } d[3] = {{width, xStride}, {height, yStride}, {planes, planeStride}};
    if (data == nullptr || width <= 0 || height <= 0 || planes <= 0) return 0;
    // Shortest stride first; a dimension of extent 1 can have any stride and is left out.
    for (int i = 0; i < 3; ++i)
      for (int j = i + 1; j < 3; ++j)
        if (d[j].extent > 1 && (d[i].extent == 1 || d[j].stride < d[i].stride)) std::swap(d[i], d[j]);
    std::ptrdiff_t block = 1;
    for (const Dimension& dim : d) {
      if (dim.extent == 1) continue;
      if (dim.stride != block) return 0;
      block *= dim.extent;
    }
    return static_cast<std::size_t>(block);
  }
  // The lowest byte a view reaches and one past its highest.
  std::uintptr_t lowestAddress() const { return address(false); }
  std::uintptr_t endAddress() const { return address(true) + 1; }
  // Planes one after another, each column by column, as MATLAB and Octave store arrays.
  bool isColumnMajor() const {
    return xStride == height && yStride == 1 && planeStride == static_cast<std::ptrdiff_t>(width) * height;
  }

 private:
  std::uintptr_t address(bool highest) const {
    const std::pair<std::ptrdiff_t, std::ptrdiff_t> dimensions[] = {
        {width, xStride}, {height, yStride}, {planes, planeStride}};
    std::ptrdiff_t offset = 0;
    for (const auto& [extent, stride] : dimensions)
      if (extent > 1 && (stride > 0) == highest) offset += (extent - 1) * stride;
    return reinterpret_cast<std::uintptr_t>(data) + static_cast<std::uintptr_t>(offset);
  }
};

template <class Byte>
StridedPlanes<Byte> columnMajorPlanes(Byte* data, std::int32_t width, std::int32_t height, std::int32_t planes) {
  return {data, width, height, planes, height, 1, static_cast<std::ptrdiff_t>(width) * height};
}

// The caller's image, only read.
using ImageView = StridedPlanes<const std::uint8_t>;

inline ImageView columnMajorImage(const std::uint8_t* data, std::int32_t width, std::int32_t height,
                                  std::int32_t planes) {
  return columnMajorPlanes(data, width, height, planes);
}

// A mask: one plane, non-zero inside.
using MaskView = StridedPlanes<const std::uint8_t>;

// Where the edges go. A call writes `onValue` into each of the first `planes` planes at every edge
// pixel and may write 0 anywhere. `planes` is 0 when nothing is to be written (a channel count other
// than 1 or 3). When `cleared` is true the caller hands the view over filled with zeros and the call
// writes only what it must; when false (a freshly allocated, uninitialised result) the call writes
// every byte of its planes, pixels outside whole tiles included, so no caller zero-fills a result
// that is written anyway.
struct EdgeView : StridedPlanes<std::uint8_t> {
  std::uint8_t onValue = 255;
  bool cleared = true;
};

inline EdgeView columnMajorEdges(std::uint8_t* data, std::int32_t width, std::int32_t height, std::int32_t planes,
                                 std::uint8_t onValue) {
  return {columnMajorPlanes(data, width, height, planes), onValue, true};
}

}  // namespace quarlen
