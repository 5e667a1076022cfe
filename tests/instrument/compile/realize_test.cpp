/*
 * Follows small JSON documents from compilation to the numbers a note plays with. A document is
 * compiled, its default player values are taken, and the realize functions evaluate its
 * expressions for one note at one sample rate. Beside the full modal parameters, the tests cover
 * the side questions asked of a voice: whether it is mono, which values stay live, and whether it
 * needs waveform tables. Some tests overwrite the voice family after compiling to see what depends
 * on that tag alone.
 */
#include "instrument/src/compile/realize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "instrument/src/compile/player.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

// ASSERT macros need a function returning void, so a compile failure is recorded with EXPECT and
// an empty instrument is returned; the test then carries on with it.
CompiledInstrument compiled(const std::string& patch) {
  auto r = instrument_compile_json(fixture::document(patch));
  EXPECT_TRUE(r.ok()) << r.error().path << ": " << r.error().message;
  return r.ok() ? std::move(r).value() : CompiledInstrument{};
}

// A ladder block with both envelopes and the given keys, before the lowpass.
std::string ladder_voice(const std::string& keys) {
  const std::string env = R"({"attack": 0.01, "decay": 0.2, "sustain": 0.5, "release": 0.3})";
  return R"({"voice": {"chain": [{"type": "ladder", "filter_env": )" + env + R"(, "amp_env": )" +
         env + ", " + keys + R"(}, {"type": "lowpass", "cutoff": 8000}]}})";
}

// Filled by position: the fourth number is the release and the last is the attack, which the tests
// below read back.
const NoteContext note{60, 0.8, 0, 0.9, 1, 1, 0.01};

TEST(Realize, ModalNoteWithItsPlayerValues) {
  const CompiledInstrument instrument = compiled(R"({
      "macros": [{"name": "k1", "default": 0.5}],
      "values": {"gain": 0.5},
      "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 2, "level": "gain * k1", "decay": 1.5}]}]},
      "controls": {"attack": {"seconds": "attack * 2"}}})");
  PlayerValues player = player_values_defaults(instrument);
  auto first = realize_modal_note(instrument, 48000, note, player);
  ASSERT_TRUE(first.ok());
  // Refers into first, so the second realize has to go into its own variable for both results to
  // be usable.
  const LayeredNoteParams& p = first.value;
  EXPECT_EQ(p.slots[0].ratio, 2);
  // gain * k1 = 0.5 * 0.5.
  EXPECT_EQ(p.slots[0].level, 0.25);
  EXPECT_EQ(p.slots[0].decay, 1.5);
  // A bit mask over the slots; bit 0 stands for slots[0].
  EXPECT_EQ(p.active_slots & 1u, 1u);
  EXPECT_EQ(p.attack, 0.02);  // the controls' attack mapping for the note
  EXPECT_EQ(p.release, 0.9);  // the release mapping is the identity here
  EXPECT_EQ(p.organ.tag, kOrganAbsent);
  EXPECT_EQ(p.contact_timing_present, 0u);

  // The macro answers by name and the next note reads it.
  ASSERT_FALSE(player_set_macro(instrument, player, "k1", 3.0).has_value());
  // The instrument is not recompiled: the changed macro travels in the player array passed with
  // each note.
  auto second = realize_modal_note(instrument, 48000, note, player);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value.slots[0].level, 0.5);  // k1 clamped to 1
}

TEST(Realize, FailuresBecomeEngineErrors) {
  CompiledInstrument instrument = compiled("{}");
  const PlayerValues player = player_values_defaults(instrument);
  NoteContext bad = note;
  // A NaN key spoils the note and a NaN rate spoils the sample rate, and each gets its own error.
  bad.key = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(realize_modal_note(instrument, 48000, bad, player).error(),
            EngineError::InvalidParameter);
  EXPECT_EQ(realize_modal_note(instrument, std::nan(""), note, player).error(),
            EngineError::InvalidSampleRate);
  // A level outside its range is clamped, not refused, at note time; the
  // probe never plays a key above 127.
  const CompiledInstrument loud = compiled(R"J({"voice": {"sources": [{"type": "modal",
      "modes": [{"ratio": 1, "level": "0.5 + 10 * max(key - 127, 0)"}]}]}})J");
  NoteContext high = note;
  // The level works out to 0.5 + 10 * (200 - 127) = 730.5 and is clamped to 4. For keys up to 127
  // the max term is 0, so the level is 0.5 and the document compiles.
  high.key = 200;
  auto clamped = realize_modal_note(loud, 48000, high, player_values_defaults(loud));
  ASSERT_TRUE(clamped.ok());
  EXPECT_EQ(clamped.value.slots[0].level, 4);

  for (VoiceFamily family :
       {VoiceFamily::Sampled, VoiceFamily::Tonewheel, VoiceFamily::Tine, VoiceFamily::Strings,
        VoiceFamily::Resonator, VoiceFamily::Percussion}) {
    // Only the family tag changes. Realizing a modal note is then an error, whereas the mono and
    // live questions still succeed and answer no.
    instrument.voice.family = family;
    EXPECT_EQ(realize_modal_note(instrument, 48000, note, player).error(),
              EngineError::InvalidParameter);
    auto mono = modal_note_is_mono(instrument, 48000, note, player);
    ASSERT_TRUE(mono.ok());
    EXPECT_FALSE(mono.value);
    auto live = modal_live_params(instrument, 48000, note, player);
    ASSERT_TRUE(live.ok());
    EXPECT_FALSE(live.value.has_value());
  }
}

TEST(Realize, MonoAndLiveValuesOfTheLadder) {
  struct Case {
    std::string ladder;
    bool mono;
    std::uint8_t live;
  };
  for (const Case& c : {
           // Mono needs a value strictly above 0.5. The live numbers are bit masks: cutoff alone
           // is 1, while resonance and output together make 20 = 4 + 16.
           Case{"\"cutoff\": 1200, \"mono\": 0.5", false, 0},
           Case{"\"cutoff\": 1200, \"mono\": 0.51", true, 0},
           Case{"\"cutoff\": 1200, \"live\": [\"cutoff\"]", false, 1},
           Case{"\"cutoff\": 1200, \"resonance\": 0.7, \"live\": "
                "[\"resonance\", \"output\"]",
                false, 20},
       }) {
    const CompiledInstrument instrument = compiled(ladder_voice(c.ladder));
    const PlayerValues player = player_values_defaults(instrument);
    auto mono = modal_note_is_mono(instrument, 48000, note, player);
    ASSERT_TRUE(mono.ok()) << c.ladder;
    EXPECT_EQ(mono.value, c.mono) << c.ladder;
    auto live = modal_live_params(instrument, 48000, note, player);
    ASSERT_TRUE(live.ok());
    // A mask of 0 is expressed as no live parameters at all, not as a struct of zeros.
    EXPECT_EQ(live.value.has_value(), c.live != 0) << c.ladder;
    if (live.value) {
      EXPECT_EQ(live.value->ladder_live, c.live);
      // The cutoff is filled in even for the case that lists only resonance and output as live.
      EXPECT_EQ(live.value->ladder_cutoff, 1200.0f);
      EXPECT_EQ(live.value->bowed_live, 0);
      EXPECT_EQ(live.value->bowed_speed, 0.0f);
    }
  }
  const CompiledInstrument plain = compiled("{}");
  auto mono = modal_note_is_mono(plain, 48000, note, player_values_defaults(plain));
  ASSERT_TRUE(mono.ok());
  EXPECT_FALSE(mono.value);
}

TEST(Realize, LiveValuesOfABowedSource) {
  const CompiledInstrument instrument = compiled(R"({"voice": {"sources": [
      {"type": "bowed", "position": 0.12, "pressure": 0.5, "speed": 0.25, "level": 0.5,
       "live": ["speed", "pressure", "position"]}]}})");
  auto live = modal_live_params(instrument, 48000, note, player_values_defaults(instrument));
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(live.value.has_value());
  // Three listed names set three bits: 1 + 2 + 4.
  EXPECT_EQ(live.value->bowed_live, 7);
  EXPECT_EQ(live.value->bowed_speed, 0.25f);
  EXPECT_EQ(live.value->bowed_pressure, 0.5f);
  // Compared with a float literal because 0.12 has no exact binary form, so the double would not
  // equal the stored float.
  EXPECT_EQ(live.value->bowed_position, 0.12f);
  EXPECT_EQ(live.value->ladder_live, 0);
  EXPECT_EQ(live.value->ladder_cutoff, 0.0f);
}

TEST(Realize, WaveformTablesFollowTheModes) {
  struct Case {
    const char* waveform;
    bool needs;
  };
  // The first mode names no waveform in any case, so the answer hangs on the second; looking at
  // the first mode alone would miss it.
  for (const Case& c : {Case{"sine", false}, Case{"sawtooth", true}, Case{"sine_table", true}}) {
    const CompiledInstrument instrument = compiled(
        std::string(
            R"({"voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5},
            {"ratio": 2, "level": 0.1, "waveform": ")") +
        c.waveform + R"("}]}]}})");
    EXPECT_EQ(voice_needs_waveforms(instrument), c.needs) << c.waveform;
  }
  const CompiledInstrument modal = compiled("{}");
  auto burst = voice_prepare_stage(modal, 48000, {});
  ASSERT_TRUE(burst.ok());
  // Success with nothing inside: a modal voice has no stage to prepare.
  EXPECT_FALSE(burst.value.has_value());

  CompiledInstrument strings = compiled("{}");
  // For this family the tag is enough, since the modes are the same ones that needed no tables
  // above.
  strings.voice.family = VoiceFamily::Strings;
  EXPECT_TRUE(voice_needs_waveforms(strings));
}

}  // namespace
}  // namespace vorn
