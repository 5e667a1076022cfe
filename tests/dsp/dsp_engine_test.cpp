/*
 * Drives a whole engine from outside: notes are started, commands sent and tables prepared, and
 * each call's status is compared with the engine state it leaves behind. Rendering goes one frame
 * at a time, which moves the clock and closes the time for preparing new tables. Where sound
 * matters, it is measured or compared with a voice or cabinet run separately beside the engine.
 * The last tests call the parameter checks directly, without an engine.
 */
#include "dsp/src/dsp_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/src/voice_checks.h"
#include "dsp/src/voice_render.h"
#include "tests/dsp/engine_fixture.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

using test::note_at;
using test::sine_layered;

// At this rate 10 ms is 480 frames, the unit most of the frame counts below are built from.
constexpr double kRate = 48000.0;
constexpr uint64_t kSlot = 9;

// A failed creation is only recorded as a test failure here, so callers that dereference the
// result rely on a rate the engine accepts.
std::unique_ptr<DspEngine> engine(double rate = kRate) {
  auto e = dsp_engine_new(rate);
  EXPECT_TRUE(e.ok());
  return std::move(e.value);
}

// Returns the status instead of checking it, because several tests expect the start to be refused.
uint8_t start_sine(DspEngine& e, uint32_t id, double key = 69.0, double onset = 0.0) {
  return dsp_start_layered(e, id, note_at(key, onset), sine_layered(), 0, kSlot);
}

// With has_time 0 a release takes effect at the engine's current clock. With has_time 1, value is
// the release time in seconds. The cabinet commands carry their setting in the id argument.
EngineCommand command(uint32_t code, uint32_t id, double value = 0.0, uint8_t has_time = 0) {
  EngineCommand c;
  c.code = code;
  c.voice_id = id;
  c.value = value;
  c.has_time = has_time;
  return c;
}

struct Frames {
  std::vector<float> left, right;
};

// Continues from wherever the engine's clock stands, so successive calls on one engine render
// successive stretches of the same sound.
Frames render(DspEngine& e, uint64_t frames) {
  Frames f;
  for (uint64_t i = 0; i < frames; ++i) {
    float out[2] = {0.0f, 0.0f};
    EXPECT_EQ(dsp_render_frame(e, out), kEngineOk);
    f.left.push_back(out[0]);
    f.right.push_back(out[1]);
  }
  return f;
}

// The 480 values are 0.01 s at 48 kHz and stay 480 at other rates, so a case that passes another
// rate changes nothing but the rate.
NoiseBurst burst(double rate) {
  NoiseBurst b;
  b.key.seed = 1;
  b.key.seconds = 0.01;
  b.values.assign(480, 0.1f);
  b.sample_rate = rate;
  return b;
}

// Infinity and NaN have to be refused along with zero and negative rates; a check for rate > 0
// alone would let infinity through.
TEST(DspEngine, NewRefusesRatesThatAreNotFiniteAndPositive) {
  for (double rate : {0.0, -1.0, std::nan(""), kInf})
    EXPECT_EQ(dsp_engine_new(rate).status, engine_status(EngineError::InvalidSampleRate)) << rate;
  auto e = engine(4.9e-324);  // a positive subnormal passes
  EXPECT_EQ(e->clock, 0u);
  EXPECT_FALSE(dsp_any_live(*e));
  EXPECT_TRUE(e->staging.voice.has_value());
}

TEST(DspEngine, AdmissionTakesTheLowestFreePlace) {
  auto e = engine();
  // Ids 1 to 32 land in places 0 to 31, so id n sits at index n - 1 for the rest of this test. All
  // 32 places are then live and the next start finds none.
  for (uint32_t id = 1; id <= 32; ++id) ASSERT_EQ(start_sine(*e, id), kEngineOk) << id;
  EXPECT_EQ(start_sine(*e, 33), engine_status(EngineError::Capacity));

  // Kill two places; the next admissions take the lower one first, not the older one.
  EXPECT_EQ(dsp_command(*e, command(kCommandKill, 20)), kEngineOk);
  // Id 20 was killed before id 5, so taking the place freed first would give index 19, while the
  // lowest free place is index 4.
  EXPECT_EQ(dsp_command(*e, command(kCommandKill, 5)), kEngineOk);
  ASSERT_EQ(start_sine(*e, 40), kEngineOk);
  EXPECT_EQ(e->voices[4].id, 40u);
  // The reused place goes to the end of the admission order and its old entry is gone, so the
  // count is still 32.
  EXPECT_EQ(e->admission_order[e->admission_count - 1], 4);
  EXPECT_EQ(e->admission_count, 32u);
  // With 32 entries and no repeats, the order must name each place exactly once.
  bool seen[32] = {};
  for (uint64_t i = 0; i < e->admission_count; ++i) {
    EXPECT_FALSE(seen[e->admission_order[i]]);
    seen[e->admission_order[i]] = true;
  }

  // A live id is refused and changes nothing; a finished one is reusable.
  const Voice before = *e->voices[5].voice;
  // Key 80 differs from the running voice's 69, so a start that wrote into the voice before
  // noticing the duplicate id would show up as a changed base_hz.
  EXPECT_EQ(start_sine(*e, 6, 80.0), engine_status(EngineError::DuplicateVoice));
  EXPECT_EQ(e->voices[5].voice->slots[0].base_hz, before.slots[0].base_hz);
  // Place 19 still holds the killed voice with id 20. It is the only place free, and a finished
  // voice does not make its id a duplicate. After this all 32 places are live again.
  EXPECT_EQ(start_sine(*e, 20, 60.0), kEngineOk);
  EXPECT_EQ(e->voices[19].id, 20u);
  EXPECT_EQ(start_sine(*e, 41), engine_status(EngineError::Capacity));

  // An id that was never started is an error, unlike the id of a voice that has finished.
  EXPECT_EQ(dsp_command(*e, command(kCommandRelease, 99)),
            engine_status(EngineError::UnknownVoice));
}

TEST(DspEngine, CommandsReachTheirVoice) {
  auto e = engine();
  ASSERT_EQ(start_sine(*e, 1), kEngineOk);
  // Moves the clock to 480, so that a release without a time can be told from one at time 0.
  render(*e, 480);
  // A reference into the engine, not a copy, so each check below sees what the last command did.
  const Voice& v = *e->voices[0].voice;

  // has_time is 1, so the NaN is read as a time and refused. The voice must still be playing
  // afterwards: a refused command leaves its state alone.
  EXPECT_EQ(dsp_command(*e, command(kCommandRelease, 1, std::nan(""), 1)),
            engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(v.state, kVoicePlaying);
  EXPECT_EQ(dsp_command(*e, command(kCommandPitchBend, 1, kInf)),
            engine_status(EngineError::InvalidParameter));
  // 1e300 is finite as a double but far beyond the range of a float, so testing the double for
  // finiteness would not be enough to refuse it.
  EXPECT_EQ(dsp_command(*e, command(kCommandLevel, 1, 1e300)),
            engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(dsp_command(*e, command(kCommandRetarget, 1, 70.0)),
            engine_status(EngineError::InvalidParameter));  // no ladder
  // The scanner and rotary commands address the organ destinations rather than a voice, so they
  // fail on the missing preparation even though voice 1 is live.
  EXPECT_EQ(dsp_command(*e, command(kCommandScannerSetting, 0)),
            engine_status(EngineError::NotPrepared));
  EXPECT_EQ(dsp_command(*e, command(kCommandRotarySpeed, 1)),
            engine_status(EngineError::NotPrepared));

  // has_time is 0, so the release is placed at the clock: 480 / 48000 = 0.01 s.
  EXPECT_EQ(dsp_command(*e, command(kCommandRelease, 1)), kEngineOk);
  EXPECT_EQ(v.state, kVoiceReleasing);
  EXPECT_DOUBLE_EQ(v.release_start, 480.0 / kRate);  // now
  EXPECT_EQ(dsp_command(*e, command(kCommandKill, 1)), kEngineOk);
  EXPECT_EQ(v.state, kVoiceFinished);
  // A finished voice is still found: its release is not an error.
  EXPECT_EQ(dsp_command(*e, command(kCommandRelease, 1)), kEngineOk);
}

TEST(DspEngine, RetargetGlidesFromTheStartKeyWithAtLeastAMillisecond) {
  auto e = engine();
  LayeredNoteParams p = sine_layered();
  p.ladder_mono = 1;
  p.ladder.cutoff = 2000.0f;
  p.ladder.drive = 1.0f;
  p.ladder.output = 1.0f;
  // A glide of zero would give no usable smoothing time, so the engine falls back to its floor of
  // 1 ms, which the coefficient below shows.
  p.ladder.glide = 0.0f;
  ASSERT_EQ(dsp_start_layered(*e, 1, note_at(57.0), p, 0, kSlot), kEngineOk);
  // The target is held in cents from the start key: (69 - 57) * 100 = 1200.
  ASSERT_EQ(dsp_command(*e, command(kCommandRetarget, 1, 69.0)), kEngineOk);
  const Voice& v = *e->voices[0].voice;
  EXPECT_EQ(v.glide_target, 1200.0f);
  // The time constant is a third of the glide time: 48 samples / 3 = 16, so the coefficient is 1 -
  // exp(-1/16), about 0.061. After the full millisecond about 5 % of the distance is left.
  EXPECT_EQ(v.glide_coeff, static_cast<float>(1.0 - std::exp(-1.0 / (kRate * 0.001 / 3.0))));

  // Update moves only the flagged ladder values and accumulates the flags.
  EngineCommand u = command(kCommandUpdate, 1);
  // Both values are filled in, but each update sends only one flag. Bit 0 selects values[0], the
  // cutoff, and bit 2 selects values[2], the resonance.
  u.ladder.values[0] = 500.0f;
  u.ladder.values[2] = 3.0f;
  u.ladder.flags = 1;
  ASSERT_EQ(dsp_command(*e, u), kEngineOk);
  u.ladder.flags = 4;
  ASSERT_EQ(dsp_command(*e, u), kEngineOk);
  EXPECT_EQ(v.ladder.target_cutoff, 500.0f);
  EXPECT_EQ(v.ladder.target_resonance, 3.0f);
  // No update flagged the drive, so its target keeps the value the note started with.
  EXPECT_EQ(v.ladder.target_drive, 1.0f);
  // The second update adds its flag to the first one's, 1 | 4 = 5, so the cutoff goes on gliding
  // as well.
  EXPECT_EQ(v.ladder.glide_flags, 5);
}

TEST(DspEngine, InstallingALayer) {
  auto e = engine();
  // Without the layer noise table only an absent table installs.
  EXPECT_EQ(dsp_install_layer(*e, kSlot, std::nullopt).status, kEngineOk);
  // A refused table comes back in the result with its values intact, so the caller does not lose
  // it when the move fails to install.
  LayerInstall r = dsp_install_layer(*e, kSlot, burst(kRate));
  EXPECT_EQ(r.status, engine_status(EngineError::NotPrepared));
  ASSERT_TRUE(r.noise.has_value());
  EXPECT_EQ(r.noise->values.size(), 480u);

  NoiseBurstKey ice;
  ice.kind = kNoiseFadeExponential;
  ice.fade = 0.05;
  ice.seed = 7;
  ice.seconds = 0.01;
  ASSERT_EQ(dsp_prepare_strings(*e, ice), kEngineOk);  // creates the layer tables

  struct Case {
    uint64_t slot;
    double rate;
    uint8_t status;
  };
  // 27 is the first slot past the end. The other two use a good slot, so only the burst's rate can
  // be the reason; it must equal the engine's, and NaN equals nothing.
  const Case refused[] = {
      {27, kRate, engine_status(EngineError::InvalidParameter)},
      {kSlot, 44100.0, engine_status(EngineError::InvalidSampleRate)},
      {kSlot, std::nan(""), engine_status(EngineError::InvalidSampleRate)},
  };
  for (const Case& c : refused) {
    LayerInstall got = dsp_install_layer(*e, c.slot, burst(c.rate));
    EXPECT_EQ(got.status, c.status) << c.slot << " " << c.rate;
    ASSERT_TRUE(got.noise.has_value());  // handed back
    EXPECT_EQ(got.noise->values.size(), 480u);
  }

  // An install is an exchange: the result carries whatever the slot held before, here nothing.
  r = dsp_install_layer(*e, kSlot, burst(kRate));
  EXPECT_EQ(r.status, kEngineOk);
  EXPECT_FALSE(r.noise.has_value());  // the slot held nothing before
  ASSERT_NE(dsp_layer_noise_get(e->layer_noise, kSlot), nullptr);
  // Lookup is by slot, so a table in slot 9 does not show up in the neighbouring slot.
  EXPECT_EQ(dsp_layer_noise_get(e->layer_noise, 10), nullptr);

  // A live voice on slot 9 locks that slot only. Slot 10 can still be changed, and killing the
  // voice unlocks slot 9 without any frame being rendered.
  ASSERT_EQ(start_sine(*e, 1), kEngineOk);
  r = dsp_install_layer(*e, kSlot, burst(kRate));
  EXPECT_EQ(r.status, engine_status(EngineError::PreparationAfterStart));
  EXPECT_TRUE(r.noise.has_value());
  EXPECT_EQ(dsp_install_layer(*e, 10, std::nullopt).status, kEngineOk);  // another slot
  ASSERT_EQ(dsp_command(*e, command(kCommandKill, 1)), kEngineOk);
  // Installing an absent table empties the slot and hands the old table to the caller.
  r = dsp_install_layer(*e, kSlot, std::nullopt);
  EXPECT_EQ(r.status, kEngineOk);
  EXPECT_TRUE(r.noise.has_value());  // the previous table comes back
}

TEST(DspEngine, PreparationIsOnceAndBeforeRendering) {
  auto e = engine();
  NoiseBurstKey ice;
  ice.kind = kNoiseFadeExponential;
  ice.fade = 0.05;
  ice.seed = 7;
  ice.seconds = 0.01;
  // Differs from ice in the seed alone, which is enough to make it a different request.
  NoiseBurstKey other = ice;
  other.seed = 8;
  NoiseBurstKey click;
  click.fade = 2.0;
  click.seed = 3;
  click.seconds = 0.004;

  // Preparing the strings also builds the waveform bank and the scopes.
  EXPECT_EQ(dsp_prepare_strings(*e, ice), kEngineOk);
  EXPECT_TRUE(e->waveforms.has_value());
  EXPECT_TRUE(e->scopes.has_value());
  // Repeating the same request is granted, so callers need not track what they have prepared. A
  // different request is refused and the first table stays, as its seed of 7 shows.
  EXPECT_EQ(dsp_prepare_strings(*e, ice), kEngineOk);
  EXPECT_EQ(dsp_prepare_strings(*e, other), engine_status(EngineError::InvalidParameter));
  EXPECT_EQ(e->stage_noise->request.seed, 7u);

  EXPECT_EQ(dsp_prepare_organ(*e, click), kEngineOk);
  EXPECT_TRUE(e->tonewheels && e->drawbars && e->organ_click);
  EXPECT_EQ(dsp_prepare_organ(*e, click), kEngineOk);
  // Asking for the organ without a click counts as a different request from the one with a click.
  EXPECT_EQ(dsp_prepare_organ(*e, std::nullopt), engine_status(EngineError::InvalidParameter));

  // Pools: refused while a voice is live, granted once it is finished.
  ASSERT_EQ(start_sine(*e, 1), kEngineOk);
  EXPECT_EQ(dsp_prepare_bowed(*e), engine_status(EngineError::PreparationAfterStart));
  EXPECT_EQ(dsp_prepare_partials(*e), engine_status(EngineError::PreparationAfterStart));
  ASSERT_EQ(dsp_command(*e, command(kCommandKill, 1)), kEngineOk);
  EXPECT_EQ(dsp_prepare_bowed(*e), kEngineOk);
  ASSERT_TRUE(e->bowed.has_value());
  // One bowed section for each of the 32 voice places.
  EXPECT_EQ(e->bowed->size(), 32u);

  // After the first frame nothing new is built; what exists is granted again.
  render(*e, 1);
  // The partials were refused above and never prepared, so they count as new here, while the bowed
  // pool, the strings and the organ exist already.
  EXPECT_EQ(dsp_prepare_partials(*e), engine_status(EngineError::PreparationAfterStart));
  EXPECT_EQ(dsp_prepare_bowed(*e), kEngineOk);
  EXPECT_EQ(dsp_prepare_strings(*e, ice), kEngineOk);
  EXPECT_EQ(dsp_prepare_organ(*e, click), kEngineOk);
  // This engine has never had a voice, so the rendered frame by itself must be what closes
  // preparation.
  auto fresh = engine();
  render(*fresh, 1);
  EXPECT_EQ(dsp_prepare_organ(*fresh, click), engine_status(EngineError::PreparationAfterStart));
  EXPECT_EQ(dsp_prepare_waveforms(*fresh), engine_status(EngineError::PreparationAfterStart));
}

TEST(DspEngine, BowedRingsHoldTheLowestStringAtEveryRate) {
  struct Case {
    double rate;
    uint64_t points;
  };
  // Room for the 25 Hz floor bent down by the largest bend, a power of two.
  for (const Case c : {Case{48000.0, 4096}, Case{44100.0, 4096}, Case{22050.0, 2048}}) {
    // At 22050 Hz one period of 25 Hz is 882 samples, which would fit in 1024; the extra room for
    // the bend pushes the ring to 2048. At 48000 Hz the period is 1920 samples and the ring 4096
    // rather than 2048.
    auto e = engine(c.rate);
    ASSERT_EQ(dsp_prepare_bowed(*e), kEngineOk);
    for (const BowedSection& s : *e->bowed) {
      // Looks at a different ring of two different players, so a size set only for the first
      // player or the first ring would be noticed.
      EXPECT_EQ(s.players[0].ring_a.size(), c.points) << c.rate;
      EXPECT_EQ(s.players[3].ring_b.size(), c.points) << c.rate;
      EXPECT_EQ(s.sample_rate, c.rate);
    }
  }
}

TEST(DspEngine, StartsCheckTheirGuardsAndResources) {
  auto e = engine();
  const NoteRecord n = note_at(60.0);
  LayeredNoteParams table = sine_layered();
  table.slots[3].ratio = 2.0;
  table.slots[3].level = 0.1;
  table.slots[3].decay = 1.0;
  table.slots[3].waveform = kWaveSawtooth;
  table.slots[1].kind = 0;
  // Bits 0 and 3 switch on those two slots. Slot 3 reads the sawtooth, so this note needs the
  // waveform bank.
  table.active_slots = 0b1001;
  struct Case {
    const char* what;
    uint8_t status;
    uint8_t expected;
  };
  LayeredNoteParams organ = test::organ_layered();
  // The same note with only bit 0 set: slot 3 still names the sawtooth but is not played, so the
  // missing bank must not matter.
  LayeredNoteParams inactive = table;
  inactive.active_slots = 1;
  // The starts run while this array is being filled, in the order listed and on the same engine.
  // The refused ones can all use id 1 because a refused start leaves no voice behind.
  const Case cases[] = {
      {"slot 27", dsp_start_layered(*e, 1, n, sine_layered(), 0, 27),
       engine_status(EngineError::InvalidParameter)},
      {"group 1", dsp_start_layered(*e, 1, n, sine_layered(), 1, kSlot),
       engine_status(EngineError::InvalidParameter)},
      {"layered with an organ part", dsp_start_layered(*e, 1, n, organ, 0, kSlot),
       engine_status(EngineError::InvalidParameter)},
      {"tonewheel without one", dsp_start_tonewheel(*e, 1, n, sine_layered(), false, 0, 0, kSlot),
       engine_status(EngineError::InvalidParameter)},
      {"tonewheel before the organ", dsp_start_tonewheel(*e, 1, n, organ, false, 0, 0, kSlot),
       engine_status(EngineError::NotPrepared)},
      {"table waveform without the bank", dsp_start_layered(*e, 1, n, table, 0, kSlot),
       engine_status(EngineError::NotPrepared)},
      {"partials without the pool",
       dsp_start_layered(*e, 1, n, test::partials_layered(), 0, kSlot),
       engine_status(EngineError::NotPrepared)},
      {"bowed without the pool", dsp_start_layered(*e, 1, n, test::bowed_layered(), 0, kSlot),
       engine_status(EngineError::NotPrepared)},
      {"the same slot inactive", dsp_start_layered(*e, 2, n, inactive, 0, kSlot), kEngineOk},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // The one accepted note sits in the first place, so the refusals before it used up none.
  EXPECT_EQ(e->voices[0].id, 2u);
}

TEST(DspEngine, StringsVoiceWithoutItsIceBankIsRefused) {
  auto e = engine();
  LayeredNoteParams p = sine_layered();
  // Nine active slots, bits 0 to 8. With this mask the parameters pass, and the start gets as far
  // as finding the bank missing.
  p.active_slots = 0x1FF;
  for (int i = 0; i < 8; ++i) p.slots[i] = ModeSlot{1.0, 0.1, 0.0, 2.0, 0.0, 0.0, 0.0f, 0, 0};
  IceStageParams stage;
  stage.burst.seed = 7;
  stage.burst.seconds = 0.01;
  stage.partial_level.count = 1;
  stage.partial_level.end_times[0] = 1.0;
  stage.partial_level.durations[0] = 1.0;
  // Constant points make each curve a level of 1, valid whatever its timing, so the curves cannot
  // be the reason for a refusal.
  for (float& x : stage.partial_level.points) x = 1.0f;
  stage.amp = stage.partial_level;
  EXPECT_EQ(dsp_start_strings(*e, 1, note_at(60.0), p, stage, 0, kSlot),
            engine_status(EngineError::NotPrepared));
  EXPECT_FALSE(dsp_any_live(*e));
  // With bit 8 cleared the mask itself is refused. The bank is still missing, yet the status is
  // InvalidParameter, so the parameters are judged before the resources.
  p.active_slots = 0xFF;
  EXPECT_EQ(dsp_start_strings(*e, 1, note_at(60.0), p, stage, 0, kSlot),
            engine_status(EngineError::InvalidParameter));
}

TEST(DspEngine, PartialsTakePrecedenceAndOnlyPlainVoicesGetTheLadderKey) {
  auto e = engine();
  ASSERT_EQ(dsp_prepare_partials(*e), kEngineOk);
  // A note carrying both parts at once, with only the partials pool prepared.
  LayeredNoteParams both = test::partials_layered();
  both.bowed = test::bowed_layered().bowed;
  both.bowed_present = 1;
  both.ladder_mono = 0;
  both.ladder.drive = 1.0f;
  // No bowed pool: taking the bowed path would refuse with NotPrepared.
  ASSERT_EQ(dsp_start_layered(*e, 1, note_at(64.0), both, 0, kSlot), kEngineOk);
  // Key 64 is five semitones below A4: 440 * 2^(-5/12) = 329.63 Hz.
  EXPECT_NEAR((*e->partials)[0].f0, 329.63, 0.01);
  // The ladder is set up here too, but a partials voice leaves the base key at 0, while the plain
  // voice below stores its own key with the fraction.
  EXPECT_EQ(e->voices[0].voice->ladder.base_key, 0.0);
  LayeredNoteParams plain = sine_layered();
  plain.ladder_mono = 0;
  plain.ladder.drive = 1.0f;
  ASSERT_EQ(dsp_start_layered(*e, 2, note_at(62.5), plain, 0, kSlot), kEngineOk);
  EXPECT_EQ(e->voices[1].voice->ladder.base_key, 62.5);
}

TEST(DspEngine, ModalNoteRendersThroughTheFrame) {
  auto e = engine();
  const LayeredNoteParams p = sine_layered(0.5, 20.0);
  // The onset of 0.01 s is frame 480.
  const NoteRecord n = note_at(69.0, 0.01);
  ASSERT_EQ(dsp_start_layered(*e, 7, n, p, 0, kSlot), kEngineOk);
  const Frames f = render(*e, 24000);
  EXPECT_EQ(e->clock, 24000u);

  // Silent before the onset, then A4 at the sine's level on both channels.
  for (int i = 0; i < 480; ++i) ASSERT_EQ(f.left[i], 0.0f) << i;
  // Skips the silence and the first 10 ms of sound, so the start of the note does not disturb the
  // frequency or the peak.
  std::vector<float> tail(f.left.begin() + 960, f.left.end());
  EXPECT_NEAR(test::zero_crossing_hz(tail, kRate), 440.0, 0.05);
  double peak = 0.0;
  for (float x : tail) peak = std::max(peak, std::fabs(static_cast<double>(x)));
  // The 20 s decay is long against the half second rendered, so the peak stays close to the level
  // of 0.5.
  EXPECT_NEAR(peak, 0.5, 0.01);
  EXPECT_EQ(f.left, f.right);

  // The frame adds exactly what the voice renders on its own.
  Voice alone = voice_new(kRate);
  // Started with the same note, slot, rate and parameters as the engine's voice, at time 0, where
  // the engine's clock stood when its note began.
  ASSERT_EQ(voice_start(alone, n, kSlot, kRate, 0.0, p, VoiceStartPart{}), kEngineOk);
  for (uint64_t i = 0; i < 24000; ++i) {
    const auto pair = voice_render_frame(alone, i, kRate, {}, 0.0f, nullptr, nullptr, nullptr,
                                         nullptr);
    // A voice with nothing to play returns no pair, which counts as silence. The comparison is
    // exact: with a single voice the mix must not alter a sample.
    ASSERT_EQ(pair ? pair->left : 0.0f, f.left[i]) << i;
  }
}

TEST(DspEngine, DrawbarsSmoothOverTenMilliseconds) {
  auto e = engine();
  ASSERT_EQ(dsp_prepare_organ(*e, std::nullopt), kEngineOk);
  // Written straight into the table, bypassing the commands. The current values start at 1, so
  // moving the targets to 0 makes the whole step visible.
  DrawbarEntry& d = (*e->drawbars)[kSlot];
  d.active = 1;
  for (float& t : d.target) t = 0.0f;
  (*e->drawbars)[kSlot + 1].target[0] = 0.0f;  // inactive: left alone
  render(*e, 480);
  // 480 frames are 10 ms, one time constant, so 1/e of the step, about 0.368, is left.
  for (float c : d.current) EXPECT_NEAR(c, std::exp(-1.0), 0.002);
  EXPECT_EQ((*e->drawbars)[kSlot + 1].current[0], 1.0f);
}

TEST(DspEngine, ActiveMotorsTurn) {
  auto e = engine();
  MotorEntry& m = e->motors[kSlot];
  m.active = 1;
  m.rate = 12.0;
  m.depth = 0.5f;
  render(*e, 2000);
  // 12 turns a second for 2000 frames is 12 * 2000 / 48000 = 0.5 of a turn. The neighbouring motor
  // is not active and stays at 0.
  EXPECT_NEAR(m.phase, 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(e->motors[kSlot + 1].phase, 0.0);
}

TEST(DspEngine, TonewheelsAdvanceOnlyAfterAFrameThatReadThem) {
  auto e = engine();
  ASSERT_EQ(dsp_prepare_organ(*e, std::nullopt), kEngineOk);
  const Tonewheels& w = *e->tonewheels;
  render(*e, 3);
  EXPECT_EQ(w.counter, 0u);  // nothing read them

  // Three frames have been rendered, so an onset of 3 / kRate makes the note sound from the very
  // next frame.
  ASSERT_EQ(dsp_start_tonewheel(*e, 1, note_at(57.0, 3.0 / kRate), test::organ_layered(), false,
                                0, 0, kSlot),
            kEngineOk);
  render(*e, 1);
  EXPECT_EQ(w.counter, 0u);  // read in this frame, advanced from the next
  render(*e, 4);
  // Each of these four frames first advances the wheels for the read in the frame before it, then
  // reads them again.
  EXPECT_EQ(w.counter, 4u);
  ASSERT_EQ(dsp_command(*e, command(kCommandKill, 1)), kEngineOk);
  render(*e, 3);
  // The first frame after the kill still advances for the last read, 4 to 5. It reads nothing, so
  // the next two leave the counter alone.
  EXPECT_EQ(w.counter, 5u);  // one more frame for the last read, then it stops
}

TEST(DspEngine, OrganVoiceSoundsItsWheel) {
  auto e = engine();
  ASSERT_EQ(dsp_prepare_organ(*e, std::nullopt), kEngineOk);
  ASSERT_EQ(
      dsp_start_tonewheel(*e, 1, note_at(69.0), test::organ_layered(), false, 0, 0, kSlot),
      kEngineOk);
  const Frames full = render(*e, 9600);
  // Leaves out the first 50 ms, so only the settled tone is measured.
  std::vector<float> tail(full.left.begin() + 2400, full.left.end());
  EXPECT_NEAR(test::zero_crossing_hz(tail, kRate), 440.0, 0.5);
  // Counting zero crossings says nothing about loudness, so a floor on the peak shows that the
  // wheel is really heard.
  EXPECT_GT(*std::max_element(tail.begin(), tail.end()), 0.1f);
}

// One spec yields both the engine's cabinet and the reference beside it. Drum and horn differ in
// their settings and speeds, so a mix-up between them would change the output.
OrganCabinetSpec cabinet_spec() {
  OrganCabinetSpec s;
  s.input_gain = 0.65f;
  s.rate = 6.8f;
  s.delay = 0.003f;
  s.max_delay = 0.02;
  s.ramp = 0.03;
  s.initial = {0.0, 0.00035};
  s.settings[kScannerOff] = {0.0, 0.0003};
  s.settings[kScannerWarm] = {0.3, 0.0003};
  s.settings[kScannerWide] = {0.5, 0.00065};
  s.crossover_frequency = 800.0;
  s.crossover_q = 0.707;
  s.drum = {0.65, 0.7, 0.03, 0.008f, 0.00015f, 0.85f, 0.12f, 0.18f};
  s.horn = {0.82, 0.35, 0.03, 0.008f, 0.00045f, 0.85f, 0.12f, 0.55f};
  s.speeds[kRotarySlow] = {0.65, 0.82};
  s.speeds[kRotaryFast] = {5.2, 6.7};
  s.speeds[kRotaryStill] = {0.0, 0.0};
  return s;
}

TEST(DspEngine, RoutedOrganVoiceSoundsOnlyThroughItsCabinet) {
  auto e = engine();
  ASSERT_EQ(dsp_prepare_organ(*e, std::nullopt), kEngineOk);
  LayeredNoteParams p = test::organ_layered();
  p.organ.tonewheel_flags = 0;  // a direct sine: the voice alone can be replayed below
  // The true routes the voice to a cabinet. Without destinations the start is refused rather than
  // falling back to the direct mix.
  EXPECT_EQ(dsp_start_tonewheel(*e, 1, note_at(69.0), p, true, 0, 0, kSlot),
            engine_status(EngineError::NotPrepared));  // no destinations yet

  auto cabinet = organ_cabinet_new(cabinet_spec(), kRate);
  ASSERT_TRUE(cabinet.ok());
  // Copied before the original is moved into the engine, so both cabinets begin from the same
  // state.
  OrganCabinet reference = cabinet.value;
  std::vector<OrganCabinet> cabinets;
  cabinets.push_back(std::move(cabinet.value));
  e->organ = organ_destinations_new(std::move(cabinets));
  // Once destinations exist, the organ's own layer refuses even an absent table, which a free
  // ordinary slot accepts.
  EXPECT_EQ(dsp_install_layer(*e, e->organ_layer, std::nullopt).status,
            engine_status(EngineError::InvalidParameter));
  // There is one cabinet, so index 0 is the only valid one.
  EXPECT_EQ(dsp_start_tonewheel(*e, 1, note_at(69.0), p, true, 1, 0, kSlot),
            engine_status(EngineError::InvalidParameter));  // no such cabinet
  ASSERT_EQ(dsp_start_tonewheel(*e, 1, note_at(69.0), p, true, 0, 0, kSlot), kEngineOk);

  // The voice's left sample goes through the cabinet within the same frame.
  Voice alone = voice_new(kRate);
  ASSERT_EQ(voice_start(alone, note_at(69.0), kSlot, kRate, 0.0, p, VoiceStartPart{}), kEngineOk);
  // The reference has to start with the slow rotor and the scanner off, as the engine's does, or
  // the outputs would drift apart.
  ASSERT_EQ(organ_cabinet_start(reference, 0, kRotarySlow, kScannerOff), kEngineOk);
  double energy = 0.0;
  for (uint64_t n = 0; n < 4800; ++n) {
    float out[2] = {0.0f, 0.0f};
    ASSERT_EQ(dsp_render_frame(*e, out), kEngineOk);
    const auto v =
        voice_render_frame(alone, n, kRate, {}, 0.0f, nullptr, nullptr, nullptr, nullptr);
    // A silent voice still feeds a zero into the cabinet, because its delays and rotors move on
    // with each frame.
    float in = v ? v->left : 0.0f, l = 0.0f, r = 0.0f;
    ASSERT_EQ(organ_cabinet_process(reference, {&in, 1}, {&l, 1}, {&r, 1}), kEngineOk);
    // The engine's output is the cabinet's alone; if the voice were also mixed in directly, the
    // two would differ by its sample.
    ASSERT_NEAR(out[0], l, 1e-6f) << n;
    ASSERT_NEAR(out[1], r, 1e-6f) << n;
    energy += static_cast<double>(l) * l;
  }
  // Two silent outputs would agree as well, so this makes sure the comparison was made on real
  // sound.
  EXPECT_GT(energy, 1.0);

  // The cabinet commands reach the destinations once they exist.
  EXPECT_EQ(dsp_command(*e, command(kCommandRotarySpeed, kRotaryFast)), kEngineOk);
  EXPECT_EQ(e->organ->rotary_speed, kRotaryFast);
  EXPECT_EQ(dsp_command(*e, command(kCommandScannerSetting, 3)),
            engine_status(EngineError::InvalidParameter));
}

TEST(VoiceChecks, TonewheelTimingAndCurves) {
  ContactTiming t;
  // The upper limit itself is allowed, while 0 and a value just above the limit are not.
  t.ramp = 0.1f;
  t.mask = 0xDEADBEEF;
  EXPECT_TRUE(tonewheel_params_block_ok(t));
  for (float ramp : {0.0f, 0.1000001f, std::nanf("")}) {
    t.ramp = ramp;
    EXPECT_FALSE(tonewheel_params_block_ok(t)) << ramp;
  }
  // Restores a valid ramp, so the release value of 1.5 is the only thing left to refuse.
  t.ramp = 0.01f;
  t.release[10] = 1.5f;
  EXPECT_FALSE(tonewheel_params_block_ok(t));

  BreakpointCurve c;
  // Two stages use points 0 to 2 and ends 0 and 1. The NaN end and the negative point set below
  // lie past them and must not be looked at.
  c.count = 2;
  c.points[0] = c.points[1] = c.points[2] = 1.0f;
  // Each stage is shorter than its interval, which is valid: the rest of the interval is held.
  c.durations[0] = c.durations[1] = 0.1;
  c.end_times[0] = 0.5;
  c.end_times[1] = 0.7;
  c.end_times[2] = std::nan("");  // beyond the count
  c.points[4] = -1.0f;
  EXPECT_TRUE(breakpoint_curve_ok(c));
  BreakpointCurve flat = c;
  flat.end_times[1] = 0.5;
  BreakpointCurve zero = c;
  zero.end_times[0] = 0.0;
  BreakpointCurve five = c;
  five.count = 5;
  for (const BreakpointCurve& bad : {flat, zero, five}) EXPECT_FALSE(breakpoint_curve_ok(bad));

  LfoTable pairs;
  // A NaN is planted in the first LFO, and the counts decide whether it is reached: the table's
  // count covers groups, and a group's count covers its LFOs.
  pairs.groups[0].lfos[0].rate = std::nanf("");
  EXPECT_TRUE(filter_pair_ok(pairs));  // count 0 looks at nothing
  pairs.count = 3;
  EXPECT_FALSE(filter_pair_ok(pairs));
  pairs.count = 1;
  // The NaN rate is now inside both counts and fails the table. Setting it to 5 makes the same
  // table pass.
  pairs.groups[0].count = 1;
  EXPECT_FALSE(filter_pair_ok(pairs));
  pairs.groups[0].lfos[0].rate = 5.0f;
  EXPECT_TRUE(filter_pair_ok(pairs));
}

TEST(VoiceChecks, StringsStage) {
  IceStageParams base;
  base.burst.seed = 7;
  base.burst.seconds = 0.01;
  base.partial_level.count = 1;
  base.partial_level.end_times[0] = 1.0;
  base.partial_level.durations[0] = 1.0;
  for (float& x : base.partial_level.points) x = 1.0f;
  base.amp = base.partial_level;
  // One group is declared, so a detune modulation may select index 0 but not index 1, as the last
  // two cases show.
  base.lfo_table.count = 1;
  base.lfo_table.groups[0].count = 1;
  struct Case {
    const char* what;
    void (*edit)(IceStageParams&);
    bool ok;
  };
  const Case cases[] = {
      {"base", [](IceStageParams&) {}, true},
      {"host-valued burst", [](IceStageParams& s) { s.burst.seed.reset(); }, false},
      {"burst of 0 s", [](IceStageParams& s) { s.burst.seconds = 0.0; }, false},
      {"decay fade 0", [](IceStageParams& s) { s.burst.kind = kNoiseFadeExponential; }, false},
      {"string mix infinite", [](IceStageParams& s) { s.string_mix[5] = INFINITY; }, false},
      {"shelf NaN", [](IceStageParams& s) { s.high_shelf[2] = NAN; }, false},
      {"second curve empty", [](IceStageParams& s) { s.amp.count = 0; }, false},
      {"group 0 selected", [](IceStageParams& s) { s.detune_mod_present = 1; }, true},
      {"group 1 selected",
       [](IceStageParams& s) { s.detune_mod_present = 1, s.detune_mod_index = 1; }, false},
  };
  // Each edit works on its own copy of the valid base, so a failure points to that one field.
  for (const Case& c : cases) {
    IceStageParams s = base;
    c.edit(s);
    EXPECT_EQ(blocks_params_is_valid(s), c.ok) << c.what;
  }
}

TEST(VoiceChecks, OrganPart) {
  struct Case {
    const char* what;
    void (*edit)(OrganNoteParams&);
    bool ok;
  };
  const Case cases[] = {
      {"stops", [](OrganNoteParams&) {}, true},
      {"percussion on slot 2", [](OrganNoteParams& o) { o.tag = 1, o.percussion_slot = 2; },
       true},
      {"percussion on an inactive slot",
       [](OrganNoteParams& o) { o.tag = 1, o.percussion_slot = 4; }, false},
      {"percussion time NaN",
       [](OrganNoteParams& o) { o.tag = 1, o.percussion_slot = 2, o.percussion_time = NAN; },
       false},
      {"shared start infinite",
       [](OrganNoteParams& o) { o.shared_present = 1, o.shared_start = INFINITY; }, false},
      {"scale 1.5", [](OrganNoteParams& o) { o.tonewheel_flags = 1, o.tonewheel_scale = 1.5f; },
       false},
      {"scale 1.5 unread",
       [](OrganNoteParams& o) { o.tonewheel_flags = 0, o.tonewheel_scale = 1.5f; }, true},
      {"click on slot 1",
       [](OrganNoteParams& o) {
         // A click may share the part with stops on an active slot, provided it has its own q and
         // a short length.
         o.click_key = NoiseBurstKey{0, 1.0, 1u, 0.005, 0};
         o.click_slot = 1, o.click_q = 0.7, o.click_level = 0.1f;
       },
       true},
      {"click on the percussion slot",
       [](OrganNoteParams& o) {
         // The percussion and the click both claim slot 1. Each would be allowed there alone, but
         // not together.
         o.tag = 1, o.percussion_slot = 1;
         o.click_key = NoiseBurstKey{0, 1.0, 1u, 0.005, 0};
         o.click_slot = 1, o.click_q = 0.7;
       },
       false},
      {"click q 0",
       [](OrganNoteParams& o) {
         // The q is left as a new part has it. Apart from that and the level, this matches the
         // accepted click above.
         o.click_key = NoiseBurstKey{0, 1.0, 1u, 0.005, 0};
         o.click_slot = 1;
       },
       false},
      {"click of 2 s",
       [](OrganNoteParams& o) {
         // Only the length is out of range: 2 s against the 0.005 s accepted above.
         o.click_key = NoiseBurstKey{0, 1.0, 1u, 2.0, 0};
         o.click_slot = 1, o.click_q = 0.7;
       },
       false},
  };
  for (const Case& c : cases) {
    OrganNoteParams o;
    o.tag = 0;
    c.edit(o);
    // The mask makes slots 0 to 2 active, which is why percussion on slot 2 passes and on slot 4
    // does not.
    EXPECT_EQ(tonewheel_part_ok(o, 0b111), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace vorn
