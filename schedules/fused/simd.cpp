// The band body compiled once per vector instruction set, and the choice among the variants at run
// time. The variants are plain functions with GCC/Clang target attributes around one always-inlined
// body, so that any build (CMake, mkoctfile, mex) compiled for the baseline x86-64 gets them from
// the source alone. Every variant computes the same bytes: the build never contracts a multiply and
// an add on its own (-ffp-contract=off), the formulas' multiply-adds are rounded once in every
// variant (kernels/fma.h), and the square root is the correctly rounded one in each.
#include "schedules/fused/simd.h"

#include <atomic>
#include <cstring>

#include "base/platform.h"
#include "runtime/cpu/cpu_features.h"
#include "schedules/fused/band.h"
#include "schedules/fused/plan.h"
#include "schedules/fused/tile_bits.h"

namespace quarlen::fused {
namespace {

// The baseline variants carry no target attribute, so they use only what the build's baseline
// allows. The template's first argument grows with the instruction set: 16 here, 32 for AVX2 and
// 64 for AVX-512.
void bandBaseline(const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                  BandControl& control) {
  band::runBand<16, false>(plan, buffers, tileRowBegin, tileRowEnd, control);
}

// This is the same band body as bandBaseline, with its second template argument set to true and
// the counts passed by pointer.
void sweepBaseline(const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd,
                   BandControl& control, StrengthCounts& counts) {
  band::runBand<16, true>(plan, buffers, tileRowBegin, tileRowEnd, control, &counts);
}

void keptBaseline(const Plan& plan, int tileRowBegin, int tileRowEnd, float* row) {
  band::classifyKeptRows<16>(plan, tileRowBegin, tileRowEnd, row);
}

// closeTiles takes no width argument. Its variants differ only in the target attribute, which lets
// the compiler use wider instructions when it inlines the body.
std::size_t closeBaseline(const Plan& plan, const std::uint32_t* tiles, std::size_t count, Change* out) {
  return closeTiles(plan, tiles, count, out);
}

#if defined(QUARLEN_X86_64) && (defined(__GNUC__) || defined(__clang__))
// Defined only here, so that VARIANTS and columnBlocks include the AVX entries exactly when these
// functions are compiled.
#define QUARLEN_SIMD_VARIANTS 1

// The target attribute lets this function hold AVX2 code in a baseline build. It may run only
// where hasAvx2 holds, which current() ensures through the Variant's check.
__attribute__((target("avx2,fma,bmi,bmi2,popcnt"))) void bandAvx2(const Plan& plan, const BandBuffers& buffers,
                                                                  int tileRowBegin, int tileRowEnd,
                                                                  BandControl& control) {
  band::runBand<32, false>(plan, buffers, tileRowBegin, tileRowEnd, control);
}

__attribute__((target("avx2,fma,bmi,bmi2,popcnt"))) void sweepAvx2(const Plan& plan, const BandBuffers& buffers,
                                                                   int tileRowBegin, int tileRowEnd,
                                                                   BandControl& control, StrengthCounts& counts) {
  band::runBand<32, true>(plan, buffers, tileRowBegin, tileRowEnd, control, &counts);
}

__attribute__((target("avx2,fma,bmi,bmi2,popcnt"))) void keptAvx2(const Plan& plan, int tileRowBegin, int tileRowEnd,
                                                                  float* row) {
  band::classifyKeptRows<32>(plan, tileRowBegin, tileRowEnd, row);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,bmi,bmi2,popcnt"))) void bandAvx512(
    const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd, BandControl& control) {
  band::runBand<64, false>(plan, buffers, tileRowBegin, tileRowEnd, control);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,bmi,bmi2,popcnt"))) void sweepAvx512(
    const Plan& plan, const BandBuffers& buffers, int tileRowBegin, int tileRowEnd, BandControl& control,
    StrengthCounts& counts) {
  band::runBand<64, true>(plan, buffers, tileRowBegin, tileRowEnd, control, &counts);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,bmi,bmi2,popcnt"))) void keptAvx512(
    const Plan& plan, int tileRowBegin, int tileRowEnd, float* row) {
  band::classifyKeptRows<64>(plan, tileRowBegin, tileRowEnd, row);
}

__attribute__((target("avx2,fma,bmi,bmi2,popcnt"))) std::size_t closeAvx2(const Plan& plan,
                                                                          const std::uint32_t* tiles,
                                                                          std::size_t count, Change* out) {
  return closeTiles(plan, tiles, count, out);
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,bmi,bmi2,popcnt"))) std::size_t closeAvx512(
    const Plan& plan, const std::uint32_t* tiles, std::size_t count, Change* out) {
  return closeTiles(plan, tiles, count, out);
}

// Checks every extension named in the AVX2 target attribute, so the variant is offered only where
// each instruction its body may use exists.
bool hasAvx2() {
  const cpu::CpuFeatures& f = cpu::cpuFeatures();
  return f.avx2 && f.fma && f.bmi1 && f.bmi2 && f.popcnt;
}

// The AVX-512 attribute also lists the AVX2 extensions, so hasAvx2 is required here as well.
bool hasAvx512() {
  const cpu::CpuFeatures& f = cpu::cpuFeatures();
  return hasAvx2() && f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq;
}
#endif

// Holds one instruction set's four functions together with the check that decides whether this
// processor can run them.
struct Variant {
  const char* name;
  BandFunction function;
  SweepFunction sweep;
  KeptFunction kept;
  CloseFunction close;
  bool (*available)();
};

// The check of the last entry, so that at least one variant is always available.
bool always() { return true; }

// Best first.
const Variant VARIANTS[] = {
#if defined(QUARLEN_SIMD_VARIANTS)
    {"avx512", bandAvx512, sweepAvx512, keptAvx512, closeAvx512, hasAvx512},
    {"avx2", bandAvx2, sweepAvx2, keptAvx2, closeAvx2, hasAvx2},
#endif
#if defined(QUARLEN_SSE2)
    {"sse2", bandBaseline, sweepBaseline, keptBaseline, closeBaseline, always},
#else
    {"scalar", bandBaseline, sweepBaseline, keptBaseline, closeBaseline, always},
#endif
};

// Stays null until the first current() call or a chooseSimdLevel call picks an entry.
std::atomic<const Variant*> chosen{nullptr};

// Returns the first available entry in best-first order. The last entry's check is always, so the
// loop finds an entry on every processor.
const Variant& best() {
  for (const Variant& v : VARIANTS)
    if (v.available()) return v;
  return VARIANTS[sizeof VARIANTS / sizeof VARIANTS[0] - 1];
}

// The choice is made lazily on first use. Two threads arriving first at once each compute best()
// and store the same entry.
const Variant& current() {
  const Variant* v = chosen.load(std::memory_order_acquire);
  if (v == nullptr) {
    v = &best();
    chosen.store(v, std::memory_order_release);
  }
  return *v;
}

}  // namespace

// Returns the chosen variant's name, making the choice first if none has been made.
const char* simdLevel() { return current().name; }

// Lists the variants this processor can run, best first, whatever the current choice.
std::vector<std::string> availableSimdLevels() {
  std::vector<std::string> levels;
  for (const Variant& v : VARIANTS)
    if (v.available()) levels.emplace_back(v.name);
  return levels;
}

// An empty level restores the automatic choice. An unknown name, or one whose check fails (such as
// "avx512" without AVX-512F), returns false and leaves the choice unchanged.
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

SweepFunction sweepFunction() { return current().sweep; }

KeptFunction keptFunction() { return current().kept; }

CloseFunction closeFunction() { return current().close; }

// Column blocks depend on both the build flag and the AVX-512 variant being the current choice. So
// chooseSimdLevel("avx2") turns them off.
bool columnBlocks() {
#if defined(QUARLEN_COLUMN_BLOCKS) && defined(QUARLEN_SIMD_VARIANTS)
  return std::strcmp(simdLevel(), "avx512") == 0;
#else
  return false;
#endif
}

}  // namespace quarlen::fused
