/*
 * Checks biquad coefficient design, ring-time estimates and sample processing against figures
 * worked out by hand. The design tests turn a shape, frequency, q and gain into coefficients, then
 * either compare these directly or load them into a fresh section and measure the level of a
 * steady sine. Ring times are checked against an impulse run through a single channel. Two
 * designers are covered: one takes q as a plain ratio, the other reads it in decibels for low- and
 * high-pass and replaces extreme settings with a constant gain. Coefficients must be set before
 * processing, and filter state carries over from call to call.
 */
#include "dsp/src/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vorn {
namespace {

constexpr double kSr = 48000.0;

// Gain in dB of a sine at `hz` through a fresh stereo section, measured on the
// left channel after the transient (the right channel gets the inverted sine).
double measured_db(const BiquadCoeffs& c, double hz, double sr = kSr) {
  BiquadSection s;
  biquad_section_set(s, c);
  const double w = 2 * std::numbers::pi * hz / sr;
  // At 48 kHz the measured window is exactly one second, so a probe at a whole number of hertz
  // completes whole cycles and its power sum has no partial-cycle error.
  const int skip = 20000, n = 48000;
  double in = 0, out = 0, out_r = 0;
  for (int i = 0; i < skip + n; ++i) {
    // The input power below is summed from this rounded float, so the ratio compares the output
    // with what the filter was really given.
    const auto x = static_cast<float>(0.5 * std::sin(w * i));
    const SamplePair y = biquad_section_process(s, x, -x);
    if (i >= skip) {
      in += double(x) * x;
      out += double(y.left) * y.left;
      out_r += double(y.right) * y.right;
    }
  }
  // An inverted input must give equal power on the right, which catches crosstalk or differing
  // coefficients. The small absolute term keeps the check usable when the output is almost silent.
  EXPECT_NEAR(out, out_r, 1e-6 * out + 1e-12);
  return 10 * std::log10(out / in);
}

// Uses EXPECT because googletest's ASSERT macros need a function returning void.
BiquadCoeffs design(FilterShape shape, double hz, double q, double gain_db = 0.0) {
  const auto r = biquad_design(shape, kSr, hz, q, gain_db);
  EXPECT_TRUE(r.ok());
  return r.value;
}

BiquadCoeffs voice(FilterShape shape, double hz, double q, double gain_db = 0.0, double sr = kSr) {
  const auto r = voice_biquad_design(shape, sr, hz, q, gain_db);
  EXPECT_TRUE(r.ok());
  return r.value;
}

// Probes each shape where its gain is known: Q at a low- or high-pass cutoff (20 log10 0.7071 =
// -3.01 dB), the full gain at a peak's centre, and half the decibels at a shelf's corner (8 gives
// 4).
TEST(BiquadDesign, MeasuredResponses) {
  struct Case { FilterShape shape; double f0, q, gain, probe, want_db, tol; };
  // For the 8000 Hz low-pass row, warping makes the frequency ratio tan(pi/6) / tan(pi/48) = 8.81
  // instead of 8, and 40 log10 8.81 = 37.8 dB.
  const Case cases[] = {
      {FilterShape::Lowpass, 1000, 0.7071, 0, 1000, -3.01, 0.02},
      {FilterShape::Lowpass, 1000, 0.7071, 0, 100, 0.0, 0.02},
      {FilterShape::Lowpass, 1000, 0.7071, 0, 8000, -37.8, 0.3},  // 12 dB per octave, steepened by the warping
      {FilterShape::Highpass, 1000, 0.7071, 0, 1000, -3.01, 0.02},
      {FilterShape::Highpass, 1000, 0.7071, 0, 10000, 0.0, 0.05},
      {FilterShape::Highpass, 1000, 2.0, 0, 1000, 6.02, 0.02},  // gain Q at the cutoff
      {FilterShape::Bandpass, 2000, 3.0, 0, 2000, 0.0, 0.02},
      {FilterShape::Bandpass, 2000, 3.0, 0, 200, -29.6, 0.5},
      {FilterShape::Peak, 3000, 1.0, 6.0, 3000, 6.0, 0.02},
      {FilterShape::Peak, 3000, 1.0, -9.0, 3000, -9.0, 0.02},
      {FilterShape::Peak, 3000, 1.0, 6.0, 100, 0.0, 0.05},
      {FilterShape::LowShelf, 300, 0.7071, 8.0, 20, 8.0, 0.1},
      {FilterShape::LowShelf, 300, 0.7071, 8.0, 300, 4.0, 0.05},
      {FilterShape::LowShelf, 300, 0.7071, 8.0, 12000, 0.0, 0.05},
      {FilterShape::HighShelf, 4000, 0.7071, -6.0, 20000, -6.0, 0.1},
      {FilterShape::HighShelf, 4000, 0.7071, -6.0, 4000, -3.0, 0.05},
      {FilterShape::HighShelf, 4000, 0.7071, -6.0, 100, 0.0, 0.05},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(measured_db(design(c.shape, c.f0, c.q, c.gain), c.probe), c.want_db, c.tol)
        << int(c.shape) << " at " << c.probe;
}

TEST(BiquadDesign, ZeroDbPeakIsFlat) {
  const BiquadCoeffs c = design(FilterShape::Peak, 1234, 0.8, 0.0);
  // With no gain the numerator equals the denominator, so the match is exact; the sine measurement
  // below gets a tolerance because outputs are rounded to float.
  EXPECT_EQ(c.b0, 1.0);
  EXPECT_EQ(c.b1, c.a1);
  EXPECT_EQ(c.b2, c.a2);
  for (double hz : {50.0, 1234.0, 15000.0}) EXPECT_NEAR(measured_db(c, hz), 0.0, 1e-5);
}

TEST(BiquadDesign, ClampsFrequencyAndQ) {
  // Exact comparison is right here: a clamped argument must run through the same arithmetic as the
  // limit itself.
  auto same = [](const BiquadCoeffs& a, const BiquadCoeffs& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
  };
  // 23520 Hz, just under the Nyquist frequency of 24000.
  const double top = 0.49 * kSr;
  EXPECT_TRUE(same(design(FilterShape::Lowpass, 30000, 0.7), design(FilterShape::Lowpass, top, 0.7)));
  EXPECT_TRUE(same(design(FilterShape::Lowpass, 0.5, 0.7), design(FilterShape::Lowpass, 1.0, 0.7)));
  EXPECT_TRUE(same(design(FilterShape::Bandpass, 800, 0.0), design(FilterShape::Bandpass, 800, 0.01)));
  EXPECT_TRUE(same(design(FilterShape::Bandpass, 800, -4.0), design(FilterShape::Bandpass, 800, 0.01)));
}

// Uses the peak shape because its coefficients depend on the gain, which the overflow row needs.
TEST(BiquadDesign, RefusesBadInput) {
  const double nan = std::nan(""), inf = INFINITY;
  struct Case { double sr, f, q, g; EngineError e; };
  const Case cases[] = {
      {nan, 1000, 1, 0, EngineError::InvalidSampleRate}, {0, 1000, 1, 0, EngineError::InvalidSampleRate},
      {-48000, 1000, 1, 0, EngineError::InvalidSampleRate}, {inf, 1000, 1, 0, EngineError::InvalidSampleRate},
      {kSr, nan, 1, 0, EngineError::InvalidParameter},     {kSr, 1000, inf, 0, EngineError::InvalidParameter},
      {kSr, 1000, 1, nan, EngineError::InvalidParameter},
      {kSr, 1000, 1, 1e308, EngineError::InvalidParameter},  // the gain overflows the coefficients
  };
  for (const auto& c : cases) {
    const auto r = biquad_design(FilterShape::Peak, c.sr, c.f, c.q, c.g);
    // ASSERT ends the test here, so the error is read only from a failed result.
    ASSERT_FALSE(r.ok()) << c.sr << " " << c.f << " " << c.q << " " << c.g;
    EXPECT_EQ(r.error(), c.e);
  }
}

TEST(VoiceBiquadDesign, QIsInDecibelsForLowAndHighPass) {
  // A second-order low- or high-pass has gain Q at its cutoff.
  struct Case { FilterShape shape; double q_db, want_gain; };
  // The wanted gain is 10^(q/20): 3 dB gives 1.4125 and 12 dB gives 3.98107.
  const Case cases[] = {
      {FilterShape::Lowpass, 0.0, 1.0},   {FilterShape::Lowpass, 3.0, 1.4125},
      {FilterShape::Lowpass, -3.0, 0.70795}, {FilterShape::Highpass, 3.0, 1.4125},
      {FilterShape::Highpass, 12.0, 3.98107},
  };
  for (const auto& c : cases) {
    const double db = measured_db(voice(c.shape, 2000, c.q_db), 2000);
    EXPECT_NEAR(std::pow(10.0, db / 20), c.want_gain, 2e-3) << int(c.shape) << " q " << c.q_db;
  }
  // -3.0103 dB is a Q of 0.7071, the flattest low-pass, so a decade below the cutoff the response
  // is still level.
  EXPECT_NEAR(measured_db(voice(FilterShape::Lowpass, 2000, -3.0103), 200), 0.0, 0.01);
  // Three octaves above the cutoff, 12 dB per octave already gives 36 dB of loss.
  EXPECT_LT(measured_db(voice(FilterShape::Lowpass, 2000, 0.0), 16000), -30.0);
  // The low-pass is the shared low-pass routine.
  const BiquadCoeffs a = voice(FilterShape::Lowpass, 3210, 1.5), b = biquad_lowpass_coeffs(3210, kSr, 1.5);
  EXPECT_EQ(a.b0, b.b0);
  EXPECT_EQ(a.a1, b.a1);
  EXPECT_EQ(a.a2, b.a2);
}

// Shelves get widely different q values to show that q has no effect on them. The peak and
// band-pass are probed at their centre, where the level is the gain itself whatever the width.
TEST(VoiceBiquadDesign, ShelvesPeakAndBandpass) {
  struct Case { FilterShape shape; double f0, q, gain, probe, want_db, tol; };
  const Case cases[] = {
      {FilterShape::LowShelf, 400, 99.0, 12.0, 20, 12.0, 0.1},  // q ignored by shelves
      {FilterShape::LowShelf, 400, 0.0, 12.0, 15000, 0.0, 0.05},
      {FilterShape::HighShelf, 3000, 5.0, -10.0, 20000, -10.0, 0.2},
      {FilterShape::HighShelf, 3000, 5.0, -10.0, 100, 0.0, 0.05},
      {FilterShape::Peak, 1000, 2.0, 9.0, 1000, 9.0, 0.02},
      {FilterShape::Bandpass, 1000, 2.0, 0.0, 1000, 0.0, 0.02},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(measured_db(voice(c.shape, c.f0, c.q, c.gain), c.probe), c.want_db, c.tol)
        << int(c.shape) << " at " << c.probe;
}

// At or below 0 Hz, and from Nyquist up, a shape becomes a constant gain. A high shelf at 0 lifts
// the whole spectrum, so b0 is A^2 = 1.995, while a low shelf there lifts nothing and gives 1; at
// Nyquist the two swap.
TEST(VoiceBiquadDesign, SpecialCasesAtTheEnds) {
  const double A2 = std::pow(10.0, 6.0 / 20);  // gain 6 dB: A^2
  struct Case { FilterShape shape; double f, q; double b0; };
  const Case cases[] = {
      {FilterShape::Lowpass, 0, 0, 0.0},     {FilterShape::Bandpass, 0, 1, 0.0},
      {FilterShape::HighShelf, 0, 0, A2},    {FilterShape::Highpass, 0, 0, 1.0},
      {FilterShape::LowShelf, -5, 0, 1.0},   {FilterShape::Peak, 0, 1, 1.0},
      {FilterShape::Lowpass, 24000, 0, 1.0}, {FilterShape::Lowpass, 1e6, 0, 1.0},
      {FilterShape::Highpass, 24000, 0, 0.0}, {FilterShape::Bandpass, 30000, 1, 0.0},
      {FilterShape::LowShelf, 24000, 0, A2}, {FilterShape::HighShelf, 24000, 0, 1.0},
      {FilterShape::Peak, 24000, 1, 1.0},
      {FilterShape::Bandpass, 1000, 0.0, 1.0},  // q 0: pass
      {FilterShape::Bandpass, 1000, 1e-50, 1.0},  // 0 once rounded to f32
      {FilterShape::Peak, 1000, -1.0, A2},      // q at or below 0: flat gain
  };
  for (const auto& c : cases) {
    const auto r = voice_biquad_design(c.shape, kSr, c.f, c.q, 6.0);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r.value.b0, c.b0, 1e-6) << int(c.shape) << " at " << c.f;
    // With the other four coefficients exactly zero, the output depends on the current sample
    // alone.
    EXPECT_EQ(r.value.b1, 0.0);
    EXPECT_EQ(r.value.b2, 0.0);
    EXPECT_EQ(r.value.a1, 0.0);
    EXPECT_EQ(r.value.a2, 0.0);
  }
}

// The largest f32 is about 3.4e38, so 1e39 is refused. The gain is checked even for a low-pass,
// which makes no use of it. The last check uses a high shelf at 0 Hz because its b0 would be A^2
// itself.
TEST(VoiceBiquadDesign, RefusesWhatF32CannotHold) {
  const double nan = std::nan("");
  struct Case { double sr, f, q, g; EngineError e; };
  const Case cases[] = {
      {0, 1000, 0, 0, EngineError::InvalidSampleRate},  {nan, 1000, 0, 0, EngineError::InvalidSampleRate},
      {kSr, 1e39, 0, 0, EngineError::InvalidParameter}, {kSr, nan, 0, 0, EngineError::InvalidParameter},
      {kSr, 1000, 1e39, 0, EngineError::InvalidParameter}, {kSr, 1000, 0, -1e39, EngineError::InvalidParameter},
      {kSr, 1000, 0, INFINITY, EngineError::InvalidParameter},
  };
  for (const auto& c : cases) {
    const auto r = voice_biquad_design(FilterShape::Lowpass, c.sr, c.f, c.q, c.g);
    ASSERT_FALSE(r.ok()) << c.f << " " << c.q << " " << c.g;
    EXPECT_EQ(r.error(), c.e);
  }
  // A gain that fits f32 but whose A^2 overflows is refused at the end.
  EXPECT_EQ(voice_biquad_design(FilterShape::HighShelf, kSr, 0, 0, 3e38).error(), EngineError::InvalidParameter);
}

// Index after which the impulse response stays below 2^-15.
double measured_ring(const BiquadCoeffs& c, int max_n) {
  BiquadChannel ch;
  biquad_channel_set(ch, c);
  // Starting at -1 makes the result 0 when no sample reaches the threshold. For a single pole at
  // 0.5, sample 15 is exactly 2^-15 and still counts, so the result is 16. A response still loud
  // at the end returns max_n.
  int last = -1;
  for (int i = 0; i < max_n; ++i)
    if (std::fabs(biquad_channel_process(ch, i == 0 ? 1.0 : 0.0)) >= 0x1p-15) last = i;
  return last + 1;
}

TEST(BiquadRingTime, MatchesTheMeasuredDecay) {
  // The estimate follows the envelope, so it may exceed the measured count by
  // the ripple of a resonant response or the weight of a second real mode.
  struct Case { BiquadCoeffs c; double below, above; };
  // The upper allowances follow half a period: 1000 Hz has 48 samples per period, hence 24, and
  // 5000 Hz has 9.6, hence 5.
  const Case cases[] = {
      {voice(FilterShape::Lowpass, 1000, 12.0), 1.0, 24.0},  // complex poles, ripple of half a period
      {voice(FilterShape::Lowpass, 5000, 20.0), 1.0, 5.0},
      {voice(FilterShape::Lowpass, 200, -6.0), 1.0, 30.0},   // real poles
      {BiquadCoeffs{1.0, 0.0, 0.0, -0.5, 0.0}, 1.0, 1.0},    // one pole at 0.5
  };
  for (const auto& c : cases) {
    // The second argument caps the estimate; it is set far above these decays so that it plays no
    // part.
    const double est = biquad_ring_time(c.c, 1e6);
    const double got = measured_ring(c.c, 200000);
    // Ensures the case really rings, since 2 is also the estimate for a plain pass-through.
    EXPECT_GT(got, 2.0);
    EXPECT_GE(est, got - c.below) << est << " vs " << got;
    EXPECT_LE(est, got + c.above) << est << " vs " << got;
  }
}

TEST(BiquadRingTime, LimitsAndDegenerateSections) {
  const BiquadCoeffs pass{1.0, 0.0, 0.0, 0.0, 0.0};
  EXPECT_EQ(biquad_ring_time(pass, 100), 2.0);
  // The cap wins even over the pass-through's value of 2.
  EXPECT_EQ(biquad_ring_time(pass, 1.0), 1.0);
  // The poles' product is a2 = 1 and 1.9^2 < 4 makes them a complex pair, so the response never
  // decays and the cap is returned.
  EXPECT_EQ(biquad_ring_time(BiquadCoeffs{1, 0, 0, -1.9, 1.0}, 777), 777);   // poles on the unit circle
  // The roots of z^2 - 2.5z + 1.2 are about 1.85 and 0.65; the first one grows.
  EXPECT_EQ(biquad_ring_time(BiquadCoeffs{1, 0, 0, -2.5, 1.2}, 777), 777);   // real pole outside
  // Both poles lie at 0.5 and do decay, yet callers must expect the cap here.
  EXPECT_EQ(biquad_ring_time(BiquadCoeffs{1, 0, 0, -1.0, 0.25}, 55), 55);    // double pole: no estimate
  EXPECT_EQ(biquad_ring_time(BiquadCoeffs{0, 0, 0, -1.0, 0.5}, 55), 0);      // nothing comes out
  EXPECT_EQ(biquad_ring_time(BiquadCoeffs{std::nan(""), 0, 0, -1.0, 0.5}, 55), 55);
  EXPECT_EQ(biquad_ring_time(BiquadCoeffs{1, 0, 0, std::nan(""), 0.5}, 55), 55);
  const double tight = biquad_ring_time(voice(FilterShape::Lowpass, 1000, 12.0), 10);
  EXPECT_EQ(tight, 10);
}

TEST(BiquadSection, ChannelsAreIndependentAndIdleDecaysToRest) {
  BiquadSection s;
  biquad_section_set(s, design(FilterShape::Lowpass, 1000, 0.7071));
  EXPECT_TRUE(biquad_section_at_rest(s));
  biquad_section_process(s, 1.0f, 0.0f);
  // The left impulse must leave no trace in the right channel's state.
  EXPECT_EQ(s.right.y1, 0.0);
  EXPECT_FALSE(biquad_section_at_rest(s));

  int steps = 0;
  // The step limit only keeps a failing test from looping forever.
  while (!biquad_section_at_rest(s) && steps < 100000) {
    biquad_section_idle(s);
    ++steps;
  }
  EXPECT_TRUE(biquad_section_at_rest(s));
  // This filter shrinks by about 9% per sample, so decaying to the smallest double would take some
  // 8000 steps. The bound therefore requires that tiny states count as rest, or are flushed, well
  // before that.
  EXPECT_LT(steps, 3000);
  EXPECT_EQ(s.right.x1, 0.0);  // the silent channel was never stepped

  biquad_section_process(s, 0.3f, 0.3f);
  biquad_section_clear(s);
  EXPECT_TRUE(biquad_section_at_rest(s));
  EXPECT_EQ(s.left.y1, 0.0);
}

TEST(BiquadSection, OutputsAreRoundedToF32StatesAreNot) {
  BiquadSection s;
  biquad_section_set(s, BiquadCoeffs{1.0 / 3.0, 0, 0, 0, 0});
  const SamplePair y = biquad_section_process(s, 1.0f, 1.0f);
  EXPECT_EQ(y.left, static_cast<float>(1.0 / 3.0));
  // 1/3 as a float differs from the double by about 1e-8, so this exact match fails if the rounded
  // output is ever fed back as state.
  EXPECT_EQ(s.left.y1, 1.0 / 3.0);
}

}  // namespace
}  // namespace vorn
