#include "dsp/src/simd/dot.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace vorn {
namespace {

// The vector sums regroup the f64 additions only: every length (whole vectors,
// and a remainder) matches a plain f64 sum to within one f32 rounding.
TEST(SimdDot, MatchesAPlainDoubleSumAtEveryLength) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t n : {0u, 1u, 3u, 7u, 16u, 31u, 64u, 128u, 129u}) {
    std::vector<float> a(n), b(n);
    std::vector<double> wide(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = u(rng);
      b[i] = u(rng);
      wide[i] = a[i];
    }
    double reference = 0.0;
    for (size_t i = 0; i < n; ++i) reference += static_cast<double>(a[i]) * b[i];
    const auto expected = static_cast<float>(reference);
    const float tolerance = std::fabs(expected) * 1.2e-7f + 1e-12f;
    EXPECT_NEAR(dot_f32_in_f64(a.data(), b.data(), n), expected, tolerance) << n;
    EXPECT_NEAR(dot_f64_f32(wide.data(), b.data(), n), expected, tolerance) << n;
  }
}

// The grouped f64 sum rounds once: over many windows of the shaper's length,
// with values across [-1, 1] and taps spanning many octaves, the result stays
// within one f32 ulp of the exact sum (taken in extended precision).
TEST(SimdDot, StaysWithinAnUlpOfTheExactSum) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), octave(-24.0f, 0.0f);
  std::vector<float> a(128), b(128);
  double worst = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    long double exact = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = u(rng) * std::exp2(octave(rng));
      b[i] = u(rng);
      exact += static_cast<long double>(a[i]) * b[i];
    }
    const auto want = static_cast<float>(exact);
    const float got = dot_f32_in_f64(a.data(), b.data(), a.size());
    const float ulp = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
    worst = std::max(worst, std::fabs(double(got) - double(want)) / double(ulp));
  }
  EXPECT_LE(worst, 1.0);
}

// The sums run in one fixed order whatever the vector width: each instruction
// set this build can dispatch to on this machine gives the same bits, at every
// length (whole chunks and remainders).
TEST(SimdDot, EveryInstructionSetSumsInTheSameOrder) {
  std::mt19937 rng(11);
  // Magnitudes spread over many octaves, so a different grouping of the f64
  // additions would show in the rounded result.
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), octave(-20.0f, 20.0f);
  std::vector<float> a(300), b(300);
  std::vector<double> wide(300);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = u(rng) * std::exp2(octave(rng));
    b[i] = u(rng);
    wide[i] = a[i];
  }
  std::vector<std::vector<uint32_t>> runs;
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    std::vector<uint32_t> bits;
    for (size_t n : {1u, 15u, 16u, 17u, 100u, 128u, 300u})
      for (size_t start = 0; start + n <= a.size(); start += 37) {
        const float* y = b.data() + start;
        bits.push_back(std::bit_cast<uint32_t>(dot_f32_in_f64(a.data() + start, y, n)));
        bits.push_back(std::bit_cast<uint32_t>(dot_f64_f32(wide.data() + start, y, n)));
      }
    runs.push_back(std::move(bits));
  }
  hwy::SetSupportedTargetsForTest(0);
  ASSERT_FALSE(runs.empty());
  for (size_t k = 1; k < runs.size(); ++k) EXPECT_EQ(runs[k], runs.front()) << k;
}

}  // namespace
}  // namespace vorn
