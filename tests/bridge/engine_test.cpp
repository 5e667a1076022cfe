// The engine through its internal build from small fixture documents: the
// build and latency alignment, the MIDI handling, controls and switching,
// the tail, non-finite recovery and a MIDI fuzz.
#include "bridge/src/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "tests/bridge/engine_fixture.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

using Msg = std::array<std::uint8_t, 3>;

// Sends the messages in order with no rendering between them, so the engine's clock stands still
// for the whole list.
void midi(Engine& e, std::initializer_list<Msg> msgs) {
  for (const Msg& m : msgs) engine_handle_midi(e, m[0], m[1], m[2]);
}

// Renders n frames; the peak magnitude.
float render(Engine& e, std::uint32_t n, std::vector<float>* keep_left = nullptr) {
  std::vector<float> l(n), r(n);
  engine_process(e, l.data(), r.data(), n);
  float peak = 0.0f;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The check is made on each sample because std::max compares, and a NaN can drop out of a
    // comparison without reaching the peak.
    EXPECT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
    peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
  }
  // Appending lets several calls build one continuous signal, which the tail test indexes by
  // frame.
  if (keep_left) keep_left->insert(keep_left->end(), l.begin(), l.end());
  return peak;
}

// Finds the first occupied slot for the key, released ones included. A null result therefore means
// the note was stolen, silenced or reaped, not merely released. A mono slot is found under the key
// it currently sounds.
const NoteSlot* slot_of(const Engine& e, std::uint8_t key) {
  for (const NoteSlot& s : e.note_slots)
    if (note_slot_occupied(s) && s.key == key) return &s;
  return nullptr;
}

int occupied(const Engine& e) {
  int n = 0;
  for (const NoteSlot& s : e.note_slots) n += note_slot_occupied(s);
  return n;
}

// Looks a voice up by the id that its note slot carries, skipping entries that hold no voice.
const Voice* voice_of(const Engine& e, std::uint32_t id) {
  for (const VoiceEntry& v : e.dsp->voices)
    if (v.voice && v.id == id) return &*v.voice;
  return nullptr;
}

// The channel goes into the low four bits of the status byte; the velocity is fixed at 100.
void on(Engine& e, std::uint8_t k, std::uint8_t channel = 0) {
  midi(e, {{Msg{std::uint8_t(0x90 | channel), k, 100}}});
}
void off(Engine& e, std::uint8_t k, std::uint8_t channel = 0) {
  midi(e, {{Msg{std::uint8_t(0x80 | channel), k, 0}}});
}
void pedal(Engine& e, std::uint8_t value) { midi(e, {{Msg{0xB0, 64, value}}}); }

TEST(Engine, BuildsAtEveryAcceptedRateAndAlignsEveryInstrument) {
  const fixture::EngineFixture fx;
  struct Case {
    double rate;
    bool builds;
    std::uint64_t lookahead;
  };
  // The look-ahead is 6 ms cut to whole frames: 44100 * 0.006 = 264.6 gives 264. At 192000 the
  // same product is 1152, but the expected value stops at 1023.
  const Case cases[] = {{22050, true, 132},   {44100, true, 264},      {48000, true, 288},
                        {96000, true, 576},   {192000, true, 1023},    {22049.9, false, 0},
                        {192000.1, false, 0}, {std::nan(""), false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto engine = fx.build(c.rate);
    ASSERT_EQ(engine.has_value(), c.builds);
    if (!engine) continue;
    ASSERT_EQ(engine->instruments.size(), fx.docs.size());
    std::uint64_t slowest = 0;
    for (std::size_t i = 0; i < engine->instruments.size(); ++i) {
      const InstrumentSlot& s = engine->instruments[i];
      // Layer slots for these instruments start at 9, so the tine, instrument 4, has slot 13, the
      // number the noise test asks for.
      EXPECT_EQ(s.layer_slot, 9 + i);
      EXPECT_EQ(s.bus.compressor.lookahead, c.lookahead);
      // Each bus makes up the difference between its own latency and the engine's with its ring,
      // so a switch of instrument does not change the delay the host sees.
      EXPECT_EQ(instrument_bus_latency(s.bus) + s.bus.ring.size(), engine->latency);
      slowest = std::max(slowest, chain_latency(s.bus.chain));
      for (int k = 0; k < 5; ++k) EXPECT_EQ(s.controls[k], fx.docs[i].defaults[k]);
    }
    // The common latency is set by the slowest chain, since a ring can only add delay.
    EXPECT_EQ(engine->latency, c.lookahead + slowest);
    for (std::size_t e = fx.docs.size(); e < kLiveLayerCount; ++e)
      EXPECT_EQ(engine->layers.slots[e], kLiveSlotFree);
    EXPECT_EQ(engine->current, 0u);
    EXPECT_EQ(occupied(*engine), 0);
  }
}

// Rebuilds the tine's noise stage from the expected sequence and compares it with the one the
// engine installed, value for value.
TEST(Engine, TineLayerNoiseComesFromTheGoldenRatioSequence) {
  const fixture::EngineFixture fx;
  auto engine = fx.build(kRate);
  ASSERT_TRUE(engine);
  const LiveLayer& tine = *engine->layers.layers[4].layer;
  const std::uint64_t n = host_noise_length(tine.instrument, kRate);
  // The check of golden[3] below needs at least four values.
  ASSERT_GT(n, 4u);
  std::vector<double> golden(n), neutral(n, 0.5);
  // Each value is the fractional part of k times the golden ratio's inverse: k = 3 gives 1.8541,
  // so 0.8541.
  for (std::uint64_t k = 0; k < n; ++k) golden[k] = std::fmod(k * 0.618033988749895, 1.0);
  EXPECT_NEAR(golden[3], 0.8541019662, 1e-10);
  const NoiseBurst* installed = dsp_layer_noise_get(engine->dsp->layer_noise, 13);
  ASSERT_NE(installed, nullptr);
  auto expected = voice_prepare_stage(tine.instrument, kRate, golden);
  // A second stage is prepared from a constant 0.5. The installed values must differ from it,
  // which proves that the noise input affects the result and that the match above means something.
  auto other = voice_prepare_stage(tine.instrument, kRate, neutral);
  ASSERT_TRUE(expected.ok() && expected.value && other.ok() && other.value);
  EXPECT_EQ(installed->values, expected.value->values);
  EXPECT_NE(installed->values, other.value->values);
}

TEST(Engine, EveryFamilyPlaysInTuneThroughTheBus) {
  const fixture::EngineFixture fx;
  auto engine = fx.build(kRate);
  ASSERT_TRUE(engine);
  for (std::uint64_t inst = 0; inst < fx.docs.size(); ++inst) {
    SCOPED_TRACE(inst);
    // The switch stops the previous instrument's notes, so each pitch is measured on one note
    // alone.
    engine_switch_instrument(*engine, inst);
    on(*engine, 69);
    std::vector<float> out;
    render(*engine, 24000, &out);
    // The first 4800 frames, 0.1 s, are left out to skip the attack.
    EXPECT_GT(test::rms(out, 4800, 24000), 1e-3);
    // At 48 kHz one period of 440 Hz is about 109 samples, inside the bounds 60 and 200, while two
    // periods, about 218, lie outside and cannot be taken for the pitch.
    EXPECT_NEAR(test::autocorrelation_hz(out, kRate, 4800, 24000, 60, 200), 440.0, 2.0);
  }
}

// Each case gets a fresh engine, so voice ids and the clock start over. Expectations on a passing
// state stand inside play, because later messages change it; check sees only the final state.
TEST(Engine, MidiTable) {
  const fixture::EngineFixture fx;
  struct Case {
    const char* name;
    std::uint64_t instrument;
    std::function<void(Engine&)> play;
    std::function<void(const Engine&)> check;
  };
  // Keys 30 to 61 make 32 notes, which occupy all the slots, with key 30 the oldest. The next note
  // on has to steal.
  const auto fill = [](Engine& e) {
    for (std::uint8_t k = 30; k < 62; ++k) on(e, k);
  };
  const Case cases[] = {
      {"a 33rd note steals the oldest", 0,
       [&](Engine& e) {
         fill(e);
         on(e, 62);
       },
       [](const Engine& e) {
         EXPECT_EQ(occupied(e), 32);
         EXPECT_EQ(slot_of(e, 30), nullptr);
         EXPECT_NE(slot_of(e, 62), nullptr);
       }},
      {"a released note is stolen before older held ones", 0,
       [&](Engine& e) {
         fill(e);
         // Nothing is rendered after the note off, so key 40 still occupies its slot, and it must
         // go before key 30 although ten held notes are older.
         off(e, 40);
         on(e, 62);
       },
       [](const Engine& e) {
         EXPECT_EQ(slot_of(e, 40), nullptr);
         EXPECT_NE(slot_of(e, 30), nullptr);
       }},
      {"a pedal-held note is stolen before older held ones", 0,
       [&](Engine& e) {
         // The pedal goes down before the note off; otherwise key 45 would be released instead of
         // held by the pedal.
         pedal(e, 127);
         fill(e);
         off(e, 45);
         on(e, 62);
       },
       [](const Engine& e) {
         EXPECT_EQ(slot_of(e, 45), nullptr);
         EXPECT_NE(slot_of(e, 30), nullptr);
       }},
      {"the pedal holds a released key until value 63", 0,
       [](Engine& e) {
         on(e, 60);
         // Value 64 is the lowest that counts as pedal down and 63 the highest that counts as up.
         // Between them the note off clears only key_held, and released waits for the pedal.
         pedal(e, 64);
         off(e, 60);
         ASSERT_NE(slot_of(e, 60), nullptr);
         EXPECT_EQ(slot_of(e, 60)->key_held, 0);
         EXPECT_EQ(slot_of(e, 60)->released, 0);
         EXPECT_EQ(e.dsp->sustain, 1);
         pedal(e, 63);
       },
       [](const Engine& e) {
         EXPECT_EQ(slot_of(e, 60)->released, 1);
         EXPECT_EQ(voice_of(e, slot_of(e, 60)->voice_id)->state, kVoiceReleasing);
         EXPECT_EQ(e.dsp->sustain, 0);
       }},
      {"CC 123 under the pedal releases only when the pedal goes up", 0,
       [](Engine& e) {
         pedal(e, 127);
         on(e, 60);
         on(e, 64);
         midi(e, {{Msg{0xB0, 123, 0}}});
         for (std::uint8_t k : {60, 64}) {
           EXPECT_EQ(slot_of(e, k)->key_held, 0);
           EXPECT_EQ(slot_of(e, k)->released, 0);
         }
         pedal(e, 0);
       },
       [](const Engine& e) {
         for (std::uint8_t k : {60, 64}) EXPECT_EQ(slot_of(e, k)->released, 1);
       }},
      {"CC 121 releases pedal-held notes and resets the bend", 0,
       [](Engine& e) {
         // The bend is moved off centre first, so the reset to 0 is visible both in the channel's
         // stored bend and in the voice already sounding.
         midi(e, {{Msg{0xE0, 0, 0}}});
         on(e, 60);
         on(e, 62);
         pedal(e, 127);
         off(e, 60);
         midi(e, {{Msg{0xB0, 121, 0}}});
       },
       [](const Engine& e) {
         EXPECT_EQ(slot_of(e, 60)->released, 1);
         EXPECT_EQ(slot_of(e, 62)->released, 0);  // its key is still down
         EXPECT_EQ(e.bend[0], 0.0);
         EXPECT_EQ(voice_of(e, slot_of(e, 62)->voice_id)->bend, 0.0);
       }},
      {"CC 120 silences everything, pedal-held notes too", 0,
       [](Engine& e) {
         // Key 60 ends up held by the pedal alone and key 64 by its key, so both kinds of held
         // note are covered.
         pedal(e, 127);
         on(e, 60);
         off(e, 60);
         on(e, 64);
         midi(e, {{Msg{0xB0, 120, 0}}});
       },
       [](const Engine& e) {
         EXPECT_EQ(occupied(e), 0);
         EXPECT_FALSE(dsp_any_live(*e.dsp));
         EXPECT_EQ(e.sustain[0], 0);
         EXPECT_EQ(e.tail, 0u);
       }},
      {"bend (0, 0) is -2 semitones and reaches a later note", 0,
       [](Engine& e) {
         on(e, 60);
         midi(e, {{Msg{0xE0, 0, 0}}});
         on(e, 64);
         // The bytes (0, 64) are the centre, 64 * 128 = 8192. If the bend were shared between
         // channels, this message would bring the notes on channel 0 back to 0.
         midi(e, {{Msg{0xE1, 0, 64}}});  // another channel's bend changes nothing here
       },
       [](const Engine& e) {
         EXPECT_EQ(e.bend[0], -2.0);
         EXPECT_EQ(e.bend[1], 0.0);
         EXPECT_EQ(voice_of(e, slot_of(e, 60)->voice_id)->bend, -2.0);
         EXPECT_EQ(voice_of(e, slot_of(e, 64)->voice_id)->bend, -2.0);
       }},
      {"note on with velocity 0 is a note off", 0,
       [](Engine& e) {
         on(e, 60);
         midi(e, {{Msg{0x90, 60, 0}}});
       },
       [](const Engine& e) { EXPECT_EQ(slot_of(e, 60)->released, 1); }},
      {"out-of-range bytes and other messages are ignored", 0,
       [](Engine& e) {
         // In order: a key above 127, a velocity above 127, a system message, a first byte below
         // 0x80 that is no status, a program change and a key pressure. None of them may start a
         // note.
         midi(e, {{Msg{0x90, 128, 100}},
                  {Msg{0x90, 60, 128}},
                  {Msg{0xF0, 60, 100}},
                  {Msg{0x60, 60, 100}},
                  {Msg{0xC0, 5, 0}},
                  {Msg{0xA0, 60, 10}}});
       },
       [](const Engine& e) { EXPECT_EQ(occupied(e), 0); }},
      {"two notes of one key: the older one releases first", 0,
       [](Engine& e) {
         on(e, 60);
         on(e, 60);
         off(e, 60);
       },
       [](const Engine& e) {
         // Sums the ids of released voices, which are 1 and 2 here. Releasing only the newer note
         // would give 2, both 3 and none 0, so 1 proves that just the older was released.
         int released_ids = 0;
         for (const NoteSlot& s : e.note_slots)
           if (note_slot_occupied(s)) released_ids += s.released ? static_cast<int>(s.voice_id) : 0;
         EXPECT_EQ(released_ids, 1);  // voice id 1, not 2
       }},
      {"mono legato glides on and back to the previous held key", 1,
       [](Engine& e) {
         on(e, 60);
         on(e, 64);
         on(e, 67);
         EXPECT_EQ(occupied(e), 1);
         // The glide target is in cents above the key the voice started on: 67 - 60 gives 700 and
         // 64 - 60 gives 400. The voice keeps id 1 throughout, as legato notes start no new voice.
         EXPECT_EQ(voice_of(e, 1)->glide_target, 700.0f);
         off(e, 67);
         // Keys 60 and 64 are still down, and the slot now answers to 64, the latest of them.
         EXPECT_EQ(slot_of(e, 64)->stack_len, 2u);
         EXPECT_EQ(voice_of(e, 1)->glide_target, 400.0f);
         off(e, 60);  // not sounding: nothing audible changes
         EXPECT_EQ(slot_of(e, 64)->released, 0);
         EXPECT_EQ(voice_of(e, 1)->glide_target, 400.0f);
         off(e, 64);
       },
       [](const Engine& e) {
         EXPECT_EQ(occupied(e), 1);
         EXPECT_EQ(slot_of(e, 64)->kind, kNoteMono);
         EXPECT_EQ(slot_of(e, 64)->released, 1);
         EXPECT_EQ(e.voice_counter, 1u);
       }},
      {"the organ's released slot gets its release deadline", 2,
       [](Engine& e) {
         on(e, 60);
         // Moves the clock to 100 before the release. The wait of 0.8 s is 38400 frames, so the
         // deadline is 38500, which shows that it counts from the release and not from zero.
         render(e, 100);
         off(e, 60);
       },
       [](const Engine& e) {
         const double wait = std::ceil((0.7 + 0.1) * kRate);
         EXPECT_EQ(slot_of(e, 60)->deadline, 100 + static_cast<std::uint64_t>(wait));
       }},
      {"other instruments set no deadline", 0,
       [](Engine& e) {
         on(e, 60);
         off(e, 60);
       },
       [](const Engine& e) { EXPECT_EQ(slot_of(e, 60)->deadline, kNoDeadline); }},
      {"the phase instrument's deadline follows its release scale", 3,
       [](Engine& e) {
         engine_apply_controls(e, {0.5f, 0.5f, 0.5f, 0.5f, 0.0f});
         on(e, 60);
         off(e, 60);
       },
       [](const Engine& e) {
         // The clock is still 0, so the deadline is the wait alone. The sum 0.05 + 0.1 is kept as
         // written because in doubles it lies slightly above 0.15, and ceil can turn that into one
         // more frame.
         EXPECT_EQ(slot_of(e, 60)->record.release, 0.05);
         EXPECT_EQ(slot_of(e, 60)->deadline,
                   static_cast<std::uint64_t>(std::ceil((0.05 + 0.1) * kRate)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = fx.build(kRate);
    ASSERT_TRUE(engine);
    engine_switch_instrument(*engine, c.instrument);
    c.play(*engine);
    c.check(*engine);
  }
}

// Shortens the deadline by hand to show that it alone frees the slot.
TEST(Engine, OrganSlotIsReapedAtItsDeadlineThoughItsVoiceSounds) {
  const fixture::EngineFixture fx;
  auto engine = fx.build(kRate);
  ASSERT_TRUE(engine);
  engine_switch_instrument(*engine, 2);
  on(*engine, 60);
  render(*engine, 64);
  off(*engine, 60);
  NoteSlot& s = engine->note_slots[0];
  // The clock is 64 here, so the deadline is 96. After 31 frames it is 95 and the slot must still
  // be occupied; one frame reaches 96, and the last call gives the engine the chance to reap. The
  // test does not say which of the two one-frame calls frees it.
  s.deadline = engine->dsp->clock + 32;  // well before the voice's own end
  render(*engine, 31);
  EXPECT_EQ(occupied(*engine), 1);
  render(*engine, 1);
  render(*engine, 1);
  EXPECT_EQ(occupied(*engine), 0);
}

TEST(Engine, ControlsAndSwitching) {
  const fixture::EngineFixture fx;
  auto engine = fx.build(kRate);
  ASSERT_TRUE(engine);
  Engine& e = *engine;
  InstrumentSlot& bell = e.instruments[0];
  const std::uint64_t k1 = player_macro0 + 2;

  // Values outside 0 to 1 are clamped: 1.5 becomes 1 and -0.2 becomes 0. Each must also reach the
  // macro inputs, where k1 is the third macro.
  engine_apply_controls(e, {1.5f, -0.2f, 0.25f, 0.5f, 0.5f});
  EXPECT_EQ(bell.controls[0], 1.0f);
  EXPECT_EQ(bell.controls[1], 0.0f);
  EXPECT_EQ(bell.player[player_macro0], 1.0);
  EXPECT_EQ(bell.player[k1], 0.25);
  // A copy of the sent parameters, taken to prove that the refused call below changes neither the
  // controls nor the chain.
  const std::vector<double> sent = bell.chain_params.sent;
  engine_apply_controls(e, {0.3f, 0.3f, NAN, 0.3f, 0.3f});  // one NaN: nothing applies
  EXPECT_EQ(bell.controls[0], 1.0f);
  EXPECT_EQ(bell.chain_params.sent, sent);

  // The phase instrument's controls move its rack axes and its release scale.
  InstrumentSlot& phase = e.instruments[3];
  engine_switch_instrument(e, 3);
  struct Release {
    float v;
    double release;
  };
  // The last control maps to the release through 0.7 at its middle. A straight line from 0.05 to
  // 1.2 would give 0.625 there, so the middle case fixes the curve.
  for (const Release& r : {Release{0.0f, 0.05}, Release{0.5f, 0.7}, Release{1.0f, 1.2}}) {
    engine_apply_controls(e, {0.25f, 0.75f, 1.0f, 0.0f, r.v});
    EXPECT_NEAR(phase.note_defaults.release, r.release, 1e-12);
  }
  // The first two controls are x and y of rack 0, the next two x and y of rack 1. All four differ,
  // so a swapped pair fails.
  EXPECT_EQ(phase.chain_params.inputs.axes[0].x, 0.25);
  EXPECT_EQ(phase.chain_params.inputs.axes[0].y, 0.75);
  EXPECT_EQ(phase.chain_params.inputs.axes[1].x, 1.0);
  EXPECT_EQ(phase.chain_params.inputs.axes[1].y, 0.0);

  // A switch to the current instrument keeps the notes; to another it stops them.
  on(e, 60);
  engine_switch_instrument(e, 3);
  EXPECT_EQ(occupied(e), 1);
  engine_switch_instrument(e, 0);
  EXPECT_EQ(occupied(e), 0);
  EXPECT_EQ(e.current, 0u);
  // The bell's first two controls were left at 1 and 0 above, so this shows that a switch to an
  // instrument restores its defaults.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(bell.controls[k], fx.docs[0].defaults[k]);
  engine_switch_instrument(e, fx.docs.size());  // beyond the instruments built
  EXPECT_EQ(e.current, 0u);
}

TEST(Engine, TailRunsTenSecondsAndFadesItsLast25Ms) {
  const fixture::EngineFixture fx;
  // Two engines play the same note; in one the slot is emptied by hand, so
  // its tail runs while the voice keeps sounding and the fade shows on it.
  auto faded = fx.build(kRate);
  auto held = fx.build(kRate);
  ASSERT_TRUE(faded && held);
  std::vector<float> a, b;
  on(*faded, 60);
  on(*held, 60);
  render(*faded, 512, &a);  // the last call with an occupied slot: the tail counts from its start
  render(*held, 512, &b);
  // Only the slot is cleared; the voice stays live and gives the tail something to fade.
  faded->note_slots[0].kind = kNoteEmpty;
  for (int block = 0; block < 940; ++block) {  // 481792 frames in all
    render(*faded, 512, &a);
    render(*held, 512, &b);
  }
  // The clock stops at 10 s, 480000 frames, although 481792 were requested. 480000 / 512 is 937.5,
  // so the tail ends in the middle of a block and the rest of that block must be silent.
  EXPECT_EQ(faded->dsp->clock, 480000u);
  const std::size_t end = 480000;
  // The gain falls from 1 at 1200 frames before the end to 1/1200 at the last frame. The
  // comparison allows for float rounding in the product.
  for (std::size_t k = end - 1200; k < end; ++k) {
    const float g = static_cast<float>(end - k) / 1200.0f;
    ASSERT_FLOAT_EQ(a[k], g * b[k]) << k;
  }
  EXPECT_EQ(a[end - 1201], b[end - 1201]);
  // The other engine still sounds at the last tail frame, so the match is not merely zero against
  // zero.
  EXPECT_NE(b[end - 1], 0.0f);
  for (std::size_t k = end; k < a.size(); ++k) ASSERT_EQ(a[k], 0.0f);
  // The bus was reset when the tail ended, and idle calls leave the clock alone.
  const InstrumentBus& bus = faded->instruments[0].bus;
  EXPECT_EQ(bus.ring_pos, 0u);
  for (const SamplePair& p : bus.ring) ASSERT_TRUE(p.left == 0.0f && p.right == 0.0f);
  EXPECT_EQ(faded->tail, 0u);
  EXPECT_EQ(faded->dsp->clock, 480000u);
}

// Without a note or a tail the engine writes silence and does not advance its clock.
TEST(Engine, NoNoteNoClock) {
  const fixture::EngineFixture fx;
  auto engine = fx.build(kRate);
  ASSERT_TRUE(engine);
  EXPECT_EQ(render(*engine, 4096), 0.0f);
  EXPECT_EQ(engine->dsp->clock, 0u);
}

TEST(Engine, NonFiniteVoiceSampleSilencesTheCallAndTheNextNotePlays) {
  const fixture::EngineFixture fx;
  auto engine = fx.build(kRate);
  ASSERT_TRUE(engine);
  Engine& e = *engine;
  on(e, 60);
  EXPECT_GT(render(e, 2048), 0.01f);
  // An infinite pan makes the voice's output non-finite while the voice itself stays live. The
  // call must then give pure zeros, drop all the notes and leave the engine able to play the next
  // one.
  for (VoiceEntry& v : e.dsp->voices)
    if (v.voice && v.voice->state != kVoiceFinished) v.voice->pan_left = INFINITY;
  std::vector<float> out;
  EXPECT_EQ(render(e, 512, &out), 0.0f);
  EXPECT_EQ(occupied(e), 0);
  EXPECT_FALSE(dsp_any_live(*e.dsp));
  EXPECT_EQ(e.tail, 0u);
  on(e, 64);
  EXPECT_GT(render(e, 2048), 0.01f);
}

TEST(Engine, MidiFuzzStaysFiniteAndFallsSilentAfterAllNotesOff) {
  const fixture::EngineFixture fx;
  auto engine = fx.build(kRate);
  ASSERT_TRUE(engine);
  Engine& e = *engine;
  {
    for (std::uint64_t inst = 0; inst < e.instruments.size(); ++inst) {
      SCOPED_TRACE(testing::Message() << "instrument " << inst);
      engine_switch_instrument(e, inst);
      // A fixed seed for each instrument makes a failure repeatable with the same standard
      // library.
      std::mt19937 rng(101 + static_cast<std::uint32_t>(inst));
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      for (int step = 0; step < 120; ++step) {
        for (int m = pick(0, 4); m > 0; --m) {
          const std::uint8_t channel = static_cast<std::uint8_t>(pick(0, 2));
          const int kind = pick(0, 9);
          // Data bytes run to 140, so some lie above 127 and test the range checks among valid
          // messages. The branches below favour note on, with four of the ten kinds, so that
          // stealing happens often.
          const std::uint8_t d1 = static_cast<std::uint8_t>(pick(0, 140));
          const std::uint8_t d2 = static_cast<std::uint8_t>(pick(0, 140));
          static constexpr std::uint8_t ccs[] = {1, 64, 64, 120, 121, 123};
          if (kind <= 3)
            engine_handle_midi(e, 0x90 | channel, d1 % 128, d2);
          else if (kind <= 5)
            engine_handle_midi(e, 0x80 | channel, d1, d2);
          else if (kind == 6)
            engine_handle_midi(e, 0xB0 | channel, ccs[pick(0, 5)], d2);
          else if (kind == 7)
            engine_handle_midi(e, 0xE0 | channel, d1, d2);
          else if (kind == 8)
            engine_apply_controls(e, {pick(0, 10) / 10.0f, pick(0, 10) / 10.0f, pick(0, 10) / 10.0f,
                                      0.5f, pick(0, 10) / 10.0f});
          else
            engine_handle_midi(e, static_cast<std::uint8_t>(pick(0, 255)), d1, d2);
        }
        render(e, static_cast<std::uint32_t>(pick(1, 4096)));
      }
      // The last branch above sends arbitrary status bytes, so a note or pedal may be down on a
      // channel other than 0 to 2, and all 16 are cleared. CC 123 only lifts the keys while the
      // pedal is down; the pedal up that follows lets those notes go.
      for (std::uint8_t c = 0; c < 16; ++c) {
        engine_handle_midi(e, 0xB0 | c, 123, 0);
        engine_handle_midi(e, 0xB0 | c, 64, 0);
      }
      // The voices' own releases (a low piano string rings for many seconds),
      // then at most the ten-second tail.
      std::uint64_t frames = 0, since_reaped = 0;
      // The limit of 50 s turns a note that never ends into a failed expectation instead of an
      // endless loop.
      while (frames < 50 * 48000 && (occupied(e) > 0 || e.tail > 0)) {
        render(e, 1000);
        frames += 1000;
        // Occupancy is read only after each block of 1000, so the count may exceed the 480000
        // frames of the tail by one block, which gives the limit of 481000.
        if (occupied(e) == 0) since_reaped += 1000;
      }
      EXPECT_EQ(occupied(e), 0);
      EXPECT_EQ(e.tail, 0u);
      EXPECT_LE(since_reaped, 481000u);
      EXPECT_EQ(render(e, 1000), 0.0f);
    }
  }
}

}  // namespace
}  // namespace vorn
