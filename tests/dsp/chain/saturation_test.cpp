#include "dsp/src/chain/saturation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

SaturationBlock make(SaturationCurve curve, uint32_t oversampling, double drive_db,
                     double bias = 0.0, double tone = 20000.0, double rate = kRate) {
  const double values[] = {drive_db, bias, tone, 0.0, 1.0};
  return saturation_new(rate, curve, oversampling, values);
}

BlockSpec spec(uint8_t curve, uint32_t oversampling, std::vector<double> values) {
  BlockOptions o;
  o.curve = curve;
  o.oversampling = oversampling;
  return test::block_with(BlockKind::Saturation, std::move(values), o);
}

TEST(SaturationBlock, LatencyAndTailFollowTheOversampling) {
  struct Case {
    uint32_t factor;
    uint64_t latency, tail;
  };
  for (const Case c : {Case{1, 0, 0}, Case{2, 192, 576}, Case{4, 192, 576}}) {
    Chain chain = test::build_ok(ChainSpec{{spec(0, c.factor, {6, 0, 20000, 0, 1})}, 0});
    EXPECT_EQ(chain_latency(chain), c.latency) << c.factor;
    EXPECT_EQ(chain.tails[0], c.tail) << c.factor;

    // An impulse comes out of the oversampled paths 192 samples late.
    SaturationBlock b = make(SaturationCurve::Tape, c.factor, 0.0);
    size_t peak_at = 0;
    float peak = 0.0f;
    for (size_t i = 0; i < 400; ++i) {
      const float x = i == 0 ? 0.1f : 0.0f;
      const SamplePair y = saturation_process(b, {x, x});
      if (std::fabs(y.left) > peak) {
        peak = std::fabs(y.left);
        peak_at = i;
      }
    }
    EXPECT_EQ(peak_at, c.latency) << c.factor;
  }
  EXPECT_TRUE(test::build_error(ChainSpec{{spec(0, 3, {6, 0, 20000, 0, 1})}, 0}).has_value());
}

TEST(SaturationBlock, LevelMatchEstimateOfTheTapeCurve) {
  struct Case {
    double drive_db, estimate;
  };
  for (const Case c : {Case{6, 1.06}, Case{12, 1.20}, Case{24, 2.50}, Case{36, 8.37}}) {
    EXPECT_NEAR(saturation_level_match(SaturationCurve::Tape, c.drive_db, 0.0), c.estimate, 0.005)
        << c.drive_db;
    EXPECT_EQ(make(SaturationCurve::Tape, 2, c.drive_db).compensation,
              saturation_level_match(SaturationCurve::Tape, c.drive_db, 0.0));
  }
}

// Largest alias of a 5 kHz sine at 24 dB of drive, against the fundamental,
// in dB. Odd harmonics above half the rate fold back between them.
double worst_alias_db(uint32_t oversampling) {
  const double rate = 44100.0;
  SaturationBlock b = make(SaturationCurve::Tape, oversampling, 24.0, 0.0, 20000.0, rate);
  std::vector<float> out;
  const size_t skip = 4096, n = skip + 44100;
  for (size_t i = 0; i < n; ++i) {
    const auto x = float(0.5 * std::sin(2.0 * std::numbers::pi * 5000.0 * double(i) / rate));
    out.push_back(saturation_process(b, {x, x}).left);
  }
  const double fundamental = test::tone_level(out, 5000.0, rate, skip, n);
  double worst = 0.0;
  for (int h = 5; h < 60; h += 2) {
    double alias = std::fmod(5000.0 * h, rate);
    if (alias > rate / 2) alias = rate - alias;
    worst = std::max(worst, test::tone_level(out, alias, rate, skip, n));
  }
  return 20.0 * std::log10(worst / fundamental);
}

TEST(SaturationBlock, OversamplingKeepsAliasesDown) {
  // The half-band filters reject images by 80 dB and more; what remains is
  // the curve's own folding at the 4x rate, some 61 dB down. Without
  // oversampling the 25 kHz harmonic folds to 19.1 kHz at about -15 dB.
  EXPECT_LT(worst_alias_db(2), -60.0);
  EXPECT_LT(worst_alias_db(4), -60.0);
  EXPECT_GT(worst_alias_db(1), -20.0);
}

TEST(SaturationBlock, SmallSignalGainIsUnityAtTheOperatingPoint) {
  // tape, drive 0, bias 0: a quiet sine leaves at its own level.
  SaturationBlock b = make(SaturationCurve::Tape, 1, 0.0);
  std::vector<float> out;
  for (int i = 0; i < 48000; ++i) {
    const auto x = float(0.01 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate));
    out.push_back(saturation_process(b, {x, x}).left);
  }
  EXPECT_NEAR(test::tone_level(out, 1000.0, kRate, 24000, 48000), 0.005, 0.005 * 0.01);

  // The tube curve sits at 0.12 even at bias 0; offset and DC blocker remove it.
  SaturationBlock t = make(SaturationCurve::Tube, 2, 6.0);
  EXPECT_NEAR(t.operating_value, saturation_curve(SaturationCurve::Tube, 0.12), 0.0);
  EXPECT_GT(t.operating_value, 0.1);
}

TEST(SaturationBlock, TubeSilenceSettlesToRestAndTheChainSleeps) {
  for (uint32_t factor : {1u, 2u, 4u}) {
    Chain chain = test::build_ok(ChainSpec{{spec(1, factor, {18, 0.3, 8000, 0, 1})}, 0});
    for (int i = 0; i < 4800; ++i) {
      const auto x = float(0.6 * std::sin(0.05 * i));
      chain_process(chain, {x, -x}, KeySignals{});
    }
    SamplePair last{1, 1};
    int frames = 0;
    while (!chain.sleeping && frames < 5 * 48000) {
      last = chain_process(chain, {0.0f, 0.0f}, KeySignals{});
      ++frames;
    }
    EXPECT_TRUE(chain.sleeping) << factor;
    EXPECT_EQ(last.left, 0.0f);
    EXPECT_EQ(last.right, 0.0f);
    const auto& block = std::get<SaturationBlock>(chain.slots[0].block.record);
    EXPECT_TRUE(saturation_at_rest(block));
    EXPECT_EQ(block.dc_output[0], 0.0);
  }
  // Moving a parameter keeps it awake until the smoother lands.
  SaturationBlock b = make(SaturationCurve::Tape, 2, 6.0);
  for (int i = 0; i < 600; ++i) saturation_process(b, {0.0f, 0.0f});
  EXPECT_TRUE(saturation_at_rest(b));
  saturation_set_param(b, 0, 7.0);
  EXPECT_FALSE(saturation_at_rest(b));
}

TEST(SaturationBlock, ResetPrimesTheShaperAgain) {
  SaturationBlock b = make(SaturationCurve::Tube, 2, 8.0, -0.4);
  for (int i = 0; i < 3000; ++i) saturation_process(b, {0.7f, -0.2f});
  EXPECT_FALSE(saturation_at_rest(b));
  saturation_reset(b);
  EXPECT_EQ(b.compensation, b.initial_compensation);
  // The primed shaper already holds its silent fixed point: only the DC
  // blocker has to settle on it.
  b.dc_input = {0.0, 0.0};
  SaturationBlock copy = b;
  saturation_process(copy, {0.0f, 0.0f});
  const double settled = copy.dc_input[0];
  for (int i = 0; i < 200; ++i) saturation_process(b, {0.0f, 0.0f});
  EXPECT_EQ(b.dc_input[0], settled);
}

TEST(SaturationBlock, TwoXBlockSwitchesItselfWithHysteresis) {
  struct Case {
    double built_db, moved_to_db;
    bool quad_after;
  };
  const Case cases[] = {
      {6.0, 6.0, false},   // stays on 2x
      {14.0, 14.0, true},  // built above 12 dB: starts on 4x
      {14.0, 11.0, true},  // above the 10 dB release: stays on 4x
      {14.0, 9.0, false},  // below it: back to 2x
      {6.0, 20.0, true},   // crosses 12 dB upward
      {6.0, 11.5, false},  // between the thresholds from below: stays on 2x
  };
  for (const Case& c : cases) {
    SaturationBlock b = make(SaturationCurve::Tape, 2, c.built_db);
    EXPECT_EQ(b.stage.front().quad_active, c.built_db > 12.0);
    saturation_set_param(b, 0, c.moved_to_db);
    for (int i = 0; i < 48000; ++i) saturation_process(b, {0.1f, 0.1f});
    EXPECT_EQ(b.stage.front().quad_active, c.quad_after) << c.built_db << " -> " << c.moved_to_db;
    EXPECT_EQ(b.stage.front().switch_count, 0u);
  }
}

TEST(SaturationBlock, SwitchCrossfadesBetweenItsSamples385And512) {
  SaturationBlock b = make(SaturationCurve::Tape, 2, 6.0);
  b.drive_db.current = b.drive_db.target = 20.0;  // the next shaper sample starts the switch
  SaturationStage two = b.stage.front(), four = b.stage.front();
  std::vector<float> delayed(two.align_left.begin(), two.align_left.end());
  size_t at = two.align_position;
  for (uint32_t c = 1; c <= 520; ++c) {
    const auto v = float(0.3 * std::sin(0.013 * c));
    const SamplePair out = saturation_shape(b, v, v);
    // The two paths on their own: 2x behind its 64-sample alignment, and 4x.
    const float fresh = oversampled_shaper_process(two.left, v, b.fir, b.curve);
    const float a = delayed[at];
    delayed[at] = fresh;
    at = (at + 1) % kSaturationAlign;
    const float f = oversampled_shaper_process_4x(four.quad_left, v, b.fir, b.curve);
    if (c <= 384) {
      EXPECT_EQ(out.left, a) << c;
    } else if (c >= 512) {
      EXPECT_EQ(out.left, f) << c;
    } else {
      const float w = float(c - 384) / 128.0f;
      EXPECT_EQ(out.left, a + (f - a) * w) << c;
    }
    EXPECT_EQ(b.stage.front().quad_active, c >= 512) << c;
  }
}

TEST(SaturationBlock, ToneAndTransformerEmphasis) {
  // tone from 19999 Hz up is out; 19000 Hz puts the low-pass in.
  struct Case {
    double tone;
    bool filtered;
  };
  for (const Case c :
       {Case{20000, false}, Case{19999, false}, Case{19000, true}, Case{2000, true}}) {
    SaturationBlock b = make(SaturationCurve::Tape, 1, 0.0, 0.0, c.tone);
    std::vector<float> out;
    for (int i = 0; i < 24000; ++i) {
      const auto x = float(0.01 * std::sin(2.0 * std::numbers::pi * 15000.0 * i / kRate));
      out.push_back(saturation_process(b, {x, x}).left);
    }
    const double level = test::tone_level(out, 15000.0, kRate, 12000, 24000) / 0.005;
    if (c.filtered) {
      EXPECT_LT(level, 0.95) << c.tone;
    } else {
      EXPECT_NEAR(level, 1.0, 0.01) << c.tone;
    }
  }
  // The transformer's shelf pair cancels at small levels: 50 Hz passes at unity.
  SaturationBlock t = make(SaturationCurve::Transformer, 1, 0.0);
  std::vector<float> out;
  for (int i = 0; i < 96000; ++i) {
    const auto x = float(0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * i / kRate));
    out.push_back(saturation_process(t, {x, x}).left);
  }
  EXPECT_NEAR(test::tone_level(out, 50.0, kRate, 48000, 96000) / 0.005, 1.0, 0.02);
}

TEST(SaturationBlock, DcBlockerTurnsFastAfterFiveMillisecondsOfSilence) {
  SaturationBlock b = make(SaturationCurve::Tape, 1, 6.0);
  saturation_process(b, {0.5f, 0.5f});
  const uint32_t limit = b.silent_limit;  // 240 samples at 48 kHz
  EXPECT_EQ(limit, 240u);
  for (uint32_t i = 0; i < limit; ++i) saturation_process(b, {0.0f, 0.0f});
  EXPECT_EQ(b.dc_coefficient, b.dc_normal);
  saturation_process(b, {0.0f, 0.0f});
  EXPECT_EQ(b.dc_coefficient, b.dc_fast);
  saturation_process(b, {0.5f, 0.0f});
  EXPECT_EQ(b.dc_coefficient, b.dc_normal);
}


TEST(SaturationBlock, LevelMatchKeepsTheLoudnessWhateverTheDrive) {
  struct Case {
    SaturationCurve curve;
    double drive_db;
  };
  const Case cases[] = {{SaturationCurve::Tape, 6},         {SaturationCurve::Tape, 30},
                        {SaturationCurve::Tube, 18},        {SaturationCurve::Tube, 36},
                        {SaturationCurve::Transformer, 12}, {SaturationCurve::Transformer, 36}};
  for (const Case& c : cases) {
    SaturationBlock b = make(c.curve, 2, c.drive_db);
    std::vector<float> in, out;
    for (int i = 0; i < 3 * 48000; ++i) {
      // A -18 dBFS RMS mix of two tones.
      const double t = i / kRate;
      const auto x = float(0.125 * (std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                    std::sin(2.0 * std::numbers::pi * 347.0 * t) * 0.8));
      in.push_back(x);
      out.push_back(saturation_process(b, {x, x}).left);
    }
    const double ratio_db =
        20.0 * std::log10(test::rms(out, 96000, 144000) / test::rms(in, 96000, 144000));
    EXPECT_NEAR(ratio_db, 0.0, 1.0) << int(c.curve) << " at " << c.drive_db << " dB";
  }
}

}  // namespace
}  // namespace vorn
