/*
 * Fills a ModuleInfo from the backends compiled in, the current backend status, the default CPU
 * worker count and the vector instruction set chosen at run time.
 */
#include "entry/info.h"

#include "schedules/fused/simd.h"
#include "base/version.h"
#include "runtime/backend.h"
#include "runtime/cpu/thread_pool.h"

namespace quarlen {

ModuleInfo moduleInfo() {
  ModuleInfo info;
  info.version = VERSION;
  info.backends = {"cpu"};
#if defined(QUARLEN_WITH_CUDA)
  info.backends.push_back("cuda");
#endif
  const BackendStatus status = backendStatus();
  info.backend = status.backend;
  info.device = status.device;
  info.reason = status.reason;
  info.workers = cpu::defaultWorkerCount();
  info.simd = fused::simdLevel();
  return info;
}

}  // namespace quarlen
