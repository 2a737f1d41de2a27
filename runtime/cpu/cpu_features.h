// The vector instructions that the processor and the operating system both support, asked of the
// processor itself (cpuid, and xgetbv for the register state that the system saves), so that the
// answer needs no help from the compiler's runtime library: GCC's cpu_supports builtin needs libgcc's
// __cpu_model, which Apple's toolchain on Intel Macs lacks, and cl has no such builtin.
#pragma once

namespace quarlen::cpu {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool bmi1 = false;
  bool bmi2 = false;
  bool popcnt = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512dq = false;
};

// All false on a processor other than x86-64.
const CpuFeatures& cpuFeatures();

}  // namespace quarlen::cpu
