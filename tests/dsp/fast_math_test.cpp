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
  EXPECT_EQ(log_fast(1.0), 0.0);
  EXPECT_EQ(exp_fast(0.0), 1.0);
}

}  // namespace
}  // namespace vorn
