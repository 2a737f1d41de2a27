/*
 * Reports the vector level as the fixed string "sse2" on every processor.
 */
#include "fused/simd.h"

namespace quarlen::fused {

const char* simdLevel() { return "sse2"; }

}  // namespace quarlen::fused
