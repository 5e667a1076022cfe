/*
 * Checks the envelope-controlled filter: how far the level moves the cutoff, how the filter shapes
 * respond at a fixed cutoff, and how parameters, reset and sleeping behave. The input level drives
 * an envelope, which is scaled by the sensitivity and shifts the cutoff by up to `range` octaves
 * from the base frequency. Response tests switch that path off with a range of 0, so only the
 * filter itself is measured. Shape 0 is the low-pass and shape 1 the band-pass.
 */
#include "dsp/src/chain/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

// frequency, range, sensitivity_db, attack, release, q, mix
EnvelopeFilterBlock make(std::vector<double> v, uint8_t shape = 0, double rate = 48000.0) {
  return envelope_filter_new(rate, shape, v);
}

TEST(EnvelopeFilterBlock, CutoffSweepsAtMostRangeOctavesWithinItsBounds) {
  struct Case {
    double rate, frequency, range, sensitivity_db;
    float level;
    double cutoff;
  };
  // 320 x 2^3 = 2560, while 320 / 2^5 = 10 is raised to 20. At a rate of 8000 the limit is 0.45 x
  // 8000 = 3600, which holds even for a base frequency of 5000.
  const Case cases[] = {
      {48000, 320, 3, 48, 1.0f, 2560.0},  // capped at exactly range octaves
      {48000, 320, -5, 48, 1.0f, 20.0},   // downward, floored at 20 Hz
      {48000, 320, 3, 12, 0.0f, 320.0},   // silence: the base frequency
      {8000, 5000, 5, 48, 1.0f, 3600.0},  // never above 0.45 of the rate
      {8000, 2000, 0, 48, 1.0f, 2000.0},
  };
  for (const Case& c : cases) {
    EnvelopeFilterBlock b =
        make({c.frequency, c.range, c.sensitivity_db, 0.0005, 2, 3, 1}, 0, c.rate);
    double highest = 0.0;
    for (int i = 0; i < 4000; ++i) {
      // The channels are opposite in sign, so a detector that summed them would see silence.
      envelope_filter_process(b, {c.level, -c.level});
      highest = std::max(highest, b.cutoff);
    }
    EXPECT_NEAR(b.cutoff, c.cutoff, 1e-9) << c.rate << " " << c.frequency << " " << c.range;
    // Uses the highest cutoff seen on the way, so an overshoot during the sweep fails too.
    EXPECT_LE(highest, 0.45 * c.rate);
    EXPECT_GE(b.cutoff, 20.0);
  }
}

// Takes the block by value, so the run works on its own copy.
double level_at(EnvelopeFilterBlock b, double hz) {
  std::vector<float> out;
  for (int i = 0; i < 48000; ++i) {
    const auto x = float(0.001 * std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
    out.push_back(envelope_filter_process(b, {x, x}).left);
  }
  // Measures the second half only, after the filter has settled. Dividing by half the input
  // amplitude of 0.001 makes unity gain read 1.0.
  return test::tone_level(out, hz, 48000.0, 24000, 48000) / 0.0005;
}

TEST(EnvelopeFilterBlock, BandPassHasUnityGainAtItsCutoff) {
  // Quiet input and no range: the cutoff stays at the frequency.
  for (double q : {0.7, 3.0, 12.0}) {
    // The peak must stay at 1 for each q; a higher q may only narrow the band.
    EXPECT_NEAR(level_at(make({1000, 0, -24, 0.004, 0.15, q, 1}, 1), 1000.0), 1.0, 0.01) << q;
    EXPECT_LT(level_at(make({1000, 0, -24, 0.004, 0.15, q, 1}, 1), 4000.0), 0.5) << q;
  }
  // The low-pass passes low tones and peaks by q at the cutoff.
  EXPECT_NEAR(level_at(make({1000, 0, -24, 0.004, 0.15, 3, 1}, 0), 100.0), 1.0, 0.02);
  EXPECT_NEAR(level_at(make({1000, 0, -24, 0.004, 0.15, 3, 1}, 0), 1000.0), 3.0, 0.05);
  EXPECT_LT(level_at(make({1000, 0, -24, 0.004, 0.15, 3, 1}, 0), 8000.0), 0.05);
}

TEST(EnvelopeFilterBlock, FollowerTimesTakeEffectAtOnce) {
  EnvelopeFilterBlock b = make({320, 3, 12, 0.004, 0.15, 3, 1});
  const double release = b.release_coefficient;
  envelope_filter_set_param(b, 3, 0.05);
  // No sample is processed in between: the setter itself recomputes the coefficient, here 1 -
  // exp(-1 / 2400).
  EXPECT_EQ(b.attack_coefficient, 1.0 - std::exp(-1.0 / (48000.0 * 0.05)));
  EXPECT_EQ(b.release_coefficient, release);
  // The sensitivity is set in dB and kept as a linear factor, so 0 dB becomes 1.
  envelope_filter_set_param(b, 2, 0.0);
  EXPECT_EQ(b.sensitivity, 1.0);
}

TEST(EnvelopeFilterBlock, ResetRestsAndTheTailIsOneSecond) {
  EnvelopeFilterBlock b = make({320, 3, 12, 0.004, 0.15, 8, 1});
  for (int i = 0; i < 1000; ++i) envelope_filter_process(b, {0.5f, 0.5f});
  EXPECT_FALSE(envelope_filter_at_rest(b));
  envelope_filter_reset(b);
  EXPECT_TRUE(envelope_filter_at_rest(b));
  EXPECT_EQ(b.envelope, 0.0);
  EXPECT_EQ(b.cutoff, 320.0);
  EXPECT_EQ(b.g, std::tan(std::numbers::pi * 320.0 / 48000.0));
  EXPECT_EQ(b.control_countdown, 0u);

  BlockOptions o;
  o.envelope_shape = 1;
  Chain chain = test::build_ok(
      ChainSpec{{test::block_with(BlockKind::EnvelopeFilter, {320, 3, 12, 0.004, 0.15, 3, 1}, o)},
                0},
      44100.0);
  // At 44.1 kHz the tail is 44100 frames, which shows that it follows the sample rate.
  EXPECT_EQ(chain.tails[0], 44100u);
  chain_process(chain, {0.5f, 0.5f}, KeySignals{});
  for (int i = 0; i < 44100 && !chain.sleeping; ++i)
    chain_process(chain, {0.0f, 0.0f}, KeySignals{});
  EXPECT_TRUE(chain.sleeping);
}

}  // namespace
}  // namespace vorn
