#include "dsp/src/rounded_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorn {
namespace {

constexpr double kTwoPi = 6.283185307179586;

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// A reproducible spread of doubles in [lo, hi).
std::vector<double> spread(double lo, double hi, int count, uint64_t seed) {
  std::vector<double> v;
  v.reserve(count);
  for (int i = 0; i < count; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    v.push_back(lo + (hi - lo) * static_cast<double>(seed >> 11) * 0x1p-53);
  }
  return v;
}

TEST(RoundedMath, SineOfTurnsRoundsLikeTheLibmSine) {
  std::vector<double> turns = spread(0.0, 1.0, 400000, 1);
  const std::vector<double> negative = spread(-1.0, 0.0, 100000, 2);
  turns.insert(turns.end(), negative.begin(), negative.end());
  for (const std::vector<double>& wide : {spread(1.0, 2.0, 50000, 3), spread(-2.0, -1.0, 50000, 4)})
    turns.insert(turns.end(), wide.begin(), wide.end());
  // Zeros, peaks and their neighbours, where the f32 grid is finest or the
  // quadrant changes.
  for (double q : {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875}) {
    double x = q;
    for (int i = 0; i < 64; ++i) {
      turns.push_back(x);
      turns.push_back(-x);
      x = std::nextafter(x, 2.0);
    }
    for (double d : {1e-12, 1e-9, 1e-7, 1e-5}) {
      turns.push_back(q + d);
      turns.push_back(q - d);
    }
  }
  int fast = 0;
  for (double t : turns) {
    const float want = static_cast<float>(std::sin(kTwoPi * t));
    ASSERT_EQ(bits(sine_turns_f32(t)), bits(want)) << t;
    float out;
    fast += sine_turns_fast(t, out);
  }
  // The polynomial must decide nearly every value, or the saving is lost.
  EXPECT_GT(fast, static_cast<int>(turns.size()) - 2000);
}

// A source's decay, sample by sample: the anchored power must give the same
// f32 as the direct one on every sample and call libm only now and then.
TEST(RoundedMath, AnchoredPowerFollowsADecayExactly) {
  struct Case { double level; double decay_s; double step_sign; };
  for (const Case c : {Case{0.3, 4.0, 1.0}, Case{-0.8, 0.5, 1.0}, Case{1.0, 0.02, 1.0}, Case{2e-5, 1.0, 1.0},
                       Case{5.0, 2.0, -1.0}}) {
    const double base = 9.999999747378752e-6 / std::fabs(c.level);
    const double log_base = std::log(base);
    PowAnchor anchor;
    const int samples = static_cast<int>(c.decay_s * 48000.0);
    int libm_calls = 0;
    for (int i = 0; i < samples; ++i) {
      const double h = i / 48000.0;
      const double x = c.step_sign > 0 ? h / c.decay_s : 1.0 - h / c.decay_s;
      const double before = anchor.x0;
      const float got = anchored_scaled_pow_f32(anchor, c.level, base, log_base, x);
      ASSERT_EQ(bits(got), bits(static_cast<float>(c.level * std::pow(base, x)))) << c.level << " " << i;
      libm_calls += anchor.x0 != before;
    }
    // Every 1/256 of a log unit at most, plus a few guard misses.
    const double expected = std::fabs(log_base) * 256.0 + 1.0;
    EXPECT_LT(libm_calls, expected + 50) << c.level;
    if (samples > 4 * expected) {
      EXPECT_LT(libm_calls, samples / 4) << c.level;
    }
  }
  // Jumps back and forth and a NaN exponent still give the direct value.
  PowAnchor anchor;
  const double base = 9.999999747378752e-6 / 0.5;
  for (double x : {0.1, 0.9, 0.1000001, std::nan(""), 0.5, 0.5}) {
    const float want = static_cast<float>(0.5 * std::pow(base, x));
    const float got = anchored_scaled_pow_f32(anchor, 0.5, base, std::log(base), x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(bits(got), bits(want)) << x;
    }
  }
}

// A source's phase as the render advances it: steady f32 steps (rotated),
// steps that change every sample (evaluated) and a change back and forth.
TEST(RoundedMath, RotorFollowsAnAdvancingPhaseExactly) {
  const double sr = 48000.0;
  const float inv_sr = static_cast<float>(1.0 / sr);
  struct Case { double hz; int changing_every; double start; };
  for (const Case c : {Case{440.0, 0, 0.0}, Case{27.5, 0, 0.3}, Case{23999.0, 0, 0.0}, Case{-3000.0, 0, 0.9},
                       Case{1234.5, 1, 0.1}, Case{880.0, 500, 0.5}, Case{12000.0, 0, 0.0}}) {
    SineRotor rotor;
    double phase = c.start;
    int rotated = 0;
    const int samples = 96000;
    for (int i = 0; i < samples; ++i) {
      const bool was_running = rotor.left > 0;
      const float got = rotor_sine_f32(rotor, phase);
      ASSERT_EQ(bits(got), bits(static_cast<float>(std::sin(kTwoPi * phase)))) << c.hz << " " << i;
      rotated += was_running;
      double hz = c.hz;
      if (c.changing_every == 1) hz += 0.001 * (i % 7);
      if (c.changing_every > 1 && (i / c.changing_every) % 2 == 1) hz *= 1.5;
      const float step = static_cast<float>(hz) * inv_sr;
      phase += step;
      phase -= std::trunc(phase);
      rotor_advance(rotor, step, phase);
      // Someone else moving the phase mid-run is seen, not rotated past.
      if (i == samples / 2) phase = std::fmod(phase + 0.37, 1.0);
    }
    if (c.changing_every == 1) {
      EXPECT_EQ(rotated, 0) << c.hz;
    } else {
      EXPECT_GT(rotated, samples * 9 / 10) << c.hz;  // 31 of every 32 samples
    }
  }
}

TEST(RoundedMath, OutOfReachArgumentsFallBackToLibm) {
  float out;
  EXPECT_FALSE(sine_turns_fast(std::nan(""), out));
  EXPECT_FALSE(sine_turns_fast(1e300, out));
  // Far from the unit range the argument's own rounding decides the f32.
  for (double t : {1.75, -1.9, 2.5, 1000.25, 1e6 + 0.1, 1e7 + 0.25}) {
    EXPECT_EQ(bits(sine_turns_f32(t)), bits(static_cast<float>(std::sin(kTwoPi * t)))) << t;
  }
  for (double t : {1000.25, 1e6 + 0.1}) {
    SineRotor rotor;
    EXPECT_EQ(bits(rotor_sine_f32(rotor, t)), bits(static_cast<float>(std::sin(kTwoPi * t)))) << t;
  }
  // A base of 0 (an infinite level) and of +inf give libm's answer.
  for (double base : {0.0, std::numeric_limits<double>::infinity()}) {
    PowAnchor anchor;
    for (double x : {0.5, 0.5001}) {
      const float got = anchored_scaled_pow_f32(anchor, 1.0, base, std::log(base), x);
      EXPECT_EQ(bits(got), bits(static_cast<float>(std::pow(base, x)))) << base;
    }
  }
}

TEST(RoundedMath, SineTurnsCloseStaysWithinAFewUlpsOfLibm) {
  double worst = 0.0;
  for (int i = -400000; i <= 400000; ++i) {
    const double t = i * 4.7e-6 + 1e-9 * (i % 7);  // |t| < 1.9, off the grid points
    worst = std::max(worst, std::fabs(sine_turns_close(t) - std::sin(kTwoPi * t)));
  }
  EXPECT_LT(worst, 3e-15);
  for (double t : {0.0, 0.25, 0.5, 0.75, -0.25, 1.0, 1.5}) {
    EXPECT_NEAR(sine_turns_close(t), std::sin(kTwoPi * t), 3e-15) << t;
  }
}

}  // namespace
}  // namespace vorn
