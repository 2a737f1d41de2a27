/*
 * Checks whether an image's size suits the kernels, throwing QuarlenError "quarlen:imageTooLarge"
 * when it does not, and names the path a finished call took.
 */
#include "base/parameters.h"

#include <limits>

#include "base/errors.h"

namespace quarlen {

// Every value other than PathTaken::fused reads as "kernels".
const char* pathName(PathTaken path) { return path == PathTaken::fused ? "fused" : "kernels"; }

void checkImageSize(std::size_t rows, std::size_t width, BorderMode border) {
  if (rows > static_cast<std::size_t>(MAX_IMAGE_EXTENT))
    throw QuarlenError("quarlen:imageTooLarge",
                       "image has " + std::to_string(rows) + " rows; at most 65535 are supported");
  if (width > static_cast<std::size_t>(MAX_IMAGE_EXTENT))
    throw QuarlenError("quarlen:imageTooLarge",
                       "image has " + std::to_string(width) + " columns per plane; at most 65535 are supported");
  // 'replicate' runs the kernels on the image rounded up to whole tiles with a tile of halo all round.
  const bool padded = border == BorderMode::replicate;
  // Rounds up to a multiple of 16 and adds 16 on each side. For example, 100 becomes 112 + 32 =
  // 144. With 'replicate' this caps each direction at 65488, since 65489 pads to 65536.
  const auto paddedExtent = [](std::size_t n) { return (n + 15) / 16 * 16 + 32; };
  const std::size_t kernelRows = padded ? paddedExtent(rows) : rows;
  const std::size_t kernelWidth = padded ? paddedExtent(width) : width;
  if (kernelRows > static_cast<std::size_t>(MAX_IMAGE_EXTENT) ||
      kernelWidth > static_cast<std::size_t>(MAX_IMAGE_EXTENT)) {
    throw QuarlenError("quarlen:imageTooLarge",
                       "image of " + std::to_string(rows) + " x " + std::to_string(width) + " pixels is processed as " +
                           std::to_string(kernelRows) + " x " + std::to_string(kernelWidth) +
                           " with 'Border','replicate'; at most 65535 per direction are supported");
  }
  // Four bytes per pixel of one float image, checked against the int32 maximum. The check uses the
  // padded sizes, so 'replicate' counts its halo too.
  if (kernelWidth * kernelRows * 4 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw QuarlenError("quarlen:imageTooLarge", "image of " + std::to_string(rows) + " x " + std::to_string(width) +
                                                    " pixels is too large: its float images would not fit 2 GiB");
  }
}

}  // namespace quarlen
