/*
 * Drives the ice stage one sample at a time, from its table reads to its input mix, and checks how
 * it is built. The tests start from one neutral parameter set and change only what they measure,
 * so expected values can be worked out by hand. A stage remembers its read position between calls,
 * which is why each table case gets a new stage and passes sample numbers in order.
 */
#include "dsp/src/ice/ice_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/curves/breakpoint.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// A stage whose noise filter passes everything (a lowpass at half the rate)
// and whose noise level is 1, so the reads come out as they are.
IceStageParams plain_params() {
  IceStageParams p;
  p.burst.seed = 3;
  p.burst.seconds = 0.01;
  p.noise_filter[0] = kRate / 2.0;
  p.high_shelf[0] = 4000.0;
  p.highpass[0] = 20.0;
  p.partial_level = breakpoint_curve_plain(1.0f);
  p.amp = breakpoint_curve_plain(1.0f);
  p.noise_level = 1.0f;
  p.drive = 1.0f;
  p.gain = 1.0f;
  return p;
}

// The check here is non-fatal because gtest's ASSERT macros need a function returning void; after
// a failure the value is still returned.
IceStage plain_stage() {
  auto s = ice_stage_new(kRate, plain_params());
  EXPECT_TRUE(s.ok());
  return s.value;
}

// The onset fraction sets where reading starts: -0.5 puts the first read at position 0.5. For {0,
// 1, 2, 4} the fourth read is at 3.5, past the last index, so the slope of the last pair carries
// on: 4 + 0.5 * (4 - 2) = 5. Position 4.5 is beyond the table's length and gives 0. A one-sample
// table has no slope and holds its value.
TEST(IceStage, BankPlayReadsInterpolatesAndExtrapolatesTheTable) {
  struct Case {
    const char* what;
    std::vector<float> table;
    double onset_fraction;
    std::vector<float> expected;  // successive reads
  } cases[] = {
      {"one sample until the position passes 1", {0.5f}, 0.0, {0.5f, 0.0f, 0.0f}},
      {"one sample read half way", {0.5f}, -0.5, {0.5f, 0.0f}},
      {"the last index extrapolates half a step", {0.0f, 1.0f, 2.0f, 4.0f}, -0.5,
       {0.5f, 1.5f, 3.0f, 5.0f, 0.0f}},
      {"whole samples from an exact onset", {1.0f, -1.0f, 0.25f}, 0.0, {1.0f, -1.0f, 0.25f, 0.0f}},
  };
  for (const Case& c : cases) {
    IceStage s = plain_stage();
    for (size_t k = 0; k < c.expected.size(); ++k)
      EXPECT_NEAR(ice_bank_play(s, c.table, k, c.onset_fraction, 0.0f, true), c.expected[k], 1e-6)
          << c.what << " read " << k;
  }
  // Not playing reads nothing and keeps the position.
  IceStage s = plain_stage();
  // The second call is sample 1 but still returns the first entry, so the position follows played
  // samples, not the sample number.
  const std::vector<float> table{0.5f, 0.75f};
  EXPECT_EQ(ice_bank_play(s, table, 0, 0.0, 0.0f, false), 0.0f);
  EXPECT_EQ(ice_bank_play(s, table, 1, 0.0, 0.0f, true), 0.5f);
}

TEST(IceStage, PitchScalesTheReadRateAtBlockBoundaries) {
  const std::vector<float> table(1000, 1.0f);
  // Every table entry is 1, so counting nonzero reads tells how many samples the table lasted.
  // 2000 calls leave room for it to run out at rate 1.
  auto reads = [&](float first_cents, float later_cents) {
    IceStage s = plain_stage();
    int count = 0;
    for (uint64_t n = 0; n < 2000; ++n)
      count += ice_bank_play(s, table, n, 0.0, n == 0 ? first_cents : later_cents, true) != 0.0f;
    return count;
  };
  EXPECT_EQ(reads(0.0f, 0.0f), 1000);
  EXPECT_EQ(reads(1200.0f, 1200.0f), 500);  // an octave up ends after half the samples
  // A change after the first sample waits for sample 128: 128 reads at rate 1,
  // then (1000 - 128) / 2 at rate 2.
  EXPECT_EQ(reads(0.0f, 1200.0f), 128 + 436);
}

TEST(IceStage, MixWeighsEachInput) {
  IceStageParams p = plain_params();
  // The six values form three pairs: the first scales the whole pair, the second weighs its second
  // string. The 0 in the third pair therefore silences both strings, whatever the 3 says.
  const float mix[6] = {0.5f, 0.25f, 1.0f, 2.0f, 0.0f, 3.0f};
  for (int i = 0; i < 6; ++i) p.string_mix[i] = mix[i];
  p.body_level = 0.75f;
  p.partial_level = breakpoint_curve_plain(0.5f);
  auto s = ice_stage_new(kRate, p);
  ASSERT_TRUE(s.ok());
  const float ones[kIceInputs] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  // 0.5 (1 + 0.25) + 1 (1 + 2) + 0 (1 + 3) + body 0.75 + partial 0.5 + noise 1
  EXPECT_FLOAT_EQ(ice_stage_mix(s.value, ones, 0.1), 5.875f);

  // No string, body or partial: only the noise is left.
  IceStageParams quiet = plain_params();
  quiet.body_level = 0.0f;
  auto q = ice_stage_new(kRate, quiet);
  ASSERT_TRUE(q.ok());
  // The partial input, index 7, is 0 because its level is still 1 here. The nonzero string and
  // body inputs must be muted by their levels, and exactly so, since the comparison has no
  // tolerance.
  const float inputs[kIceInputs] = {0.3f, -0.2f, 0.9f, 0.1f, -0.7f, 0.4f, 0.8f, 0.0f, 0.125f};
  EXPECT_EQ(ice_stage_mix(q.value, inputs, 0.1), 0.125f);
}

TEST(IceStage, NewRefusesAFilterItCannotDesign) {
  struct Case {
    const char* what;
    double rate;
    void (*edit)(IceStageParams&);
    EngineError expected;
  } cases[] = {
      {"NaN high-shelf frequency", kRate, [](IceStageParams& p) { p.high_shelf[0] = NAN; },
       EngineError::InvalidParameter},
      {"infinite highpass q", kRate, [](IceStageParams& p) { p.highpass[1] = INFINITY; },
       EngineError::InvalidParameter},
      {"rate 0", 0.0, [](IceStageParams&) {}, EngineError::InvalidSampleRate},
  };
  // Each case spoils one setting of otherwise valid parameters, so the status can only come from
  // that edit or from the rate.
  for (const Case& c : cases) {
    IceStageParams p = plain_params();
    c.edit(p);
    const auto s = ice_stage_new(c.rate, p);
    EXPECT_EQ(s.status, engine_status(c.expected)) << c.what;
    EXPECT_EQ(s.value.scope.channels, 0u) << c.what;  // nothing was built
  }
}

TEST(IceStage, TapeMotionScopeFollowsTheLfoTable) {
  IceStageParams p = plain_params();
  p.lfo_table.count = 2;
  // Rows are rate then gain, followed by the number of rows in use. The scope takes its first
  // oscillator from this group's second row, 5.3 and 1.2, while the group below has a single row
  // to give.
  p.lfo_table.groups[0] = {{{0.45f, 4.0f}, {5.3f, 1.2f}}, 2};
  p.lfo_table.groups[1] = {{{2.0f, 0.5f}, {0.0f, 0.0f}}, 1};
  const auto s = ice_stage_new(kRate, p);
  ASSERT_TRUE(s.ok());
  const ScopeSpec& sc = s.value.scope;
  EXPECT_EQ(sc.channels, 2u);
  EXPECT_EQ(sc.count0, 2u);
  EXPECT_EQ(sc.osc1_rate, 5.3f);
  EXPECT_EQ(sc.osc1_gain, 1.2f);
  EXPECT_EQ(sc.count1, 1u);
  EXPECT_EQ(sc.osc2_gain, 0.5f);
}

}  // namespace
}  // namespace vorn
