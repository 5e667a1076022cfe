/*
 * Checks the soundboard block's band coefficients, tap positions and ring size right after
 * construction, then its response to an impulse. The helpers build a parameter list in the block's
 * order and turn coefficients back into hertz. Each impulse test turns either the body or the
 * early reflections down to -48 dB, so the other part dominates what is measured.
 */
#include "dsp/src/chain/soundboard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vorn {
namespace {

// body, size, decay, tone, early, room, width, mix
std::vector<double> values(double size, double tone = 0.0, double room = 0.3, double body = -14.0,
                           double early = -16.0) {
  return {body, size, 0.18, tone, early, room, 0.7, 1.0};
}

// Centre frequency of a band read back from its coefficients.
double band_hz(const SoundboardBand& band, double rate) {
  // Inverts the resonator form a2 = (1 - alpha) / (1 + alpha), a1 = -2 cos(w) / (1 + alpha), so it
  // holds only for bands normalised that way.
  const double alpha = (1.0 - band.a2) / (1.0 + band.a2);
  return std::acos(-band.a1 * (1.0 + alpha) / 2.0) * rate / (2.0 * std::numbers::pi);
}

TEST(SoundboardBlock, SizeMovesTheResonancesAndTheTopBandStaysBelowNyquist) {
  struct Case {
    double rate, size;
    int band;
    double hz;
  };
  // Size scales the bands from 1.35 at 0 down to 0.75 at 1, a ratio of 5/9: 3400 * 1.35 = 4590 and
  // 85 * 0.75 = 63.75. At 8 kHz the 4590 is held at 0.42 of the rate, 3360, while size 0.6 gives
  // about 3226 and stays below that limit.
  const Case cases[] = {{48000, 0, 15, 4590},
                        {48000, 1, 0, 63.75},
                        {48000, 0.5, 7, 430 * 1.35 * std::sqrt(5.0 / 9.0)},
                        {8000, 0, 15, 3360},
                        {8000, 0.6, 15, 3400 * 1.35 * std::pow(5.0 / 9.0, 0.6)}};
  for (const Case& c : cases) {
    const SoundboardBlock b = soundboard_new(values(c.size), c.rate);
    EXPECT_NEAR(band_hz(b.bands[c.band], c.rate), c.hz, c.hz * 1e-9) << c.rate << " " << c.size;
  }
}

TEST(SoundboardBlock, ToneTiltsTheBandsAndRoomPlacesTheTaps) {
  const SoundboardBlock b = soundboard_new(values(0.5, 1.0), 48000.0);
  const double g = std::pow(10.0, -14.0 / 20.0);
  auto gain_db = [&](int k) {
    // Summing both sides takes the band's left-right split out, and dividing by g leaves the tilt
    // alone.
    return 20.0 * std::log10((b.bands[k].left_gain + b.bands[k].right_gain) / g);
  };
  EXPECT_NEAR(gain_db(0), -9.0, 1e-9);
  EXPECT_NEAR(gain_db(15), 9.0, 1e-9);
  struct Case {
    double room;
    double ms[6];
  };
  for (const Case& c : {Case{0, {1.5, 2.9, 4.3, 5.7, 7.2, 9}}, Case{1, {7, 13, 21, 29, 41, 55}}}) {
    const SoundboardBlock r = soundboard_new(values(0.5, 0.0, c.room), 48000.0);
    for (int j = 0; j < 6; ++j)
      EXPECT_NEAR(double(r.taps[j].delay) + r.taps[j].fraction, c.ms[j] * 48.0, 1e-6);
  }
  EXPECT_GE(b.frames, 3364u);  // 70 ms and 4 frames (the product rounds up once more)
  EXPECT_LE(b.frames, 3365u);
}

TEST(SoundboardBlock, TheInputPassesAndTheFirstReflectionArrivesOnTime) {
  // Room 0: the first tap is 72 samples; with the body at -48 dB the rest is small.
  SoundboardBlock b = soundboard_new(values(0.5, 0.0, 0.0, -48.0, 0.0), 48000.0);
  std::vector<float> out;
  for (int i = 0; i < 400; ++i)
    out.push_back(soundboard_process(b, {i == 0 ? 1.0f : 0.0f, 0.0f}).left);
  EXPECT_NEAR(out[0], 1.0f, 0.01f);
  double before = 0.0;
  // Starts at 1 to leave out the direct sound.
  for (int i = 1; i < 72; ++i) before = std::max(before, double(std::fabs(out[i])));
  EXPECT_LT(before, 0.01);
  EXPECT_GT(std::fabs(out[73]), 0.05);  // 0.9 * 0.35 through the 6 kHz low-pass
  soundboard_reset(b);
  for (float s : b.ring) ASSERT_EQ(s, 0.0f);
  // An exact zero here also covers the filter states, which the ring check does not see.
  EXPECT_EQ(soundboard_process(b, {0.0f, 0.0f}).left, 0.0f);
}

TEST(SoundboardBlock, TheBodyRingsAtItsResonancesAndDecaysWithinTheTail) {
  SoundboardBlock b = soundboard_new(values(0.5, 0.0, 0.3, 0.0, -48.0), 48000.0);
  soundboard_process(b, {1.0f, 1.0f});
  const uint64_t tail = soundboard_tail_length(b);
  EXPECT_EQ(tail, 80160u);
  double early = 0.0, late = 0.0;
  for (uint64_t i = 1; i < tail; ++i) {
    const double y = std::fabs(soundboard_process(b, {0.0f, 0.0f}).left);
    if (i < 4800) early = std::max(early, y);
    // The second half of the tail must lie 120 dB under the peak of the first 100 ms.
    if (i > tail / 2) late = std::max(late, y);
  }
  EXPECT_GT(early, 1e-3);
  EXPECT_LT(late, early * 1e-6);
}

}  // namespace
}  // namespace vorn
