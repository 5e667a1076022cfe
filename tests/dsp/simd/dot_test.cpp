#include "dsp/src/simd/dot.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn
