// The vector instruction set of the fused CPU schedule, chosen at run time among the variants that
// the processor runs. Every variant gives the same bytes.
#pragma once

#include <string>
#include <vector>

namespace quarlen::fused {

// The variant in use: "avx512", "avx2", "sse2" or "scalar".
const char* simdLevel();

// The variants this processor runs, best first.
std::vector<std::string> availableSimdLevels();

// Uses `level` for the following calls (for tests and the benchmark; not thread-safe against
// running calls); "" returns to the best one. False when the processor does not run it.
bool chooseSimdLevel(const std::string& level);

// Whether the chosen variant forms the horizontal Gaussian pass of a column-major image from its
// columns, 16 rows at once (fused/column_block.h).
bool columnBlocks();

}  // namespace quarlen::fused
