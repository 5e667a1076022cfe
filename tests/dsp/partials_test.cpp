/*
 * Checks a synthesiser that builds plucked and bowed tones from decaying partials. partials_start
 * loads a state from the pool with a note's parameters, pitch and onset, and partials_step then
 * renders one sample for the time it is given. Bend and release are written into the state after
 * the start and take effect while stepping. Several tests cut the note down to one partial, so
 * that pitch and level follow a simple formula.
 */
#include "dsp/src/partials.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

PartialsParams pluck(uint64_t count) {
  PartialsParams p;
  p.pickup_tag = 0;
  p.count = count;
  p.players = 1;
  p.position = 0.13f;
  p.width = 0.01f;
  p.level = 1.0f;
  return p;
}

std::vector<float> render(PartialsState& s, std::size_t frames, double onset = 0.0) {
  std::vector<float> out(frames);
  // onset must match the one given to partials_start. Time comes from the frame index and not from
  // a running sum, so rounding does not build up over long renders.
  for (std::size_t i = 0; i < frames; ++i) out[i] = partials_step(s, onset + i / kRate);
  return out;
}

TEST(Partials, KeepsPartialsBelowTheBandLimit) {
  struct Case { double f0; float stiffness; uint64_t count; uint64_t kept; };
  // The limit 16000 / 1.1 is about 14545 Hz. At 200 Hz partial 72 lies at 14400 and partial 73 at
  // 14600, so 72 stay. With stiffness 0.01 partial n lies at n x f0 x sqrt(1 + 0.01 n^2): about
  // 14181 Hz for n = 37 and 14932 Hz for n = 38.
  const Case cases[] = {
      {100.0, 0.0f, 128, 128},   // 12800 Hz lies below 16000/1.1
      {200.0, 0.0f, 128, 72},
      {20000.0, 0.0f, 128, 1},   // the first partial already fails: one still sounds
      {100.0, 0.0f, 5, 5},
      {100.0, 0.01f, 128, 37},   // stiffness pushes the upper partials out
  };
  auto pool = partials_pool_new(kRate, 1);
  for (const auto& c : cases) {
    auto p = pluck(c.count);
    p.stiffness = c.stiffness;
    partials_start(pool[0], p, c.f0, 0.0);
    EXPECT_EQ(pool[0].kept, c.kept) << c.f0 << " " << c.stiffness;
  }
}

TEST(Partials, SinglePartialSoundsAtItsStiffFrequency) {
  struct Case { double f0; float stiffness; };
  for (const Case c : {Case{440.0, 0.0f}, Case{110.0, 0.02f}}) {
    auto pool = partials_pool_new(kRate, 1);
    auto p = pluck(1);
    p.stiffness = c.stiffness;
    partials_start(pool[0], p, c.f0, 0.0);
    const auto out = render(pool[0], 48000);
    // Stiffness 0.02 raises 110 Hz to about 111.09 Hz. That is 17 cents, so a missing stiffness
    // term would fail the 0.1 cent tolerance.
    const double expected = c.f0 * std::sqrt(1.0 + c.stiffness);
    EXPECT_NEAR(test::cents_between(test::zero_crossing_hz(out, kRate, 100), expected), 0.0, 0.1) << c.f0;
  }
}

TEST(Partials, PluckAtTheMiddleHasNoEvenPartials) {
  auto pool = partials_pool_new(kRate, 1);
  auto p = pluck(8);
  p.position = 0.5f;
  p.width = 0.0f;
  partials_start(pool[0], p, 200.0, 0.0);
  // Plucking the middle does not excite the even modes, because sin(n pi / 2) is zero for even n.
  // weights[n - 1] belongs to partial n.
  for (int n = 2; n <= 8; n += 2) EXPECT_LT(std::fabs(pool[0].weights[n - 1]), 1e-12f) << n;
  const auto out = render(pool[0], 24000);
  const double odd = test::tone_level(out, 600.0, kRate, 4800, 24000);
  const double even = test::tone_level(out, 400.0, kRate, 4800, 24000);
  EXPECT_GT(odd, 1e-3);
  EXPECT_LT(even, odd * 1e-4);
}

TEST(Partials, PluckDecaysByItsLossAndFasterAfterTheRelease) {
  auto pool = partials_pool_new(kRate, 2);
  auto p = pluck(1);
  p.loss_b1 = 3.0f;
  p.release_b1 = 20.0f;
  partials_start(pool[0], p, 300.0, 0.0);
  partials_start(pool[1], p, 300.0, 0.0);
  pool[1].release_set = 1;  // released at 0.5 s
  pool[1].release_time = 0.5;
  const auto held = render(pool[0], 48000);
  const auto released = render(pool[1], 48000);
  const double early = test::rms(held, 4800, 9600);    // 0.1..0.2 s
  const double late = test::rms(held, 28800, 33600);   // 0.6..0.7 s
  // The windows are equally long and 0.5 s apart, so their ratio is the decay over that time:
  // exp(-1.5), about 0.223.
  EXPECT_NEAR(late / early, std::exp(-3.0 * 0.5), 0.01);
  // Up to the release both agree; 0.15 s after it the extra damping has taken exp(-20 * 0.15).
  EXPECT_NEAR(test::rms(released, 19200, 24000), test::rms(held, 19200, 24000), 1e-6);
  // 480 frames hold three whole periods of 300 Hz, centred 0.15 s after the release. Dividing by
  // the held note removes the loss both share and leaves exp(-3), about 0.05.
  const std::size_t from = 30960, to = 31440;  // 0.645..0.655 s
  EXPECT_NEAR(test::rms(released, from, to) / test::rms(held, from, to), std::exp(-20.0 * 0.15), 0.003);
}

TEST(Partials, DecayedAmplitudesEndAtZeroNotSubnormal) {
  auto pool = partials_pool_new(kRate, 1);
  auto p = pluck(128);
  p.players = 4;
  p.loss_b1 = 2.0f;
  p.loss_b3 = 1e-7f;
  partials_start(pool[0], p, 55.0, 0.0);
  // After 40 s loss_b1 alone has brought the level down to exp(-80), about 2e-35, well under the
  // 1e-30 tested below. Amplitudes have to be set to zero there, because many processors handle
  // subnormal numbers far more slowly.
  render(pool[0], 48000 * 40);
  int lingering = 0;
  for (float a : pool[0].amp) lingering += a != 0.0f && std::fabs(a) <= 1e-30f;
  EXPECT_EQ(lingering, 0);
}

TEST(Partials, OnePlayerUsesTheSpreadsDirectlyAndFirstStepUpdates) {
  auto pool = partials_pool_new(kRate, 1);
  auto p = pluck(4);
  p.spread[0] = 30.0f;
  p.spread[1] = 0.2f;
  p.spread[2] = 5.0f;
  p.spread[3] = 12.0f;
  partials_start(pool[0], p, 220.0, 0.0);
  const PartialsPlayer& pl = pool[0].player[0];
  // With one player the detune and delay spreads are ignored, whereas vibrato rate and depth are
  // taken exactly as given.
  EXPECT_EQ(pl.detune, 0.0f);
  EXPECT_EQ(pl.delay, 0.0f);
  EXPECT_EQ(pl.vib_rate, 5.0f);
  EXPECT_EQ(pl.vib_depth, 12.0f);
  partials_step(pool[0], 0.0);
  // The first step refreshes the oscillator steps at once and then counts down, so 31 more steps
  // pass before the next refresh.
  EXPECT_EQ(pool[0].countdown, 31u);
  EXPECT_GT(pool[0].step[0], 0.0f);
  EXPECT_NE(pool[0].cos[0], 1.0f);

  p.players = 3;
  partials_start(pool[0], p, 220.0, 0.0);
  for (int j = 0; j < 3; ++j) {
    const PartialsPlayer& q = pool[0].player[j];
    EXPECT_LE(std::fabs(q.detune), 30.0f);
    EXPECT_LE(q.delay, 0.2f);
    EXPECT_GE(q.vib_rate, 0.85f * 5.0f);
    EXPECT_LE(q.vib_rate, 1.15f * 5.0f);
  }
}

TEST(Partials, DeterministicForTheSameNoteAndBendRaisesPitch) {
  auto pool = partials_pool_new(kRate, 2);
  auto p = pluck(16);
  p.players = 4;
  p.excitation = kPartialsBow;
  p.width = 0.05f;
  p.noise_level = 0.01f;
  p.noise_hz = 2000.0f;
  p.spread[0] = 8.0f;
  // Equal settings, pitch and onset must give the same samples bit for bit, although four players
  // are detuned and noise is mixed in. Random values therefore may not depend on the pool entry or
  // on earlier notes.
  partials_start(pool[0], p, 150.0, 1.25);
  partials_start(pool[1], p, 150.0, 1.25);
  const auto a = render(pool[0], 4000, 1.25);
  const auto b = render(pool[1], 4000, 1.25);
  EXPECT_EQ(a, b);
  for (float x : a) ASSERT_TRUE(std::isfinite(x));
  EXPECT_GT(test::rms(a, 2000, 4000), 1e-3);

  auto one = pluck(1);
  partials_start(pool[0], one, 200.0, 0.0);
  // bend counts semitones, so 12 doubles 200 Hz to 400 Hz. It acts on a note that has already
  // started.
  pool[0].bend = 12.0f;
  const auto up = render(pool[0], 24000);
  EXPECT_NEAR(test::cents_between(test::zero_crossing_hz(up, kRate, 100), 400.0), 0.0, 0.1);
}

TEST(Partials, PartialsPastTheGuardAreSilencedWhileBending) {
  auto pool = partials_pool_new(kRate, 1);
  // 12000 Hz is under the start limit of about 14545 Hz, so the partial is kept. The guard at 0.45
  // x 48000 = 21600 Hz is a separate check that applies while stepping.
  partials_start(pool[0], pluck(1), 12000.0, 0.0);
  pool[0].bend = 12.0f;  // 24000 Hz lies above 0.45 of the rate
  const auto out = render(pool[0], 2000);
  EXPECT_EQ(test::rms(out, 0, 2000), 0.0);
}

TEST(Partials, PluckNoiseBurstFadesAway) {
  auto pool = partials_pool_new(kRate, 1);
  auto p = pluck(1);
  // With the partials at level 0 only the noise is left, so comparing the first 20 ms with 0.4 to
  // 0.5 s measures the burst's own fade.
  p.level = 0.0f;
  p.noise_level = 1.0f;
  p.noise_hz = 3000.0f;
  partials_start(pool[0], p, 100.0, 0.0);
  const auto out = render(pool[0], 24000);
  EXPECT_GT(test::rms(out, 0, 960), 1e-3);
  EXPECT_LT(test::rms(out, 19200, 24000), test::rms(out, 0, 960) * 1e-4);
}

TEST(Partials, NoSourceRendersSilence) {
  auto pool = partials_pool_new(kRate, 1);
  // Tag 2 is what a new pool entry holds before a start and stands for no source. Stepping it does
  // no refresh, which is why countdown stays at 0.
  EXPECT_EQ(pool[0].params.pickup_tag, 2u);
  EXPECT_EQ(partials_step(pool[0], 0.0), 0.0f);
  EXPECT_EQ(pool[0].countdown, 0u);
}

TEST(Partials, ParamsCheck) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { const char* what; void (*edit)(PartialsParams&); bool ok; };
  // Static storage lets the lambdas use these values without a capture; a capturing lambda does
  // not convert to the plain function pointer in Case.
  static float s_nan, s_inf;
  s_nan = nan;
  s_inf = inf;
  // The limits themselves are allowed: pickup 0.5 and count 128 pass, 0.51 and 129 do not. Values
  // the note does not use are not checked, such as the pickup under tag 0 or body entries past
  // body_count. The width limit depends on the excitation, so 0.6 fails for a pluck while 2 passes
  // for a bow.
  const Case cases[] = {
      {"base", [](PartialsParams&) {}, true},
      {"pickup 0.5", [](PartialsParams& p) { p.pickup_tag = 1; p.pickup = 0.5f; }, true},
      {"pickup 0.51", [](PartialsParams& p) { p.pickup_tag = 1; p.pickup = 0.51f; }, false},
      {"absent pickup ignored", [](PartialsParams& p) { p.pickup_tag = 0; p.pickup = s_nan; }, true},
      {"count 0", [](PartialsParams& p) { p.count = 0; }, false},
      {"count 129", [](PartialsParams& p) { p.count = 129; }, false},
      {"count 128", [](PartialsParams& p) { p.count = 128; }, true},
      {"loss nan", [](PartialsParams& p) { p.loss_b3 = s_nan; }, false},
      {"release negative", [](PartialsParams& p) { p.release_b1 = -1.0f; }, false},
      {"body 9", [](PartialsParams& p) { p.body_count = 9; }, false},
      {"body hz 0", [](PartialsParams& p) { p.body_count = 1; p.body[0] = {0.0f, 1.0f, 1.0f}; }, false},
      {"body ok", [](PartialsParams& p) { p.body_count = 1; p.body[0] = {200.0f, 1.0f, 0.0f}; }, true},
      {"garbage past body count", [](PartialsParams& p) { p.body[3] = {s_nan, -1.0f, -1.0f}; }, true},
      {"players 0", [](PartialsParams& p) { p.players = 0; }, false},
      {"players 5", [](PartialsParams& p) { p.players = 5; }, false},
      {"noise hz inf", [](PartialsParams& p) { p.noise_hz = s_inf; }, false},
      {"position 0.6", [](PartialsParams& p) { p.position = 0.6f; }, false},
      {"pluck width 0.6", [](PartialsParams& p) { p.width = 0.6f; }, false},
      {"bow width 2", [](PartialsParams& p) { p.excitation = kPartialsBow; p.width = 2.0f; }, true},
      {"bow width inf", [](PartialsParams& p) { p.excitation = kPartialsBow; p.width = s_inf; }, false},
      {"spread negative", [](PartialsParams& p) { p.spread[2] = -0.1f; }, false},
      {"onset nan", [](PartialsParams& p) { p.onset = s_nan; }, false},
      {"-0 is at least zero", [](PartialsParams& p) { p.stiffness = -0.0f; }, true},
  };
  for (const auto& c : cases) {
    auto p = pluck(8);
    c.edit(p);
    EXPECT_EQ(partials_params_ok(p), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace vorn
