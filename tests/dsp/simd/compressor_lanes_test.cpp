// The compressor lanes' evaluators against f64 references, over each one's
// whole input range in the compressor, in f32 ulps of the correctly rounded
// result.
#include "dsp/src/simd/compressor_lanes.h"

#include "dsp/src/compressor.h"
#include "tests/dsp/simd/for_each_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vorn {
namespace {

int64_t ulps(float a, float b) {
  const auto key = [](float x) {
    const auto i = static_cast<int64_t>(std::bit_cast<int32_t>(x));
    return i < 0 ? INT64_C(-2147483648) - i : i;  // monotone in x
  };
  return std::llabs(key(a) - key(b));
}

TEST(CompressorLanes, EvaluatorsStayWithinTwoUlpsOverTheirRanges) {
  struct Case {
    int which;
    float lo, hi;  // arguments swept, every f32 step or a dense grid
    double (*ref)(double);
  };
  const Case cases[] = {
      {0, -87.0f, 0.0f, [](double x) { return std::exp(x); }},              // the knee
      {1, 1.2e-38f, 3.4e38f, [](double x) { return std::log(x); }},         // levels and gains
      {2, -87.0f, 88.0f, [](double x) { return std::exp(x); }},             // the powers
      {3, -2.0f, 2.0f, [](double x) { return std::sin(x); }},               // the gain sine
      {4, 0.0f, 4.5f, [](double x) { return std::exp(x); }},                // recovery, 8 kHz
  };
  for (const Case& c : cases) {
    std::vector<float> x;
    const bool geometric = c.lo > 0.0f;
    const int count = 2'000'000;
    for (int i = 0; i <= count; ++i) {
      const double t = double(i) / count;
      x.push_back(float(geometric ? c.lo * std::pow(double(c.hi) / c.lo, t)
                                  : c.lo + (c.hi - c.lo) * t));
    }
    // Every f32 step around points where arguments or results change exponent.
    for (float a : {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f, 10.0f}) {
      float v = a, w = a;
      for (int i = 0; i < 20000; ++i) {
        x.push_back(v = std::nextafter(v, 1e30f));
        x.push_back(w = std::nextafter(w, -1e30f));
      }
    }
    int64_t worst = 0;
    float out[32];
    for (size_t i = 0; i + 32 <= x.size(); i += 32) {
      compressor_lanes_eval(c.which, x.data() + i, 32, out);
      for (size_t k = 0; k < 32; ++k) {
        const float arg = x[i + k];
        if (arg < c.lo || arg > c.hi) continue;
        const float want = float(c.ref(double(arg)));
        if (!(std::fabs(want) >= 1.17549435e-38f) && want != 0.0f) continue;  // subnormal
        worst = std::max(worst, ulps(out[k], want));
        ASSERT_LE(ulps(out[k], want), 2) << c.which << " " << arg;
      }
    }
    EXPECT_LE(worst, 2) << c.which;
  }
}

// The curve above the knee and the detector's recovery factor are each one
// power: the gain over every level up to the largest float, and the step
// (recovery factor minus 1) for the gain the lanes give, within 2 ulps of the
// f64 references of the dB formulas.
TEST(CompressorLanes, CurvePowerAndRecoveryFactorStayWithinTwoUlps) {
  const CompressorSettings settings[] = {kCompressorSuite, kCompressorRhodes, {-100, 0, 20, 0, 0},
                                         {-3, 40, 1.5f, 0, 0}, {0, 0, 1, 0, 0}};
  for (const CompressorSettings& s : settings) {
    for (double rate : {8000.0, 48000.0, 384000.0}) {
      const CompressorLaneCurve c = compressor_new(rate, s).value.lanes;
      const auto straight = [&](double x) {
        const double db = 20.0 * std::log10(x) - double(c.knee_top_db);
        return std::pow(10.0, 0.05 * (double(c.knee_top_out_db) + db / double(c.ratio)));
      };
      const auto recovery = [&](double h) {
        const double reduction = std::max(-20.0 * std::log10(h), 2.0);
        return std::pow(10.0, 0.05 * reduction / double(c.detector_rate));
      };
      std::vector<float> x;
      const double lo = double(c.threshold), hi = 3.4e38;
      for (int i = 0; i <= 200000; ++i) x.push_back(float(lo * std::pow(hi / lo, i / 200000.0)));
      for (float v = c.knee_top, i = 0; i < 4000; ++i) x.push_back(v = std::nextafter(v, 1e30f));
      x.resize(x.size() / 32 * 32);
      std::vector<float> h(x.size()), step(x.size());
      compressor_lanes_gain(c, x.data(), x.data(), x.size(), h.data(), step.data());
      int64_t worst_h = 0, worst_p = 0;
      for (size_t k = 0; k < x.size(); ++k) {
        if (x[k] > c.knee_top && x[k] > 0.0001f) {
          const float want = float(straight(double(x[k])) / double(x[k]));
          if (std::fabs(want) >= 1.17549435e-38f) worst_h = std::max(worst_h, ulps(h[k], want));
        }
        if (h[k] < 0.8f) {
          const float p = float(double(step[k]) + 1.0);  // exact: the step is the factor minus 1
          worst_p = std::max(worst_p, ulps(p, float(recovery(double(h[k])))));
        } else {
          EXPECT_EQ(step[k], c.detector_floor_step);
        }
      }
      EXPECT_LE(worst_h, 2) << s.threshold_db << " " << s.ratio << " " << rate;
      EXPECT_LE(worst_p, 2) << s.threshold_db << " " << s.ratio << " " << rate;
    }
  }
}

TEST(CompressorLanes, OneSampleEqualsTheVectorPassBitForBit) {
  CompressorLaneCurve c{0.2f, 0.79f, 37.0f, -2.0f, -7.5f, 2.0f, 120.0f, 0.0019f};
  std::vector<float> l(32), r(32);
  const float specials[] = {0.0f, 1e-5f, 0.0001f, 0.2f, 0.79f, 1.0f, 7.0f, INFINITY, std::nanf("")};
  for (int round = 0; round < 200; ++round) {
    for (size_t k = 0; k < 32; ++k) {
      l[k] = float(1.2 * std::sin(0.37 * (round * 32 + k)));
      r[k] = k % 7 == 0 ? specials[(round + k) % 9] : -0.5f * l[k];
    }
    float h[32], step[32], pos[32], sine[32];
    compressor_lanes_gain(c, l.data(), r.data(), 32, h, step);
    for (size_t k = 0; k < 32; ++k) pos[k] = std::fabs(l[k]) / 1.2f;
    compressor_lanes_sine(pos, 32, sine);
    for (size_t k = 0; k < 32; ++k) {
      float h1, s1;
      compressor_lanes_gain_one(c, l[k], r[k], -1.0f, &h1, &s1);  // every step wanted
      ASSERT_EQ(std::bit_cast<uint32_t>(h1), std::bit_cast<uint32_t>(h[k])) << l[k] << " " << r[k];
      if (!std::isnan(h1)) {
        ASSERT_EQ(std::bit_cast<uint32_t>(s1), std::bit_cast<uint32_t>(step[k]));
      }
      ASSERT_EQ(std::bit_cast<uint32_t>(compressor_lanes_sine_one(pos[k])),
                std::bit_cast<uint32_t>(sine[k]));
    }
  }
}

// The detector's and the position's recurrences on every instruction set
// against the per-sample text, over runs whose gains and steps stay at or
// below 1 and runs with a gain a step above 1, steps above 1, NaN and infinity.
TEST(CompressorLanes, DetectorRunsEqualThePerSampleTextBitForBit) {
  const auto bits = [](float x) { return std::bit_cast<uint32_t>(x); };
  const float above_one = std::nextafter(1.0f, 2.0f);
  struct Run { float h_extra, step_scale; float detector; };
  const Run runs[] = {{0.0f, 1.0f, 0.0f},  {0.0f, 1.0f, 1.0f},   {0.0f, 1.0f, 0.3f},
                      {above_one, 1.0f, 0.9f}, {0.0f, 40.0f, 0.2f}, {INFINITY, 1.0f, 0.5f},
                      {std::nanf(""), 1.0f, 0.5f}};
  for_each_target([&](int64_t, const char* name) {
    for (const Run& run : runs) {
      for (int round = 0; round < 50; ++round) {
        const size_t n = 1 + size_t(round * 7) % 32;
        float h[32], step[32];
        for (size_t k = 0; k < n; ++k) {
          const double u = 0.5 + 0.5 * std::sin(0.9 * double(round * 32 + k));
          h[k] = k % 5 == 0 ? 1.0f : float(u * u);
          step[k] = float(run.step_scale * (0.001 + 0.02 * u));
        }
        if (run.h_extra != 0.0f) h[n / 2] = run.h_extra;
        for (const float coefficient : {0.97f, 1.0004f}) {
          const float target = 0.6f;
          float dg = run.detector, p = 0.8f, want_p[32];
          for (size_t k = 0; k < n; ++k) {
            const float x = h[k] > dg ? step[k] : 1.0f;
            dg = std::fmin((h[k] - dg) * x + dg, 1.0f);
            if (!std::isfinite(dg)) dg = 1.0f;
            p = coefficient < 1.0f ? p + coefficient * (target - p) : std::fmin(p * coefficient, 1.0f);
            want_p[k] = p;
          }
          float got_dg = run.detector, got_p = 0.8f, got_pos[32];
          compressor_lanes_detector(h, step, n, coefficient, target, &got_dg, &got_p, got_pos);
          ASSERT_EQ(bits(got_dg), bits(dg)) << name << " " << round << " " << run.detector;
          ASSERT_EQ(bits(got_p), bits(p)) << name << " " << round;
          for (size_t k = 0; k < n; ++k) ASSERT_EQ(bits(got_pos[k]), bits(want_p[k])) << name << " " << k;
          float only = run.detector;
          compressor_lanes_detector_only(h, step, n, &only);
          ASSERT_EQ(bits(only), bits(dg)) << name << " " << round << " " << run.detector;
        }
      }
    }
  });
}

}  // namespace
}  // namespace vorn
