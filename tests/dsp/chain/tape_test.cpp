#include "dsp/src/chain/tape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// wow, wow_rate, flutter, flutter_rate, drift, bump_db, bump_hz, hf_loss,
// hiss_db, age, saturation_db, mix
std::vector<double> defaults() { return {0.08, 0.55, 0.03, 7, 0.3, 1.5, 85, 16000, -96, 0, 30, 1}; }

TapeBlock make(std::vector<double> v, uint64_t seed = 7, double rate = kRate) {
  return tape_new(rate, seed, v);
}

TEST(TapeBlock, WithoutModulationItIsAnExactTwoSampleDelay) {
  auto v = defaults();
  v[kTapeWow] = v[kTapeFlutter] = v[kTapeDrift] = v[kTapeAge] = 0.0;
  v[kTapeBumpDb] = 4.0;
  TapeBlock b = make(v);
  for (double d : b.depth) EXPECT_EQ(d, 0.0);

  // The same bump and loss sections on the input two samples late. The input
  // stays below the gate's threshold, so no hiss joins it.
  BiquadSection bump = b.bump, loss = b.loss;
  Pcg32 g = pcg32_from_seed(3);
  std::vector<float> in(600);
  for (float& x : in) x = float(6e-5 * pcg32_next_bipolar(g));
  for (size_t i = 0; i < in.size(); ++i) {
    const float late = i >= 2 ? in[i - 2] : 0.0f;
    const SamplePair want =
        biquad_section_process(loss, biquad_section_process(bump, {late, -late}));
    const SamplePair y = tape_process(b, {in[i], -in[i]});
    ASSERT_TRUE(y.left == want.left && y.right == want.right) << i;
  }
  EXPECT_EQ(b.dropout_envelope, 1.0);  // age 0: never a dropout
}

TEST(TapeBlock, TailAtFortyEightKilohertz) {
  Chain chain = test::build_ok(ChainSpec{{test::block_with(BlockKind::Tape, defaults())}, 1});
  EXPECT_EQ(chain.tails[0], 3682u + 76800u + 72000u);
  EXPECT_EQ(chain_latency(chain), 0u);
}

TEST(TapeBlock, SilenceNeverHissesAndRests) {
  auto v = defaults();
  v[kTapeHissDb] = -40.0;
  Chain chain = test::build_ok(ChainSpec{{test::block_with(BlockKind::Tape, v)}, 1});
  for (int i = 0; i < 48000; ++i) {
    const SamplePair y = chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ASSERT_EQ(y.left, 0.0f);
    ASSERT_EQ(y.right, 0.0f);
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_TRUE(tape_at_rest(std::get<TapeBlock>(chain.slots[0].block.record)));
}

// RMS in dBFS of the left output over [from, to) seconds after the programme stopped.
double window_db(const std::vector<float>& x, double from, double to) {
  return 20.0 * std::log10(test::rms(x, size_t(from * kRate), size_t(to * kRate)) + 1e-300);
}

TEST(TapeBlock, HissHoldsForOneAndAHalfSecondsThenFallsFortyDecibelsPerSecond) {
  auto v = defaults();
  v[kTapeHissDb] = -60.0;
  v[kTapeBumpDb] = 0.0;
  v[kTapeHfLoss] = 22000.0;
  TapeBlock b = make(v);
  for (int i = 0; i < 9600; ++i) {
    const auto x = float(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / kRate));
    tape_process(b, {x, x});
  }
  std::vector<float> left, right;
  for (int i = 0; i < int(3.5 * kRate); ++i) {
    const SamplePair y = tape_process(b, {0.0f, 0.0f});
    left.push_back(y.left);
    right.push_back(y.right);
  }
  // Calibrated: -60 dBFS RMS while the gate holds.
  EXPECT_NEAR(window_db(left, 0.1, 1.4), -60.0, 1.0);
  EXPECT_NEAR(window_db(right, 0.1, 1.4), -60.0, 1.0);
  EXPECT_NEAR(window_db(left, 1.4, 1.5), -60.0, 1.0);  // still there at the end of the hold
  // Then 40 dB per second.
  EXPECT_NEAR(window_db(left, 1.9, 2.0) - window_db(left, 1.6, 1.7), -12.0, 1.0);
  // Below 0.001 of its level the gate shuts and the hiss stops.
  EXPECT_LT(window_db(left, 3.2, 3.5), -200.0);
  EXPECT_EQ(b.gate, 0.0);

  // The two channels' hiss is uncorrelated.
  double lr = 0.0, ll = 0.0, rr = 0.0;
  for (size_t i = 4800; i < 60000; ++i) {
    lr += double(left[i]) * right[i];
    ll += double(left[i]) * left[i];
    rr += double(right[i]) * right[i];
  }
  EXPECT_LT(std::fabs(lr / std::sqrt(ll * rr)), 0.05);
}

std::vector<float> render(uint64_t seed) {
  auto v = defaults();
  v[kTapeAge] = 1.0;
  v[kTapeHissDb] = -50.0;
  v[kTapeSaturationDb] = -6.0;
  v[kTapeWow] = 1.0;
  TapeBlock b = make(v, seed);
  std::vector<float> out;
  for (int i = 0; i < 96000; ++i) {
    const auto x = float(0.7 * std::sin(2.0 * std::numbers::pi * 220.0 * i / kRate));
    const SamplePair y = tape_process(b, {x, x});
    out.push_back(y.left);
    out.push_back(y.right);
  }
  return out;
}

TEST(TapeBlock, TheSameSeedReproducesTheOutputBitForBit) {
  const auto a = render(11), b = render(11), c = render(12);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(a.data(), c.data(), a.size() * sizeof(float)), 0);
}

TEST(TapeBlock, WowIsAPeakPitchDeviationInPercent) {
  auto v = defaults();
  v[kTapeWow] = 1.0;
  v[kTapeWowRate] = 1.0;
  v[kTapeFlutter] = v[kTapeDrift] = 0.0;
  TapeBlock b = make(v);
  // The delay's slope is the pitch deviation: 1 % peak means a delay that
  // swings by 0.01 * rate / (2 pi) samples either side of its mean.
  EXPECT_NEAR(b.depth[0], 0.01 * kRate / (2.0 * std::numbers::pi), 1e-9);
  EXPECT_EQ(b.depth[1], 0.0);

  std::vector<float> out;
  for (int i = 0; i < 2 * 48000; ++i) {
    const auto x = float(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate));
    out.push_back(tape_process(b, {x, x}).left);
  }
  // Over an eighth of the wow cycle around its fastest points the pitch sits
  // near 1000 Hz x (1 -+ 0.0097).
  const double high =
      test::zero_crossing_hz(std::vector<float>(out.begin() + 21000, out.begin() + 27000), kRate);
  const double low =
      test::zero_crossing_hz(std::vector<float>(out.begin() + 45000, out.begin() + 51000), kRate);
  EXPECT_NEAR(high, 1009.7, 1.0);
  EXPECT_NEAR(low, 990.3, 1.0);
}

TEST(TapeBlock, DepthsGlideAfterAJump) {
  TapeBlock b = make(defaults());
  tape_set_param(b, kTapeWow, 2.0);
  tape_set_param(b, kTapeFlutter, 0.5);
  auto previous = b.depth;
  for (int i = 0; i < 20000; ++i) {
    tape_process(b, {0.1f, 0.1f});
    double moved = 0.0;
    for (uint32_t k = 0; k < kTapeDepths; ++k) moved += std::fabs(b.depth[k] - previous[k]);
    ASSERT_LE(moved, 0.0005 + 1e-12) << i;
    previous = b.depth;
  }
}

TEST(TapeBlock, ResetClearsSignalButKeepsTheModulation) {
  auto v = defaults();
  v[kTapeSaturationDb] = -10.0;
  TapeBlock b = make(v);
  for (int i = 0; i < 5000; ++i) tape_process(b, {0.4f, -0.4f});
  const double phase = b.wow_phase, gate = b.gate;
  tape_reset(b);
  EXPECT_EQ(b.wow_phase, phase);
  EXPECT_EQ(b.gate, gate);
  EXPECT_TRUE(delay_line_is_silent(b.line_left));
  EXPECT_TRUE(biquad_section_at_rest(b.bump));
  EXPECT_EQ(b.pre_left.s, 0.0);
  EXPECT_FALSE(tape_at_rest(b));  // the gate is still open
}

TEST(TapeBlock, EmphasisCornersFollowTheRate) {
  // Below 46667 Hz the 21 kHz corner sits at 0.45 of the rate; the pair
  // cancels either way, unity at DC.
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    TapeBlock b = make(defaults(), 1, rate);
    const TapeEmphasis& pre = b.pre_left;
    EXPECT_NEAR((pre.b0 + pre.b1) / (1.0 + pre.a1), 1.0, 1e-12) << rate;
    const double top = std::min(0.45 * rate, 21000.0);
    const double w1 = std::tan(std::numbers::pi * 3183.0 / rate),
                 w2 = std::tan(std::numbers::pi * top / rate);
    EXPECT_NEAR((pre.b0 - pre.b1) / (1.0 - pre.a1), w2 / w1, 1e-9)
        << rate;  // gain at half the rate
  }
}

TEST(TapeBlock, AgeAndDriftShareOutTheModulationAndLowerTheLoss) {
  struct Case {
    double drift, age, random_share;
  };
  for (const Case c :
       {Case{0.0, 0.0, 0.0}, Case{0.4, 0.4, 0.6}, Case{1.0, 0.0, 1.0}, Case{0.8, 1.0, 1.0}}) {
    auto v = defaults();
    v[kTapeDrift] = c.drift;
    v[kTapeAge] = c.age;
    const TapeBlock b = make(v);
    const double f = c.random_share, sr = kRate, two_pi = 2.0 * std::numbers::pi;
    EXPECT_NEAR(b.depth[0], (1.0 - f) * 0.0008 * sr / (two_pi * 0.55), 1e-12);
    EXPECT_NEAR(b.depth[1], 0.30315227255599114 * f * 0.0008 * sr, 1e-12);
    EXPECT_NEAR(b.depth[2], (1.0 - 0.3 * f) * 0.0003 * sr / (two_pi * 7.0), 1e-12);
    EXPECT_NEAR(b.depth[3], 0.0235785100876882 * 0.3 * f * 0.0003 * sr, 1e-12);
    const BiquadCoeffs loss = biquad_design(FilterShape::Lowpass, sr,
                                            16000.0 * (1.0 - 0.25 * c.age), 0.7071067811865476, 0.0)
                                  .value;
    EXPECT_EQ(b.loss.left.a1, loss.a1) << c.age;
    EXPECT_EQ(b.loss.right.b0, loss.b0) << c.age;
  }
}

}  // namespace
}  // namespace vorn
