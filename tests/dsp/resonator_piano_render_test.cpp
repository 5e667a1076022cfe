/*
 * Strikes single-key models, renders them, and checks bend, damping, merging, pruning and chunking
 * through both the audio and the exposed state. Two struck pianos with the same model and note get
 * equal inputs, so the merge and chunk tests can use one as the other's reference. Rendering is
 * what moves time on, so in the damper tests the sample counts between pedal calls decide which
 * phase is observed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/resonator_piano_state.h"
#include "tests/dsp/piano_fixture.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr float kRate = 48000.0f;

// The strike's result is not tested here, so a key that the model refused shows up only in the
// later expectations.
std::unique_ptr<ResonatorPiano> struck(const PianoModel& model, std::uint8_t note) {
  auto p = std::move(resonator_piano_new(kRate).value);
  resonator_piano_strike(*p, model, note, 0.6f, {0, 0, 0}, 11u);
  return p;
}

// Returns the left channel and drops the right. Blocks hold at most 32 samples: n = 100 renders
// 32, 32, 32 and 4.
std::vector<float> render(ResonatorPiano& p, std::size_t n) {
  std::vector<float> out(n), right(n);
  for (std::size_t i = 0; i < n; i += 32) {
    const std::size_t m = std::min<std::size_t>(32, n - i);
    resonator_piano_render(p, out.data() + i, m, right.data() + i, m);
  }
  return out;
}

TEST(ResonatorRender, TwelveSemitonesOfBendDoubleTheFrequency) {
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(57, 220, 5)});
  // 12 semitones give 440 Hz; 48 give 220 x 16 = 3520 Hz.
  for (const float bend : {12.0f, 60.0f}) {  // 60 is clamped to 48
    auto p = struck(model, 57);
    resonator_piano_set_pitch(*p, bend);
    const double expected = 220.0 * std::exp2(std::min(bend, 48.0f) / 12.0);
    EXPECT_NEAR(test::zero_crossing_hz(render(*p, 24000), kRate, 100), expected, expected * 1e-4);
    const float re = p->coef_re[0];
    // Setting the same bend again must be exact to the bit, so a bend may not accumulate on
    // coefficients that are already bent.
    resonator_piano_set_pitch(*p, bend);
    EXPECT_EQ(p->coef_re[0], re);
  }
}

TEST(ResonatorRender, ZeroSamplesChangeNothing) {
  const PianoModel model = test::piano_fixture_model({test::piano_damped_key(60, 261.6f)});
  auto p = struck(model, 60);
  // Leaves the counters and states part way through, so an unwanted advance would be visible.
  render(*p, 100);
  const ResonatorPiano before = *p;
  float l[1], r[1];
  // The lengths differ on purpose: an empty left beside one right sample must count as zero
  // samples.
  resonator_piano_render(*p, l, 0, r, 1);
  EXPECT_EQ(p->a_re, before.a_re);
  EXPECT_EQ(p->a_im, before.a_im);
  EXPECT_EQ(p->since_maintenance, before.since_maintenance);
  EXPECT_EQ(p->elapsed, before.elapsed);
  EXPECT_EQ(p->knock.pulse_clock, before.knock.pulse_clock);
  EXPECT_EQ(p->knock.pole_re, before.knock.pole_re);
}

TEST(ResonatorRender, MonoWithoutLongitudinalGivesEqualChannels) {
  const PianoModel model = test::piano_fixture_model({test::piano_damped_key(60, 261.6f)});
  auto p = struck(model, 60);
  std::vector<float> l(64), r(64);
  resonator_piano_render(*p, l.data(), 64, r.data(), 64);
  EXPECT_EQ(l, r);
}

TEST(ResonatorDamper, LiftOneRingsOnAndLiftZeroLandsAfterTheDelay) {
  const PianoModel model = test::piano_fixture_model({test::piano_damped_key(60, 261.6f)});
  {
    auto p = struck(model, 60);
    // At full lift the key is noted as up, but no landing begins and the thump keeps its armed
    // value instead of a countdown.
    resonator_piano_set_pedal(*p, 0.15f, 1.0f);
    EXPECT_TRUE(p->key_up);
    EXPECT_FALSE(p->landing);
    EXPECT_EQ(p->thump.bank_wait, kBankArmed);
  }
  auto p = struck(model, 60);
  render(*p, 96);
  const float base = p->base_radius[0];
  // 480 samples are 10 ms at 48 kHz. The 12 landing steps are 16 samples apart, 192 samples in
  // all.
  const std::uint32_t delay = p->damper_delay, steps = p->landing_steps;
  ASSERT_EQ(delay, 480u);
  ASSERT_EQ(steps, 12u);
  resonator_piano_set_pedal(*p, 0.15f, 0.0f);
  EXPECT_TRUE(p->landing);
  EXPECT_EQ(p->thump.bank_wait, delay);
  render(*p, 32 * 15);  // the delay: nothing lands yet
  EXPECT_EQ(p->radius[0], base);
  render(*p, 16 * steps);
  EXPECT_FALSE(p->landing);
  // The damper rate multiplies the string's own radius: exp(-40 / 48000) is about 0.99917 per
  // sample.
  EXPECT_NEAR(p->radius[0], base * std::exp(-40.0 / kRate), 1e-7);
  EXPECT_EQ(p->thump.bank_wait, 0u);
  // The pedal going down raises the damper again.
  resonator_piano_lift_damper(*p);
  EXPECT_FLOAT_EQ(p->radius[0], base);
  EXPECT_FALSE(p->key_up);
}

TEST(ResonatorDamper, PartialLiftDampsALoudStringLess) {
  const PianoModel model = test::piano_fixture_model({test::piano_damped_key(60, 261.6f)});
  auto p = struck(model, 60);
  render(*p, 256);
  // The string is still loud after 256 samples and the lift is nearly zero, so the damping must
  // lie strictly between none and full.
  resonator_piano_set_pedal(*p, 0.15f, 0.05f);
  EXPECT_GT(p->damp_amount, 0.0f);
  EXPECT_LT(p->damp_amount, 1.0f);
  EXPECT_TRUE(p->tracking);
  EXPECT_EQ(piano_contact_ratio(0, 0), 1.0);
  EXPECT_EQ(piano_contact_ratio(0, 1), 0.0);
}

TEST(ResonatorDamper, PlainDamperShortensTheDecay) {
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(60, 261.6f, 10)});
  auto p = struck(model, 60);
  resonator_piano_set_pedal(*p, 0.1f, 0.0f);
  // 6.9077554 is ln 1000, a fall of 60 dB. A T60 of 0.1 s is 4800 samples, so the pole magnitude
  // is about 0.99856 per sample.
  const double e = std::exp(-6.9077554 / (0.1 * kRate));
  EXPECT_NEAR(std::hypot(p->coef_re[0], p->coef_im[0]), e, 1e-6);
  // A fresh piano, because p already carries its damping.
  auto q = struck(model, 60);
  resonator_piano_set_pedal(*q, 0.1f, 0.5f);  // a half lift doubles the T60
  EXPECT_NEAR(std::hypot(q->coef_re[0], q->coef_im[0]), std::exp(-6.9077554 / (0.2 * kRate)), 1e-6);
}

TEST(ResonatorMerge, MatchingSourceAddsItsStates) {
  PianoKey key = test::piano_damped_key(60, 261.6f);
  key.partials.push_back(test::piano_row(523.5f, 8));
  // A damped key needs one rate per partial row, so the added row brings a second rate.
  key.damper.partials = {40.0f, 40.0f};
  const PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  auto d = struck(model, 60);
  auto s = struck(model, 60);
  // Different ages give the two pianos different states, so a sum cannot be mistaken for a scaled
  // copy.
  render(*d, 640);
  render(*s, 320);
  const ResonatorPiano before = *d;
  resonator_piano_merge_modes(*d, *s, 0.5f);
  ASSERT_EQ(d->mode_count, before.mode_count);
  // The source is silenced by the merge; a twin struck alike holds its states.
  auto s2 = struck(model, 60);
  render(*s2, 320);
  for (std::size_t i = 0; i < d->mode_count; ++i) {
    EXPECT_FLOAT_EQ(d->a_re[i], before.a_re[i] + s2->a_re[i] * 0.5f);
    EXPECT_FLOAT_EQ(d->a_im[i], before.a_im[i] + s2->a_im[i] * 0.5f);
  }
  EXPECT_FALSE(resonator_piano_is_sounding(*s));
}

TEST(ResonatorRender, NothingIsPrunedWhileModesRise) {
  // The T60 is 48 samples, far shorter than the rise, so level alone would remove the mode early.
  PianoKey key = test::piano_plain_key(60, 261.6f, 0.001f);
  key.rise_s = 0.02f;  // 960 samples of rise
  const PianoModel model = test::piano_fixture_model({key});
  auto p = struck(model, 60);
  render(*p, 512);
  EXPECT_EQ(p->mode_count, 1u);  // long silent, still rising
  // The total is now 1536 samples, past the 960 of the rise, and the mode may go.
  render(*p, 1024);
  EXPECT_EQ(p->mode_count, 0u);
}

TEST(ResonatorRender, ChunkSizesGiveTheSameSamples) {
  PianoKey key = test::piano_damped_key(60, 261.6f);
  key.partials.push_back(test::piano_row(523.5f, 8, 2));
  key.damper.partials = {40.0f, 40.0f};
  // 48 samples of rise cross the first 32-sample block boundary.
  key.rise_s = 0.001f;
  const PianoModel model = test::piano_fixture_model({key});
  ASSERT_EQ(model.keys.size(), 1u);
  auto a = struck(model, 60);
  auto b = struck(model, 60);
  std::vector<float> la(2048), ra(2048), lb(2048), rb(2048);
  for (std::size_t i = 0; i < 2048; ++i) {
    if (i == 700) resonator_piano_set_pedal(*a, 0.15f, 0.0f);
    resonator_piano_render(*a, &la[i], 1, &ra[i], 1);
  }
  for (std::size_t i = 0; i < 2048; i += 32) {
    // At i = 672 the block is cut to 28 samples, the pedal moves at sample 700 as in a, and the
    // other 4 samples follow. The loop then stays on its grid of 32.
    const std::size_t n = i < 700 && i + 32 > 700 ? 700 - i : 32;
    resonator_piano_render(*b, &lb[i], n, &rb[i], n);
    if (n < 32) {
      resonator_piano_set_pedal(*b, 0.15f, 0.0f);
      resonator_piano_render(*b, &lb[700], 32 - n, &rb[700], 32 - n);
    }
  }
  std::size_t first = 0;
  while (first < la.size() && la[first] == lb[first] && ra[first] == rb[first]) ++first;
  // The streamed values are evaluated only on failure, when first is still a valid index.
  EXPECT_EQ(first, la.size()) << la[first] << " " << lb[first];
}

}  // namespace
}  // namespace vorn
