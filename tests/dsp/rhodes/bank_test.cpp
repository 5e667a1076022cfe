/*
 * Builds the shared bank for tine voices and checks its refusals, its contents and the comparison
 * of its settings. The settings and the rate together fix how many host noise values the bank
 * expects, so each test derives the host vector from the same settings it passes to the
 * constructor. Errors come back as a status beside the value, and the contents are examined only
 * after that status is known to be good.
 */
#include "dsp/src/rhodes/bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vorn {
namespace {

RhodesBankParams rhodes_hammer() {
  RhodesBankParams p;
  p.hammer_fade_kind = 0;
  p.hammer_fade = 1.6;
  p.hammer_seconds = 0.06;
  return p;
}

// Every value is 0.5, the middle of the host range, which the bank turns into a burst of exact
// zeros.
std::vector<double> neutral(const RhodesBankParams& p, double rate) {
  return std::vector<double>(rhodes_host_noise_length(p, rate), 0.5);
}

uint8_t build_status(double rate, const RhodesBankParams& p) {
  // The burst length is asked for only at finite rates below 1e6. For a NaN rate the host vector
  // stays empty, and the expected status is still the rate error, not the parameter error.
  const std::vector<double> host =
      std::isfinite(rate) && rate < 1e6 ? neutral(p, rate) : std::vector<double>{};
  return rhodes_bank_new(rate, 1, host, p).status;
}

TEST(RhodesBank, RefusesRatesAndBurstsOutsideTheirRanges) {
  const auto rate_error = engine_status(EngineError::InvalidSampleRate);
  const auto param_error = engine_status(EngineError::InvalidParameter);
  const RhodesBankParams base = rhodes_hammer();
  // Both ends belong to the range: 1.0 and 384000.0 build, while 0.5 and 384000.0001 are refused.
  const struct {
    double rate;
    uint8_t status;
  } rates[] = {{0.5, rate_error},
               {384000.0001, rate_error},
               {std::numeric_limits<double>::quiet_NaN(), rate_error},
               {1.0, kEngineOk},
               {384000.0, kEngineOk}};
  for (const auto& k : rates) {
    RhodesBankParams p = base;
    p.hammer_seconds = 1.0;  // at 1 Hz the burst must be at least one sample long to mean anything
    EXPECT_EQ(build_status(k.rate, p), k.status) << k.rate;
  }

  const struct {
    const char* label;
    // Each row edits a fresh copy of the base, so changes do not add up. A fade of 0 is accepted
    // for kind 0 but refused for kind 1.
    void (*change)(RhodesBankParams&);
    uint8_t status;
  } bursts[] = {
      {"seconds 1", [](RhodesBankParams& p) { p.hammer_seconds = 1.0; }, kEngineOk},
      {"seconds 0", [](RhodesBankParams& p) { p.hammer_seconds = 0.0; }, param_error},
      {"seconds above 1", [](RhodesBankParams& p) { p.hammer_seconds = 1.0000001; }, param_error},
      {"flat power fade", [](RhodesBankParams& p) { p.hammer_fade = 0.0; }, kEngineOk},
      {"decay 0", [](RhodesBankParams& p) { p.hammer_fade_kind = 1, p.hammer_fade = 0.0; },
       param_error},
      {"seeded", [](RhodesBankParams& p) { p.hammer_random_kind = 1; }, param_error},
  };
  for (const auto& k : bursts) {
    RhodesBankParams p = base;
    k.change(p);
    EXPECT_EQ(build_status(48000.0, p), k.status) << k.label;
  }
  // Host values must be as many as the burst is long, each in [0, 1).
  std::vector<double> host = neutral(base, 48000.0);
  // 0.06 s at 48000 Hz asks for 2880 values; this leaves 2879.
  host.pop_back();
  EXPECT_EQ(rhodes_bank_new(48000.0, 1, host, base).status, param_error);
  // The count is right again, so only the value 1.0, just outside the half-open range, can cause
  // the refusal.
  host.push_back(1.0);
  EXPECT_EQ(rhodes_bank_new(48000.0, 1, host, base).status, param_error);
}

TEST(RhodesBank, HoldsLinesCurveAndSilentFallbackNoise) {
  const RhodesBankParams p = rhodes_hammer();
  auto built = rhodes_bank_new(48000.0, 32, neutral(p, 48000.0), p);
  ASSERT_TRUE(built.ok());
  const RhodesBank& bank = built.value;
  ASSERT_EQ(bank.lines.size(), 32u);
  for (const TineDelayLine& line : bank.lines) {
    EXPECT_EQ(line.buffer.size(), 2528u);
    EXPECT_EQ(line.write, 0u);
    EXPECT_EQ(line.sample_rate, 48000.0f);
  }
  ASSERT_EQ(bank.noise.size(), 2880u);
  for (float x : bank.noise) ASSERT_EQ(x, 0.0f);
  ASSERT_EQ(bank.curve.values.size(), 2049u);
  EXPECT_NEAR(bank.curve.values.front(), std::tanh(1.8 * -0.86) / std::tanh(1.8), 1e-6);
  EXPECT_NEAR(bank.curve.values.back(), std::tanh(1.8 * 1.14) / std::tanh(1.8), 1e-6);
  // The ends follow tanh(1.8 * (x + 0.14)) / tanh(1.8) at x = -1 and x = 1. At x = 0 that formula
  // would give about 0.26, but the middle entry must be exactly 0.
  EXPECT_EQ(bank.curve.values[1024], 0.0f);
  EXPECT_GT(bank.wavetable.size, 0u);
  // The tine shaper folds its convolutions; that needs mirror-image taps.
  for (std::size_t k = 0; k < kShaperTaps; ++k) {
    ASSERT_EQ(bank.fir.interpolation_taps[k], bank.fir.interpolation_taps[kShaperTaps - 1 - k]);
    ASSERT_EQ(bank.fir.decimation_taps[k], bank.fir.decimation_taps[kShaperTaps - 1 - k]);
  }
}

TEST(RhodesBank, PreparingAgainMatchesSettingsExactly) {
  const RhodesBankParams p = rhodes_hammer();
  RhodesBankParams other = p;
  EXPECT_TRUE(rhodes_bank_params_eq(p, other));
  other.hammer_seed = 99;  // meaningless while the burst is host noise
  EXPECT_TRUE(rhodes_bank_params_eq(p, other));
  other.hammer_round = 1;
  EXPECT_FALSE(rhodes_bank_params_eq(p, other));
  other = p;
  // The next double above 1.6 already counts as different, so the comparison allows no tolerance.
  other.hammer_fade = std::nextafter(1.6, 2.0);
  EXPECT_FALSE(rhodes_bank_params_eq(p, other));
}

}  // namespace
}  // namespace vorn
