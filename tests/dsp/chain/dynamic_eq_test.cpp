#include "dsp/src/chain/dynamic_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// One band: knee 6, an open self key, then the band's eight values.
std::vector<double> one_band(double hz, double threshold, double range, double gain_db) {
  return {6, 0, 20000, 0.12, 0, hz, 1, threshold, 2, 0.01, 0.15, range, gain_db, 1};
}

// Output level in dB of a sine of `amp` at `hz` through the block, over the last half second.
double tone_gain_db(DynamicEqBlock& b, double hz, double amp, const KeySignals& keys = {}) {
  double in2 = 0.0, out2 = 0.0;
  const int n = 48000;
  for (int i = 0; i < n; ++i) {
    const float x = float(amp * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    const SamplePair y = dynamic_eq_process(b, {x, x}, keys);
    if (i >= n / 2) {
      in2 += double(x) * x;
      out2 += double(y.left) * y.left;
    }
  }
  return 10.0 * std::log10(out2 / in2);
}

TEST(DynamicEqBlock, ACompressingBandCutsItsOwnRegionByItsRange) {
  struct Case {
    double hz;
    double want_db;
    double tol;
  };
  for (const Case c : {Case{1000.0, -6.0, 0.7}, Case{100.0, 0.0, 0.3}}) {
    const std::vector<double> v = one_band(1000.0, -30.0, 6.0, 0.0);
    const DynamicBandOption opt[] = {{0, 0}};
    DynamicEqBlock b = dynamic_eq_new(kRate, KeySource{}, opt, v);
    EXPECT_NEAR(tone_gain_db(b, c.hz, std::pow(10.0, -10.0 / 20.0)), c.want_db, c.tol) << c.hz;
  }
}

TEST(DynamicEqBlock, StaticGainAndRangeMeetAsTheLevelMoves) {
  struct Case {
    uint8_t mode;
    double gain_db;
    double amp;
    double want_db;
  };
  const Case cases[] = {
      {1, 0.0, 1e-7, -6.0},  // expanding band on near silence settles at gain - range
      {0, 6.0, 1e-4, 6.0},   // quiet: the static boost
      {0, 6.0, 0.5, 0.0},    // loud: full reduction takes the boost back
  };
  for (const Case& c : cases) {
    const std::vector<double> v = one_band(1000.0, -30.0, 6.0, c.gain_db);
    const DynamicBandOption opt[] = {{0, c.mode}};
    DynamicEqBlock b = dynamic_eq_new(kRate, KeySource{}, opt, v);
    EXPECT_NEAR(tone_gain_db(b, 1000.0, c.amp), c.want_db, 0.8) << int(c.mode) << " " << c.amp;
  }
}

TEST(DynamicEqBlock, BelowThresholdTheBandIsNeverRedesigned) {
  const std::vector<double> v = one_band(1000.0, -30.0, 6.0, 3.0);
  const DynamicBandOption opt[] = {{1, 0}, {2, 0}};
  std::vector<double> two = v;
  two.insert(two.end() - 1, v.begin() + 5, v.end() - 1);
  DynamicEqBlock b = dynamic_eq_new(kRate, KeySource{}, opt, two);
  const double b0 = b.bands[0].main.left.b0;
  tone_gain_db(b, 1000.0, 1e-3);  // -60 dBFS
  EXPECT_EQ(b.bands[0].dynamic_gain, 0.0);
  EXPECT_EQ(b.bands[0].main.left.b0, b0);
  EXPECT_EQ(b.bands[1].designed_gain, 3.0);
  dynamic_eq_set_param(b, 5 + 8 * 2, 500.0);  // past the last band: nothing
  dynamic_eq_set_param(b, 5 + 8, 3000.0);     // band 1 frequency
  EXPECT_EQ(b.bands[1].frequency.target, 3000.0);
}

TEST(DynamicEqBlock, ANotesKeyCutsEveryBandTogetherAndResetClears) {
  const std::vector<double> v = one_band(1000.0, -30.0, 6.0, 0.0);
  const DynamicBandOption opt[] = {{0, 0}};
  DynamicEqBlock b = dynamic_eq_new(kRate, KeySource{KeySourceTag::Notes, 0}, opt, v);
  KeySignals loud;
  loud.notes = 1.0f;
  // A quiet tone is cut because the notes say so, not because of its own level.
  EXPECT_LT(tone_gain_db(b, 1000.0, 0.01, loud), -4.0);
  EXPECT_LT(b.bands[0].dynamic_gain, -5.0);
  dynamic_eq_reset(b);
  EXPECT_EQ(b.bands[0].dynamic_gain, 0.0);
  EXPECT_TRUE(biquad_section_at_rest(b.bands[0].main));
}

}  // namespace
}  // namespace vorn
