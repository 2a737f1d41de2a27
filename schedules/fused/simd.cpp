// The band body compiled once per vector instruction set, and the choice among the variants at run
// time. The variants are plain functions with GCC/Clang target attributes around one always-inlined
// body, so that any build (CMake, mkoctfile, mex) compiled for the baseline x86-64 gets them from
// the source alone. Every variant computes the same bytes: the build never contracts a multiply and
// an add on its own (-ffp-contract=off), the formulas' multiply-adds are fmaf, which is exact in
// every variant, and the square root is the correctly rounded one in each.
#include "schedules/fused/simd.h"

#include <atomic>
#include <cstring>

#include "schedules/fused/band.h"
#include "schedules/fused/plan.h"

namespace quarlen::fused {
namespace {

void bandBaseline(const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                  BandControl& control) {
  band::runBand(plan, buffers, tileRowBegin, tileRowEnd, control);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARLEN_SIMD_VARIANTS 1

__attribute__((target("avx2,fma,bmi,bmi2,popcnt"))) void bandAvx2(const Plan& plan, const BandBuffers& buffers,
                                                                  int tileRowBegin, int tileRowEnd,
                                                                  BandControl& control) {
  band::runBand(plan, buffers, tileRowBegin, tileRowEnd, control);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,bmi,bmi2,popcnt"))) void bandAvx512(
    const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd, BandControl& control) {
  band::runBand(plan, buffers, tileRowBegin, tileRowEnd, control);
}

bool hasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
}

bool hasAvx512() {
  __builtin_cpu_init();
  return hasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}
#endif

struct Variant {
  const char* name;
  BandFunction function;
  bool (*available)();
};

bool always() { return true; }

// Best first.
const Variant VARIANTS[] = {
#if defined(QUARLEN_SIMD_VARIANTS)
    {"avx512", bandAvx512, hasAvx512},
    {"avx2", bandAvx2, hasAvx2},
#endif
#if defined(__SSE2__)
    {"sse2", bandBaseline, always},
#else
    {"scalar", bandBaseline, always},
#endif
};

std::atomic<const Variant*> chosen{nullptr};

const Variant& best() {
  for (const Variant& v : VARIANTS)
    if (v.available()) return v;
  return VARIANTS[sizeof VARIANTS / sizeof VARIANTS[0] - 1];
}

const Variant& current() {
  const Variant* v = chosen.load(std::memory_order_acquire);
  if (v == nullptr) {
    v = &best();
    chosen.store(v, std::memory_order_release);
  }
  return *v;
}

}  // namespace

const char* simdLevel() { return current().name; }

std::vector<std::string> availableSimdLevels() {
  std::vector<std::string> levels;
  for (const Variant& v : VARIANTS)
    if (v.available()) levels.emplace_back(v.name);
  return levels;
}

bool chooseSimdLevel(const std::string& level) {
  if (level.empty()) {
    chosen.store(&best());
    return true;
  }
  for (const Variant& v : VARIANTS)
    if (level == v.name && v.available()) {
      chosen.store(&v);
      return true;
    }
  return false;
}

BandFunction bandFunction() { return current().function; }

}  // namespace quarlen::fused
