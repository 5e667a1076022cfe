/*
 * Compiles JSON voices and checks the per-note record that modal_realize makes from them. A
 * fixture compiles the text once and keeps the table, the spec and the player values; it can then
 * realize many notes at different sample rates. Many tests compare two ways of working: without
 * strict, some bad values are repaired or clamped, and with strict the same values are refused
 * with an error that names the slot. Player values start at zero, and index 16 is k1.
 */
#include "instrument/src/compile/modal/realize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dsp/src/engine_error.h"
#include "instrument/src/compile/modal/compile.h"
#include "tests/instrument/compile/voice_fixture.h"

namespace vorn {
namespace {

using test::json_of;

const std::string lowpass = "{'type': 'lowpass', 'cutoff': 8000}";
const std::string env = "{'attack': 0.01, 'decay': 0.2, 'sustain': 0.5, 'release': 0.3}";

// The extra text is pasted in as it is, so it must bring its own leading comma. The same holds for
// the keys given to source.
std::string voice(const std::string& sources, const std::string& chain = lowpass,
                  const std::string& extra = "") {
  return "{'sources': [" + sources + "], 'chain': [" + chain +
         "], 'envelope': {'level': 0.5}" + extra + "}";
}

std::string source(const std::string& modes, const std::string& keys = "") {
  return "{'type': 'modal'" + keys + ", 'modes': [" + modes + "]}";
}

// A compiled voice with the two control slots first, as a document has them.
struct Voice {
  ExprTable table = test::table_with_names();
  Json json;
  ModalVoiceSpec spec;
  RealizeInstrument instrument;
  PlayerValues player{};

  explicit Voice(const std::string& text, double velocity_min = 0, double velocity_max = 1)
      : json(json_of(text)) {
    auto attack = expr_compile("attack * 2", table.names, expr_mask_attack);
    auto release = expr_compile("release", table.names, expr_mask_release);
    // The instrument below refers to these two slots by index 0 and 1, so they must go in before
    // modal_compile adds the voice's own, and in this order. The doubled attack makes the control
    // visible in a record: a note attack of 0.02 is realized as 0.04.
    table.slots.push_back(ExprSlot{value_range(0, 10), "$.controls.attack", *attack});
    table.slots.push_back(ExprSlot{value_range(0, 10), "$.controls.release", *release});
    auto r = modal_compile(table, test::object_at(json, "$.voice"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().path + ": " + r.error().message);
    if (r.ok()) spec = std::move(r).value();
    // Built after the compile, because the spec refers to slots by index and realize has to find
    // the ones the compile added.
    instrument = RealizeInstrument{table.slots, 0, 1, velocity_min, velocity_max};
  }

  Realized<ModalNoteParams> realize(double sr, const NoteContext& note, bool strict) const {
    return modal_realize(spec, instrument, sr, note, player, strict);
  }
  // The default key 69 is 440 Hz, the base of most frequencies worked out below.
  Realized<ModalNoteParams> realize(double sr = 48000, double key = 69, bool strict = false) const {
    NoteContext note;
    note.key = key;
    return realize(sr, note, strict);
  }
};

TEST(ModalRealize, DropRuleAtTheAudibleLimit) {
  struct Case {
    // The two words differ only at the limit itself: 50 * 440 Hz is exactly 0.5 * 44000 Hz, where
    // 'keep' still plays the mode and 'drop' removes it.
    const char* at_limit;
    double fraction, sr, ratio;
    bool audible;
  } cases[] = {
      {"keep", 0.45, 48000, 48, true},   // 21120 Hz under 21600 Hz
      {"keep", 0.45, 48000, 50, false},  // 22000 Hz over it
      {"keep", 0.5, 44000, 50, true},    // exactly at 22000 Hz
      {"drop", 0.5, 44000, 50, false},
      {"drop", 0.5, 44000, 49.9, true},
  };
  for (const Case& c : cases) {
    const std::string keys = ", 'drop_above': {'fraction_of_sr': " + std::to_string(c.fraction) +
                             ", 'at_limit': '" + c.at_limit + "'}";
    const std::string modes = "{'ratio': 1, 'level': 0.5}, {'ratio': " + std::to_string(c.ratio) +
                              ", 'level': 0.5}";
    Voice v(voice(source(modes, keys)));
    auto r = v.realize(c.sr);
    ASSERT_TRUE(r.ok());
    // The mask has one bit for each active slot: 3 is both modes, 1 is the first alone, whose 440
    // Hz lies under every limit used here.
    EXPECT_EQ(r->active_slots, c.audible ? 3u : 1u) << c.at_limit << " " << c.ratio;
  }
  // Without a drop rule every mode sounds, however high.
  Voice free(voice(source("{'ratio': 64, 'level': 0.5}")));
  // 64 * 440 Hz is 28160 Hz, above half of the 48000 Hz sample rate, and the mode still counts as
  // active.
  EXPECT_EQ(free.realize()->active_slots, 1u);
}

TEST(ModalRealize, EmptySourcesRejectOrStaySilent) {
  // At key 69 these modes lie at 26400 and 28160 Hz, against a limit of 0.2 * 48000 = 9600 Hz, so
  // the rule drops both and leaves their source empty.
  const std::string high = "{'ratio': 60, 'level': 0.5}, {'ratio': 64, 'level': 0.5}";
  const std::string drop = ", 'drop_above': {'fraction_of_sr': 0.2}";
  Voice reject(voice(source("{'ratio': 1, 'level': 0.5}") + ", " +
                     source(high, drop + ", 'if_empty': 'reject'")));
  auto refused = reject.realize();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, realize_error_engine);
  EXPECT_EQ(refused.error().engine_error, engine_status(EngineError::InvalidParameter));
  // A low note brings the modes under the limit: the same voice plays.
  EXPECT_EQ(reject.realize(48000, 30)->active_slots, 7u);

  // Without 'if_empty' an emptied source is just silent, and the other source plays on.
  Voice silent(voice(source("{'ratio': 1, 'level': 0.5}") + ", " + source(high, drop)));
  auto played = silent.realize();
  ASSERT_TRUE(played.ok());
  EXPECT_EQ(played->active_slots, 1u);
}

TEST(ModalRealize, DecayRepairOrRefusal) {
  // k1 is 0 here, so the decay equals the attack of 0.2, and equal already counts as too short.
  Voice v(voice(source(
      "{'ratio': 1, 'level': 0.5, 'attack': 0.2, 'decay': 'k1 + 0.2'}, {'ratio': 2, 'level': 0.5}")));
  auto repaired = v.realize();
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(repaired->slots[0].attack, 0.2);
  // The repair moves the decay to 0.001 past the attack. The second mode gives no decay at all,
  // which is realized as infinite, so it sustains.
  EXPECT_EQ(repaired->slots[0].decay, 0.2 + 0.001);
  EXPECT_EQ(repaired->slots[1].decay, std::numeric_limits<double>::infinity());
  auto refused = v.realize(48000, 69, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, realize_error_rule);
  // The error points at the decay's slot, not the attack's. It is dereferenced because a mode may
  // have no decay.
  EXPECT_EQ(refused.error().slot, *v.spec.modes[0].decay);
  EXPECT_STREQ(refused.error().message, "mode decay must be longer than its attack");
  // A decay longer than the attack passes strict and is kept.
  Voice longer = v;
  // The decay becomes 0.5 + 0.2 = 0.7, past the attack of 0.2.
  longer.player[16] = 0.5;
  auto kept = longer.realize(48000, 69, true);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->slots[0].decay, 0.7);
}

TEST(ModalRealize, MaxLengthWantsTheLowestRatioFirst) {
  // The lowest ratio, 0.5, stands last, which breaks the rule that the first mode must have it.
  const std::string modes =
      "{'ratio': 1, 'level': 0.5}, {'ratio': 2, 'level': 0.5}, {'ratio': 0.5, 'level': 0.5}";
  Voice v(voice(source(modes), lowpass, ", 'ends': 'max_length'"));
  auto refused = v.realize(48000, 69, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, realize_error_rule);
  // The slot named is the ratio of the first mode, not that of the lower mode further on.
  EXPECT_EQ(refused.error().slot, v.spec.modes[0].ratio);
  EXPECT_STREQ(refused.error().message,
               "with ends: \"max_length\" the first mode must have the lowest ratio (the voice "
               "reports source end from it)");
  // Without strict the same order is accepted, and the record still ends by max length.
  auto played = v.realize();
  ASSERT_TRUE(played.ok());
  EXPECT_EQ(played->ends_by_max_length, 1);

  // A tie for the lowest ratio passes, so the first mode need not be strictly lower than the
  // others. A voice with no modes passes as well, since it has no ratios to compare.
  Voice equal(voice(source("{'ratio': 1, 'level': 0.5}, {'ratio': 1, 'level': 0.2}"), lowpass,
                    ", 'ends': 'max_length'"));
  EXPECT_TRUE(equal.realize(48000, 69, true).ok());
  Voice partials_only(voice(
      "{'type': 'partials', 'excitation': 'pluck', 'position': 0.2, 'partials': 8, 'level': 1}",
      lowpass, ", 'ends': 'max_length'"));
  EXPECT_TRUE(partials_only.realize(48000, 69, true).ok());
}

TEST(ModalRealize, SweepReadsTheCutoffFirst) {
  struct Case {
    const char* chain;
    // In the second case 'hz * 100' is 44000 and is clamped to 24000, so 'cutoff / 2' starts the
    // sweep at 12000, and the absent "to" falls back to the clamped 24000. Reading the cutoff
    // before the clamp would give 22000 as the start.
    float from, to;
  } cases[] = {
      // An absent "from" is the lowpass cutoff, at f32 precision.
      {"{'type': 'lowpass', 'cutoff': 1000.1, 'sweep': {'to': 'cutoff * 0.5', 'duration': 0.3}}",
       1000.1f, 500.05f},
      // The cutoff is clamped into 10..=24000 before the sweep reads it.
      {"{'type': 'lowpass', 'cutoff': 'hz * 100', 'sweep': {'from': 'cutoff / 2', 'duration': 1}}",
       12000.0f, 24000.0f},
      {"{'type': 'lowpass', 'cutoff': 900, 'sweep': {'from': 3000, 'to': 200, 'duration': 1}}",
       3000.0f, 200.0f},
  };
  for (const Case& c : cases) {
    Voice v(voice(source("{'ratio': 1, 'level': 0.5}"), c.chain));
    auto r = v.realize();
    ASSERT_TRUE(r.ok()) << c.chain;
    EXPECT_EQ(r->sweep_present, 1u);
    EXPECT_EQ(r->sweep_from, c.from) << c.chain;
    EXPECT_EQ(r->sweep_to, c.to) << c.chain;
    // The record's own cutoff is where the sweep starts, not the cutoff written in the chain: 3000
    // in the last case, where the chain says 900. It has been through single precision, so the
    // expected value is widened from a float.
    EXPECT_EQ(r->cutoff, static_cast<double>(c.from)) << c.chain;
    // None of the chains gives a q, so this is the default.
    EXPECT_EQ(r->sweep_q, 0.707);
  }
  // Without a sweep the cutoff is clamped to half the sample rate per note.
  Voice plain(voice(source("{'ratio': 1, 'level': 0.5}"), "{'type': 'lowpass', 'cutoff': 30000}"));
  auto r = plain.realize(44100);
  ASSERT_TRUE(r.ok());
  // The written 30000 is over half of 44100, so the note gets 22050.
  EXPECT_EQ(r->cutoff, 22050.0);
  EXPECT_EQ(r->sweep_present, 0u);
}

TEST(ModalRealize, NoteValuesByHand) {
  // Slots are numbered on through the sources: the first source fills slot 0, the second slot 1
  // and the third slots 2 to 4. The closing 0.5 and 1 are the velocity range of the voice.
  Voice v(voice(
      source("{'ratio': 'key / 60', 'level': 'v * 0.8', 'detune': 'key - 60', 'phase': 0.25, "
             "'tube': 0.5, 'attack': 0.01, 'decay': 2, 'waveform': 'triangle', 'start': 'release'}",
             ", 'waveform': 'sawtooth', 'knock': {'level': 0.3, 'hz': 'hz * 2', 'decay': 0.05}, "
             "'drift': {'cents': 4, 'rate': 0.3}") +
          ", " + source("{'ratio': 2, 'level': -1}", ", 'waveform': 'sine_table'") + ", " +
          source("{'ratio': 3, 'level': 1}, {'ratio': 4, 'level': 1, 'waveform': 'square'}, "
                 "{'ratio': 5, 'level': 1, 'waveform': 'sine'}",
                 ", 'waveform': 'sawtooth'"),
      "{'type': 'lowpass', 'cutoff': 'hz * 4', 'q': 1.5, 'string_loss': 0.0000002}, "
      "{'type': 'tremolo', 'rate': 5, 'base': 'k1', 'depth': 0.25}, "
      "{'type': 'pan', 'position': 'rand * 0 - 0.5'}",
      ", 'parameter_start': 'admission'"),
      0.5, 1);
  v.player[16] = 0.75;  // k1
  NoteContext note;
  note.key = 72;
  note.velocity = 0.25;  // clamped up to the voice's 0.5
  note.attack = 0.02;
  note.release = 0.4;
  auto r = v.realize(48000, note, true);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error().code) << " slot " << r.error().slot;
  // Key 72 is three semitones above 440 Hz, about 523.25 Hz.
  const double hz = 440.0 * std::pow(2.0, 3.0 / 12.0);
  const ModeSlot& m = r->slots[0];
  // 72 / 60 = 1.2, and with the velocity raised to 0.5 the level is 0.5 * 0.8 = 0.4.
  EXPECT_DOUBLE_EQ(m.ratio, 1.2);
  EXPECT_DOUBLE_EQ(m.level, 0.4);
  EXPECT_EQ(m.detune, 12.0);
  EXPECT_EQ(m.phase, 0.25);
  EXPECT_EQ(m.tube, 0.5f);
  EXPECT_EQ(m.attack, 0.01);
  EXPECT_EQ(m.decay, 2.0);
  // The mode's own waveform wins over the sawtooth its source names.
  EXPECT_EQ(m.waveform, 3);  // triangle
  EXPECT_EQ(m.kind, kSlotStartsAtRelease);
  // 'sine_table' and 'sine' are separate choices, 0 and 255. An unused slot holds 255 too, so the
  // waveform alone cannot tell whether a slot is in use; the mask does.
  EXPECT_EQ(r->slots[1].waveform, 0);    // sine_table
  EXPECT_EQ(r->slots[1].level, -1.0);
  EXPECT_EQ(r->slots[2].waveform, 2);    // the source's sawtooth
  EXPECT_EQ(r->slots[3].waveform, 1);    // square
  EXPECT_EQ(r->slots[4].waveform, 255);  // a sine computed directly
  EXPECT_EQ(r->slots[4].kind, kSlotStartsAtOnset);
  // The unused slots stay empty.
  EXPECT_EQ(r->slots[5].waveform, 255);
  EXPECT_EQ(r->slots[5].ratio, 0.0);
  // Five modes set the five lowest bits.
  EXPECT_EQ(r->active_slots, 0x1Fu);

  EXPECT_EQ(r->level, 0.5);
  EXPECT_EQ(r->attack, 0.04);
  EXPECT_EQ(r->release, 0.4);
  EXPECT_DOUBLE_EQ(r->cutoff, hz * 4);
  EXPECT_EQ(r->q, 1.5);
  EXPECT_EQ(r->string_loss, 0.0000002);
  EXPECT_EQ(r->tremolo_present, 1u);
  EXPECT_EQ(r->tremolo_rate, 5.0);
  EXPECT_EQ(r->tremolo_base, 0.75);
  EXPECT_EQ(r->tremolo_depth, 0.25);
  EXPECT_EQ(r->pan_present, 1u);
  // 'rand * 0 - 0.5' is -0.5 for any finite random value, so an expression that uses rand can
  // still be checked exactly.
  EXPECT_EQ(r->pan, -0.5);
  EXPECT_EQ(r->knock_present, 1u);
  EXPECT_EQ(r->knock_level, 0.3f);
  EXPECT_EQ(r->knock_hz, static_cast<float>(hz * 2));
  EXPECT_EQ(r->drift_present, 1u);
  EXPECT_EQ(r->drift_cents, 4.0);
  EXPECT_EQ(r->parameters_at_admission, 1);
  EXPECT_EQ(r->ends_by_max_length, 0);
  // Parts the voice lacks are marked absent in two ways: ladder, partials and organ by a tag
  // value, bowed and contact timing by a flag of 0.
  EXPECT_EQ(r->ladder_mono, kLadderAbsent);
  EXPECT_EQ(r->partials.pickup_tag, kPartialsAbsent);
  EXPECT_EQ(r->bowed_present, 0u);
  EXPECT_EQ(r->organ.tag, kOrganAbsent);
  EXPECT_EQ(r->contact_timing_present, 0u);
}

TEST(ModalRealize, PartialsBowedAndLadderParts) {
  Voice p(voice(
      "{'type': 'partials', 'excitation': 'bow', 'position': 0.2, 'attack': 0.3, "
      "'partials': 'k1', 'level': 0.9, 'players': 1.5, 'pickup': 0.1, 'detune': 6, "
      "'stagger': 0.01, 'vibrato': {'rate': 5, 'depth': 8, 'delay': 0.2}, "
      "'body': [{'hz': 250, 'q': 3, 'gain': 0.5}], 'loss': {'b1': 1, 'b3': 0.001}, "
      "'noise': {'level': 0.1, 'hz': 2000}}"));
  // A count of 2.5 tells two rounding rules apart, since rounding half to even would give 2 and
  // not 3. The 1.5 players would become 2 under either rule.
  p.player[16] = 2.5;
  auto r = p.realize();
  ASSERT_TRUE(r.ok());
  const PartialsParams& pp = r->partials;
  EXPECT_EQ(pp.count, 3u);  // 2.5 rounds away from zero
  EXPECT_EQ(pp.players, 2u);
  EXPECT_EQ(pp.pickup_tag, 1u);
  EXPECT_EQ(pp.pickup, 0.1f);
  EXPECT_EQ(pp.excitation, 1u);
  // With the bow, width carries the source's 'attack' value. The q of a body entry likewise lands
  // in that entry's width.
  EXPECT_EQ(pp.width, 0.3f);
  EXPECT_EQ(pp.body_count, 1u);
  EXPECT_EQ(pp.body[0].hz, 250.0f);
  EXPECT_EQ(pp.body[0].width, 3.0f);
  EXPECT_EQ(pp.body[0].gain, 0.5f);
  EXPECT_EQ(pp.loss_b3, 0.001f);
  // The spread array holds detune, stagger, vibrato rate and vibrato depth, in that order, while
  // the vibrato delay goes to vibrato_fade.
  EXPECT_EQ(pp.spread[0], 6.0f);
  EXPECT_EQ(pp.spread[1], 0.01f);
  EXPECT_EQ(pp.spread[2], 5.0f);
  EXPECT_EQ(pp.spread[3], 8.0f);
  EXPECT_EQ(pp.vibrato_fade, 0.2f);
  EXPECT_EQ(pp.noise_hz, 2000.0f);
  // The JSON gives no such value, so this is a default.
  EXPECT_EQ(pp.fret_hz, 3000.0f);
  EXPECT_EQ(r->slots[0].waveform, 255);
  // A partials source takes no mode slot, so the mask is 0 although the voice has a source.
  EXPECT_EQ(r->active_slots, 0u);

  Voice b(voice("{'type': 'bowed', 'players': 'k1', 'position': 0.1, 'pressure': 0.5, "
                "'speed': 0.2, 'level': 1, 'noise': 0.3}"));
  b.player[16] = 1.5;
  auto bowed = b.realize();
  ASSERT_TRUE(bowed.ok());
  EXPECT_EQ(bowed->bowed_present, 1u);
  EXPECT_EQ(bowed->bowed.players, 2u);
  EXPECT_EQ(bowed->bowed.noise, 0.3f);
  // Attack and brightness are absent from the JSON and get their defaults.
  EXPECT_EQ(bowed->bowed.attack, 0.05f);
  EXPECT_EQ(bowed->bowed.brightness, 16.0f);
  EXPECT_EQ(bowed->partials.pickup_tag, kPartialsAbsent);

  struct MonoCase {
    const char* mono;
    // The mono value acts as a switch that is on only above 0.5: 0.5 itself gives 0 and 0.51 gives
    // 1.
    std::uint8_t expected;
  } monos[] = {{"0.5", 0}, {"0.51", 1}, {"1", 1}, {"0", 0}};
  for (const MonoCase& c : monos) {
    Voice l(voice(source("{'ratio': 1, 'level': 1}"),
                  "{'type': 'ladder', 'cutoff': 800, 'resonance': 2, 'mono': " +
                      std::string(c.mono) + ", 'glide': 0.05, 'filter_env': " + env +
                      ", 'amp_env': {'attack': 0.001, 'decay': 1, 'sustain': 0.8, 'release': 0.2}}, " +
                      lowpass));
    auto lr = l.realize();
    ASSERT_TRUE(lr.ok());
    EXPECT_EQ(lr->ladder_mono, c.expected) << c.mono;
    EXPECT_EQ(lr->ladder.cutoff, 800.0f);
    EXPECT_EQ(lr->ladder.resonance, 2.0f);
    // The ladder block names no drive, so 1 is the default.
    EXPECT_EQ(lr->ladder.drive, 1.0f);
    EXPECT_EQ(lr->ladder.glide, 0.05f);
    EXPECT_EQ(lr->ladder.filter_env.decay, 0.2f);
    EXPECT_EQ(lr->ladder.amp_env.sustain, 0.8f);
  }
}

TEST(ModalRealize, NoteAndRateChecks) {
  Voice v(voice(source("{'ratio': 1, 'level': 0.5}")));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // Each row breaks one input. 1e39 fits a double but exceeds the largest float, about 3.4e38.
    // Key 20000 would be 440 * 2^(19931 / 12) Hz, far beyond the largest double, just under
    // 2^1024.
    double sr, key, level;
    EngineError error;
  } cases[] = {
      {0, 69, 1, EngineError::InvalidSampleRate},
      {-48000, 69, 1, EngineError::InvalidSampleRate},
      {nan, 69, 1, EngineError::InvalidSampleRate},
      {48000, nan, 1, EngineError::InvalidParameter},
      {48000, 69, 1e39, EngineError::InvalidParameter},  // infinite in single precision
      {48000, 20000, 1, EngineError::InvalidParameter},  // the note frequency overflows
  };
  for (const Case& c : cases) {
    NoteContext note;
    note.key = c.key;
    note.level = c.level;
    // Strict is off, and these inputs are still refused and not clamped.
    auto r = v.realize(c.sr, note, false);
    ASSERT_FALSE(r.ok()) << c.sr << " " << c.key;
    EXPECT_EQ(r.error().code, realize_error_engine);
    EXPECT_EQ(r.error().engine_error, engine_status(c.error)) << c.sr << " " << c.key;
  }
}

TEST(ModalRealize, ValuesOutsideTheirRangesClampOrFail) {
  Voice v(voice(source("{'ratio': 1, 'level': 'k1 * 10', 'detune': 'log(k1)'}")));
  // k1 = 1 makes the level 10, over its upper bound of 4, while log(1) = 0 leaves the detune in
  // range, so the level is the one value at fault.
  v.player[16] = 1;
  auto clamped = v.realize();
  ASSERT_TRUE(clamped.ok());
  EXPECT_EQ(clamped->slots[0].level, 4.0);
  auto strict = v.realize(48000, 69, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().code, realize_error_range);
  EXPECT_EQ(strict.error().slot, v.spec.modes[0].level);
  // The error reports the value as evaluated, before any clamp.
  EXPECT_EQ(strict.error().value, 10.0);
  Voice fault = v;
  // log(0) is not finite, so there is nothing to clamp, and the note fails even without strict.
  // The level is 0 and stays in range, which leaves the detune as the cause.
  fault.player[16] = 0;
  auto failed = fault.realize();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, realize_error_eval);
  EXPECT_EQ(failed.error().slot, v.spec.modes[0].detune);
}

TEST(ModalRealize, SameNoteSameRecord) {
  Voice v(voice(source("{'ratio': 'rand + 1', 'level': 'rand2', 'phase': 'rand3'}")));
  NoteContext note;
  note.onset = 1.25;
  auto a = v.realize(48000, note, false);
  auto b = v.realize(48000, note, false);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->slots[0].ratio, b->slots[0].ratio);
  EXPECT_EQ(a->slots[0].phase, b->slots[0].phase);
  // Equal notes gave equal random values above. Changing the onset alone gives others, so the
  // onset is part of what they are drawn from.
  note.onset = 2.5;
  auto c = v.realize(48000, note, false);
  EXPECT_NE(a->slots[0].ratio, c->slots[0].ratio);
}

}  // namespace
}  // namespace vorn
