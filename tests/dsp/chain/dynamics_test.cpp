/*
 * Checks dynamics processing from the bottom up: first the pure gain curve and the follower, then
 * the key that feeds the detector, then the whole compressor block and its sleeping inside a
 * chain. A sample's key comes from the input, a track or note pulses, its level goes through the
 * gain curve, and the smoothed gain is applied to the audio. Many checks ask for exact zeros,
 * since a block whose gain only approached zero would never count as at rest.
 */
#include "dsp/src/chain/dynamics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// threshold_db, ratio, knee_db, attack, release, makeup_db, range_db,
// key_highpass, key_lowpass, key_decay, key_gain_db, mix
std::vector<double> values(double threshold, double ratio, double knee, double makeup = 0.0,
                           double range = 60.0) {
  // The fixed key settings, high-pass 0, low-pass 20000 and gain 0 dB, leave the key unaltered, so
  // the detector sees the plain key signal.
  return {threshold, ratio, knee, 0.01, 0.15, makeup, range, 0, 20000, 0.12, 0, 1};
}

// Detector 0 is the peak detector and 1 the RMS detector; an empty key source means the block
// listens to its own input.
CompressorBlock make(std::vector<double> v, uint8_t detector = 0, KeySource key = {}) {
  return compressor_block_new(kRate, key, detector, v);
}

TEST(DynamicsGainComputer, CompressAndExpandWithAndWithoutKnee) {
  using M = DynamicsMode;
  struct Case {
    M mode;
    double level, threshold, ratio, knee, gain;
  };
  // Above a hard knee, compressing gives (1 / ratio - 1) times the overshoot: 10 dB over at ratio
  // 4 is -0.75 x 10 = -7.5. A 6 dB knee spans 3 dB either side of the threshold and bends as slope
  // x (over + 3)^2 / 12, so at the threshold with ratio 2 it is -0.5 x 9 / 12 = -0.375. Expanding
  // gives (ratio - 1) times the shortfall, and is not limited here: 2 x -200 = -400.
  const Case cases[] = {
      {M::Compress, -10, -20, 4, 0, -7.5},   {M::Compress, -20, -20, 4, 0, 0.0},
      {M::Compress, -20, -20, 2, 6, -0.375}, {M::Compress, -23, -20, 2, 6, 0.0},
      {M::Compress, -17, -20, 2, 6, -1.5},   {M::Compress, -14, -20, 2, 0, -3.0},
      {M::Compress, 0, -20, 1, 6, 0.0},  // ratio 1: no slope
      {M::Expand, -50, -40, 2, 0, -10.0},    {M::Expand, -40, -40, 2, 0, 0.0},
      {M::Expand, -30, -40, 2, 0, 0.0},      {M::Expand, -240, -40, 3, 0, -400.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(dynamics_gain_computer(c.mode, c.level, c.threshold, c.ratio, c.knee), c.gain,
                1e-12)
        << c.level << " " << c.threshold << " " << c.ratio << " " << c.knee;
  EXPECT_EQ(dynamics_range_clamp(-38.0, 6.0), -6.0);
  EXPECT_EQ(dynamics_range_clamp(-3.0, 0.0), 0.0);
  // A range that is not a number leaves the gain unlimited instead of spreading into it.
  EXPECT_EQ(dynamics_range_clamp(-3.0, std::nan("")), -3.0);
  // Silence reads as a finite -240 dB, where a bare logarithm would give minus infinity.
  EXPECT_NEAR(dynamics_level_db(0.0), -240.0, 1e-12);
  EXPECT_NEAR(dynamics_level_db(0.5), -6.020599913279624, 1e-12);
}

TEST(DynamicsGainComputer, FollowerSnapsBackToExactlyZero) {
  const double attack = dynamics_time_coefficient(0.001, kRate),
               release = dynamics_time_coefficient(0.05, kRate);
  double s = 0.0;
  // 4800 samples are 100 attack times of 48 samples, so the follower has settled.
  for (int i = 0; i < 4800; ++i) s = dynamics_follow(s, -10.0, attack, release);
  EXPECT_NEAR(s, -10.0, 1e-6);
  int steps = 0;
  while (s != 0.0 && steps < 1000000) {
    s = dynamics_follow(s, 0.0, attack, release);
    ++steps;
  }
  EXPECT_EQ(s, 0.0);
  // Falling from 10 dB to 1e-9 dB takes ln(1e10) = 23.03 time constants of 2400 samples, about
  // 55262 steps.
  EXPECT_NEAR(steps, 0.05 * kRate * std::log(10.0 / 1e-9),
              2.0);  // ends the moment it passes -1e-9 dB
}

TEST(DynamicsKey, SelfTrackAndPulseKeys) {
  // Defaults: the self key is the input itself.
  DynamicsKey self = dynamics_key_filters(kRate, {}, 0.0, 20000.0, 0.12, 0.0);
  for (int i = 0; i < 100; ++i) {
    const SamplePair x{float(std::sin(0.3 * i)), float(std::cos(0.2 * i))};
    const SamplePair k = dynamics_detector_input(self, x, KeySignals{});
    ASSERT_EQ(k.left, x.left);
    ASSERT_EQ(k.right, x.right);
  }
  // A track beyond the frames supplied reads silence.
  DynamicsKey track =
      dynamics_key_filters(kRate, {KeySourceTag::Track, 3}, 0.0, 20000.0, 0.12, 0.0);
  const SamplePair frames[] = {{0.5f, 0.5f}};
  // The input is loud on purpose: falling back to the block's own signal would read 0.9 instead of
  // 0.
  const SamplePair k = dynamics_detector_input(track, {0.9f, 0.9f}, KeySignals{frames, 0.0f, 0.0f});
  EXPECT_EQ(k.left, 0.0f);
  DynamicsKey first =
      dynamics_key_filters(kRate, {KeySourceTag::Track, 0}, 0.0, 20000.0, 0.12, 0.0);
  EXPECT_EQ(dynamics_detector_input(first, {0.9f, 0.9f}, KeySignals{frames, 0.0f, 0.0f}).left,
            0.5f);

  // Notes: a pulse sets the envelope, which decays by 1/e per key_decay.
  DynamicsKey notes =
      dynamics_key_filters(kRate, {KeySourceTag::Notes, 0}, 0.0, 20000.0, 0.12, 0.0);
  EXPECT_EQ(dynamics_detector_input(notes, {}, KeySignals{{}, 0.8f, 0.0f}).left, 0.8f);
  SamplePair e{};
  // 5760 samples are one key_decay of 0.12 s. The 0.1 pulse at sample 10 is below the envelope,
  // still near 0.8, and must neither lower nor restart it.
  for (int i = 0; i < 5760; ++i)
    e = dynamics_detector_input(notes, {}, KeySignals{{}, 0.1f * (i == 10), 0.0f});
  EXPECT_NEAR(e.left, 0.8f / std::exp(1.0f), 1e-5);
  EXPECT_EQ(dynamics_detector_input(notes, {}, KeySignals{{}, 0.9f, 0.0f}).left,
            0.9f);  // a larger pulse at once
  // After 25 decay times a pure exponential would still be about 1e-11, so the exact zero below
  // shows that the envelope snaps.
  for (int i = 0; i < 48000 * 3; ++i) e = dynamics_detector_input(notes, {}, KeySignals{});
  EXPECT_EQ(notes.envelope, 0.0);
}

TEST(DynamicsKey, FiltersRunOnlyInsideTheirRanges) {
  struct Case {
    double highpass, lowpass;
    bool high_runs, low_runs;
  };
  // The cases sit on the edges: the high-pass runs from 1 Hz inclusive, and the low-pass only
  // below 20000 Hz.
  for (const Case c : {Case{0.5, 20000, false, false}, Case{1.0, 20000, true, false},
                       Case{0, 19999, false, true}}) {
    DynamicsKey k = dynamics_key_filters(kRate, {}, c.highpass, c.lowpass, 0.12, 0.0);
    dynamics_detector_input(k, {0.5f, 0.5f}, KeySignals{});
    // The filter's stored input stays zero unless the 0.5 sample went through it.
    EXPECT_EQ(k.highpass.left.x1 != 0.0, c.high_runs) << c.highpass;
    EXPECT_EQ(k.lowpass.left.x1 != 0.0, c.low_runs) << c.lowpass;
  }
}

TEST(CompressorBlock, StaticCurveOnAConstantInput) {
  struct Case {
    float input;
    double makeup, gain_db;
  };
  // Peak detector, threshold -20, ratio 4, knee 0: -10 dB in gives -7.5 dB
  // of gain; exactly -20 dB is left alone.
  for (const Case c : {Case{0.3162f, 0.0, -7.5}, Case{0.3162f, 3.0, -4.5}, Case{0.1f, 0.0, 0.0}}) {
    CompressorBlock b = make(values(-20, 4, 0, c.makeup));
    SamplePair y{};
    for (int i = 0; i < 48000; ++i)
      y = compressor_block_process(b, {c.input, c.input}, KeySignals{});
    EXPECT_NEAR(20.0 * std::log10(y.left / c.input), c.gain_db, 0.01) << c.input << " " << c.makeup;
    // At exactly the threshold the gain is 0 dB, and the output must equal the input bit for bit.
    if (c.gain_db == 0.0) {
      EXPECT_EQ(y.left, c.input);
    }
  }
  // ratio 1 or range 0: only makeup acts.
  for (auto v : {values(-40, 1, 0, 6.0), values(-40, 8, 0, 6.0, 0.0)}) {
    // 0.9 is about 39 dB above the threshold, so any compression left over would show clearly.
    CompressorBlock b = make(v);
    SamplePair y{};
    for (int i = 0; i < 9600; ++i) y = compressor_block_process(b, {0.9f, 0.9f}, KeySignals{});
    EXPECT_NEAR(y.left / 0.9f, std::pow(10.0, 6.0 / 20.0), 1e-6);
    EXPECT_EQ(b.gain_db, 0.0);
  }
}

TEST(CompressorBlock, RmsDetectorOfAFullScaleSine) {
  CompressorBlock rms = make(values(-20, 2, 6), 1);
  double sum_db = 0.0;
  const int n = 48000, period = 48;  // 1 kHz
  for (int i = 0; i < n; ++i) {
    const auto x = float(std::sin(2.0 * std::numbers::pi * i / period));
    compressor_block_process(rms, {x, x}, KeySignals{});
    // The last 4800 samples hold exactly 100 periods, so the detector's ripple averages out. A
    // full-scale sine has a mean square of 0.5, which is -3.01 dB.
    if (i >= n - 4800) sum_db += rms.level_db;
  }
  EXPECT_NEAR(sum_db / 4800.0, -3.01, 0.02);
  EXPECT_NEAR(rms.mean_square, 0.5, 0.02);
}

TEST(CompressorBlock, ReleasesToExactlyZeroAndRestsOnlyWhenSelfKeyed) {
  CompressorBlock b = make(values(-30, 4, 6));
  for (int i = 0; i < 4800; ++i) compressor_block_process(b, {0.8f, -0.8f}, KeySignals{});
  EXPECT_LT(b.gain_db, -10.0);
  // Only the idle tick runs here, so it has to carry on the release by itself. Four seconds are
  // about 27 release times.
  for (int i = 0; i < 4 * 48000; ++i) compressor_block_idle_tick(b);
  EXPECT_EQ(b.gain_db, 0.0);
  EXPECT_TRUE(compressor_block_at_rest(b));

  // Keyed by notes the output follows the audio, the gain the pulses.
  CompressorBlock keyed = make(values(-20, 4, 0), 0, {KeySourceTag::Notes, 0});
  // Even a fresh block is not at rest when keyed by notes, because a pulse can move its gain while
  // the audio is silent.
  EXPECT_FALSE(compressor_block_at_rest(keyed));
  const SamplePair y = compressor_block_process(keyed, {0.0f, 0.0f}, KeySignals{{}, 1.0f, 0.0f});
  EXPECT_EQ(y.left, 0.0f);
  EXPECT_LT(keyed.gain_db, 0.0);

  BlockOptions o;
  o.key = {KeySourceTag::Notes, 0};
  Chain awake =
      test::build_ok(ChainSpec{{test::block_with(BlockKind::Compressor, values(-20, 4, 0), o)}, 0});
  Chain sleeps =
      test::build_ok(ChainSpec{{test::block_with(BlockKind::Compressor, values(-20, 4, 0))}, 0});
  // 1000 silent frames exceed the 512-frame tail, so the key source alone decides which chain
  // sleeps.
  for (int i = 0; i < 1000; ++i) {
    chain_process(awake, {0.0f, 0.0f}, KeySignals{});
    chain_process(sleeps, {0.0f, 0.0f}, KeySignals{});
  }
  EXPECT_FALSE(awake.sleeping);
  EXPECT_TRUE(sleeps.sleeping);
  EXPECT_EQ(sleeps.tails[0], 512u);

  compressor_block_reset(keyed);
  EXPECT_EQ(keyed.gain_db, 0.0);
  EXPECT_EQ(keyed.key.envelope, 0.0);
}

TEST(CompressorBlock, AttackChangesAtTheNextControlUpdateThresholdAtTheNextSample) {
  CompressorBlock b = make(values(-20, 4, 0));
  compressor_block_process(b, {0.1f, 0.1f}, KeySignals{});
  const double attack = b.attack_coefficient;
  // Indices follow the order of values(): 3 is the attack, 0 the threshold.
  compressor_block_set_param(b, 3, 0.2);
  compressor_block_set_param(b, 0, -30.0);
  compressor_block_process(b, {0.1f, 0.1f}, KeySignals{});
  EXPECT_EQ(b.attack_coefficient, attack);
  EXPECT_LT(b.threshold_db.current, -20.0);
  while (b.control_countdown != 0) compressor_block_process(b, {0.1f, 0.1f}, KeySignals{});
  // The loop stops with the countdown at zero, before the update has happened; this further sample
  // performs it.
  compressor_block_process(b, {0.1f, 0.1f}, KeySignals{});
  EXPECT_GT(b.attack_coefficient, attack);  // slower
}

}  // namespace
}  // namespace vorn
