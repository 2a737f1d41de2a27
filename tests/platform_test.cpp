// What may differ between compilers, processors and C libraries and must not change a byte: the
// fused multiply-adds of the formulas, the vector instructions the processor is asked about, and
// the shared pool stopped before the library is unloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "kernels/fma.h"
#include "kernels/transfer.h"
#include "runtime/cpu/cpu_features.h"
#include "runtime/cpu/thread_pool.h"
#include "support/exact_fma.h"

namespace quarlen {
namespace {

using testing::exactMultiplyAdd;

// The grey level of every colour equals the one of exactly rounded multiply-adds: the double form
// used without a hardware fused multiply-add, and fmaf (the instruction in the vector variants and
// where the build targets it; here possibly the C library's, correctly rounded on this platform).
TEST(GreyLevel, EveryColourMatchesTheExactlyRoundedForm) {
  long differ = 0;
  long differFma = 0;
  int first = -1;
  for (int c0 = 0; c0 < 256; ++c0)
    for (int c1 = 0; c1 < 256; ++c1)
      for (int c2 = 0; c2 < 256; ++c2) {
        float t = static_cast<float>(c1) * 0.59f;
        t = exactMultiplyAdd(static_cast<float>(c0), 0.11f, t);
        t = exactMultiplyAdd(static_cast<float>(c2), 0.3f, t);
        if (greyLevel<false>(c0, c1, c2) != std::trunc(t)) {
          if (first < 0) first = (c0 << 16) | (c1 << 8) | c2;
          ++differ;
        }
        if (greyLevel<true>(c0, c1, c2) != std::trunc(t)) ++differFma;
      }
  EXPECT_EQ(differ, 0) << "first colour that differs: 0x" << std::hex << first;
#if !defined(__MINGW32__)
  EXPECT_EQ(differFma, 0);
#endif
}

#if defined(QUARLEN_GREY_LEVELS_16)
// The 16-lane form of the column-major ingest gives greyLevel's level for every colour (the double
// form: exact everywhere, where the C library's fmaf of MinGW-w64 is not).
TEST(GreyLevel, SixteenAtOnceMatchesGreyLevelOnEveryColour) {
  if (!cpu::cpuFeatures().avx512f) GTEST_SKIP() << "no AVX-512 here";
  long differ = 0;
  std::uint8_t planes[3][16];
  float grey[16];
  for (int c0 = 0; c0 < 256; ++c0)
    for (int c1 = 0; c1 < 256; ++c1)
      for (int base = 0; base < 256; base += 16) {
        for (int i = 0; i < 16; ++i) {
          planes[0][i] = static_cast<std::uint8_t>(c0);
          planes[1][i] = static_cast<std::uint8_t>(c1);
          planes[2][i] = static_cast<std::uint8_t>(base + i);
        }
        greyLevels16(planes[0], planes[1], planes[2], grey);
        for (int i = 0; i < 16; ++i) differ += grey[i] != greyLevel<false>(c0, c1, base + i);
      }
  EXPECT_EQ(differ, 0);
}

// The same for pixels whose three bytes lie side by side, in any order of the planes.
TEST(GreyLevel, SixteenInterleavedAtOnceMatchGreyLevelOnEveryColourInEveryOrder) {
  const cpu::CpuFeatures features = cpu::cpuFeatures();
  if (!features.avx512f || !features.avx512bw) GTEST_SKIP() << "no AVX-512 here";
  const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& offset : orders) {
    const InterleavedPicks picks = interleavedPicks(offset);
    long differ = 0;
    std::uint8_t pixels[16 * 3];
    float grey[16];
    for (int c0 = 0; c0 < 256; ++c0)
      for (int c1 = 0; c1 < 256; ++c1)
        for (int base = 0; base < 256; base += 16) {
          for (int i = 0; i < 16; ++i) {
            pixels[3 * i + offset[0]] = static_cast<std::uint8_t>(c0);
            pixels[3 * i + offset[1]] = static_cast<std::uint8_t>(c1);
            pixels[3 * i + offset[2]] = static_cast<std::uint8_t>(base + i);
          }
          interleavedGreyLevels16(pixels, picks, grey);
          for (int i = 0; i < 16; ++i) differ += grey[i] != greyLevel<false>(c0, c1, base + i);
        }
    EXPECT_EQ(differ, 0) << "planes at bytes " << offset[0] << offset[1] << offset[2];
  }
}
#endif

// a * b = half a unit of c's last place, less 2^-46 of it: the sum rounded to double lands exactly
// halfway between two floats, and rounding that once more to nearest-even goes the wrong way for
// an odd c.
struct Tie {
  float a, b, c;
};

Tie tieBelowHalfway(std::mt19937& random) {
  std::uniform_int_distribution<std::uint32_t> fraction(0, 0x7FFFFF);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::bernoulli_distribution coin;
  const int e = exponent(random);
  const float c = std::bit_cast<float>(static_cast<std::uint32_t>(127 + e) << 23 | fraction(random)) * (coin(random) ? -1.0f : 1.0f);
  const int halfUlp = e - 24;  // c in [2^e, 2^(e+1)): its unit in the last place is 2^(e-23)
  const int split = exponent(random) / 3;
  const float a = std::ldexp(1.0f + 0x1p-23f, split) * (coin(random) ? -1.0f : 1.0f);
  const float b = std::ldexp(1.0f - 0x1p-23f, halfUlp - split);
  return {a, b, c};
}

TEST(FusedMultiplyAdd, RoundsOnceWhereTheDoubleSumIsAHalfwayCase) {
  // The smallest such case, worked by hand: the true sum lies just below 1 + 1.5 * 2^-23.
  const float a = 1.0f + 0x1p-23f;
  const float b = 0x1p-24f - 0x1p-47f;
  const float c = 1.0f + 0x1p-23f;
  ASSERT_EQ(exactMultiplyAdd(a, b, c), 1.0f + 0x1p-23f);
  ASSERT_EQ(static_cast<float>(static_cast<double>(a) * b + c), 1.0f + 0x1p-22f) << "the case shows no double rounding";
  EXPECT_EQ(fusedMultiplyAdd(a, b, c), 1.0f + 0x1p-23f);

  std::mt19937 random(20261212);
  int wrong = 0;
  for (int n = 0; n < 100000; ++n) {
    const Tie t = tieBelowHalfway(random);
    wrong += fusedMultiplyAdd(t.a, t.b, t.c) != exactMultiplyAdd(t.a, t.b, t.c);
  }
  EXPECT_EQ(wrong, 0);
}

TEST(FusedMultiplyAdd, MatchesTheExactFormOnGradientsAndRandomOperands) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> gradient(-1020.0f, 1020.0f);
  std::uniform_int_distribution<std::uint32_t> fraction(0, 0x7FFFFF);
  std::uniform_int_distribution<int> exponent(-40, 40);
  auto anyFloat = [&] {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(127 + exponent(random)) << 23 | fraction(random));
    return random() & 1 ? -x : x;
  };
  int wrong = 0;
  for (int n = 0; n < 200000; ++n) {
    const float gx = gradient(random), gy = gradient(random);
    if (gx != 0.0f || gy != 0.0f) wrong += fusedMultiplyAdd(gx, gx, gy * gy) != exactMultiplyAdd(gx, gx, gy * gy);
    const float a = anyFloat(), b = anyFloat(), c = anyFloat();
    const float expected = exactMultiplyAdd(a, b, c);
    wrong += fusedMultiplyAdd(a, b, c) != expected;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(FusedMultiplyAdd, KeepsInfinitiesAndNaN) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fusedMultiplyAdd(inf, 2.0f, 1.0f), inf);
  EXPECT_EQ(fusedMultiplyAdd(3.0f, 2.0f, -inf), -inf);
  EXPECT_TRUE(std::isnan(fusedMultiplyAdd(nan, 2.0f, 1.0f)));
  EXPECT_TRUE(std::isnan(fusedMultiplyAdd(inf, 0.0f, 1.0f)));
  EXPECT_TRUE(std::isnan(fusedMultiplyAdd(inf, 1.0f, -inf)));
  EXPECT_EQ(fusedMultiplyAdd(3.0f, 4.0f, 5.0f), 17.0f);
}

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
// The bits read from cpuid and xgetbv against the compiler runtime's own reading, where it has one.
TEST(CpuFeatures, AgreeWithTheCompilerRuntime) {
  __builtin_cpu_init();
  const cpu::CpuFeatures& f = cpu::cpuFeatures();
  const struct {
    const char* name;
    bool ours;
    bool runtime;
  } table[] = {
      {"avx2", f.avx2, __builtin_cpu_supports("avx2") != 0},
      {"fma", f.fma, __builtin_cpu_supports("fma") != 0},
      {"bmi", f.bmi1, __builtin_cpu_supports("bmi") != 0},
      {"bmi2", f.bmi2, __builtin_cpu_supports("bmi2") != 0},
      {"popcnt", f.popcnt, __builtin_cpu_supports("popcnt") != 0},
      {"avx512f", f.avx512f, __builtin_cpu_supports("avx512f") != 0},
      {"avx512bw", f.avx512bw, __builtin_cpu_supports("avx512bw") != 0},
      {"avx512vl", f.avx512vl, __builtin_cpu_supports("avx512vl") != 0},
      {"avx512dq", f.avx512dq, __builtin_cpu_supports("avx512dq") != 0},
  };
  for (const auto& row : table) EXPECT_EQ(row.ours, row.runtime) << row.name;
}
#endif

// A host that unloads the library stops the shared pool first; a later call makes a new one.
TEST(SharedPool, RunsAgainAfterItWasStopped) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<unsigned> seen{0};
    cpu::sharedPool().run([&](unsigned worker) { seen.fetch_or(1u << worker); }, 4);
    EXPECT_EQ(seen.load(), 0xFu);
    cpu::stopSharedPool();
  }
  cpu::stopSharedPool();  // twice in a row: nothing to stop
}

}  // namespace
}  // namespace quarlen
