// The vector instruction set that the fused CPU schedule chose for this processor at run time.
#pragma once

namespace quarlen::fused {

// "avx512", "avx2", "sse2" or "scalar".
const char* simdLevel();

}  // namespace quarlen::fused
