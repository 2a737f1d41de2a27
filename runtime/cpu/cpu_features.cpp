#include "runtime/cpu/cpu_features.h"

#include <cstddef>
#include <cstdint>

#include "base/platform.h"

#if defined(QUARLEN_X86_64)
#if defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#endif

namespace quarlen::cpu {
namespace {

#if defined(QUARLEN_X86_64)
struct Registers {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  Registers r;
#if defined(_MSC_VER) && !defined(__clang__)
  int values[4];
  __cpuidex(values, static_cast<int>(leaf), static_cast<int>(subleaf));
  r.eax = static_cast<std::uint32_t>(values[0]);
  r.ebx = static_cast<std::uint32_t>(values[1]);
  r.ecx = static_cast<std::uint32_t>(values[2]);
  r.edx = static_cast<std::uint32_t>(values[3]);
#else
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The register state the operating system saves on a switch (XCR0). Read by the instruction itself:
// the _xgetbv intrinsic of GCC and Clang needs the function compiled for XSAVE.
std::uint64_t savedState() {
#if defined(_MSC_VER) && !defined(__clang__)
  return _xgetbv(0);
#else
  std::uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t{high} << 32) | low;
#endif
}

bool bit(std::uint32_t value, unsigned n) { return ((value >> n) & 1u) != 0; }

#if defined(__APPLE__)
// macOS saves the AVX-512 registers only once a thread has used them, so XCR0 does not show them
// beforehand; the kernel says instead whether it supports them.
bool systemSays(const char* name) {
  int value = 0;
  std::size_t size = sizeof value;
  return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}
#endif

CpuFeatures detect() {
  CpuFeatures f;
  const std::uint32_t maxLeaf = cpuid(0, 0).eax;
  if (maxLeaf < 1) return f;
  const Registers one = cpuid(1, 0);
  f.popcnt = bit(one.ecx, 23);
  // AVX needs the processor's support, and the system's XSAVE (OSXSAVE) saving the SSE and AVX
  // registers (XCR0 bits 1 and 2).
  const bool osxsave = bit(one.ecx, 27);
  const bool avx = bit(one.ecx, 28) && osxsave && (savedState() & 0x6) == 0x6;
  if (!avx || maxLeaf < 7) return f;
  const Registers seven = cpuid(7, 0);
  f.fma = bit(one.ecx, 12);
  f.avx2 = bit(seven.ebx, 5);
  f.bmi1 = bit(seven.ebx, 3);
  f.bmi2 = bit(seven.ebx, 8);
  // AVX-512 also needs the opmask and the upper halves of the 32 vector registers saved (XCR0 bits
  // 5, 6 and 7).
#if defined(__APPLE__)
  const bool zmmSaved = systemSays("hw.optional.avx512f");
#else
  const bool zmmSaved = (savedState() & 0xE0) == 0xE0;
#endif
  if (zmmSaved) {
    f.avx512f = bit(seven.ebx, 16);
    f.avx512dq = bit(seven.ebx, 17);
    f.avx512bw = bit(seven.ebx, 30);
    f.avx512vl = bit(seven.ebx, 31);
  }
  return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

}  // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace quarlen::cpu
