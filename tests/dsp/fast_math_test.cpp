#include "dsp/src/fast_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

namespace vorn {
namespace {

// Distance in f32 steps between two finite floats of the same sign.
int64_t ulps(float a, float b) {
  auto key = [](float v) {
    const auto i = std::bit_cast<int32_t>(v);
    return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : static_cast<int64_t>(i);
  };
  return std::llabs(key(a) - key(b));
}

struct Sweep {
  const char* name;
  double lo, hi;
  std::function<float(double)> fast;
  std::function<double(double)> reference;  // libm in f64, rounded to f32 below
};

// Each evaluator against the f64 library over its whole range: the worst case
// stays within one f32 step of the correctly rounded value.
TEST(FastMath, WithinOneUlpOfTheRoundedReferenceOverTheirRanges) {
  const Sweep sweeps[] = {
      {"exp", -80.0, 80.0, [](double x) { return static_cast<float>(exp_fast(x)); },
       [](double x) { return std::exp(x); }},
      {"log", 1e-30, 1e30, [](double x) { return static_cast<float>(log_fast(x)); },
       [](double x) { return std::log(x); }},
      {"sin", -1.58, 1.58, [](double x) { return static_cast<float>(sin_fast(x)); },
       [](double x) { return std::sin(x); }},
      {"sin, half turn", 0.0, 3.1415926, [](double x) { return static_cast<float>(sin_fast_half_turn(x)); },
       [](double x) { return std::sin(x); }},
      {"cos, half turn", 0.0, 3.1415926, [](double x) { return static_cast<float>(cos_fast_half_turn(x)); },
       [](double x) { return std::cos(x); }},
      {"sin, any turn", -20.0, 20.0, [](double x) { return static_cast<float>(sin_fast_any(x)); },
       [](double x) { return std::sin(x); }},
      {"sin, any turn up to 2^20", -1048575.0, 1048575.0,
       [](double x) { return static_cast<float>(sin_fast_any(x)); },
       [](double x) { return std::sin(x); }},
      {"cos, any turn", -20.0, 20.0, [](double x) { return static_cast<float>(cos_fast_any(x)); },
       [](double x) { return std::cos(x); }},
      {"cos, any turn up to 2^20", -1048575.0, 1048575.0,
       [](double x) { return static_cast<float>(cos_fast_any(x)); },
       [](double x) { return std::cos(x); }},
      {"exp2", -120.0, 120.0, [](double x) { return static_cast<float>(exp2_fast(x)); },
       [](double x) { return std::exp2(x); }},
      {"log10f", 1e-6, 1e6, [](double x) { return log10f_fast(static_cast<float>(x)); },
       [](double x) { return std::log10(static_cast<double>(static_cast<float>(x))); }},
      {"pow10f", -30.0, 30.0, [](double y) { return pow10f_fast(static_cast<float>(y)); },
       [](double y) { return std::pow(10.0, static_cast<double>(static_cast<float>(y))); }},
  };
  for (const Sweep& s : sweeps) {
    const bool geometric = s.lo > 0.0;
    int64_t worst = 0;
    constexpr int kPoints = 400000;
    for (int i = 0; i <= kPoints; ++i) {
      const double u = static_cast<double>(i) / kPoints;
      const double x = geometric ? s.lo * std::pow(s.hi / s.lo, u) : s.lo + (s.hi - s.lo) * u;
      const auto expected = static_cast<float>(s.reference(x));
      if (expected == 0.0f) continue;
      worst = std::max(worst, ulps(s.fast(x), expected));
    }
    EXPECT_LE(worst, 1) << s.name;
  }
}

// The angle of points all round the origin, from radii of 1e-30 to 1e30 and
// with either coordinate zero, against the library's.
TEST(FastMath, AngleWithinOneUlpOfTheRoundedReferenceAllRound) {
  int64_t worst = 0;
  constexpr int kAngles = 20000, kRadii = 40;
  for (int i = 0; i <= kAngles; ++i) {
    const double a = -3.141592653589793 + 6.283185307179586 * i / kAngles;
    for (int j = 0; j <= kRadii; ++j) {
      const double r = 1e-30 * std::pow(1e60, static_cast<double>(j) / kRadii);
      const double y = r * std::sin(a), x = r * std::cos(a);
      const auto expected = static_cast<float>(std::atan2(y, x));
      if (expected == 0.0f) continue;
      worst = std::max(worst, ulps(static_cast<float>(atan2_fast(y, x)), expected));
    }
  }
  for (const double v : {-2.0, -1e-300, 1e-300, 3.0}) {
    EXPECT_EQ(atan2_fast(v, 0.0), std::atan2(v, 0.0)) << v;
    EXPECT_EQ(atan2_fast(0.0, v), std::atan2(0.0, v)) << v;
    EXPECT_EQ(atan2_fast(-0.0, v), std::atan2(-0.0, v)) << v;
  }
  EXPECT_LE(worst, 1);
}

// The power over the range the compressor's attack factor takes it: bases
// from a huge overshoot's 0.25 / 1000 dB up to 0.5, exponents from one sample
// at 384 kHz to one of a 1 ms attack at 8 kHz.
TEST(FastMath, PowerWithinOneUlpOfTheRoundedReference) {
  int64_t worst = 0;
  constexpr int kBases = 2000, kExponents = 200;
  for (int i = 0; i <= kBases; ++i) {
    const double x = 2.5e-4 * std::pow(0.5 / 2.5e-4, static_cast<double>(i) / kBases);
    for (int j = 0; j <= kExponents; ++j) {
      const double y = (1.0 / 384000) * std::pow(0.125 * 384000, double(j) / kExponents);
      worst = std::max(worst, ulps(static_cast<float>(pow_fast(x, y)), static_cast<float>(std::pow(x, y))));
    }
  }
  EXPECT_LE(worst, 1);
}

TEST(FastMath, OutsideTheirReachTheyAnswerAsTheLibrary) {
  EXPECT_EQ(exp_fast(-1000.0), 0.0);
  EXPECT_TRUE(std::isinf(exp_fast(1000.0)));
  EXPECT_TRUE(std::isnan(exp_fast(NAN)));
  EXPECT_TRUE(std::isnan(log_fast(-1.0)));
  EXPECT_TRUE(std::isinf(log_fast(0.0)));
  EXPECT_EQ(sin_fast(10.0), std::sin(10.0));
  EXPECT_EQ(sin_fast_any(1e7), std::sin(1e7));
  EXPECT_EQ(cos_fast_any(1e7), std::cos(1e7));
  // A raised cosine that ends at pi ends at exactly 0.
  EXPECT_EQ(cos_fast_any(3.141592653589793), -1.0);
  EXPECT_EQ(cos_fast_any(0.0), 1.0);
  EXPECT_TRUE(std::isnan(sin_fast_any(INFINITY)));
  EXPECT_TRUE(std::isnan(atan2_fast(NAN, 1.0)));
  EXPECT_EQ(atan2_fast(1.0, -INFINITY), std::atan2(1.0, -INFINITY));
  EXPECT_EQ(log_fast(1.0), 0.0);
  EXPECT_EQ(exp_fast(0.0), 1.0);
}

}  // namespace
}  // namespace vorn
