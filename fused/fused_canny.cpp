/*
 * Answers that the fused schedule covers no call and makes its run throw an internal error, so
 * choosePath always picks the kernels.
 */
#include "fused/fused_canny.h"

#include "host/errors.h"

namespace quarlen::fused {

bool applies(const CannyParameters&, const CallOptions&) { return false; }

CallReport run(const ImageView&, const CannyParameters&, const CallOptions&, const EdgeView&, const CallEnvironment&) {
  throw QuarlenError("quarlen:internal", "the fused schedule is not built yet");
}

}  // namespace quarlen::fused
