// What a caller may ask of one call beyond the six arguments. Every front end (the MEX file, the
// Python module, the command line) parses its own spelling of these into one CallOptions; the host
// code and both CPU paths understand nothing else.
#pragma once

#include <memory>

#include "base/image_view.h"
#include "base/thresholds.h"

namespace quarlen {

// 'Output': the uint8 rows x columns x 3 array of 0/255, or a rows x columns logical edge map.
enum class OutputForm { planes, logical };
// 'ColorOrder': which plane of a colour image is blue. The grey weights 0.11, 0.59, 0.30 apply to
// planes 1, 2, 3 in blue-green-red order; 'rgb' reads the planes in reverse.
enum class ColorOrder { bgr, rgb };
// 'Border': 'zero' processes whole tiles only, with zeros outside; 'replicate' extends the image by
// its edge pixels and processes every pixel.
enum class BorderMode { zero, replicate };
// 'Backend': which runtime runs the call.
enum class BackendChoice { automatic, cpu, cuda };
// Which CPU schedule runs: the fused band schedule when it gives the same bytes, or the kernels over
// the runtime. For tests, the benchmark and C++ callers that want the reference.
enum class PathChoice { automatic, fused, kernels };
// Which kernel runs the hysteresis passes. The module's own calls always use the block-synchronous
// sweeps; the candidate-list kernel is there for C++ callers that ask for it (kernel path only).
enum class HysteresisKernel { blockShared, candidateList };

struct CallOptions {
  OutputForm output = OutputForm::planes;
  ColorOrder colorOrder = ColorOrder::bgr;
  BorderMode border = BorderMode::zero;
  bool quiet = false;
  unsigned workers = 0;  // 0: the CPUs of the process's affinity mask
  BackendChoice backend = BackendChoice::automatic;
  PathChoice path = PathChoice::automatic;
  HysteresisKernel hysteresis = HysteresisKernel::blockShared;
  // How the thresholds are chosen. The default takes thresholdLow and thresholdHigh of the call's
  // parameters as they stand; any other rule reads its numbers from here.
  ThresholdRule thresholds{};
  // 'Mask': one plane of the image's size, non-zero inside; no data: every pixel. Pixels outside are
  // never edges or candidates, and automatic and quantile thresholds count only the pixels inside.
  MaskView mask{};
  std::shared_ptr<const void> maskOwner{};  // keeps bytes that a front end made for the mask alive
};

}  // namespace quarlen
