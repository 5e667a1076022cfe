/*
 * Turns one drum pad and one hit's values into the pad that hit plays, and checks the arithmetic
 * against hand-worked factors. A neutral hit has to leave the pad as it was, while tune, decay,
 * spread and tone each scale their own group of fields. The later tests cover the limits: clamping
 * must turn a bad pad into a valid one, and a sample reference must replace NaN.
 */
#include "dsp/src/percussion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vorn {
namespace {

PercussionPad busy_pad() {
  PercussionPad p;
  p.metal_level = 1.0f;
  p.metal_highpass = 6000.0f;
  p.metal_bandpass = 9000.0f;
  p.metal_low_bandpass = 3500.0f;
  p.body_level = 1.0f;
  p.body_sweep = 12.0f;
  p.body_partials[0] = {1.5f, 0.5f, 0.2f};
  p.noise_level = 1.0f;
  p.noise_highpass = 800.0f;
  p.noise_bandpass = 2000.0f;
  p.noise_lowpass = 9000.0f;
  p.click_level = 0.5f;
  // A ratio of 1 stays 1 under any power, so the spread check needs 1.5, which becomes about 1.63
  // at power 1.2.
  p.metal_ratios[1] = 1.5f;
  return p;
}

TEST(PercussionPad, NeutralHitReturnsThePadUnchanged) {
  const PercussionPad pad = busy_pad();
  const PercussionPad out = percussion_pad_for_note(pad, PercussionHit{});
  // Bytes are compared, so even -0.0 in place of 0.0 would fail.
  EXPECT_EQ(std::memcmp(&pad, &out, sizeof pad), 0);
}

TEST(PercussionPad, HitValuesScaleTheLayers) {
  const PercussionPad pad = busy_pad();
  PercussionHit up;
  up.tune = 12.0f;
  const PercussionPad tuned = percussion_pad_for_note(pad, up);
  EXPECT_FLOAT_EQ(tuned.body_hz, 2.0f * pad.body_hz);
  EXPECT_FLOAT_EQ(tuned.metal_hz, 2.0f * pad.metal_hz);
  EXPECT_NEAR(tuned.noise_bandpass, std::sqrt(2.0f) * pad.noise_bandpass, 1e-2);
  EXPECT_NEAR(tuned.click_hz, std::sqrt(2.0f) * pad.click_hz, 1e-2);

  PercussionHit longer;
  longer.decay = 1.0f;
  EXPECT_FLOAT_EQ(percussion_pad_for_note(pad, longer).body_decay, 4.0f * pad.body_decay);
  PercussionHit wide;
  wide.spread = 1.0f;
  const PercussionPad spread = percussion_pad_for_note(pad, wide);
  EXPECT_FLOAT_EQ(spread.metal_ratios[1], std::pow(1.5f, 1.2f));
  EXPECT_FLOAT_EQ(spread.noise_spacing, 2.0f * pad.noise_spacing);
  PercussionHit bright;
  bright.tone = 1.0f;
  EXPECT_NEAR(percussion_pad_for_note(pad, bright).metal_bandpass, 9000.0f * std::exp2(1.5f), 0.1);
}

TEST(PercussionPad, ClampAndValidity) {
  PercussionPad p;
  p.metal_ratio_count = 7;
  EXPECT_FALSE(percussion_pad_is_valid(p));
  // NaN clamps to the field's lower limit, here -1 for pan and -0.5 for bias.
  p.pan = NAN;
  p.bias = NAN;
  const PercussionPad clamped = percussion_pad_clamp(p);
  EXPECT_EQ(clamped.metal_ratio_count, 6);
  EXPECT_EQ(clamped.pan, -1.0f);
  EXPECT_EQ(clamped.bias, -0.5f);
  EXPECT_TRUE(percussion_pad_is_valid(clamped));
  p = PercussionPad{};
  p.noise_bursts = 0;
  EXPECT_EQ(percussion_pad_clamp(p).noise_bursts, 1);
}

TEST(PercussionPad, SampleReference) {
  EXPECT_EQ(percussion_sample_ref_new(1, 2, 30.0f, 0.5f, 0.5f, 1.0f).rate, 4.0f);
  const PercussionSampleRef r = percussion_sample_ref_new(1, 2, 0.0f, NAN, NAN, NAN);
  EXPECT_EQ(r.length, 0.5f);
  EXPECT_EQ(r.tone, 0.5f);
  EXPECT_EQ(r.curve, 1.5f);
  EXPECT_EQ(r.rate, 1.0f);
}

}  // namespace
}  // namespace vorn
