/*
 * Drives a small bank of resonator voices through its free functions and checks what each slot
 * reports. A strike fills a slot, block rendering moves its piano on and leaves frames to be
 * taken, and a merge, reset or clear ends a slot's sound. A freshly struck slot must render a
 * block before it can merge. The last test covers key rounding, the parameter check and the limit
 * scan.
 */
#include "dsp/src/resonator_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/dsp/piano_fixture.h"

namespace vorn {
namespace {

// A set the parameter check accepts; tests alter a copy, so a refusal can be traced to the altered
// field.
ResonatorNoteParams good_params() {
  ResonatorNoteParams p;
  p.attack = 0.0005;
  p.level = 1;
  p.release = 20;
  p.velocity = 0.7;
  p.damper = 0.15;
  return p;
}

TEST(ResonatorVoices, BankBuildsItsSlotsOrFails) {
  EXPECT_TRUE(resonator_voices_new(48000, 0).value.slots.empty());
  EXPECT_EQ(resonator_voices_new(48000, 32).value.slots.size(), 32u);
  EXPECT_EQ(resonator_voices_new(4000, 2).status, engine_status(EngineError::InvalidSampleRate));
}

TEST(ResonatorVoices, StrikeWithoutKeyIsSilentAndBlocksAnswerForTheirFrame) {
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(60, 261.6f, 0.01f)});
  auto voices = std::move(resonator_voices_new(48000, 2).value);
  resonator_voices_strike(voices, 0, &model, false, 60, 0.7, 0, 0, 0, 1, {});
  EXPECT_FALSE(resonator_voices_is_active(voices, 0));
  resonator_voices_strike(voices, 1, &model, true, 60, 0.7, 0, 0, 0, 1, {});
  EXPECT_TRUE(resonator_voices_is_active(voices, 1));
  ResonatorVoice& slot = voices.slots[1];
  resonator_voice_render_block(slot, 1000, 32);
  float l, r;
  EXPECT_TRUE(resonator_voice_take(slot, 1001, l, r));
  // 1001 and 1005 both lie between 1000 and 1031, yet the second is refused: lying inside the
  // rendered block is not enough to get a sample.
  EXPECT_FALSE(resonator_voice_take(slot, 1005, l, r));
  // Render until the piano is silent: the test still answers for the frame
  // handed out last until the block runs out.
  for (int i = 0; i < 100 && resonator_piano_is_sounding(*slot.piano_state); ++i) {
    // At most 100 blocks of 32 frames, 3200 frames or about 67 ms at 48 kHz, so a piano that kept
    // sounding could not hang the test.
    resonator_voice_render_block(slot, 0, 32);
  }
  EXPECT_TRUE(resonator_voice_is_active(slot));  // frame 0 of the last block still sounded
  resonator_voice_clear(slot);
  EXPECT_FALSE(resonator_voice_is_active(slot));
}

TEST(ResonatorVoices, MergeNeedsTwoSlotsAndEqualFilters) {
  const PianoModel model = test::piano_fixture_model({test::piano_plain_key(60, 261.6f, 5)});
  auto voices = std::move(resonator_voices_new(48000, 2).value);
  ResonatorNoteParams lp = good_params();
  lp.has_lowpass = 1;
  lp.cutoff = 5000;
  lp.q = 0.707;
  const ResonatorVoiceFilters filtered = resonator_voice_filter_new(48000, lp).value;
  resonator_voices_strike(voices, 0, &model, true, 60, 0.7, 0, 0, 0, 1, filtered);
  resonator_voices_strike(voices, 1, &model, true, 60, 0.7, 0, 0, 0, 2, {});
  for (std::size_t i = 0; i < 2; ++i) resonator_voice_render_block(voices.slots[i], 0, 32);
  EXPECT_FALSE(resonator_voices_merge(voices, 0, 0, 1));
  // Slot 0 was struck with the low-pass and slot 1 with no filter, so these two cannot be merged.
  EXPECT_FALSE(resonator_voices_merge(voices, 0, 1, 1));
  resonator_voices_strike(voices, 0, &model, true, 60, 0.7, 0, 0, 0, 1, {});
  EXPECT_FALSE(resonator_voices_merge(voices, 0, 1, 1));  // its modes have not entered yet
  resonator_voice_render_block(voices.slots[0], 0, 32);
  EXPECT_TRUE(resonator_voices_merge(voices, 0, 1, 1));
  EXPECT_FALSE(resonator_voices_is_active(voices, 1));
}

TEST(ResonatorVoices, DamperEventAppliesOnceAndClearAlwaysSilences) {
  const PianoModel model = test::piano_fixture_model({test::piano_damped_key(60, 261.6f)});
  auto voices = std::move(resonator_voices_new(48000, 1).value);
  resonator_voices_strike(voices, 0, &model, true, 60, 0.7, 0, 0, 0, 1, {});
  ResonatorHandle part;
  part.clear_event = 0;
  resonator_voice_reset(part, voices.slots[0], 0);
  EXPECT_TRUE(voices.slots[0].piano_state->key_up);
  EXPECT_EQ(part.damper_set, 1);
  // Clearing key_up by hand exposes a repeat: if the next reset applied the damper again, the flag
  // would come back.
  resonator_voices_lift_damper(voices, 0);
  resonator_voice_reset(part, voices.slots[0], 0);  // already set: nothing
  EXPECT_FALSE(voices.slots[0].piano_state->key_up);
  // The last argument now differs from part.clear_event, and the slot is silenced even though
  // damper_set is already 1.
  resonator_voice_reset(part, voices.slots[0], 1);
  EXPECT_EQ(part.retired, 1);
  EXPECT_FALSE(resonator_voices_is_active(voices, 0));
}

TEST(ResonatorVoices, KeysParametersAndLimitScan) {
  struct Key {
    double x;
    int key;  // -1 none
  };
  // Halves round away from zero before the range check: 127.5 becomes 128 and -0.5 becomes -1,
  // both outside 0 to 127, while 127.4 and -0.4 stay inside.
  for (const Key k : {Key{127.4, 127}, Key{127.5, -1}, Key{-0.4, 0}, Key{-0.5, -1}, Key{NAN, -1}}) {
    const auto r = midi_key_round(k.x);
    EXPECT_EQ(r ? int(*r) : -1, k.key) << k.x;
  }
  struct Param {
    // A member pointer lets each row alter a single field. Level 1e39 is finite as a double but
    // beyond the float range of about 3.4e38.
    double ResonatorNoteParams::*field;
    double value;
    bool ok;
  };
  for (const Param c : {Param{&ResonatorNoteParams::sympathy, 1.0, true},
                        Param{&ResonatorNoteParams::sympathy, 1.0000001, false},
                        Param{&ResonatorNoteParams::centre, 500, true},
                        Param{&ResonatorNoteParams::damper, 0, false},
                        Param{&ResonatorNoteParams::hardness, -9, true},
                        Param{&ResonatorNoteParams::level, 1e39, false},
                        Param{&ResonatorNoteParams::sympathy, -0.0, true}}) {
    ResonatorNoteParams p = good_params();
    p.*c.field = c.value;
    EXPECT_EQ(resonator_voice_params_is_valid(p), c.ok) << c.value;
  }
  const std::pair<double, double> entries[] = {{0, 0.5}, {0, -1}};
  EXPECT_TRUE(tonewheel_limit_scan(entries, 0, 0));
  // The span starts at the second entry, so this scan sees only {0, -1}.
  EXPECT_FALSE(tonewheel_limit_scan(std::span(entries + 1, 1), 1, 0));
  EXPECT_TRUE(tonewheel_limit_scan(entries, 0.9, 0.5f));
}

}  // namespace
}  // namespace vorn
