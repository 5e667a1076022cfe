/*
 * Plays single voices one sample at a time and compares the pitch, peak, rms and internal phase of
 * the result with figures worked out by hand. Notes are built from a one-sine parameter set,
 * started, then rendered over a range of absolute sample indices. Voices carry phase, envelope and
 * filter state between calls, so a later render has to carry on at the index where the earlier one
 * stopped. Partials, bowed sections and tonewheels live outside the voice and are handed in with
 * each frame; the wheels must be advanced once per frame.
 */
#include "dsp/src/voice_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// Attack is zero and the cutoff is 20 kHz, so a test sees just the effect it switches on. The q is
// in decibels: -3 gives 10^(-3/20), about 0.708, which leaves the low-pass without a resonant
// bump.
LayeredNoteParams sine_note(double level, double decay) {
  LayeredNoteParams p;
  p.slots[0].ratio = 1.0;
  p.slots[0].level = level;
  p.slots[0].decay = decay;
  p.slots[0].waveform = kWaveformDirectSine;
  p.slots[0].kind = kSlotStartsAtOnset;
  p.slots[1].kind = kSlotListEnd;
  p.active_slots = 1;
  p.attack = 0.0;
  p.level = 1.0;
  p.release = 0.1;
  p.cutoff = 20000.0;
  p.q = -3.0;
  return p;
}

NoteRecord note_at(double key, double onset) {
  NoteRecord n;
  n.key = key;
  n.velocity = 1.0;
  n.onset = onset;
  n.level = 1.0;
  return n;
}

// The clock now must not be later than the onset, or voice_start refuses the note. Passing a now
// just before the onset models a note admitted in the block where it begins.
Voice started(const LayeredNoteParams& p, double key = 69.0, double onset = 0.0, double now = 0.0) {
  Voice v = voice_new(kRate);
  EXPECT_EQ(voice_start(v, note_at(key, onset), 9, kRate, now, p, VoiceStartPart{}), kEngineOk);
  return v;
}

// Frames for which the voice returned nothing are counted in absent and stored as zeros, so
// element i still belongs to sample from + i.
struct Render {
  std::vector<float> left, right;
  std::size_t absent = 0;
};

Render render(Voice& v, uint64_t from, uint64_t frames, const VoiceBanks& banks = {}, PartialsState* partials = nullptr,
              BowedSection* bowed = nullptr, Tonewheels* wheels = nullptr) {
  Render r;
  for (uint64_t n = from; n < from + frames; ++n) {
    const auto f = voice_render_frame(v, n, kRate, banks, 0.0f, nullptr, wheels, partials, bowed);
    // Advanced after the frame and even when the voice gave none, so that the wheels stay in step
    // with the sample index.
    if (wheels) tonewheels_advance(*wheels);
    if (!f) {
      ++r.absent;
      r.left.push_back(0.0f);
      r.right.push_back(0.0f);
      continue;
    }
    r.left.push_back(f->left);
    r.right.push_back(f->right);
  }
  return r;
}

// The range is half open and counts from the start of the buffer, not from the voice's sample
// index; to must not pass the end of x.
double peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double m = 0.0;
  for (std::size_t i = from; i < to; ++i) m = std::max(m, std::fabs(static_cast<double>(x[i])));
  return m;
}

TEST(VoiceRender, SineHoldsItsPitchAndFallsGeometricallyToItsFloor) {
  Voice v = started(sine_note(0.5, 1.0));
  // This is 1.05 s: the whole one-second decay plus 2400 samples in which the floor has to hold.
  const Render r = render(v, 0, 50400);
  EXPECT_EQ(r.absent, 0u);
  std::vector<float> first_second(r.left.begin(), r.left.begin() + 48000);
  EXPECT_NEAR(test::cents_between(test::zero_crossing_hz(first_second, kRate), 440.0), 0.0, 0.1);
  // Half way the level is the geometric mean of 0.5 and 1e-5; from the decay time on it holds 1e-5.
  EXPECT_NEAR(peak(r.left, 24000, 24110) / (0.5 * std::sqrt(2e-5)), 1.0, 0.02);
  // At 440 Hz a cycle is about 109 samples, so 200 samples are sure to contain a crest. The later
  // window, at the same level, shows that the fall has stopped.
  EXPECT_NEAR(peak(r.left, 48000, 48200), 1e-5, 0.05e-5);
  EXPECT_NEAR(peak(r.left, 50200, 50400), 1e-5, 0.05e-5);
  EXPECT_EQ(r.left, r.right);
}

TEST(VoiceRender, NothingBeforeTheOnsetAndNothingOnceFinished) {
  // The onset lies between samples 480 and 481. The first frame comes at the next whole sample,
  // 481, so indices 0 to 480 make 481 absent frames.
  Voice v = started(sine_note(0.5, kInf), 69.0, 480.5 / kRate);
  Render before = render(v, 0, 481);
  EXPECT_EQ(before.absent, 481u);
  EXPECT_EQ(v.started, 0);
  EXPECT_EQ(v.first_index_present, 0u);
  ASSERT_TRUE(voice_render_frame(v, 481, kRate, {}, 0.0f, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(v.started, 1);
  EXPECT_EQ(v.first_index, 481u);

  voice_release(v, 0.5, 0.5);
  // The end is read from the voice: release at 0.5 s, 0.1 s of fade and 0.08 s of tail give 0.68
  // s, around sample 32640. The fade is over at 0.6 s, which is why the last 100 frames are silent
  // yet present.
  const uint64_t end = sample_index_at(v.end_time, kRate);
  const Render tail = render(v, 482, end - 482);
  EXPECT_EQ(tail.absent, 0u);
  EXPECT_EQ(peak(tail.left, tail.left.size() - 100, tail.left.size()), 0.0);  // faded by the release
  // The end index is the first one without a frame, and this call is also the one that moves the
  // voice to the finished state.
  EXPECT_FALSE(voice_render_frame(v, end, kRate, {}, 0.0f, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(v.state, kVoiceFinished);
  EXPECT_FALSE(voice_render_frame(v, end + 1, kRate, {}, 0.0f, nullptr, nullptr, nullptr, nullptr));
}

TEST(VoiceRender, PanAndAttackShapeTheFrame) {
  auto p = sine_note(0.5, kInf);
  p.pan_present = 1;
  p.pan = -1.0;
  p.attack = 0.1;
  Voice v = started(p);
  const Render r = render(v, 0, 9600);
  EXPECT_EQ(peak(r.right, 0, 9600), 0.0);
  // The attack is a straight line over 4800 samples. The loudest crest in this window sits near
  // its end, where the envelope is 2500 / 4800, so about 0.26 of output is expected.
  EXPECT_NEAR(peak(r.left, 2300, 2500), 0.5 * 2500.0 / 4800.0, 0.01);
  EXPECT_NEAR(peak(r.left, 9000, 9600), 0.5, 1e-3);
}

TEST(VoiceRender, SourceStartingAtTheReleaseWaitsForIt) {
  auto p = sine_note(0.5, 5.0);  // a source without decay has no attack either
  p.slots[0].kind = kSlotStartsAtRelease;
  p.slots[0].attack = 0.01;
  // A long release keeps the voice's own fade out of the measurement: 20 ms after the release it
  // has taken off only 2 percent.
  p.release = 1.0;
  Voice v = started(p);
  const Render held = render(v, 0, 4800);
  EXPECT_EQ(peak(held.left, 0, 4800), 0.0);
  voice_release(v, 0.1, 0.1);
  const Render after = render(v, 4800, 4800);
  EXPECT_GT(peak(after.left, 480, 960), 0.3);
  // The 240 samples are half of the 480-sample attack, so the source can have reached at most half
  // of its 0.5 level.
  EXPECT_LT(peak(after.left, 0, 240), 0.5 * 0.5);  // still in its 10 ms attack
}

// The phase is kept in cycles and wraps at one. Three clamped samples move it 3 * 0.5 = 1.5,
// leaving 0.5; three gliding samples move it 3 * 0.625 = 1.875, leaving 0.875.
TEST(VoiceRender, FrequencyAboveNyquistIsClampedUnlessGliding) {
  struct Case { bool gliding; double phase_after_three; };
  for (const Case c : {Case{false, 0.5}, Case{true, 0.875}}) {
    auto p = sine_note(0.5, kInf);
    p.slots[0].ratio = 30000.0 / 440.0;
    Voice v = started(p);
    if (c.gliding) voice_set_bend(v, 0.0, 0, kRate);  // a retarget makes the first block glide
    render(v, 0, 3);
    // Clamped at half the rate the phase moves half a cycle per sample; gliding it moves 30000 / 48000.
    EXPECT_NEAR(v.slots[0].phase, c.phase_after_three, 1e-5) << c.gliding;
  }
}

TEST(VoiceRender, FirstPhaseStartsAtTheSubSampleOnsetUnlessAdmittedInTheBlock) {
  struct Case { uint8_t admission; double phase_in_steps; };
  for (const Case c : {Case{0, 1.5}, Case{1, 1.0}}) {
    auto p = sine_note(0.5, kInf);
    p.parameters_at_admission = c.admission;
    Voice v = started(p, 69.0, 480.5 / kRate, 480.0 / kRate);  // admitted in the onset's block
    // Indices 0 to 481 yield one audible frame, at 481. That sample is half a step after the
    // onset, so the phase starts at 0.5 steps and ends at 1.5; with parameters_at_admission set it
    // starts at zero and ends at 1.
    render(v, 0, 482);
    EXPECT_NEAR(v.slots[0].phase, v.slots[0].base_hz * c.phase_in_steps / kRate, 1e-6) << int{c.admission};
  }
}

TEST(VoiceRender, StopGateFollowsTheKeyContact) {
  ContactTiming g;
  g.mask = 1u << 2;
  g.contact[2] = 0.01f;
  g.bounce_at[2] = 0.02f;
  g.bounce_length = 0.005f;
  g.ramp = 0.002f;
  g.release[2] = 0.003f;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { float ms; float gate; };
  // The contact closes at 10 ms and ramps for 2 ms, so 11 ms reads one half. The bounce time
  // counts from the contact: the gate falls from 10 + 20 = 30 ms and, 5 ms later, rises again from
  // 35 ms.
  const Case cases[] = {{9.9f, 0.0f}, {11.0f, 0.5f}, {12.1f, 1.0f}, {29.9f, 1.0f}, {31.0f, 0.5f},
                        {32.1f, 0.0f}, {34.9f, 0.0f}, {36.0f, 0.5f}, {37.1f, 1.0f}};
  // The last argument is the time since the key was released; minus infinity stands for a key
  // still held. With a 3 ms release delay and the 2 ms ramp, 4 ms is half open and 6 ms is shut.
  for (const auto& c : cases) EXPECT_NEAR(organ_stop_gate(g, 2, c.ms / 1000.0f, -inf), c.gate, 1e-4) << c.ms;
  EXPECT_EQ(organ_stop_gate(g, 3, 0.0f, -inf), 1.0f);               // ungated stop
  EXPECT_NEAR(organ_stop_gate(g, 2, 0.1f, 0.004f), 0.5f, 1e-4);      // contact opening after the release
  EXPECT_EQ(organ_stop_gate(g, 2, 0.1f, 0.006f), 0.0f);
}

TEST(VoiceRender, ParamGlideMovesTowardsClampedTargets) {
  VoiceLadder l;
  l.cutoff = 1000.0f;
  l.target_cutoff = 4000.0f;
  l.resonance = 1.0f;
  l.target_resonance = 9.0f;
  l.output = 0.0f;
  l.target_output = 1.0f;
  l.glide_flags = 1 | 4 | 16;
  param_glide(l, 0.02);
  // The cutoff moves by equal ratios, with a 20 ms time constant: one such step goes from 1000 to
  // about 2402 Hz, where a straight-line glide would give about 2896. The output level does move
  // in a straight line towards its target, to about 0.632.
  EXPECT_NEAR(l.cutoff, 1000.0 * std::pow(4.0, 1.0 - std::exp(-1.0)), 0.01);
  EXPECT_NEAR(l.output, 1.0 - std::exp(-1.0), 1e-6);
  for (int i = 0; i < 100; ++i) param_glide(l, 0.02);
  EXPECT_NEAR(l.resonance, 4.5f, 1e-4);
  // Arriving at the target does not clear the flags, so a later change of target is followed
  // without setting them again.
  EXPECT_EQ(l.glide_flags, 1 | 4 | 16);
}

TEST(VoiceRender, LadderAtFullResonanceStaysFinite) {
  struct Case { float resonance; float drive; };
  for (const Case c : {Case{4.5f, 1.0f}, Case{4.5f, 8.0f}, Case{0.0f, 1.0f}}) {
    auto p = sine_note(0.5, kInf);
    p.slots[0].ratio = 0.25;
    // Setting this is what gives the voice a ladder; a note that leaves it at its default gets
    // none.
    p.ladder_mono = 0;
    p.ladder.cutoff = 800.0f;
    p.ladder.env_octaves = 3.0f;
    p.ladder.resonance = c.resonance;
    p.ladder.drive = c.drive;
    p.ladder.output = 1.0f;
    p.ladder.filter_env = {0.01f, 0.3f, 0.2f, 0.2f};
    p.ladder.amp_env = {0.005f, 0.2f, 0.8f, 0.2f};
    Voice v = started(p);
    const Render r = render(v, 0, 48000);
    // Checked apart from the peak because std::max keeps the earlier value when the new one is
    // NaN, so peak would pass over it. The rms bound rules out a filter that stays finite by going
    // silent.
    bool finite = true;
    for (float x : r.left) finite = finite && std::isfinite(x);
    EXPECT_TRUE(finite) << c.resonance;
    EXPECT_GT(test::rms(r.left, 24000, 48000), 1e-3) << c.resonance;
    EXPECT_LT(peak(r.left, 0, 48000), 4.0) << c.resonance;
  }
}

TEST(VoiceRender, ReleasedLadderFadesItsAmplitudeEnvelope) {
  auto p = sine_note(0.5, kInf);
  // The voice's own release is made long so that the drop seen below comes from the ladder: after
  // 0.2 s this fade alone would still leave 90 percent.
  p.release = 2.0;
  p.ladder_mono = 0;
  p.ladder.cutoff = 2000.0f;
  p.ladder.drive = 1.0f;
  p.ladder.output = 1.0f;
  p.ladder.filter_env = {0.01f, 0.1f, 1.0f, 0.1f};
  p.ladder.amp_env = {0.01f, 0.1f, 1.0f, 0.1f};
  Voice v = started(p);
  const Render held = render(v, 0, 24000);
  voice_release(v, 0.5, 0.5);
  const Render tail = render(v, 24000, 24000);
  EXPECT_EQ(v.ladder.tag, kLadderCaptured);
  EXPECT_LT(peak(tail.left, 9600, 12000), 0.01 * peak(held.left, 19200, 24000));  // 0.2 s = two release times
}

TEST(VoiceRender, LayeredSourcesAreAddedAndDeterministic) {
  // Two entries per pool let each of the two runs start from a fresh one, so equal output shows
  // that nothing random or left over gets in.
  auto bowed_pool = bowed_pool_new(kRate, 2);
  auto partials_pool = partials_pool_new(kRate, 2);
  enum Kind { Knock, Partials, Bowed };
  for (Kind kind : {Knock, Partials, Bowed}) {
    auto p = sine_note(0.0, kInf);
    // With no sine slots, whatever is heard comes from the added source alone.
    p.active_slots = 0;
    p.slots[0].kind = kSlotListEnd;
    if (kind == Knock) {
      p.knock_present = 1;
      p.knock_level = 0.5f;
      p.knock_hz = 3000.0f;
      p.knock_decay = 0.05f;
    }
    if (kind == Partials) {
      p.partials.pickup_tag = 0;
      p.partials.count = 128;
      p.partials.players = 2;
      p.partials.position = 0.2f;
      p.partials.width = 0.02f;
      p.partials.level = 0.5f;
      p.partials.loss_b1 = 1.0f;
    }
    if (kind == Bowed) {
      p.bowed_present = 1;
      p.bowed = BowedParams{2, 0.12f, 0.5f, 0.3f, 0.05f, 1.5f, 0.5f, 0.2f, 5.0f, 8.0f, 0.1f, 4.0f, 0.02f,
                            0.2f, 8.0f, 0.05f, 1.0f, 0.0f, 1.0f, 0.0f};
      ASSERT_TRUE(bowed_params_ok(p.bowed));
    }
    Render r[2];
    for (int k = 0; k < 2; ++k) {
      Voice v = started(p, 45.0, 0.0);
      // voice_start only marks the voice as having this part; the pool entry is started
      // separately, at 110 Hz to match key 45.
      if (kind == Partials) partials_start(partials_pool[k], p.partials, 110.0, 0.0);
      if (kind == Bowed) bowed_section_start(bowed_pool[k], p.bowed, 110.0, 0.0);
      r[k] = render(v, 0, 12000, {}, &partials_pool[k], &bowed_pool[k]);
      if (kind == Bowed) {
        voice_release(v, 0.25, 0.25);
        // voice_release is not given the pool, so the section learns of the release through the
        // next rendered frames.
        render(v, 12000, 10, {}, &partials_pool[k], &bowed_pool[k]);
        EXPECT_TRUE(bowed_pool[k].released);
        EXPECT_EQ(bowed_pool[k].release_time, 0.25);
      }
    }
    EXPECT_EQ(r[0].left, r[1].left) << kind;
    bool finite = true;
    for (float x : r[0].left) finite = finite && std::isfinite(x);
    EXPECT_TRUE(finite) << kind;
    EXPECT_GT(test::rms(r[0].left, 0, 4800), 1e-3) << kind;
    if (kind == Bowed) {
      EXPECT_NE(r[0].left, r[0].right);  // the bowed side signal spreads the body
    } else {
      EXPECT_EQ(r[0].left, r[0].right);
    }
  }
}

TEST(VoiceRender, OrganStopsReadTheTonewheels) {
  const WavetableBuild sine = wavetable_build(kWaveSine, kRate);
  ASSERT_EQ(sine.status, kEngineOk);
  // Four copies of one table, so the wave read is a sine whichever entry is used.
  const Wavetable bank[4] = {sine.value, sine.value, sine.value, sine.value};
  auto p = sine_note(0.5, kInf);
  p.slots[0].ratio = 445.0 / 440.0;  // the nearest wheel is A4 at 440 Hz
  p.slots[0].waveform = kWaveSine;
  p.organ.tag = kOrganStops;
  p.organ.tonewheel_flags = 1;
  p.organ.tonewheel_scale = 0.0f;
  for (bool with_wheels : {false, true}) {
    Voice v = started(p);
    ASSERT_EQ(v.slots[0].wheel, 45);
    Tonewheels wheels = tonewheels_new(kRate);
    const Render r = render(v, 0, 24000, VoiceBanks{bank, std::nullopt}, nullptr, nullptr,
                            with_wheels ? &wheels : nullptr);
    // Without wheels the slot runs its own phase at 445 Hz. With them it follows wheel 45 at 440
    // Hz, about 19.6 cents lower, far outside the 0.1 cent tolerance.
    const double expected = with_wheels ? kWheelBaseHz * std::exp2(45.0 / 12.0) : 445.0;
    EXPECT_NEAR(test::cents_between(test::zero_crossing_hz(r.left, kRate, 100), expected), 0.0, 0.1) << with_wheels;
    EXPECT_NEAR(peak(r.left, 12000, 24000), 0.5, 0.01);
  }
}

TEST(VoiceRender, SweepMovesTheLowpassToItsEnd) {
  auto p = sine_note(0.5, kInf);
  p.slots[0].ratio = 4000.0 / 440.0;
  p.sweep_present = 1;
  p.sweep_duration = 0.5;
  p.sweep_q = -3.0;
  p.sweep_from = 200.0f;
  p.sweep_to = 16000.0f;
  Voice v = started(p);
  const Render r = render(v, 0, 48000);
  EXPECT_EQ(v.sweep.cutoff, 16000.0f);
  EXPECT_LT(peak(r.left, 1000, 2000), 0.05);       // 4 kHz well above a 200..300 Hz cutoff
  // From sample 36000, 0.25 s after the sweep has ended, the 4 kHz sine is well inside the 16 kHz
  // cutoff and back at full level.
  EXPECT_NEAR(peak(r.left, 36000, 48000), 0.5, 0.02);
}

TEST(VoiceRender, BendGlideAndDriftMoveThePitch) {
  enum Kind { Bend, Glide, Drift };
  struct Case { Kind kind; double cents; double tolerance; };
  const Case cases[] = {{Bend, 200.0, 0.1}, {Glide, 700.0, 0.1}, {Drift, 0.0, 40.0}};
  for (const auto& c : cases) {
    auto p = sine_note(0.5, kInf);
    if (c.kind == Drift) {
      p.drift_present = 1;
      p.drift_cents = 8.0;
      p.drift_rate = 3.0;
    }
    Voice v = started(p);
    if (c.kind == Bend) voice_set_bend(v, 2.0, 0, kRate);
    if (c.kind == Glide) {
      v.glide_target = 700.0f;
      v.glide_coeff = 0.01f;
    }
    const Render r = render(v, 0, 48000);
    // The first half second is left out so that the bend and the glide have settled before the
    // pitch is measured.
    std::vector<float> late(r.left.begin() + 24000, r.left.end());
    const double measured = test::cents_between(test::zero_crossing_hz(late, kRate), 440.0);
    EXPECT_NEAR(measured, c.cents, c.tolerance) << c.kind;
    if (c.kind == Drift) {
      EXPECT_GT(std::fabs(measured), 0.01);  // it does wander
      EXPECT_NE(v.drift.offsets[0], 0.0f);
    }
  }
}

TEST(VoiceRender, StringLossDarkensTheNoteOverTime) {
  auto p = sine_note(0.5, kInf);
  p.slots[0].ratio = 5000.0 / 440.0;
  p.string_loss = 1.013e-7;  // the loss low-pass falls to about 1 kHz at 0.5 s
  Voice v = started(p);
  const Render r = render(v, 0, 26000);
  // The slot itself has no decay, so the fall between the two windows is the work of the loss
  // filter. Comparing them with each other keeps the exact early level out of it.
  const double early = peak(r.left, 960, 1440);
  EXPECT_GT(early, 0.1);
  EXPECT_LT(peak(r.left, 24000, 26000), 0.01 * early);
}

// Eleven direct sines with decays, an attack, a start phase and a source
// that waits for the release: the slot lanes against the slot-by-slot path,
// through the moves a note makes (bend, glide, drift, release, admission).
TEST(VoiceRender, SlotLanesSoundLikeTheSlotBySlotPath) {
  enum Move { Hold, Bend, Glide, Drift, Release, Late, Admitted, FoldedBend };
  auto modal = [](Move m) {
    LayeredNoteParams p = sine_note(0.3, 1.0);
    for (int i = 0; i < kVoiceSlots; ++i) {
      const double ratio = i + 1.0;
      p.slots[i] = ModeSlot{ratio, 0.3 / ratio, 0.0, 0.2 + 0.15 * i, 0.7 * i, 0.0, 0.0f, 255, 0};
    }
    p.slots[2].attack = 0.02;
    p.slots[4].phase = 0.3;
    p.slots[7].kind = kSlotStartsAtRelease;
    p.slots[7].attack = 0.005;
    p.active_slots = (1u << kVoiceSlots) - 1;
    if (m == Drift) {
      p.drift_present = 1;
      p.drift_cents = 6.0;
      p.drift_rate = 2.0;
    }
    if (m == Admitted) p.parameters_at_admission = 1;
    // At 30 kHz this slot is above half the rate; together with the bend below, the block glides
    // and the frequency is not clamped but folds.
    if (m == FoldedBend) p.slots[10].ratio = 30000.0 / 440.0;
    return p;
  };
  for (const Move m : {Hold, Bend, Glide, Drift, Release, Late, Admitted, FoldedBend}) {
    Render paths[2];
    for (int general = 0; general < 2; ++general) {
      // A sub-sample onset, admitted before it or in its block.
      const double onset = m == Late || m == Admitted ? 480.5 / kRate : 0.0;
      Voice v = started(modal(m), 69.0, onset, m == Admitted ? 480.0 / kRate : 0.0);
      // Has to be set before the first frame, so that the whole note takes the slot-by-slot path.
      if (general) v.lanes.mode = kLanesGeneral;
      if (m == Glide) {
        v.glide_target = 300.0f;
        v.glide_coeff = 0.002f;
      }
      if (m == FoldedBend) voice_set_bend(v, 0.5, 0, kRate);
      Render& r = paths[general];
      // Appends a further stretch of the same voice, so that a move made between two calls lands
      // in the middle of the note.
      auto more = [&](uint64_t from, uint64_t frames) {
        const Render part = render(v, from, frames);
        r.left.insert(r.left.end(), part.left.begin(), part.left.end());
        r.absent += part.absent;
      };
      more(0, 6000);
      if (m == Bend) voice_set_bend(v, -1.5, 6000, kRate);
      if (m == Release) voice_release(v, 6000.25 / kRate, 6000.25 / kRate);
      more(6000, 18000);
      // Without this, both runs might have used the same path and agreed without showing anything.
      EXPECT_EQ(v.lanes.mode, general ? kLanesGeneral : kLanesSines);
    }
    ASSERT_EQ(paths[0].left.size(), paths[1].left.size());
    EXPECT_EQ(paths[0].absent, paths[1].absent) << m;
    const double top = peak(paths[1].left, 0, paths[1].left.size());
    EXPECT_GT(top, 0.1) << m;
    double worst = 0.0;
    for (std::size_t k = 0; k < paths[0].left.size(); ++k)
      worst = std::max(worst, std::fabs(static_cast<double>(paths[0].left[k]) - paths[1].left[k]));
    // The bound is relative to the peak of the slot-by-slot run: 1e-4 of it, or 80 dB below.
    EXPECT_LT(worst, 1e-4 * top) << m;
  }
}

}  // namespace
}  // namespace vorn
