// The caller's image and the caller's result as strided views over bytes: a MEX array is
// column-major, a NumPy array may have any strides. Both CPU paths read and write through these
// views in place, so no front end copies an image to hand it over.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // Planes one after another, each column by column, as MATLAB and Octave store arrays.
  bool isColumnMajor() const {
    return xStride == height && yStride == 1 && planeStride == static_cast<std::ptrdiff_t>(width) * height;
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
