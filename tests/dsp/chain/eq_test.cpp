/*
 * Checks the equaliser block against measured tone levels and against biquads worked out
 * separately. Band lists become blocks through one helper; a second helper plays a sine through a
 * block and returns its gain in decibels. Other tests read the bands' sections directly, so they
 * can compare coefficients and filter state bit for bit. The last test moves from the bare block
 * to a whole chain, where the ringing of the filters decides when it may sleep.
 */
#include "dsp/src/chain/eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

struct Band {
  EqBandShape shape;
  uint8_t slope;
  double frequency, q, gain_db;
};

EqBlock make(std::vector<Band> bands, double rate = kRate) {
  std::vector<EqBandOption> options;
  std::vector<double> values;
  for (const Band& b : bands) {
    options.push_back({static_cast<uint8_t>(b.shape), b.slope});
    values.insert(values.end(), {b.frequency, b.q, b.gain_db});
  }
  values.push_back(1.0);
  return eq_new(rate, options, values);
}

// The block is taken by value, so each measurement starts from the caller's untouched filter state
// and a const block can be measured repeatedly. The sine is generated at kRate, so the block must
// have been made at that rate too.
double gain_db_at(EqBlock b, double hz) {
  std::vector<float> out;
  const int n = 48000;
  for (int i = 0; i < n; ++i) {
    const auto x = float(0.25 * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    out.push_back(eq_process(b, {x, x}).left);
  }
  // The first half second is skipped to let the filters settle. The sine has amplitude 0.25 and
  // the reference is 0.125, so 0 dB corresponds to a tone_level of half the amplitude.
  return 20.0 * std::log10(test::tone_level(out, hz, kRate, n / 2, n) / 0.125);
}

TEST(EqBlock, PeakBandGainOnASine) {
  const EqBlock peak = make({{EqBandShape::Peak, 12, 1000.0, 1.0, 6.0}});
  EXPECT_NEAR(gain_db_at(peak, 1000.0), 6.0, 0.05);
  EXPECT_NEAR(gain_db_at(peak, 100.0), 0.0, 0.1);
  // Bands run in series: two +6 dB peaks at one frequency make +12 dB.
  const EqBlock twice =
      make({{EqBandShape::Peak, 12, 1000.0, 1.0, 6.0}, {EqBandShape::Peak, 24, 1000.0, 1.0, 6.0}});
  EXPECT_NEAR(gain_db_at(twice, 1000.0), 12.0, 0.1);
}

TEST(EqBlock, SteepPassBandsAreAButterworthPair) {
  auto design = [](FilterShape s, double f, double q) {
    return biquad_design(s, kRate, f, q, 0.0).value;
  };
  // Exact comparison: the expected Q below has to be computed with the same arithmetic as the
  // block's, since a rounding difference in the last bit would fail.
  auto same = [](const BiquadCoeffs& a, const BiquadCoeffs& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
  };
  struct Case {
    EqBandShape shape;
    FilterShape filter;
    uint8_t slope;
    double q;
    uint64_t stages;
    // Expected Q of the second section to four decimals, e.g. 1.4142 / 0.7071 * 1.3066 = 2.6132.
    // It is 0 and goes unread where the band has one section.
    double q2;
  };
  const Case cases[] = {
      {EqBandShape::Highpass, FilterShape::Highpass, 24, 0.7071067811865476, 2, 1.3066},
      {EqBandShape::Highpass, FilterShape::Highpass, 24, 1.4142135623730951, 2, 2.6132},
      {EqBandShape::Lowpass, FilterShape::Lowpass, 24, 0.7071067811865476, 2, 1.3066},
      {EqBandShape::Highpass, FilterShape::Highpass, 12, 0.9, 1, 0.0},
      {EqBandShape::Peak, FilterShape::Peak, 24, 0.9, 1, 0.0},
  };
  for (const Case& c : cases) {
    const EqBandDesign d = eq_band_design(c.shape, c.slope, kRate, 300.0, c.q, 0.0);
    EXPECT_EQ(d.stage_count, c.stages);
    // With two sections the first keeps a fixed Q of 0.5412 and the band's own Q scales the
    // second. A peak stays at one section even when its slope says 24.
    if (c.stages == 2) {
      EXPECT_TRUE(same(d.section1, design(c.filter, 300.0, 0.5412)));
      EXPECT_NEAR(c.q / 0.7071067811865476 * 1.3066, c.q2, 1e-4);
      EXPECT_TRUE(same(d.section2, design(c.filter, 300.0, c.q / 0.7071067811865476 * 1.3066)));
    } else {
      EXPECT_TRUE(same(d.section1, design(c.filter, 300.0, c.q)));
    }
  }
  // The pair falls 24 dB per octave: -3 dB at the corner, about -48 dB two
  // octaves below.
  const EqBlock hp = make({{EqBandShape::Highpass, 24, 400.0, 0.7071067811865476, 0.0}});
  EXPECT_NEAR(gain_db_at(hp, 400.0), -3.01, 0.05);
  // Fourth order at a quarter of the corner: (100 / 400)^4 = 1/256, which is -48.16 dB.
  EXPECT_NEAR(gain_db_at(hp, 100.0), -48.2, 0.3);
}

TEST(EqBlock, SectionsMeetInSinglePrecision) {
  EqBlock b = make({{EqBandShape::Lowpass, 24, 700.0, 0.9, 0.0},
                    {EqBandShape::HighShelf, 12, 3000.0, 0.7, -4.0}});
  // Copies taken before any sample runs, so the reference filters start from the same state as the
  // block and then advance on their own.
  BiquadChannel s1 = b.bands[0].section1.left, s2 = b.bands[0].section2.left,
                s3 = b.bands[1].section1.left;
  for (int i = 0; i < 500; ++i) {
    const auto x = float(0.8 * std::sin(0.37 * i) + 0.1 * std::cos(1.9 * i));
    // The cast after each section is the point of the test: carrying doubles from one section to
    // the next would change the last bits and break the exact match.
    const auto a = static_cast<float>(biquad_channel_process(s1, x));
    const auto m = static_cast<float>(biquad_channel_process(s2, a));
    const auto want = static_cast<float>(biquad_channel_process(s3, m));
    ASSERT_EQ(eq_process(b, {x, x}).left, want) << i;
  }
}

TEST(EqBlock, OnlyAMovedBandIsRedesigned) {
  EqBlock b =
      make({{EqBandShape::Peak, 12, 200.0, 1.0, 3.0}, {EqBandShape::Peak, 12, 2000.0, 1.0, 0.0}});
  eq_process(b, {0.1f, 0.1f});
  // Recorded after one sample has run, as the baseline for both bands before any parameter moves.
  const double first = b.bands[0].section1.left.b0, second = b.bands[1].section1.left.b0;
  eq_set_param(b, 5, -6.0);  // band 2's gain
  eq_set_param(b, 99, 1.0);  // no such band: ignored
  // Sixteen samples must be enough for the moving gain to reach the second band's coefficients,
  // while the first band's stay bit-identical.
  for (int i = 0; i < 16; ++i) eq_process(b, {0.1f, 0.1f});
  EXPECT_EQ(b.bands[0].section1.left.b0, first);
  EXPECT_NE(b.bands[1].section1.left.b0, second);
  EXPECT_EQ(b.bands[1].section1.left.b0, b.bands[1].section1.right.b0);
  // One second is allowed for the gain to land on exactly -6.0 rather than merely approach it.
  for (int i = 0; i < 48000; ++i) eq_process(b, {0.1f, 0.1f});
  EXPECT_EQ(b.bands[1].gain_db.current, -6.0);
}

TEST(EqBlock, FrequenciesAboveTheDesignLimitAreClamped) {
  const EqBlock b = make({{EqBandShape::Lowpass, 12, 20000.0, 0.7071067811865476, 0.0}}, 22050.0);
  // 20 kHz lies above half of 22050 Hz, so the design is expected at 0.49 * 22050 = 10804.5 Hz. No
  // sample is processed, so the coefficients must already be in place after construction.
  const BiquadCoeffs want =
      biquad_design(FilterShape::Lowpass, 22050.0, 0.49 * 22050.0, 0.7071067811865476, 0.0).value;
  EXPECT_EQ(b.bands[0].section1.left.a1, want.a1);
}

TEST(EqBlock, ResetRestsAndTheChainSleeps) {
  EqBlock b = make(
      {{EqBandShape::Bandpass, 24, 500.0, 4.0, 0.0}, {EqBandShape::Highpass, 24, 80.0, 0.7, 0.0}});
  EXPECT_TRUE(eq_at_rest(b));
  eq_process(b, {0.5f, -0.5f});
  EXPECT_FALSE(eq_at_rest(b));
  eq_reset(b);
  EXPECT_TRUE(eq_at_rest(b));
  // A slope of 24 gives this highpass a second section, and the reset has to clear that one as
  // well.
  EXPECT_EQ(b.bands[1].section2.left.x1, 0.0);

  BlockOptions o;
  o.eq_bands = {{0, 24}, {4, 12}};
  Chain chain = test::build_ok(ChainSpec{
      {test::block_with(BlockKind::Eq, {90, 0.7071067811865476, 0, 2500, 2, 5, 1}, o)}, 0});
  EXPECT_EQ(chain.tails[0], 512u);
  for (int i = 0; i < 2000; ++i)
    chain_process(chain, {float(std::sin(0.1 * i)), 0.3f}, KeySignals{});
  int frames = 0;
  // The bound of ten seconds turns a chain that never sleeps into a failed check instead of an
  // endless loop.
  while (!chain.sleeping && frames < 10 * 48000) {
    chain_process(chain, {0.0f, 0.0f}, KeySignals{});
    ++frames;
  }
  EXPECT_TRUE(chain.sleeping);
  EXPECT_GT(frames, 128);  // the sections ring down first
}

}  // namespace
}  // namespace vorn
