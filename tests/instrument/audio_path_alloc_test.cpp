// The audio thread's work from note start to chain output, run between a
// counter's arm and disarm: not one call of the global operator new may land
// there. Everything is built before arming, as the engine builds it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "dsp/src/chain/mod.h"
#include "dsp/src/bowed.h"
#include "dsp/src/dsp_engine.h"
#include "dsp/src/open_strings.h"
#include "dsp/src/resonator_voice.h"
#include "dsp/src/organ_cabinet.h"
#include "dsp/src/partials.h"
#include "dsp/src/voice_render.h"
#include "instrument/src/chain/live_layer.h"
#include "instrument/src/chain/params.h"
#include "instrument/src/compile/modal/realize.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/compile/tine/realize.h"
#include "instrument/src/piano_tables.h"
#include "tests/dsp/engine_fixture.h"
#include "tests/dsp/piano/sine_arena.h"
#include "tests/instrument/compile/document_fixture.h"
#include "tests/instrument/engine_fixture.h"
#include "tests/alloc_counter.h"

namespace vorn {
namespace {

// Frame counts in the tests divide by this rate: 9600 frames are 0.2 s, 4800 are 0.1 s and 480000
// are 10 s.
constexpr double kRate = 48000.0;

// Scope guard around the measured stretch. It shares the global counter and flag with the counting
// operator new, so two guards must not overlap: the later one would zero the earlier one's count.
// Whatever a test builds for its own use has to exist before the guard does.
struct Armed {
  Armed() {
    // Cleared before counting is switched on, so allocations made during setup or by an earlier
    // test do not show in this count.
    allocations.store(0);
    counting.store(true);
  }
  // Switches counting off before reading, so the number is final. The tests call it ahead of their
  // closing checks, because a failing gtest check builds message strings that would otherwise be
  // counted.
  long stop() {
    counting.store(false);
    return allocations.load();
  }
  // Covers the paths that skip stop(): a failed ASSERT returns from the function while armed, and
  // without this the flag would stay on for whatever runs next.
  ~Armed() { counting.store(false); }
};

// One note of the instrument from realize to release through a chain.
void run_note(const CompiledInstrument& instrument) {
  // The player values, pools and voice own storage, so they are made here, ahead of the guard.
  // Pools of one entry are enough, since a single note runs and element 0 is handed to the
  // renderer.
  PlayerValues player = player_values_defaults(instrument);
  const RealizeInstrument inputs = realize_instrument_of(instrument);

  std::vector<PartialsState> partials = partials_pool_new(kRate, 1);
  std::vector<BowedSection> bowed = bowed_pool_new(kRate, 1);
  Voice voice = voice_new(kRate);

  ChainSpec spec;
  for (BlockKind kind : {BlockKind::Width, BlockKind::Gain, BlockKind::Drawbars, BlockKind::Reverb, BlockKind::Delay,
                         BlockKind::Plate, BlockKind::Chorus, BlockKind::Rotary, BlockKind::Scanner, BlockKind::Motion,
                         BlockKind::Phaser, BlockKind::Motor, BlockKind::Eq, BlockKind::Saturation, BlockKind::Tape,
                         BlockKind::Compressor, BlockKind::EnvelopeFilter, BlockKind::Tremolo}) {
    BlockSpec b;
    b.kind = kind;
    b.options.eq_bands = {{4, 12}, {1, 24}};  // read by eq only: a flat peak, a steep low-pass at 1 kHz
    // Values go in descriptor order, one per parameter. The options must already be set, because
    // block_params takes them to decide which descriptors the block has.
    for (const ParamDescriptor& d : block_params(kind, b.options)) b.values.push_back(d.default_value);
    spec.blocks.push_back(b);
  }
  auto built = chain_build(spec, kRate);
  ASSERT_TRUE(std::holds_alternative<Chain>(built));
  // A reference into the variant, so `built` has to stay alive and unassigned for as long as the
  // chain is used.
  Chain& chain = std::get<Chain>(built);
  ChainParamBatch batch;
  // The count has to agree with the entries filled below it; the batch itself is a plain local,
  // applied later at frame 6000.
  batch.count = 2;
  batch.entries[0] = ChainParamChange{0, 0.3f};
  batch.entries[1] = ChainParamChange{1, 0.7f};
  const KeySignals keys{};

  NoteContext note;
  note.key = 64;
  note.velocity = 0.8;
  // In seconds: 0.01 is 480 frames at 48 kHz, so the loop below begins rendering before the note's
  // onset.
  note.onset = 0.01;
  note.release = 0.3;

  Armed armed;
  // An empty result means the macro was accepted. The value 0.8 differs from the document's
  // default of 0.5, which lets the level check after the loop tell whether it took effect. The
  // lookup by this long name is itself part of what is measured.
  ASSERT_FALSE(player_set_macro(instrument, player, "a_rather_long_macro_name", 0.8).has_value());
  // The miss is measured too: a lookup that built a string from the name, or an error text, would
  // be counted.
  EXPECT_EQ(piano_tables_find("not-a-table"), nullptr);

  // The modal part is realized alone and then again within the whole note. Results are kept in
  // locals and asserted after disarming, so a failure here does not cut the run short.
  const auto direct = modal_realize(instrument.voice.modal, inputs, kRate, note, player, false);
  const auto params = realize_modal_note(instrument, kRate, note, player);
  const VariableFrame frame = note_frame_build(0, 1, kRate, note, 329.6, player);
  // Level expressions are stored in one list on the instrument, and a mode holds an index into it.
  // Here the first mode's level is evaluated directly against a note frame built with the player's
  // current macros.
  const Expr& first_level = instrument.expressions[instrument.voice.modal.modes[0].level].expr;
  const EvalResult level = expr_eval(first_level, frame);
  // A failed realize leaves 0 here instead of returning, and the comparison with kEngineOk after
  // the loop reports it.
  const std::uint8_t started =
      params.ok() ? voice_start(voice, note, 0, kRate, 0.0, params.value, VoiceStartPart{}) : 0;
  // Partials and bowed parts are optional in a note. Each flag requires a successful realize
  // first, and gates both the start and the pointer passed to the renderer, so an absent part is
  // rendered as nullptr.
  const bool has_partials = params.ok() && params.value.partials.pickup_tag != kPartialsAbsent;
  const bool has_bowed = params.ok() && params.value.bowed_present != 0;
  // 329.6 Hz is the equal-tempered pitch of key 64 with A4 at 440 Hz, matching note.key above.
  if (has_partials) partials_start(partials[0], params.value.partials, 329.6, note.onset);
  if (has_bowed) bowed_section_start(bowed[0], params.value.bowed, 329.6, note.onset);

  double energy = 0.0, chain_energy = 0.0;
  const VoiceBanks banks{};
  for (std::uint64_t n = 0; n < 9600; ++n) {
    // Events are spread over the 0.2 s so that frames are rendered after each one: bend at 50 ms,
    // level at 75 ms, release at 100 ms, chain batch at 125 ms and damp at 175 ms. A change that
    // allocates only on the next rendered frame is therefore caught as well.
    if (n == 2400) voice_set_bend(voice, 0.5, n, kRate);
    if (n == 3600) voice_set_level(voice, 0.7f, n, kRate);
    // Guarded by has_bowed because the pool entry has not been started when the document has no
    // bowed source.
    if (n == 3600 && has_bowed) bowed_live_update(bowed[0], BowedUpdate{0.3f, 0.6f, 0.12f, 7});
    if (n == 4800) voice_release(voice, static_cast<double>(n) / kRate, kInf);
    if (n == 4800) chain_set_param(chain, 2, 0.5);
    if (n == 6000) chain_apply_changes(chain, batch);
    if (n == 8400) voice_damp(voice, static_cast<double>(n) / kRate);
    const auto f = voice_render_frame(voice, n, kRate, banks, 0.0f, nullptr, nullptr,
                                      has_partials ? &partials[0] : nullptr, has_bowed ? &bowed[0] : nullptr);
    // A voice may return no frame. It is replaced by silence, so the chain still runs on each of
    // the 9600 frames and its tails keep moving.
    const SamplePair in = f ? *f : SamplePair{};
    const SamplePair out = chain_process(chain, in, keys);
    energy += static_cast<double>(in.left) * in.left + static_cast<double>(in.right) * in.right;
    chain_energy += static_cast<double>(out.left) * out.left + static_cast<double>(out.right) * out.right;
  }
  // Done before stop(), so that resetting the chain is held to the same rule as processing it.
  chain_reset(chain);
  const long seen = armed.stop();

  // The work really ran: every step succeeded and the note sounded.
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(params.ok());
  ASSERT_TRUE(level.ok());
  // Both documents give the first mode the level 0.4 * a_rather_long_macro_name, so with the macro
  // at 0.8 the result is 0.32. Had the default of 0.5 been used, it would be 0.2.
  EXPECT_DOUBLE_EQ(*level, 0.32);
  EXPECT_EQ(started, kEngineOk);
  // The first document has partials and the second a bowed section. If neither were present, the
  // optional paths above would have been skipped and the zero count would say nothing about them.
  EXPECT_TRUE(has_partials || has_bowed);
  EXPECT_GT(energy, 1.0);
  // Every kind of the chain passes some of it.
  EXPECT_GT(chain_energy, 0.01);
  // An infinite sum would pass the threshold above, so finiteness needs its own check.
  EXPECT_TRUE(std::isfinite(chain_energy));
  EXPECT_EQ(seen, 0);
}

struct Sources {
  const char* name;
  const char* voice;  // the document's voice member
};

TEST(AudioPath, NoteStartRenderAndChainAllocateNothing) {
  // Macro names longer than any short-string buffer, so a copy of one would show.
  const Sources cases[] = {
      {"modes and partials", R"({"sources": [
          {"type": "modal", "modes": [
              {"ratio": 1, "level": "0.4 * a_rather_long_macro_name", "decay": 1.5},
              {"ratio": 2.01, "level": "0.2 * v", "decay": "0.8 + 0.1 * pitch_t"}]},
          {"type": "partials", "excitation": "pluck", "position": 0.2, "partials": 32, "level": 0.5}]})"},
      {"modes and bowed", R"({"sources": [
          {"type": "modal", "modes": [{"ratio": 1, "level": "0.4 * a_rather_long_macro_name", "decay": 1.5}]},
          {"type": "bowed", "players": 2, "position": 0.1, "pressure": 0.5, "speed": 0.2, "level": 1}]})"},
  };
  // The trace names the failing document, since both run through the same checks in run_note.
  for (const Sources& c : cases) {
    SCOPED_TRACE(c.name);
    // The voice text is spliced in unquoted as a JSON value, so each entry has to be a complete
    // object. The macro is declared beside it because the level expressions refer to it by name.
    auto compiled = instrument_compile_json(fixture::document(
        std::string(R"({"macros": [{"name": "a_rather_long_macro_name", "default": 0.5}], "voice": )") +
        c.voice + "}"));
    ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
    run_note(compiled.value());
  }
}

// 32 voices of every family the engine plays (modal sines and tables,
// partials, bowed, organ, tine, piano) for 10 s: starts, commands, the pedal
// and frames allocate nothing and the output stays finite.
TEST(AudioPath, VoiceEngineRendersMixedVoicesWithoutAllocating) {
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& e = *built.value;
  // The same key is given to dsp_prepare_organ here and to the organ note's click below. The two
  // must stay equal for the note to ask for the burst that was prepared.
  NoiseBurstKey click;
  click.fade = 2.0;
  click.seed = 3;
  click.seconds = 0.004;
  // Each family's stage is prepared before arming, since preparing is where the engine may
  // allocate.
  ASSERT_EQ(dsp_prepare_organ(e, click), kEngineOk);
  ASSERT_EQ(dsp_prepare_bowed(e), kEngineOk);
  ASSERT_EQ(dsp_prepare_partials(e), kEngineOk);
  ASSERT_EQ(dsp_prepare_resonator(e), kEngineOk);
  const CompiledInstrument rhodes = test::rhodes_definition();
  ASSERT_EQ(test::prepare_tine_stage(e, rhodes), kEngineOk);
  const CompiledInstrument piano = test::stock_piano_voice();
  const PianoModel* model = piano_tables_get("vorn-grand").model;
  ASSERT_NE(model, nullptr);
  // All bits set, the largest 64-bit value, so no frame number can exceed it.
  e.horizon = ~uint64_t{0};
  (*e.drawbars)[9].active = 1;
  e.motors[9] = MotorEntry{0.0, 6.0, 0.3f, 1};

  LayeredNoteParams organ = test::organ_layered();
  organ.organ.click_key = click;
  organ.organ.click_slot = 1;
  organ.organ.click_q = 0.7;
  organ.organ.click_level = 0.05f;
  // Slot 1 carries the click named by click_slot. Slot 2 is marked as the end of the list, and the
  // mask 0b11 covers just slots 0 and 1; these three have to change together if a slot is added.
  organ.slots[1] = ModeSlot{2.0, 0.1, 0.0, kInf, 0.0, 0.0, 0.0f, 255, 0};
  organ.slots[2].kind = kSlotListEnd;
  organ.active_slots = 0b11;

  // The realizes are measured by the note test above; here the notes start.
  std::vector<TineNoteParams> tines(33);
  std::vector<ResonatorNoteParams> strikes(33);
  for (uint32_t id = 1; id <= 32; ++id) {
    // Onsets are 1 ms apart: voice 1 begins at 0.001 s, or frame 48, and voice 32 at 0.032 s, or
    // frame 1536. The starting loop below repeats the same expression, so that each realized set
    // meets the note it was made for.
    const NoteRecord note = test::note_at(36.0 + id, 0.001 * id);
    auto t = realize_tine_note(rhodes, kRate, note, player_values_defaults(rhodes));
    auto r = realize_resonator_note(piano, kRate, note, player_values_defaults(piano));
    ASSERT_TRUE(t.ok() && r.ok());
    tines[id] = t.value;
    strikes[id] = r.value;
  }

  Armed armed;
  int refused = 0;
  for (uint32_t id = 1; id <= 32; ++id) {
    const NoteRecord note = test::note_at(36.0 + id, 0.001 * id);
    uint8_t s = 0;
    // The remainder spreads the ids over seven kinds of start. Ids 1 to 32 give five voices each
    // for remainders 1 to 4 and four each for 5, 6 and 0; remainder 4 falls to the default, the
    // tonewheel organ.
    switch (id % 7) {
      case 5: s = dsp_start_tine(e, id, note, tines[id], 0, 10); break;
      case 6: s = dsp_start_resonator(e, id, note, strikes[id], *model, 0, 11); break;
      case 0: s = dsp_start_layered(e, id, note, test::sine_layered(0.1), 0, 9); break;
      case 1: s = dsp_start_layered(e, id, note, test::table_layered(kWaveSawtooth), 0, 9); break;
      case 2: s = dsp_start_layered(e, id, note, test::partials_layered(), 0, 9); break;
      case 3: s = dsp_start_layered(e, id, note, test::bowed_layered(), 0, 9); break;
      default: s = dsp_start_tonewheel(e, id, note, organ, false, 0, 0, 9); break;
    }
    // Counted instead of asserted, so no early return or message interrupts the armed stretch.
    refused += s != kEngineOk;
  }
  bool finite = true;
  double energy = 0.0;
  // One command is reused for both events, so code and value are set afresh each time, and its
  // voice_id serves as the loop counter.
  EngineCommand c;
  for (uint64_t n = 0; n < 480000; ++n) {
    if (n == 96000) {
      c.code = kCommandPitchBend;
      c.value = 1.5;
      for (c.voice_id = 1; c.voice_id <= 32; ++c.voice_id) dsp_command(e, c);
    }
    // By frame number the order is pedal down at 200000, release of voices 1 to 16 at 240000,
    // pedal up at 300000. The releases thus arrive while the pedal is held, and lifting it comes
    // 1.25 s later; voices 17 to 32 get no release command.
    if (n == 200000) dsp_set_sustain(e, true);
    if (n == 300000) dsp_set_sustain(e, false);
    if (n == 240000) {
      c.code = kCommandRelease;
      c.value = 0.0;
      for (c.voice_id = 1; c.voice_id <= 16; ++c.voice_id) dsp_command(e, c);
    }
    float out[2] = {0.0f, 0.0f};
    if (dsp_render_frame(e, out) != kEngineOk) finite = false;
    // Once false it stays false, so a single bad sample or failed frame among the 480000 is
    // remembered until the check.
    finite = finite && std::isfinite(out[0]) && std::isfinite(out[1]);
    energy += static_cast<double>(out[0]) * out[0];
  }
  const long seen = armed.stop();
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(finite);
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(seen, 0);
}

TEST(AudioPath, TineNoteStartRenderAndEventsAllocateNothing) {
  auto compiled = instrument_compile_json(*builtin_family_json("rhodes"));
  ASSERT_TRUE(compiled.ok());
  const CompiledInstrument& rhodes = compiled.value();
  const RhodesBankParams stage = tine_stage_params(rhodes.voice.tine);
  // The host noise buffer must have the length the stage asks for at this rate. A constant 0.5
  // fills it, which keeps the run repeatable.
  auto built = rhodes_bank_new(kRate, kRhodesLineCount,
                               std::vector<double>(rhodes_host_noise_length(stage, kRate), 0.5), stage);
  ASSERT_TRUE(built.ok());
  RhodesBank& bank = built.value;
  const PlayerValues player = player_values_defaults(rhodes);
  // Voice i plays through line i of the bank, so the two share the bank but not a delay line.
  Voice voices[2] = {voice_new(kRate), voice_new(kRate)};
  NoteContext note;
  note.key = 64;
  note.velocity = 0.8;

  Armed armed;
  std::uint8_t started[2] = {};
  // Declared outside the loop because the modulators of params[0] are read on every frame. Voice 0
  // starts on frame 0, ahead of that read, so the entry is filled by then if the realize succeeds.
  TineNoteParams params[2];
  double energy = 0.0;
  for (std::uint64_t n = 0; n < 9600; ++n) {
    const double t = static_cast<double>(n) / kRate;
    for (int i = 0; i < 2; ++i) {
      // Voice 0 starts at frame 0 and voice 1 at frame 4800, so the second start happens while the
      // first voice is in use.
      if (n != 4800 * static_cast<std::uint64_t>(i)) continue;
      note.onset = t;
      auto p = realize_tine_note(rhodes, kRate, note, player);
      // A refused note leaves started[i] at 0; the render loop then skips that voice and the
      // checks at the end fail.
      if (!p.ok() || !tine_params_is_valid(p.value)) continue;
      params[i] = p.value;
      // The line is emptied before the voice starts, so the note does not begin with sound left in
      // it.
      tine_delay_line_clear(bank.lines[i]);
      VoiceStartPart part;
      part.kind = kPartTine;
      part.tine = &params[i];
      started[i] = voice_start(voices[i], note, 9, kRate, t, tine_layered_params(params[i]), part);
      // The pedal is down for the voice started at frame 0 and up for the one started at 4800.
      tine_voice_set_pedal(voices[i].tine.voice, n == 0, t);
    }
    // Voice 0 goes through release under the pedal at 2400, pedal up at 3600 and a restrike at
    // 4800, the same frame on which voice 1 starts. Voice 1 is damped at 8400, 3600 frames into
    // its note.
    if (n == 2400) voice_release(voices[0], t, t);
    if (n == 3600) tine_voice_set_pedal(voices[0].tine.voice, false, t);
    if (n == 4800) tine_voice_restrike(voices[0].tine.voice, t);
    if (n == 8400) voice_damp(voices[1], t);
    TineResources r;
    r.bank = &bank;
    // Worked out once per frame and shared by both voices; only the line pointer changes from
    // voice to voice.
    tine_modulator_values(params[0].modulators, n, kRate, r.modulators);
    for (int i = 0; i < 2; ++i) {
      if (!started[i]) continue;
      r.line = &bank.lines[i];
      const auto f = voice_render_tine(voices[i], n, kRate, r);
      if (f) energy += static_cast<double>(f->left) * f->left;
    }
  }
  const long seen = armed.stop();
  EXPECT_EQ(started[0], kEngineOk);
  EXPECT_EQ(started[1], kEngineOk);
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(seen, 0);
}

TEST(AudioPath, StringsNotesThroughTheVoiceEngineAllocateNothing) {
  auto compiled = instrument_compile_json(*builtin_family_json("ice"));
  ASSERT_TRUE(compiled.ok());
  const CompiledInstrument& ice = compiled.value();
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& e = *built.value;
  // The noise key comes from the compiled instrument, so the prepared noise is the one its notes
  // ask for.
  ASSERT_EQ(dsp_prepare_strings(e, noise_source_key(ice.voice.strings.noise)), kEngineOk);
  const PlayerValues player = player_values_defaults(ice);

  Armed armed;
  std::uint8_t started[2] = {};
  double energy = 0.0;
  for (std::uint64_t n = 0; n < 9600; ++n) {
    for (int i = 0; i < 2; ++i) {
      // Key 57 starts at frame 0 and key 64 at frame 3000. Both are realized inside the armed
      // stretch, so realizing while another voice sounds is measured too.
      if (n != 3000 * static_cast<std::uint64_t>(i)) continue;
      NoteContext note;
      note.key = 57 + 7 * i;
      note.velocity = 0.8;
      note.onset = static_cast<double>(n) / kRate;
      const auto p = realize_strings_note(ice, kRate, note, player);
      if (!p.ok()) continue;
      // Voice ids are i + 1, so the release at frame 6000 for voice 1 reaches the first note while
      // the second is still held.
      started[i] = dsp_start_strings(e, static_cast<std::uint32_t>(i + 1), note, p.value.layered,
                                     p.value.stage, 0, 9);
    }
    if (n == 6000) {
      EngineCommand release;
      release.code = kCommandRelease;
      release.voice_id = 1;
      dsp_command(e, release);
    }
    float out[2] = {0.0f, 0.0f};
    dsp_render_frame(e, out);
    energy += static_cast<double>(out[0]) * out[0];
  }
  const long seen = armed.stop();
  EXPECT_EQ(started[0], kEngineOk);
  EXPECT_EQ(started[1], kEngineOk);
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(seen, 0);
}

TEST(AudioPath, OrganNoteAndCabinetAllocateNothing) {
  auto compiled = instrument_compile_json(fixture::document(R"({"voice": {
      "sources": [{"type": "drawbars", "leakage": 0.02, "contacts": {"press": {"below": 0.5,
                       "spread": 0.01, "ramp": 0.002}},
                   "limit": {"hz": "0.45 * sr", "rule": "fold_back"},
                   "bars": [{"ratio": 0.5, "level": 0.5}, {"ratio": 1, "level": "0.5 * v"},
                            {"ratio": 3, "level": 0.3}]},
                  {"type": "percussion", "when": "shared", "ratio": 2, "level": 0.4,
                   "decay": 1, "stop": 2},
                  {"type": "noise", "burst": {"seconds": 0.004, "fade": {"power": 2},
                   "random": {"seed": 3}}, "filter": {"type": "highpass", "cutoff": 3000},
                   "level": 0.05}]}})"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  const CompiledInstrument& organ = compiled.value();
  const PlayerValues player = player_values_defaults(organ);
  auto stage = voice_prepare_stage(organ, kRate, {});
  ASSERT_TRUE(stage.ok() && stage.value.has_value());
  // A reference into `stage`, and the banks below take a span over the same samples, so `stage`
  // must outlive the render loop.
  const std::vector<float>& click = stage.value->values;
  const WavetableBuild sine = wavetable_build(kWaveSine, kRate);
  ASSERT_TRUE(sine.ok());
  const Wavetable tables[4] = {sine.value, sine.value, sine.value, sine.value};
  Tonewheels wheels = tonewheels_new(kRate);
  OrganCabinetSpec cabinet;
  cabinet.input_gain = 0.65f;
  cabinet.rate = 6.8f;
  cabinet.max_delay = 0.02;
  cabinet.delay = 0.003f;
  cabinet.ramp = 0.03;
  // The entry filled here and the fast speed below are the ones selected during the run, by
  // kScannerWarm and kRotaryFast. Selecting another would read a setting this test leaves at its
  // default.
  cabinet.settings[kScannerWarm] = {0.3, 0.0003};
  cabinet.crossover_frequency = 800;
  cabinet.crossover_q = 0.7;
  cabinet.drum = {0.65, 0.7, 0.03, 0.008f, 0.00015f, 0.85f, 0.12f, 0.18f};
  cabinet.horn = {0.82, 0.35, 0.03, 0.008f, 0.00045f, 0.85f, 0.12f, 0.55f};
  cabinet.speeds[kRotaryFast] = {5.2, 6.7};
  auto built = organ_cabinet_new(cabinet, kRate);
  ASSERT_TRUE(built.ok());
  std::vector<OrganCabinet> cabinets;
  // OrganCabinet is moved, first into the vector and then with it into the destinations. All of
  // that takes place before arming, and built.value must not be used afterwards.
  cabinets.push_back(std::move(built.value));
  OrganDestinations destinations = organ_destinations_new(std::move(cabinets));
  Voice voice = voice_new(kRate);
  NoteContext note;
  note.key = 60;
  // Below the 0.5 of the document's contact press, and the closing check expects contact timing to
  // be present in the realized note.
  note.velocity = 0.3;

  Armed armed;
  const auto params = realize_tonewheel_note(organ, kRate, note, player, OrganKeyContext{0.0, false});
  const std::uint8_t started =
      params.ok() ? voice_start(voice, note, 0, kRate, 0.0, params.value, VoiceStartPart{}) : 0;
  const std::uint8_t activated = organ_destinations_activate(destinations, 0, 0);
  organ_destinations_set_scanner(destinations, kScannerWarm);
  double energy = 0.0;
  const VoiceBanks banks{tables, std::span<const float>(click)};
  for (std::uint64_t n = 0; n < 9600; ++n) {
    if (n == 2400) organ_destinations_set_rotary_speed(destinations, kRotaryFast);
    if (n == 4800) voice_release(voice, static_cast<double>(n) / kRate, kInf);
    const auto f = voice_render_frame(voice, n, kRate, banks, 0.0f, nullptr, &wheels, nullptr, nullptr);
    // The wheels are shared state outside the voice, so they step once per frame, after the voice
    // has read them.
    tonewheels_advance(wheels);
    // Feeding silence when the voice has no frame keeps the cabinet running. Each feed is followed
    // by a flush, which gives that frame's output.
    organ_destinations_feed(destinations, 0, f ? f->left : 0.0f);
    const auto out = organ_destinations_flush(destinations);
    if (out.ok()) energy += static_cast<double>(out.value.left) * out.value.left;
  }
  const long seen = armed.stop();

  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params.value.contact_timing_present, 1u);
  EXPECT_EQ(started, kEngineOk);
  EXPECT_EQ(activated, kEngineOk);
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(seen, 0);
}

TEST(AudioPath, LiveChainParametersAllocateNothing) {
  // Twenty-six parameters on a long macro name and both racks' axes, so every
  // sync sends more than one batch.
  std::string blocks;
  // Thirteen blocks with two expression parameters each, gain_db and mix, make the twenty-six. The
  // comma goes before every block but the first, to keep the array valid JSON.
  for (int i = 0; i < 13; ++i) {
    blocks += std::string(i ? ", " : "") +
              R"({"type": "gain", "gain_db": "-6 * a_rather_long_macro_name", "mix": "x * y"})";
  }
  auto compiled = instrument_compile_json(fixture::document(
      R"({"macros": [{"name": "a_rather_long_macro_name", "default": 0.5}],
          "attitude": {"chain": [)" + blocks + R"(]},
          "environment": {"chain": [{"type": "width", "width": "2 * x"}]}})"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  // A copy, because the compiled value is moved into the layer on the next line while its chains
  // and id are still needed below.
  const CompiledInstrument instrument = compiled.value();
  auto layer = layer_prepare_default(0, 1, std::move(compiled).value(), kRate, {});
  ASSERT_TRUE(layer.ok()) << layer.error().text;
  Chain& chain = *layer->chain;
  const CompiledChains& chains = *instrument.chains;
  ChainParams params = chain_params_new(chains, kRate);
  std::array<double, 8> macros = chains.macro_defaults;
  const std::array<double, 5> controls = {0.9, 0.1, 0.3, 0.6, 0.5};

  std::uint64_t sent = 0;
  Armed armed;
  for (int step = 0; step < 8; ++step) {
    // The macro moves from 0 to 0.7 over the eight steps, taking the gain expression from 0 to
    // -4.2 dB, so there is something new to send each time. The low bit of the step alternates the
    // axes between the two racks.
    macros[0] = 0.1 * step;
    chain_params_set_macros(params, chains, macros);
    chain_params_set_axes(params, chains, static_cast<std::uint8_t>(step & 1), 0.1 * step, 1.5);
    sent += chain_params_sync(params, chain);
    // Called once with a fixed id and once with the instrument's own, so the lookup by id is
    // measured for both.
    sent += chain_params_follow_controls(params, chains, "vorn-phase-77", controls, macros, chain);
    sent += chain_params_follow_controls(params, chains, instrument.metadata.id, controls, macros,
                                         chain);
  }
  const long seen = armed.stop();
  // Over eight steps this needs more than twelve a step on average, which shows that the syncs had
  // real changes to send.
  EXPECT_GT(sent, 100u);
  EXPECT_EQ(seen, 0);
}

TEST(AudioPath, PianoNoteAllocatesNothing) {
  auto compiled = instrument_compile_json(*builtin_instrument_json("vorn-piano"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  const CompiledInstrument& piano = compiled.value();
  const PianoModel* model = piano_tables_get("vorn-grand").model;
  ASSERT_NE(model, nullptr);
  auto voices = std::move(resonator_voices_new(kRate, 2).value);
  OpenStrings strings = open_strings_new(float(kRate));
  const PlayerValues player = player_values_defaults(piano);
  NoteContext note;
  note.key = 60;
  note.velocity = 0.7;
  note.release = 1.4;

  Armed armed;
  // Realizing and building the filters are both measured. Their values are used at once, and their
  // status is asserted after disarming.
  const auto params = realize_resonator_note(piano, kRate, note, player);
  const auto filters = resonator_voice_filter_new(kRate, params.value);
  // Tuned to the model before the strings are first rung in the loop below.
  open_strings_tune(strings, *model);
  strings.pedal = 1;
  double energy = 0;
  // Both slots are struck with the same key and parameters; only the slot and the number slot + 1
  // differ.
  for (std::size_t slot = 0; slot < 2; ++slot) {
    resonator_voices_strike(voices, slot, model, true, 60, params.value.velocity,
                            params.value.hardness, params.value.felt, params.value.centre,
                            std::uint32_t(slot + 1), filters.value);
  }
  // The voices render in blocks of 32 frames, so n moves in steps of 32 and takes 750 values. A
  // condition of the form n == x can hold only when x is a multiple of 32, as 4800 = 150 * 32 is.
  for (std::uint64_t n = 0; n < 24000; n += 32) {
    if (n == 4800) resonator_voice_set_pitch(voices.slots[0], 0.5f);
    // Slot 1 is merged into slot 0 before this block is rendered. From here on only slot 0 is
    // rendered, which is why the second render call stops at the same frame.
    if (n == 9600) resonator_voices_merge(voices, 0, 1, 0.5f);
    if (n == 12000) resonator_voices_land_damper(voices, 0, 0.15f, float(params.value.lift));
    if (n == 18000) resonator_voices_lift_damper(voices, 0);
    resonator_voice_render_block(voices.slots[0], n, 32);
    if (n < 9600) resonator_voice_render_block(voices.slots[1], n, 32);
    for (std::size_t k = 0; k < 32; ++k) {
      float l = 0, r = 0;
      // The two channels are averaged to one, and that signal, scaled down, drives the open
      // strings sample by sample.
      const float x = 0.5f * (voices.slots[0].block[k][0] + voices.slots[0].block[k][1]);
      open_strings_ring(strings, x * 0.46f, l, r);
      energy += double(l) * l + double(x) * x;
    }
    open_strings_set_pedal(strings);
  }
  const long seen = armed.stop();
  ASSERT_TRUE(params.ok());
  ASSERT_TRUE(filters.ok());
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(seen, 0);
}

// Drum hits of every recipe, realized, started (choking one another) and
// rendered for 2 s, allocate nothing.
TEST(AudioPath, DrumHitsAllocateNothing) {
  std::string pads;
  const char* recipes[] = {"kick", "snare", "clap", "rim", "tom", "closed_hat", "open_hat",
                           "crash", "ride", "cowbell", "shaker", "clave", "tambourine"};
  // Pads take notes 36 to 48, one per recipe, and the choke numbers repeat 0, 1, 2, so that
  // several pads share each number.
  for (int i = 0; i < 13; ++i) {
    pads += std::string(i ? ", " : "") + R"({"note": )" + std::to_string(36 + i) + R"(, "name": ")" +
            recipes[i] + R"(", "recipe": ")" + recipes[i] + R"(", "choke": )" + std::to_string(i % 3) + "}";
  }
  auto kit = instrument_compile_json(fixture::document(
      R"({"voice": {"sources": [{"type": "drum_kit", "pads": [)" + pads +
      R"(]}], "chain": null, "envelope": {"level": 1}, "ends": "percussion"}})"));
  ASSERT_TRUE(kit.ok()) << kit.error().path << ": " << kit.error().message;
  const PlayerValues player = player_values_defaults(*kit);
  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& e = *built.value;
  ASSERT_EQ(dsp_prepare_percussion(e), kEngineOk);

  Armed armed;
  int refused = 0;
  double energy = 0.0;
  for (uint64_t n = 0; n < 96000; ++n) {
    // A hit every 1500 frames, or 31.25 ms, gives 64 hits with ids 1 to 64. The key 36 + id % 13
    // walks through the pads, so every recipe is struck at least four times; id 13, for one,
    // strikes note 36.
    if (n % 1500 == 0) {
      const uint32_t id = static_cast<uint32_t>(n / 1500 + 1);
      const NoteRecord note = test::note_at(36.0 + id % 13, static_cast<double>(n) / kRate);
      const auto params = realize_percussion_note(*kit, kRate, note, player);
      // The start is not attempted when the realize failed; either failure adds one.
      refused += !params.ok() || dsp_start_percussion(e, id, note, params.value, 0, 9) != kEngineOk;
      // From id 21 on, each hit kills the one twenty before it, so 21 removes 1. This bounds how
      // many hits can be sounding at once.
      if (id > 20) {
        EngineCommand c;
        c.code = kCommandKill;
        c.voice_id = id - 20;
        dsp_command(e, c);
      }
    }
    float out[2] = {0.0f, 0.0f};
    if (dsp_render_frame(e, out) != kEngineOk) refused += 1;
    energy += static_cast<double>(out[0]) * out[0];
  }
  const long seen = armed.stop();
  EXPECT_EQ(refused, 0);
  EXPECT_GT(energy, 1.0);
  EXPECT_TRUE(std::isfinite(energy));
  EXPECT_EQ(seen, 0);
}

TEST(AudioPath, SampledNoteAndItsHoldsAllocateNothing) {
  auto compiled = instrument_compile_json(fixture::document(R"({"voice": {
      "sources": [{"type": "samples", "set": "salamander-grand",
                   "roots": {"lowest": 21, "highest": 108, "step": 3},
                   "layers": {"velocities": [3, 7, 11, 15], "out_of": 16},
                   "mechanics": {"hammer": {"level": 0.2, "hz": 2000, "decay": 0.01},
                                 "damper": 0.3, "width": 1.2}}],
      "chain": [{"type": "lowpass", "cutoff": 9000}], "envelope": {"level": 1},
      "ends": "samples"}})"));
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  const CompiledInstrument& instrument = compiled.value();
  auto engine = dsp_engine_new(kRate);
  ASSERT_TRUE(engine.ok());
  DspEngine& e = *engine.value;
  e.piano_samples = piano_resources_new();
  // Samples are supplied for the root and layers around the note. Roots run from 21 in steps of 3,
  // so 60 = 21 + 13 * 3 is one, and the nearest to key 61. Velocity 0.5 on the scale of 16 is 8,
  // between layers 7 and 11.
  test::add_set_sample(*e.piano_samples, 60, 7, 24000);
  test::add_set_sample(*e.piano_samples, 60, 11, 24000, true);
  const PlayerValues player = player_values_defaults(instrument);
  NoteContext note;
  note.key = 61;
  note.velocity = 0.5;

  Armed armed;
  // Keeps the lowest status met, so a code below kEngineOk from any step survives to the final
  // check.
  std::uint8_t status = kEngineOk;
  double energy = 0;
  for (std::uint32_t id = 1; id <= 2; ++id) {
    // Taken from the engine's clock because the second note starts after the first one's frames
    // have been rendered, when time is no longer 0.
    note.onset = static_cast<double>(e.clock) / kRate;
    const auto params = realize_sampled_note(instrument, kRate, note, player);
    status = std::min(status, params.status);
    status = std::min(status, dsp_start_sampled(e, id, note, params.value, false, 0, 0));
    for (int n = 0; n < 9600; ++n) {
      if (n == 2400) {
        EngineCommand bend;
        bend.code = kCommandPitchBend;
        bend.voice_id = id;
        bend.value = 0.5;
        status = std::min(status, dsp_command(e, bend));
      }
      if (n == 4800) {
        EngineCommand release;
        release.code = kCommandRelease;
        release.voice_id = id;
        status = std::min(status, dsp_command(e, release));
      }
      float out[2] = {0, 0};
      status = std::min(status, dsp_render_frame(e, out));
      energy += double(out[0]) * out[0];
    }
    EngineCommand kill;
    kill.code = kCommandKill;
    kill.voice_id = id;
    status = std::min(status, dsp_command(e, kill));  // the next start reaps its holds
  }
  // No further start follows the last kill, so finished holds are collected explicitly here.
  dsp_release_finished_samples(e);
  const std::uint32_t generation = e.piano_samples->slots[0].generation;
  // A hold and a release of one are paired on the same generation, so they cancel out and the
  // reader count checked below can return to 0.
  const std::uint8_t hold = piano_resources_hold(*e.piano_samples, generation, 1);
  piano_resources_release(*e.piano_samples, generation, 1);
  const long seen = armed.stop();
  EXPECT_EQ(status, kEngineOk);
  EXPECT_EQ(hold, kEngineOk);
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(e.piano_samples->slots[0].readers, 0u);
  EXPECT_EQ(seen, 0);
}

TEST(AudioPath, PeripheryBlocksAllocateNothing) {
  // Every kind beyond the stock racks' in one chain, stepped, changed and reset.
  ChainSpec spec;
  for (BlockKind kind :
       {BlockKind::Limiter, BlockKind::DynamicEq, BlockKind::Transient, BlockKind::Crush,
        BlockKind::Amp, BlockKind::NoiseFloor, BlockKind::Flanger, BlockKind::Spring,
        BlockKind::Soundboard, BlockKind::StringResonance, BlockKind::Impulse}) {
    BlockSpec b;
    b.kind = kind;
    // Options are set before block_params is called, because it takes them to choose the
    // descriptors whose defaults are copied.
    if (kind == BlockKind::DynamicEq) b.options.dynamic_bands = {{0, 0}, {2, 1}};
    if (kind == BlockKind::Crush) b.options.crush_filter = 1;
    if (kind == BlockKind::Flanger) b.options.through_zero = true;
    if (kind == BlockKind::Impulse) {
      // A decaying sine of 20000 samples; its envelope ends near exp(-6.67), about 0.0013 of the
      // start, so the cut at the end is small.
      std::vector<float> h(20000);
      for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = float(std::sin(0.37 * double(i)) * std::exp(-double(i) / 3000.0));
      b.options.impulse =
          std::make_shared<const ImpulseSamples>(ImpulseSamples{h, std::nullopt, 44100.0});
    }
    for (const ParamDescriptor& d : block_params(kind, b.options))
      b.values.push_back(d.default_value);
    // Overrides the default just pushed, so it must come after the loop that fills the values.
    if (kind == BlockKind::NoiseFloor) b.values[0] = -70.0;  // some hiss
    spec.blocks.push_back(std::move(b));
  }
  auto built = chain_build(spec, kRate);
  ASSERT_TRUE(std::holds_alternative<Chain>(built));
  Chain& chain = std::get<Chain>(built);
  const KeySignals keys{};
  double energy = 0.0;
  Armed armed;
  for (int n = 0; n < 24000; ++n) {
    if (n == 6000) {
      // Sets one parameter for each route of the chain, so the loop covers all blocks without
      // knowing how many parameters each has.
      for (std::uint64_t j = 0; j < chain.routes.size(); ++j) chain_set_param(chain, j, 0.3);
    }
    if (n == 12000) chain_reset(chain);
    // The input alternates 2400 frames of sine with 2400 of silence, so the blocks run through
    // attacks and tails. The right channel is the left one negated, so the two differ throughout
    // each burst except where the sine is zero.
    const float x = n % 4800 < 2400 ? 0.3f * std::sin(0.02f * float(n)) : 0.0f;
    const SamplePair out = chain_process(chain, {x, -x}, keys);
    energy += double(out.left) * out.left;
  }
  const long seen = armed.stop();
  EXPECT_GT(energy, 1.0);
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace vorn
