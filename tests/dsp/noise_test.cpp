/*
 * Checks how a noise burst table is built from its key: the length from seconds and rate, the
 * values from a seed or from host numbers, and the fade laid over them. The plain builder is
 * tested first, then the checked one, which also tests the rate and returns the key and rate with
 * the values. Key equality comes last, as it decides whether two keys describe the same burst.
 */
#include "dsp/src/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorn {
namespace {

// Keys made here carry a seed, so the builder is given an empty host list.
NoiseBurstKey seeded(double seconds, uint8_t round_up, uint64_t kind = kNoiseFadePower, double fade = 1.0,
                     uint32_t seed = 1) {
  return NoiseBurstKey{kind, fade, seed, seconds, round_up};
}

TEST(NoiseBurst, LengthRoundsAsTheKeySays) {
  struct Case { double seconds; uint8_t round_up; double rate; size_t n; };
  // 0.012 s at 44100 Hz is 529.2 samples: 530 with round_up set, 529 without. A burst far shorter
  // than one sample succeeds with an empty table.
  const Case cases[] = {
      {0.012, 1, 44100, 530}, {0.012, 0, 44100, 529}, {1.0, 0, 48000, 48000}, {1e-9, 0, 44100, 0},
  };
  for (const auto& c : cases) {
    const auto r = noise_burst_build(seeded(c.seconds, c.round_up), c.rate, {});
    ASSERT_TRUE(r.ok()) << c.seconds;
    EXPECT_EQ(r.value.size(), c.n) << c.seconds << " round " << int(c.round_up);
  }
}

TEST(NoiseBurst, SeededValuesFollowTheGeneratorUnderTheFade) {
  // Power fade 0 keeps the envelope at 1, exposing the raw generator.
  const auto flat = noise_burst_build(seeded(0.003, 0, kNoiseFadePower, 0.0, 1), 1000, {});
  ASSERT_TRUE(flat.ok());
  ASSERT_EQ(flat.value.size(), 3u);
  EXPECT_FLOAT_EQ(flat.value[0], 0.47291105f);
  EXPECT_FLOAT_EQ(flat.value[1], 0.73854135f);
  EXPECT_FLOAT_EQ(flat.value[2], -0.99151594f);

  // An exponential fade bounds every value by its envelope, and the level of
  // each 10 ms block falls as the fade says (uniform noise has rms 1/sqrt(3)).
  const double rate = 48000, tau = 0.05;
  const auto r = noise_burst_build(seeded(0.2, 1, kNoiseFadeExponential, tau, 77), rate, {});
  ASSERT_TRUE(r.ok());
  // The small margin allows for the stored values being floats while the bound is computed in
  // double.
  for (size_t g = 0; g < r.value.size(); ++g)
    ASSERT_LE(std::fabs(r.value[g]), std::exp(-double(g) / (tau * rate)) + 1e-7) << g;
  // 0.2 s at 48 kHz is 9600 samples, or 20 blocks of 480. Dividing by the summed squared envelope
  // removes the fade, leaving the rms of the bare noise, about 0.577; the tolerance covers the
  // scatter of 480 random values.
  for (size_t block = 0; block < 20; ++block) {
    double sum = 0, env = 0;
    for (size_t g = block * 480; g < (block + 1) * 480; ++g) {
      sum += double(r.value[g]) * r.value[g];
      env += std::exp(-2.0 * double(g) / (tau * rate));
    }
    EXPECT_NEAR(std::sqrt(sum / env), 1 / std::sqrt(3.0), 0.06) << block;
  }
}

TEST(NoiseBurst, HostValuesMapToSignedNoise) {
  // Without a seed the values come from the host, each u in [0, 1) becoming 2u - 1. With power 2
  // over three samples the envelope is 1, 4/9, 1/9, so 0.999 gives 0.998 * 4/9 and 0 gives -1/9.
  NoiseBurstKey key{kNoiseFadePower, 2.0, std::nullopt, 0.003, 0};
  const std::vector<double> host = {0.5, 0.999, 0.0};
  const auto r = noise_burst_build(key, 1000, host);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0], 0.0f);
  EXPECT_FLOAT_EQ(r.value[1], float(0.998 * 4.0 / 9.0));
  EXPECT_FLOAT_EQ(r.value[2], float(-1.0 / 9.0));

  // Negative zero compares equal to 0, so it is within range.
  const std::vector<double> neg_zero = {-0.0, 0.25, 0.75};
  EXPECT_TRUE(noise_burst_build(key, 1000, neg_zero).ok());
  // The upper bound 1.0 is excluded, and the last two lists are refused for their length: the key
  // asks for exactly three values.
  const std::vector<std::vector<double>> refused = {
      {0.5, 1.0, 0.0}, {0.5, -0.1, 0.0}, {0.5, std::nan(""), 0.0}, {0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}};
  for (const auto& h : refused) {
    const auto bad = noise_burst_build(key, 1000, h);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), EngineError::InvalidParameter);
  }
}

TEST(NoiseBurst, RefusesBadKeys) {
  const double nan = std::nan("");
  // Seconds must be positive, and 1.5 is too long although 1.0 is accepted above. An exponential
  // fade must be above 0, while a power fade may be 0 but not negative or infinite.
  const NoiseBurstKey keys[] = {
      seeded(0.0, 1),  seeded(-0.1, 1), seeded(1.5, 1), seeded(nan, 1),
      seeded(0.01, 1, kNoiseFadeExponential, 0.0), seeded(0.01, 1, kNoiseFadeExponential, nan),
      seeded(0.01, 1, kNoiseFadePower, -1.0),      seeded(0.01, 1, kNoiseFadePower, INFINITY),
  };
  for (const auto& k : keys) {
    const auto r = noise_burst_build(k, 44100, {});
    ASSERT_FALSE(r.ok()) << k.seconds << " " << k.fade;
    EXPECT_EQ(r.error(), EngineError::InvalidParameter);
  }
  // An absurd rate would ask for an impossible table.
  EXPECT_EQ(noise_burst_build(seeded(1.0, 1), 1e300, {}).error(), EngineError::InvalidSampleRate);
}

TEST(NoiseBurst, CheckedBuilderTestsTheRateFirst) {
  const auto key = seeded(0.001, 1);
  const auto ok = noise_burst_build_checked(384000, key, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.values.size(), 384u);
  EXPECT_EQ(ok.value.sample_rate, 384000);
  EXPECT_TRUE(noise_key_eq(ok.value.key, key));
  // The key is bad too, with 0 seconds, so getting the rate error proves the order of the checks.
  // 384000 itself is still accepted above.
  for (double rate : {384000.5, 0.5, std::nan("")})
    EXPECT_EQ(noise_burst_build_checked(rate, seeded(0.0, 1), {}).error(), EngineError::InvalidSampleRate) << rate;
  EXPECT_EQ(noise_burst_build_checked(44100, seeded(0.0, 1), {}).error(), EngineError::InvalidParameter);
}

TEST(NoiseBurst, KeyEquality) {
  const auto base = seeded(0.01, 1, kNoiseFadeExponential, 0.02, 5);
  auto other_seed = base;
  other_seed.seed = 6;
  auto no_seed = base;
  no_seed.seed.reset();
  auto both_unseeded = no_seed;
  auto other_round = base;
  other_round.round_up = 0;
  auto nan_fade = base;
  nan_fade.fade = std::nan("");
  EXPECT_TRUE(noise_key_eq(base, base));
  EXPECT_TRUE(noise_key_eq(no_seed, both_unseeded));
  EXPECT_FALSE(noise_key_eq(base, other_seed));
  EXPECT_FALSE(noise_key_eq(base, no_seed));
  EXPECT_FALSE(noise_key_eq(base, other_round));
  // NaN never equals itself, so a key with a NaN fade does not match even the same object.
  EXPECT_FALSE(noise_key_eq(nan_fade, nan_fade));
}

}  // namespace
}  // namespace vorn
