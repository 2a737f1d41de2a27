// Which GPUs a fat binary runs on. Plain C++, so that the rule is tested on machines without CUDA.
#pragma once

#include <span>
#include <string>

namespace quarlen {

// Whether a fat binary holding machine code for `sass` and PTX for `ptx` (architectures as numbers:
// 75 for sm_75 / compute_75) runs on a device of compute capability major.minor. Machine code runs on
// devices of its major version and a minor version at least its own; PTX is compiled by the driver
// for any device at least as new as its architecture. Returns "" when something runs, else a
// sentence naming the device's architecture and what the binary holds.
std::string missingArchitecture(int major, int minor, std::span<const int> sass, std::span<const int> ptx);

}  // namespace quarlen
