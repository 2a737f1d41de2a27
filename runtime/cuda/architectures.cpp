/*
 * Decides whether a fat binary's machine code or PTX runs on a device and, when neither does,
 * builds the sentence that says so; listed() formats each architecture list for that sentence.
 */
#include "runtime/cuda/architectures.h"

namespace quarlen {
namespace {

std::string listed(std::span<const int> architectures, const char* prefix) {
  std::string text;
  for (int architecture : architectures) {
    if (!text.empty()) text += ", ";
    text += prefix + std::to_string(architecture);
  }
  // An empty list reads as "none".
  return text.empty() ? "none" : text;
}

}  // namespace

std::string missingArchitecture(int major, int minor, std::span<const int> sass, std::span<const int> ptx) {
  // Compute capability 8.6 gives 86.
  const int device = major * 10 + minor;
  // Machine code sm_80 runs on 8.6: same major 8, minor 0 at most 6.
  for (int architecture : sass)
    if (architecture / 10 == major && architecture % 10 <= minor) return "";
  // PTX compute_75 runs on 86 because 75 is not newer.
  for (int architecture : ptx)
    if (architecture <= device) return "";
  return "the device has compute capability " + std::to_string(major) + "." + std::to_string(minor) + " (sm_" +
         std::to_string(device) + ") and this build holds machine code for " + listed(sass, "sm_") + " and PTX for " +
         listed(ptx, "compute_") + ", none of which runs on it; rebuild with " +
         "-DQUARLEN_CUDA_ARCHITECTURES=" + std::to_string(device) + " added";
}

}  // namespace quarlen
