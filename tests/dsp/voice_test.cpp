/*
 * Checks the state a voice is left in by being started, released, damped, retuned and merged,
 * mostly by reading its fields directly. A new voice counts as finished, which means free;
 * starting makes it playing, and a release or damp makes it releasing. Which commands still take
 * effect depends on that state, so the tests issue them in order. Envelopes and glides are
 * evaluated at chosen times instead of being heard. Times are absolute seconds at 48 kHz, and
 * notes begin at 1.0 s unless a test says otherwise.
 */
#include "dsp/src/voice.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace vorn {
namespace {

constexpr double kSr = 48000.0;
constexpr double kPi = 3.141592653589793;

// One sine source at the note's pitch; the list ends after it.
LayeredNoteParams one_source() {
  LayeredNoteParams p;
  p.slots[0] = ModeSlot{1.0, 1.0, 0.0, kInf, 0.0, 0.0, 0.0f, 255, 0};
  for (int i = 1; i < kVoiceSlots; ++i) p.slots[i].kind = kSlotListEnd;
  p.active_slots = 1;
  p.attack = 0.01;
  p.level = 1.0;
  p.release = 0.2;
  p.cutoff = 20000.0;
  p.q = 0.707;
  return p;
}

// The 0.8 is the note's level, which starts the level ramp. The envelope takes its attack, release
// and level from the note parameters instead, so tests change those there.
NoteRecord note_at(double onset, double key = 69.0) { return NoteRecord{key, 1.0, onset, 0.2, 0.0, 0.8, 0.01}; }

// The clock is set to the onset itself, the latest clock at which the note is still accepted.
Voice started(const LayeredNoteParams& p, double onset = 1.0, VoiceStartPart part = {}) {
  Voice v = voice_new(kSr);
  EXPECT_EQ(voice_start(v, note_at(onset), 9, kSr, onset, p, part), kEngineOk);
  return v;
}

TEST(Voice, NewVoiceIsFreeWithEveryPartAbsent) {
  const Voice v = voice_new(kSr);
  EXPECT_EQ(v.state, kVoiceFinished);
  EXPECT_EQ(v.pan_left, 1.0f);
  EXPECT_EQ(v.pan_right, 1.0f);
  EXPECT_EQ(v.wheel_scale, -1.0f);
  EXPECT_EQ(v.tremolo.tag, kPartAbsent);
  EXPECT_EQ(v.ladder.tag, kLadderNone);
  EXPECT_EQ(v.organ.tag, kOrganAbsent);
  EXPECT_EQ(v.piano_samples.tag, kPianoVoiceNone);
  EXPECT_EQ(v.percussion.hold, kPercussionNone);
  EXPECT_EQ(v.resonator.clear_event, kResonatorNone);
  EXPECT_EQ(voice_status(v).finished, 1);
  for (const SourceSlot& s : v.slots) {
    EXPECT_EQ(s.present, 0);
    EXPECT_EQ(s.wheel, kNoWheel);
    EXPECT_EQ(s.table_phase.block_active, 2u);
    // These bits are a NaN, which compares unequal even to itself, so the bit pattern is compared
    // and not the value.
    EXPECT_EQ(std::bit_cast<uint32_t>(s.last_cents), 0xFFFFFFFFu);
    EXPECT_EQ(s.release_index, kNeverIndex);
    EXPECT_EQ(s.pitch.tau, 1.0);
  }
  // The 1 kHz default low-pass: unity at DC, -3 dB-ish (q 0.707 in decibel form) at 1 kHz.
  const double w = 2 * kPi * 1000.0 / kSr;
  // The q is in decibels and is widened from the float, since the double 0.707 would differ
  // slightly and miss the exact comparisons below. The gain comes to about 1.085.
  const double g = std::pow(10.0, double(0.707f) / 20.0);
  const double alpha = std::sin(w) / (2 * g), a0 = 1 + alpha;
  EXPECT_DOUBLE_EQ(v.lp_b0, (1 - std::cos(w)) / 2 / a0);
  EXPECT_DOUBLE_EQ(v.lp_a1, -2 * std::cos(w) / a0);
  EXPECT_DOUBLE_EQ(v.lp_a2, (1 - alpha) / a0);
  EXPECT_DOUBLE_EQ(v.lp_q_gain, g);
  // At zero frequency a biquad's gain is the sum of its b coefficients over one plus the sum of
  // its a coefficients.
  EXPECT_NEAR((v.lp_b0 + v.lp_b1 + v.lp_b2) / (1 + v.lp_a1 + v.lp_a2), 1.0, 1e-12);
}

TEST(VoiceStart, ChecksTheNoteFirst) {
  const double nan = std::nan("");
  struct Case { NoteRecord note; double now; uint8_t status; };
  // Status 1 is a value that cannot be used, status 2 an onset before the clock. Key 1e5 asks for
  // 440 Hz raised by more than 8000 octaves, beyond a double, and 1e39 fits a double but not a
  // float, whose limit is about 3.4e38.
  const Case cases[] = {
      {{69, 1, 1.0, 0.2, 0, 0.8, 0.01}, 1.0, kEngineOk},       // onset at the clock starts
      {{69, 1, 0.999, 0.2, 0, 0.8, 0.01}, 1.0, 2},             // StartInPast
      {{nan, 1, 1.0, 0.2, 0, 0.8, 0.01}, 1.0, 1},
      {{69, nan, 1.0, 0.2, 0, 0.8, 0.01}, 1.0, 1},
      {{69, 1, nan, 0.2, 0, 0.8, 0.01}, 1.0, 1},
      {{69, 1, 1.0, nan, 0, 0.8, 0.01}, 1.0, 1},                // values the family never uses too
      {{69, 1, 1.0, 0.2, nan, 0.8, 0.01}, 1.0, 1},
      {{69, 1, 1.0, 0.2, 0, nan, 0.01}, 1.0, 1},
      {{69, 1, 1.0, 0.2, 0, 0.8, kInf}, 1.0, 1},
      {{1e5, 1, 1.0, 0.2, 0, 0.8, 0.01}, 1.0, 1},               // frequency overflows
      {{69, 1, 1.0, 0.2, 0, 1e39, 0.01}, 1.0, 1},               // level not finite in f32
  };
  for (const auto& c : cases) {
    Voice v = voice_new(kSr);
    EXPECT_EQ(voice_start(v, c.note, 9, kSr, c.now, one_source(), {}), c.status)
        << c.note.key << " " << c.note.onset << " " << c.note.level;
  }
}

TEST(VoiceStart, PanGains) {
  struct Case { uint64_t tag; double pos; float left, right; };
  // Tag 0 means no pan and leaves both sides at one, which is louder than a centred pan at 0.707
  // each. Tag 1 uses the position, with the squares of the gains adding up to one. Tag 2 gives the
  // centre whatever the position says.
  const Case cases[] = {
      {0, -1.0, 1.0f, 1.0f}, {1, -1.0, 1.0f, 0.0f}, {1, 1.0, 0.0f, 1.0f},
      {1, 0.0, 0.70710677f, 0.70710677f}, {2, -1.0, 0.70710677f, 0.70710677f},
  };
  for (const auto& c : cases) {
    LayeredNoteParams p = one_source();
    p.pan_present = c.tag;
    p.pan = c.pos;
    const Voice v = started(p);
    EXPECT_NEAR(v.pan_left, c.left, 1e-7) << c.tag << " " << c.pos;
    EXPECT_NEAR(v.pan_right, c.right, 1e-7) << c.tag << " " << c.pos;
  }
}

TEST(VoiceStart, WritesEnvelopeRampsAndOnset) {
  LayeredNoteParams p = one_source();
  p.slots[0].detune = 7.0;
  p.slots[0].ratio = 2.0;
  Voice v = voice_new(kSr);
  ASSERT_EQ(voice_start(v, note_at(1.00001), 12, kSr, 1.0, p, {}), kEngineOk);
  EXPECT_EQ(v.state, kVoicePlaying);
  EXPECT_EQ(v.layer, 12u);
  EXPECT_EQ(v.onset_index, 48001u);  // 48000.48 rounds up
  // The offset is the exact onset minus the rounded index: 48000.48 - 48001 = -0.52 samples.
  // Rounding up keeps it at or below zero.
  EXPECT_NEAR(v.onset_offset, -0.52, 1e-9);
  // The ramp starts at rest on the note's level. The level from the parameters is kept apart in
  // note_level.
  EXPECT_EQ(v.level.value, 0.8f);
  EXPECT_EQ(v.level.target, 0.8f);
  EXPECT_EQ(v.level.active, 0);
  EXPECT_EQ(v.note_level, 1.0);
  EXPECT_EQ(v.attack, 0.01);
  EXPECT_EQ(v.release_start, kInf);
  EXPECT_EQ(v.end_time, kInf);
  EXPECT_EQ(v.admission_time, 1.0);
  // Ratio 2 on key 69 gives 880 Hz. Detune is not folded into this figure; it becomes the resting
  // point of the pitch ramp, in cents, which bends later move from.
  EXPECT_EQ(v.slots[0].base_hz, 880.0f);
  EXPECT_EQ(v.slots[0].pitch.value, 7.0f);
  EXPECT_EQ(v.slots[0].pitch.target, 7.0f);
  EXPECT_EQ(v.slots[0].present, 1);
  EXPECT_EQ(v.slots[0].release_index, kNeverIndex);
  EXPECT_EQ(v.slots[1].present, 0);
}

TEST(VoiceStart, SourceListsMasksAndMaxLength) {
  LayeredNoteParams p = one_source();
  for (int i = 0; i < 4; ++i) p.slots[i] = ModeSlot{1.0 + i, 0.5, 0.0, 2.0, 0.0, 0.0, 0.0f, 255, 0};
  p.slots[3].kind = kSlotStartsAtRelease;
  p.active_slots = 0b11111011;  // slot 2 dropped; slots past the list end ignored
  p.ends_by_max_length = 1;
  const Voice v = started(p);
  const uint8_t present[kVoiceSlots] = {1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < kVoiceSlots; ++i) {
    EXPECT_EQ(v.slots[i].present, present[i]) << i;
    if (present[i]) {
      // With ends_by_max_length the release is already known at the start: 10 s times 48000 is
      // index 480000. Notes without it hold kNeverIndex here until they are released.
      EXPECT_EQ(v.slots[i].release_time, 10.0) << i;
      EXPECT_EQ(v.slots[i].release_index, 480000u) << i;
    }
  }
  EXPECT_EQ(v.slots[3].starts_at_release, 1);
  // An infinite delay keeps the source silent; the release replaces it with a real one.
  EXPECT_EQ(v.slots[3].delay, kInf);
  EXPECT_EQ(v.max_length, 1);
}

TEST(VoiceStart, OrganStopsFindTheirWheels) {
  const double c1 = 32.70319566257483;
  LayeredNoteParams p = one_source();
  const double hz[] = {c1, c1 * std::pow(2.0, 90 / 12.0), c1 * std::pow(2.0, 91 / 12.0), c1 * 2.0, 0.0, c1 * 4};
  // A wheel number is 12 * log2(hz / c1), so c1 is wheel 0 and one octave up is wheel 12. Wheel 90
  // is the last one: 91 finds none, and neither does a frequency of zero.
  for (int i = 0; i < 6; ++i) p.slots[i] = ModeSlot{hz[i] / 440.0, 1.0, 0.0, kInf, 0.0, 0.0, 0.0f, 0, 0};
  p.active_slots = 0x3F;
  p.organ.tag = kOrganStopsWithPercussion;
  p.organ.percussion_slot = 3;
  p.organ.percussion_time = 0.25;
  p.organ.tonewheel_flags = 1;
  p.organ.tonewheel_scale = 0.3f;
  p.organ.click_key = NoiseBurstKey{0, 1.0, 7u, 0.01, 1};
  p.organ.click_slot = 5;
  p.organ.click_hz = 200.0;
  p.organ.click_q = 0.0;
  const Voice v = started(p);
  // By pitch alone slot 5 would be wheel 24, but the click takes the slot and so it gets no wheel.
  const uint16_t wheel[] = {0, 90, kNoWheel, 12, kNoWheel, kNoWheel};  // slot 5 is the click
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v.slots[i].wheel, wheel[i]) << i;
  EXPECT_EQ(v.wheel_scale, 0.3f);
  // The percussion slot gets a release of its own, 0.25 s after the onset at 1.0 s, or sample
  // 60000, while the note goes on.
  EXPECT_EQ(v.slots[3].release_time, 1.25);
  EXPECT_EQ(v.slots[3].release_index, 60000u);
  EXPECT_EQ(v.organ.click_filter_present, 1);
  EXPECT_EQ(v.organ.percussion_slot, 3);

  // A click filter the designer refuses refuses the note with its code.
  p.organ.click_hz = std::nan("");
  Voice bad = voice_new(kSr);
  EXPECT_EQ(voice_start(bad, note_at(1.0), 9, kSr, 1.0, p, {}), 1);
}

TEST(VoiceStart, KnockAndDriftSeedsComeFromTheNote) {
  struct Case { double onset, key, sr; uint32_t constant, seed; };
  const Case cases[] = {
      {1.0, 69.0, 48000.0, kKnockSeed, 0x39a2e4c5u},
      {1.0, 69.0, 48000.0, kDriftSeed, 0xa780bed1u},
      {0.5, 60.5, 44100.0, kDriftSeed, 0x0d523663u},
      {-2.0, -5.0, 48000.0, kKnockSeed, kKnockSeed},   // both terms clamp to 0
      {1e30, 200.0, 48000.0, kKnockSeed, 0xd727cec2u}, // onset product saturates
  };
  // The expected seeds are fixed numbers, so a change in how onset, key and rate are mixed shows
  // up here. The same note at the same time must give the same noise.
  for (const auto& c : cases) EXPECT_EQ(voice_note_seed(c.onset, c.key, c.sr, c.constant), c.seed) << c.onset;

  LayeredNoteParams p = one_source();
  p.knock_present = 1;
  p.knock_level = 0.3f;
  p.knock_hz = 2000.0f;
  p.knock_decay = 0.0f;  // held at 0.1 ms
  const Voice v = started(p);
  // This is the seed of the first row above, which has the same onset, key and rate, so the knock
  // takes its noise state straight from voice_note_seed.
  EXPECT_EQ(v.knock.state, 0x39a2e4c5u);
  EXPECT_EQ(v.knock.amplitude, 0.3f);
  // One-pole low-pass coefficient: 2 kHz at 48 kHz gives 1 - exp(-0.262), about 0.23.
  EXPECT_NEAR(v.knock.c1, 1.0 - std::exp(-2 * kPi * 2000.0 / kSr), 1e-7);
  // A decay of 0.1 ms is 4.8 samples, so each sample keeps exp(-1 / 4.8), about 0.81. The floor
  // keeps a zero decay from dividing by zero.
  EXPECT_NEAR(v.knock.decay, std::exp(-1.0 / (kSr * 0.0001)), 1e-7);
}

TEST(VoiceStart, DriftStartsSteadyWithTheRequestedDepth) {
  LayeredNoteParams p = one_source();
  p.drift_present = 1;
  p.drift_cents = 6.0;
  p.drift_rate = 4.0;
  Voice v = started(p);
  EXPECT_EQ(v.drift.present, 1u);
  EXPECT_EQ(v.drift.countdown, 0u);
  for (int i = 0; i < kVoiceSlots; ++i) {
    // The offsets already hold scaled random values at the onset, and with zero steps they stand
    // still until the first update, which a countdown of zero makes due at once.
    EXPECT_EQ(v.drift.steps[i], 0.0f);
    EXPECT_EQ(v.drift.offsets[i], v.drift.smooth_y[i] * v.drift.scale);
  }
  // The scaled output's spread over many updates is the depth.
  double sum = 0.0, sq = 0.0;
  uint64_t n = 0;
  // Neighbouring updates are correlated, so it takes many of them, 200000 for each of the eleven
  // slots, to bring the measured spread within a tenth of the 6 cents asked for.
  for (int k = 0; k < 200000; ++k) {
    drift_update(v.drift);
    for (int i = 0; i < kVoiceSlots; ++i) {
      const double y = double(v.drift.smooth_y[i]) * v.drift.scale;
      sum += y;
      sq += y * y;
      ++n;
    }
  }
  const double mean = sum / double(n);
  EXPECT_NEAR(std::sqrt(sq / double(n) - mean * mean), 6.0, 0.6);
}

TEST(VoiceStart, FamilyPartsAndOptionalSections) {
  LayeredNoteParams p = one_source();
  p.string_loss = 0.002;
  p.sweep_present = 1;
  p.sweep_duration = 0.5;
  p.sweep_from = 8000.0f;
  p.sweep_to = 500.0f;
  p.tremolo_present = 1;
  p.tremolo_rate = 5.0;
  p.tremolo_base = 0.8;
  p.tremolo_depth = 0.2;
  p.ladder_mono = 1;
  p.ladder.cutoff = 900.0f;
  // Giving the pickup tag the value 0 is enough for the voice to be marked as having partials.
  p.partials.pickup_tag = 0;
  VoiceStartPart res;
  res.kind = kPartResonator;
  res.damper_values[0] = 0.25;
  res.damper_values[1] = 0.5;
  const Voice v = started(p, 1.0, res);
  EXPECT_EQ(v.string_loss.present, 1u);
  EXPECT_NEAR(v.string_loss.first.q_gain, 0.5, 1e-8);
  EXPECT_EQ(v.sweep.kind, kSweepCurve);
  EXPECT_EQ(v.sweep.cutoff, 8000.0f);
  EXPECT_EQ(v.tremolo.tag, kTremoloPresent);
  EXPECT_EQ(v.tremolo.lfo.base_hz, 5.0f);
  EXPECT_EQ(v.ladder.tag, kLadderPresent);
  EXPECT_EQ(v.ladder.cutoff, 900.0f);
  EXPECT_EQ(v.ladder.factors[3], 1.0);
  EXPECT_EQ(v.has_partials, 1);
  EXPECT_EQ(v.has_bowed, 0);
  // Zero here means the resonator part is in place; kResonatorNone would mean there is none. The
  // damper index stays at kNeverIndex until a release sets it.
  EXPECT_EQ(v.resonator.clear_event, 0);
  EXPECT_EQ(v.resonator.bank, 255);
  EXPECT_EQ(v.resonator.damper_index, kNeverIndex);
  EXPECT_EQ(v.resonator.damper_values[1], 0.5f);
  EXPECT_EQ(v.percussion.hold, kPercussionNone);

  // Restarting the same staging voice as a percussion note clears the rest.
  VoiceStartPart perc;
  perc.kind = kPartPercussion;
  perc.pad = 4;
  perc.choke_group = 2;
  // The copy still carries the string loss, sweep, tremolo, ladder and resonator of the earlier
  // note. Starting has to clear the parts the new note does not ask for, or they would sound in
  // it.
  Voice w = v;
  ASSERT_EQ(voice_start(w, note_at(2.0), 9, kSr, 2.0, one_source(), perc), kEngineOk);
  EXPECT_EQ(w.percussion.hold, 0u);
  EXPECT_EQ(w.percussion.pad, 4);
  EXPECT_EQ(w.percussion.choke_group, 2);
  EXPECT_EQ(w.resonator.clear_event, kResonatorNone);
  EXPECT_EQ(w.string_loss.present, 0u);
  EXPECT_EQ(w.ladder.tag, kLadderNone);
  EXPECT_EQ(w.tremolo.tag, kPartAbsent);
}

TEST(VoiceLevel, EnvelopeAtTimes) {
  struct Case { double attack, t, level; };
  // Times are absolute, with the onset at 1.0 s: a 10 ms attack is half done at 1.005 s.
  const Case cases[] = {
      {0.0, 1.0, 1.0},      // zero attack at the onset itself: full level, not 0/0
      {0.0, 1.5, 1.0},
      {0.0, 0.9, 0.0},
      {0.01, 1.005, 0.5},
      {0.01, 0.99, 0.0},
      {0.01, 3.0, 1.0},
  };
  for (const auto& c : cases) {
    LayeredNoteParams p = one_source();
    p.attack = c.attack;
    p.level = 0.5;
    const Voice v = started(p);
    const float g = voice_level_at(v, c.t);
    EXPECT_TRUE(std::isfinite(g));
    // The expected value holds the parameter level of 0.5 but not the note's 0.8, because
    // voice_level_at gives the envelope without the level ramp.
    EXPECT_NEAR(g, c.level * 0.5, 1e-6) << c.attack << " " << c.t;
  }
}

TEST(VoiceRelease, FadesFromTheLevelReached) {
  LayeredNoteParams p = one_source();
  p.attack = 0.1;
  Voice v = started(p);
  // The fade starts from 0.05 / 0.1 = 0.5, the level reached, and not from full level, which would
  // make a jump. It then takes the full 0.2 s, so 0.1 s later it is at 0.25.
  voice_release(v, 1.05, 1.05);  // halfway through the attack
  EXPECT_EQ(v.state, kVoiceReleasing);
  EXPECT_EQ(v.release_start, 1.05);
  EXPECT_NEAR(v.release_trace.from, 0.5, 1e-12);
  EXPECT_NEAR(voice_level_at(v, 1.05), 0.5, 1e-6);
  EXPECT_NEAR(voice_level_at(v, 1.15), 0.25, 1e-6);
  EXPECT_EQ(voice_level_at(v, 1.25), 0.0f);
  // The sources stop 20 ms after the fade is done and the voice 80 ms after it, so neither end
  // cuts into sound.
  EXPECT_DOUBLE_EQ(v.end_time, 1.05 + 0.2 + 0.08);
  EXPECT_DOUBLE_EQ(v.slots[0].release_time, 1.05 + 0.2 + 0.02);
  EXPECT_EQ(v.slots[0].release_index, sample_index_at(1.05 + 0.2 + 0.02, kSr));

  // A second release does nothing.
  const ReleaseFade trace = v.release_trace;
  voice_release(v, 1.1, 1.1);
  EXPECT_EQ(v.release_trace.start, trace.start);
  EXPECT_EQ(v.release_start, 1.05);

  // A damp continues from what the first release reached, over 8 ms.
  voice_damp(v, 1.15);
  // The first fade is at 0.25 when the damp arrives, so there is no step; 4 ms later, half way
  // through the 8 ms, it is at 0.125. The damp brings the end forward but leaves release_start at
  // the first release.
  EXPECT_NEAR(voice_level_at(v, 1.15), 0.25, 1e-6);
  EXPECT_NEAR(voice_level_at(v, 1.154), 0.125, 1e-6);
  EXPECT_EQ(voice_level_at(v, 1.158), 0.0f);
  EXPECT_DOUBLE_EQ(v.end_time, 1.15 + 0.008 + 0.08);
  EXPECT_EQ(v.release_start, 1.05);
}

TEST(VoiceRelease, NotBeforeHoldsTheEnvelope) {
  Voice v = started(one_source());
  // The third argument is the earliest time the envelope may begin to fall. The fade still ends at
  // 2.2 s, so holding it for 0.1 s makes the fall twice as steep instead of making the note
  // longer.
  voice_release(v, 2.0, 2.1);
  EXPECT_NEAR(voice_level_at(v, 2.05), 1.0, 1e-6);  // still full
  EXPECT_NEAR(voice_level_at(v, 2.15), 0.5, 1e-6);  // fades over the rest of the 0.2 s
  EXPECT_EQ(voice_level_at(v, 2.2), 0.0f);
  EXPECT_DOUBLE_EQ(v.slots[0].release_time, 2.22);  // slots and end still count from `at`
  EXPECT_DOUBLE_EQ(v.end_time, 2.28);
}

TEST(VoiceRelease, AtReleaseSourcesStartFromTheRelease) {
  LayeredNoteParams p = one_source();
  p.slots[1] = ModeSlot{1.0, 1.0, 0.0, kInf, 0.0, 0.0, 0.0f, 255, kSlotStartsAtRelease};
  p.active_slots = 3;
  Voice v = started(p);
  voice_release(v, 1.5, 1.5);
  // The delay counts from the onset: released at 1.5 s after starting at 1.0 s gives 0.5 s.
  // Sources of the ordinary kind are left as they were.
  EXPECT_DOUBLE_EQ(v.slots[1].delay, 0.5);
  EXPECT_EQ(v.slots[0].delay, kInf);
}

TEST(VoiceRelease, ReleaseAtTheOnsetOfAZeroAttackNoteFadesFromFullLevel) {
  LayeredNoteParams p = one_source();
  p.attack = 0.0;
  p.level = 0.5;
  Voice v = started(p);
  voice_release(v, 1.0, 1.0);
  // With a zero attack the envelope is already at full level at the onset sample, so the fade
  // starts from the parameter level of 0.5 and not from zero.
  EXPECT_EQ(v.release_trace.from, 0.5);
  EXPECT_NEAR(voice_level_at(v, 1.1), 0.25, 1e-6);
}

TEST(VoiceRelease, ZeroLengthReleaseThenDampStaysSilent) {
  LayeredNoteParams p = one_source();
  p.release = 0.0;
  Voice v = started(p);
  voice_release(v, 2.0, 2.0);
  voice_damp(v, 2.0);  // at the very end of a zero-length fade
  // The fade starts and ends at the same instant. Its value there has to count as the end, zero;
  // taken as the start, the damp would bring the note back for 8 ms.
  EXPECT_EQ(v.release_trace.from, 0.0);
  EXPECT_EQ(voice_level_at(v, 2.001), 0.0f);
}

TEST(VoiceRelease, PoolVoicesEndByTheirOwnMeans) {
  VoiceStartPart res;
  res.kind = kPartResonator;
  Voice r = started(one_source(), 1.0, res);
  voice_release(r, 2.0, 2.5);
  // A resonator is not faded here. The release only sets when the damper falls, at the later of
  // the two times: 2.5 * 48000 = 120000. The end time stays infinite, as the pool decides when the
  // voice is over.
  EXPECT_EQ(r.resonator.damper_index, 120000u);
  EXPECT_EQ(r.end_time, kInf);
  EXPECT_EQ(r.release_fade.present, 0u);

  // A sampled-piano part takes the release time and still fades the envelope.
  Voice s = started(one_source());
  // Set by hand to mark the sampled part as present, without starting a real sampled note.
  s.piano_samples.tag = 0;
  voice_release(s, 2.0, 2.5);
  EXPECT_EQ(s.piano_samples.release, 1);
  EXPECT_EQ(s.piano_samples.release_time, 2.5);
  EXPECT_EQ(s.release_fade.present, 1u);
  EXPECT_EQ(s.end_time, kInf);

  VoiceStartPart perc;
  perc.kind = kPartPercussion;
  Voice d = started(one_source(), 1.0, perc);
  voice_damp(d, 2.0);
  EXPECT_EQ(d.end_time, kInf);  // the envelope fades, the pool ends the voice
  EXPECT_EQ(d.release_fade.present, 1u);
}

TEST(VoiceDamp, BeforeTheOnsetCancelsAStrike) {
  struct Case { double at; uint8_t checked; uint8_t cancelled; };
  // 0.99999 s lands on the onset sample itself once rounded up.
  const Case cases[] = {{0.5, 0, 1}, {0.9999, 0, 1}, {0.99999, 0, 0}, {1.0, 0, 0}, {0.5, 1, 0}};
  for (const auto& c : cases) {
    VoiceStartPart perc;
    perc.kind = kPartPercussion;
    Voice v = voice_new(kSr);
    // The clock is at 0.1 s, well before the onset, which leaves room for a damp to come before
    // the strike.
    ASSERT_EQ(voice_start(v, note_at(1.0), 9, kSr, 0.1, one_source(), perc), kEngineOk);
    v.percussion.choke_checked = c.checked;
    voice_damp(v, c.at);
    EXPECT_EQ(v.percussion.cancelled, c.cancelled) << c.at;
    EXPECT_EQ(v.state, kVoiceReleasing);
  }
}

TEST(VoiceCommands, LevelGlidesOver30Milliseconds) {
  Voice v = started(one_source());
  const uint64_t now = 48000;
  voice_set_level(v, 0.2f, now, kSr);
  EXPECT_EQ(v.level.target, 0.2f);
  EXPECT_EQ(v.level.tau, double(0.03f));
  // The index is set one sample back so that the first evaluation, at now itself, already moves
  // the glide by one step.
  EXPECT_EQ(v.level.last_index, now - 1);
  float g = 0.0f;
  // The ramp advances as it is read, so it is read once for each sample. After 1440 samples, one
  // time constant of 30 ms, 1/e of the distance is left: 0.2 + 0.6 * 0.368 is about 0.42.
  for (uint64_t n = now; n <= now + 1440; ++n) g = ramp_value_at(v.level, n, kSr);
  EXPECT_NEAR(g, 0.2 + 0.6 * std::exp(-1.0), 2e-3);

  // Retargeting mid-glide starts from where the glide is at that sample.
  Ramp copy = v.level;
  // Read from a copy, because reading moves the ramp and the voice's own must stay untouched until
  // the command does the same.
  const float mid = ramp_value_at(copy, now + 2000, kSr);
  voice_set_level(v, 1.0f, now + 2000, kSr);
  EXPECT_EQ(v.level.value, mid);
  EXPECT_EQ(v.level.last_index, now + 1999);

  voice_damp(v, 2.0);
  // The state is set by hand, since no frames are rendered here that would bring the voice to its
  // end.
  v.state = kVoiceFinished;
  voice_set_level(v, 0.5f, now + 3000, kSr);
  EXPECT_EQ(v.level.target, 1.0f);  // finished voices ignore commands
}

TEST(VoiceCommands, BendIsClampedAndGlides) {
  LayeredNoteParams p = one_source();
  p.slots[0].detune = 10.0;
  Voice v = started(p);
  voice_set_bend(v, 3.0, 48000, kSr);
  EXPECT_EQ(v.bend, 2.0);
  EXPECT_EQ(voice_status(v).bend, 2.0);
  const SourceSlot& s = v.slots[0];
  // Bends are in semitones, held within plus or minus two. The target is the source's own detune
  // plus the bend: 10 + 2 * 100 = 210 cents.
  EXPECT_EQ(s.pitch.target, 210.0f);
  EXPECT_EQ(s.pitch.tau, double(0.025f));
  EXPECT_EQ(s.gliding, 1);
  float c = 0.0f;
  for (uint64_t n = 48000; n <= 48000 + 1200; ++n) c = ramp_value_at(v.slots[0].pitch, n, kSr);
  // After 1200 samples, one time constant of 25 ms, the glide from 10 cents has 200 / e left to go
  // and stands near 136.
  EXPECT_NEAR(c, 210.0 - 200.0 * std::exp(-1.0), 0.5);

  voice_set_bend(v, -9.0, 50000, kSr);
  EXPECT_EQ(v.bend, -2.0);
  voice_release(v, 1.1, 1.1);
  voice_set_bend(v, 1.0, 60000, kSr);  // a releasing voice without a tine part ignores it
  EXPECT_EQ(v.bend, -2.0);
}

TEST(VoiceCommands, Status) {
  Voice v = started(one_source());
  struct Case { uint8_t state, released, finished; };
  // A finished voice also reports itself as released, so a caller that looks only at released
  // still sees it as let go.
  const Case cases[] = {{kVoicePlaying, 0, 0}, {kVoiceReleasing, 1, 0}, {kVoiceFinished, 1, 1}};
  for (const auto& c : cases) {
    v.state = c.state;
    const VoiceStatus s = voice_status(v);
    EXPECT_EQ(s.released, c.released);
    EXPECT_EQ(s.finished, c.finished);
    EXPECT_EQ(s.active_parts, 1u);
  }
  v.silent = 1;
  EXPECT_EQ(voice_status(v).silent, 1);
  // The sine source is still present at this point, so a count of one shows that sample layers are
  // counted in place of the sources and not on top of them.
  v.piano_samples.tag = 0;
  v.piano_samples.layers[1].tag = 0;
  EXPECT_EQ(voice_status(v).active_parts, 1u);  // one of two sample layers in use
}

TEST(VoiceCommands, ResonatorVoicesMerge) {
  VoiceStartPart res;
  res.kind = kPartResonator;
  LayeredNoteParams p = one_source();
  // Without an attack both envelopes are at full level when compared, which leaves the level ramps
  // to decide the ratio.
  p.attack = 0.0;
  const Voice a = started(p, 1.0, res);
  Voice b = started(p, 1.0, res);
  b.level.value = 0.4f;
  MergeRatio m = voices_mergeable(a, b, 1.5);
  EXPECT_EQ(m.present, 1);
  // The ratio is the first voice's level over the second's, 0.8 / 0.4 = 2.
  EXPECT_FLOAT_EQ(m.ratio, 2.0f);

  Voice silent = b;
  silent.level.value = 0.0f;
  // A silent second voice would mean dividing by zero, so there is no ratio and no merge. The
  // cases below differ in bend, in having been retired, and in lacking a resonator part.
  EXPECT_EQ(voices_mergeable(a, silent, 1.5).present, 0);
  Voice bent = b;
  bent.bend = 0.5;
  EXPECT_EQ(voices_mergeable(a, bent, 1.5).present, 0);
  Voice retired = b;
  retired.resonator.retired = 1;
  EXPECT_EQ(voices_mergeable(a, retired, 1.5).present, 0);
  const Voice plain = started(p);
  EXPECT_EQ(voices_mergeable(a, plain, 1.5).present, 0);
}

}  // namespace
}  // namespace vorn
