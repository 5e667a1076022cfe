/*
 * Checks the wavetable builder and the oscillator that reads it, comparing the shape of each built
 * set with values worked out independently. The cases start with table geometry and refused rates,
 * move on to what each level holds, then to phase wrapping, interpolation and blending between
 * levels, and finish with oscillator output over time. Spectral claims are measured by correlating
 * tables or rendered samples with sines and cosines. Where a test repeats the reader's float
 * arithmetic it compares exactly, so reordering that arithmetic can fail a case.
 */
#include "dsp/src/waveform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Levels lie back to back in one array, so level 30 of a 2048-point set starts at element 61440.
// The index is not checked, and the pointer borrows the table's storage.
const float* level(const Wavetable& t, uint64_t i) { return t.data.data() + i * t.size; }

// Amplitude of harmonic k in one level, by direct correlation.
double harmonic(const Wavetable& t, uint64_t lvl, uint64_t k) {
  const float* v = level(t, lvl);
  double s = 0.0, c = 0.0;
  for (uint64_t j = 0; j < t.size; ++j) {
    const double a = kTwoPi * double(k) * double(j) / double(t.size);
    s += v[j] * std::sin(a);
    c += v[j] * std::cos(a);
  }
  // The factor 2/size turns the sums into an amplitude for 0 < k < size/2; at either end of that
  // range it would read double.
  return std::hypot(s, c) * 2.0 / double(t.size);
}

TEST(Wavetable, SizeAndLevelsFollowTheRate) {
  struct Case { double rate; uint64_t size, levels; };
  // The size changes just above 24000 and 88200, with both bounds belonging to the smaller size.
  // Level counts are three per octave: 2048 points give 3 * 11 = 33, 16384 give 3 * 14 = 42.
  const Case cases[] = {
      {8000.0, 2048, 33}, {24000.0, 2048, 33}, {24000.5, 4096, 36}, {44100.0, 4096, 36},
      {88200.0, 4096, 36}, {88200.0001, 16384, 42}, {192000.0, 16384, 42},
  };
  for (const auto& c : cases) {
    for (uint8_t variant = 0; variant < 4; ++variant) {
      const WavetableBuild b = wavetable_build(variant, c.rate);
      // Status 255 marks a usable value and 0 a refusal; the assert stops before a refused table's
      // fields are read.
      ASSERT_EQ(b.status, 255) << c.rate;
      EXPECT_EQ(b.value.size, c.size) << c.rate;
      EXPECT_EQ(b.value.levels, c.levels) << c.rate;
      EXPECT_EQ(b.value.len, c.size * c.levels);
      EXPECT_EQ(b.value.data.size(), c.size * c.levels);
      EXPECT_EQ(b.value.plain_below, variant == 0 ? float(c.rate) * 0.25f : 0.0f);
    }
  }
  const WavetableBuild b = wavetable_build(1, 48000.0);
  EXPECT_EQ(b.value.rate_per_point, 48000.0f / 4096.0f);
  EXPECT_EQ(b.value.points_per_hz, 4096.0f / 48000.0f);
}

TEST(Wavetable, RefusesBadRates) {
  // The last two are finite positive doubles that fail only as floats: 1e-50 becomes zero and 1e39
  // becomes infinity.
  const double bad[] = {0.0, -44100.0, std::nan(""), std::numeric_limits<double>::infinity(),
                        1e-50, 1e39};
  for (double r : bad) {
    EXPECT_EQ(wavetable_build(2, r).status, 0) << r;
    EXPECT_EQ(wavetable_new(r).status, 0) << r;
  }
  EXPECT_EQ(wavetable_build(0, 1.0).status, 255);  // tiny but representable
}

TEST(Wavetable, LevelHarmonicsFallByThirdsOfAnOctave) {
  struct Case { uint64_t size, lvl, h; };
  // The limit is size/2 divided by 2^(level/3), rounded down. For 2048 points, level 30 gives
  // 1024/1024 = 1, while level 31 gives about 0.79 and so 0, a silent level.
  const Case cases[] = {{4096, 0, 2048}, {4096, 3, 1024}, {4096, 6, 512}, {2048, 30, 1},
                        {2048, 31, 0}, {4096, 33, 1}, {4096, 34, 0}, {16384, 39, 1}, {16384, 40, 0}};
  for (const auto& c : cases) EXPECT_EQ(wavetable_level_harmonics(c.size, c.lvl), c.h) << c.size << " " << c.lvl;
}

TEST(Wavetable, SineSetIsNormalisedAndCopiedUpToItsLastAudibleLevel) {
  const Wavetable t = wavetable_build(0, 24000.0).value;
  float peak = 0.0f;
  for (uint64_t j = 0; j < t.size; ++j) peak = std::max(peak, std::fabs(level(t, 0)[j]));
  EXPECT_EQ(peak, 1.0f);
  for (uint64_t j = 0; j < t.size; ++j) {
    ASSERT_EQ(level(t, 30)[j], level(t, 0)[j]);
    ASSERT_EQ(level(t, 31)[j], 0.0f);
    ASSERT_EQ(level(t, 32)[j], 0.0f);
    ASSERT_NEAR(level(t, 0)[j], std::sin(kTwoPi * j / 2048.0), 1e-6);
  }
}

TEST(Wavetable, SquareLevelsHoldOddHarmonicsUpToTheirLimit) {
  const Wavetable t = wavetable_build(1, 48000.0).value;
  const double a1 = harmonic(t, 0, 1);
  EXPECT_GT(a1, 1.0);  // 4/pi scaled so the band-limited peak is 1
  // A square's odd harmonic k has amplitude a1/k, so multiplying by k brings it back to a1. Level
  // 0 reaches 2048, making 2047 its highest odd harmonic; level 3 halves that to 1024, hence 1023
  // below.
  EXPECT_NEAR(harmonic(t, 0, 2047) * 2047.0, a1, a1 * 1e-3);
  EXPECT_LT(harmonic(t, 0, 2046), 1e-6);
  EXPECT_NEAR(harmonic(t, 3, 1023) * 1023.0, a1, a1 * 1e-3);
  EXPECT_LT(harmonic(t, 3, 1025), 1e-6);
  EXPECT_LT(harmonic(t, 3, 1024), 1e-6);

  // Sawtooth carries every harmonic; triangle only odd ones falling as 1/k^2.
  const Wavetable saw = wavetable_build(2, 48000.0).value;
  // Level 6 is limited to 512 harmonics, and the limit itself is included: 512 is present and 513
  // is gone.
  EXPECT_NEAR(harmonic(saw, 6, 512) * 512.0, harmonic(saw, 6, 1), 1e-3);
  EXPECT_LT(harmonic(saw, 6, 513), 1e-6);
  const Wavetable tri = wavetable_build(3, 48000.0).value;
  EXPECT_NEAR(harmonic(tri, 0, 3) * 9.0, harmonic(tri, 0, 1), 1e-4);
  EXPECT_LT(harmonic(tri, 0, 2), 1e-6);
}

TEST(Wavetable, NewUsesTheFixedSineOnEveryAudibleLevel) {
  for (double rate : {24000.0, 48000.0, 96000.0}) {
    const Wavetable t = wavetable_new(rate).value;
    const std::vector<float>& sine = fixed_sine_table(t.size);
    EXPECT_EQ(sine[t.size / 4], 1.0f);
    EXPECT_EQ(sine[0], 0.0f);
    EXPECT_EQ(sine[t.size / 2], 0.0f);
    // The last level that still holds the fundamental is 3 * log2(size/2): 30, 33 or 39. Those
    // above it must be exact zeros.
    const uint64_t last = t.levels == 33 ? 30 : t.levels == 36 ? 33 : 39;
    for (uint64_t i = 0; i < t.levels; ++i)
      for (uint64_t j = 0; j < t.size; ++j)
        ASSERT_EQ(level(t, i)[j], i <= last ? sine[j] : 0.0f) << rate << " " << i << " " << j;
  }
  for (uint64_t size : {2048u, 4096u, 16384u}) {
    const std::vector<float>& sine = fixed_sine_table(size);
    for (uint64_t j = 0; j < size; ++j)
      ASSERT_NEAR(sine[j], std::sin(kTwoPi * double(j) / double(size)), 2.3e-7);
  }
}

TEST(Wavetable, WrapKeepsPhasesInsideThePeriod) {
  struct Case { double x, wrapped; };
  // The result lies in [0, period), so 2048 itself maps to 0. Inputs several periods away must
  // work too: -6000 + 3 * 2048 = 144.
  const Case cases[] = {{-0.5, 2047.5}, {5000.25, 904.25}, {2048.0, 0.0}, {3000.0, 952.0},
                        {0.0, 0.0}, {-6000.0, 144.0}, {2047.75, 2047.75}};
  for (const auto& c : cases) {
    EXPECT_EQ(wavetable_wrap(c.x, 2048.0), c.wrapped) << c.x;
    EXPECT_EQ(wavetable_wrap(float(c.x), 2048.0f), float(c.wrapped)) << c.x;
  }
}

// A hand-made table whose points lie on a polynomial shows which stencil runs:
// a stencil reproduces polynomials up to its own order exactly.
Wavetable polynomial_table(int power) {
  Wavetable t;
  t.size = 2048;
  t.levels = 1;
  t.len = 2048;
  t.data.resize(2048);
  // Squares stay exact in float over the whole table, but fourth powers are exact for certain only
  // up to j = 64, so the quartic checks read near point 10.
  for (int j = 0; j < 2048; ++j) t.data[j] = float(std::pow(double(j), power));
  t.rate_per_point = 48000.0f / 2048.0f;
  t.points_per_hz = 2048.0f / 48000.0f;
  return t;
}

TEST(Wavetable, ReadFramePicksItsStencilByStep) {
  const Wavetable square = polynomial_table(2);
  const Wavetable quartic = polynomial_table(4);
  struct Case { const Wavetable* t; float step; double expected; };
  // Position 10.5 tells the stencils apart: a straight line gives (100 + 121) / 2 = 110.5, while
  // the true square is 110.25. Steps of 0.3 and up must run linear, 0.2 quadratic and 0.1 quartic.
  const Case cases[] = {
      {&square, 0.3f, 110.5},      // linear between 100 and 121
      {&square, 1.0f, 110.5},
      {&square, 0.2f, 110.25},     // quadratic: exact on x^2
      {&quartic, 0.1f, 12155.0625},  // quartic: exact on x^4
  };
  for (const auto& c : cases)
    EXPECT_NEAR(wavetable_read_frame(*c.t, 0, c.step, 10.5, 10), c.expected, 1e-6) << c.step;
  // The quadratic stencil is not exact on x^4, so 0.2 must not run the quartic one.
  EXPECT_GT(std::fabs(wavetable_read_frame(quartic, 0, 0.2f, 10.5, 10) - 12155.0625), 1.0);
}

TEST(Wavetable, ReadUsesLevelZeroBelowAQuarterRateOnlyForTheSineSet) {
  const Wavetable sine = wavetable_build(0, 48000.0).value;
  const Wavetable square = wavetable_build(1, 48000.0).value;
  const double pos = 1000.25;
  const float expect_sine = level(sine, 0)[1000] + 0.25f * (level(sine, 0)[1001] - level(sine, 0)[1000]);
  // All three rates lie below 48000/4 = 12000, where the sine set skips level blending. Even 100
  // Hz steps about 8.5 points per sample, so the linear stencil applies.
  for (float rate : {100.0f, 5000.0f, 11000.0f}) EXPECT_EQ(wavetable_read(sine, pos, rate), expect_sine);
  // The square set at 5 kHz blends the two levels around 3 log2(s) + 1.
  const float s = 5000.0f / square.rate_per_point;
  // Here s is about 426.7, so l is about 27.21: level 27 blended with 28 at weight 0.21. The added
  // 1 keeps harmonics under Nyquist: level 27 holds 4, up to 20 kHz, whereas level 26 holds 5 and
  // would reach 25 kHz.
  const float l = std::log2(s) * 1200.0f / 400.0f + 1.0f;
  const uint64_t l0 = uint64_t(l);
  const float w = l - float(l0);
  auto lin = [&](uint64_t lv) {
    const float* v = level(square, lv);
    return v[1000] + 0.25f * (v[1001] - v[1000]);
  };
  const float a = lin(l0), b = lin(l0 + 1);
  EXPECT_EQ(wavetable_read(square, pos, 5000.0f), a + (b - a) * w);
}

TEST(WavetableOsc, BlocksEndOnMultiplesOf128) {
  const Wavetable t = wavetable_build(2, 48000.0).value;
  WavetableOsc osc;
  const float step = 440.0f * t.points_per_hz;
  const float rate = 440.0f;
  double expected = 0.0;
  // Starting at 130 makes the first block a short one, 130 to 255, or 126 samples; block_quads is
  // that length rounded down to a multiple of four.
  for (uint64_t n = 130; n < 258; ++n) {
    wavetable_oscillator_tick(osc, t, n, rate, step, false);
    if (n == 130) {
      EXPECT_EQ(osc.block_len, 126u);
      EXPECT_EQ(osc.block_quads, 124u);
    }
    expected += step;
    // Single-precision phases inside a block, re-derived at the block's end.
    EXPECT_NEAR(osc.position, std::fmod(expected, 4096.0), 5e-3) << n;
    if (n == 255) {
      EXPECT_EQ(osc.block_start, 130u);
      // At the last sample of the block the position already points at sample 256. It comes from
      // the block's base plus one float product, so rounding from the single steps is not carried
      // into the next block.
      EXPECT_EQ(osc.position, wavetable_wrap(osc.block_base + double(step * 126.0f), 4096.0));
    }
    if (n == 256) {
      EXPECT_EQ(osc.block_start, 256u);
      EXPECT_EQ(osc.block_len, 128u);
    }
  }
}

// Goertzel power of one frequency over a Hann-windowed signal.
double tone_level(const std::vector<float>& x, double hz, double sr) {
  const double w = kTwoPi * hz / sr;
  double re = 0.0, im = 0.0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; ++i) {
    const double win = 0.5 - 0.5 * std::cos(kTwoPi * double(i) / double(n));
    re += x[i] * win * std::cos(w * double(i));
    im -= x[i] * win * std::sin(w * double(i));
  }
  // A tone of amplitude A sums to A * n / 4, one half from the window's mean and one half from the
  // correlation, so the division gives back A.
  return std::hypot(re, im) / (double(n) * 0.25);
}

TEST(WavetableOsc, OneKilohertzHasItsPitchAndNoAliases) {
  const double sr = 44100.0;
  // Sine: zero crossings over one second give the frequency.
  {
    const Wavetable t = wavetable_build(0, sr).value;
    WavetableOsc osc;
    const float step = 1000.0f * t.points_per_hz;
    float prev = 0.0f;
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (uint64_t n = 0; n < 44100 * 2; ++n) {
      const float v = wavetable_oscillator_tick(osc, t, n, step * t.rate_per_point, step, false);
      // Testing prev strictly and v with equality counts a sample that lands exactly on zero once.
      if (n > 0 && prev < 0.0f && v >= 0.0f) {
        // Places the crossing between the two samples by a straight line: prev = -0.2 and v = 0.6
        // give 0.25 of a sample after n - 1.
        const double at = double(n - 1) + prev / (prev - v);
        if (first < 0.0) first = at;
        last = at;
        ++crossings;
      }
      prev = v;
    }
    // N crossings enclose N - 1 periods.
    const double hz = (crossings - 1) * sr / (last - first);
    EXPECT_NEAR(hz, 1000.0, 0.01);
  }
  // Sawtooth: every image that folds back below Nyquist stays far under the
  // fundamental, because the level holds no harmonic above it.
  {
    const Wavetable t = wavetable_build(2, sr).value;
    WavetableOsc osc;
    const float step = 1000.0f * t.points_per_hz;
    std::vector<float> x(44100);
    for (uint64_t n = 0; n < x.size(); ++n)
      x[n] = wavetable_oscillator_tick(osc, t, n, step * t.rate_per_point, step, false);
    const double fundamental = tone_level(x, 1000.0, sr);
    EXPECT_GT(fundamental, 0.5);
    EXPECT_NEAR(tone_level(x, 2000.0, sr) * 2.0, fundamental, fundamental * 0.02);
    double worst = 0.0;
    // Harmonic m would fold to 44100 - 1000 * m, from 21100 Hz at m = 23 down to 100 Hz at m = 44.
    // Harmonic 22, at 22000 Hz, is still below Nyquist and belongs in the signal. The images fall
    // 100 Hz off the true harmonics, so the two can be measured apart.
    for (int m = 23; m <= 44; ++m) worst = std::max(worst, tone_level(x, sr - 1000.0 * m, sr));
    EXPECT_LT(20.0 * std::log10(worst / fundamental), -70.0);
  }
}

}  // namespace
}  // namespace vorn
