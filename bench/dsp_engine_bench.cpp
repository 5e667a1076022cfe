// Cost of one dsp_render_frame: the whole voice engine for one frame, with
// 0, 1, 8 and 32 sounding modal voices, 32 organ voices and 32 tine voices,
// and the same voices rendered on their own (voice_render_frame in a plain
// loop) to show what the frame itself adds. Flush-to-zero and
// denormals-are-zero are set as the plug-in's block processing sets them.
// One iteration is one frame; budget_share is the time over the 20.8 us a
// frame has at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "dsp/src/dsp_engine.h"
#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/voice_render.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "tests/dsp/engine_fixture.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kSlot = 9;

void no_denormals() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // FTZ | DAZ
#endif
}

void report(benchmark::State& state) {
  state.counters["budget_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / kRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Eleven direct sines with a ladder, as the modal voice benchmark plays them.
LayeredNoteParams modal_note() {
  LayeredNoteParams p = test::sine_layered();
  for (int i = 0; i < kVoiceSlots; ++i) {
    p.slots[i] = ModeSlot{i + 1.0, 0.3 / (i + 1.0), 0.0, 40.0 + i, 0.5 * i, 0.0, 0.0f, 255, 0};
  }
  p.active_slots = (1u << kVoiceSlots) - 1;
  p.ladder_mono = 0;
  p.ladder.cutoff = 1500.0f;
  p.ladder.env_octaves = 2.0f;
  p.ladder.resonance = 2.0f;
  p.ladder.drive = 1.5f;
  p.ladder.output = 1.0f;
  p.ladder.filter_env = {0.01f, 0.5f, 0.3f, 0.3f};
  p.ladder.amp_env = {0.005f, 0.5f, 0.8f, 0.3f};
  return p;
}

// Nine drawbars on their wheels and a key click.
LayeredNoteParams organ_note(const NoiseBurstKey& click) {
  LayeredNoteParams p = test::organ_layered();
  const double ratios[9] = {0.5, 1.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0};
  for (int i = 0; i < 9; ++i)
    p.slots[i] = ModeSlot{ratios[i], 0.08, 0.0, kInf, 0.0, 0.0, 0.0f, 255, 0};
  p.slots[9] = ModeSlot{1.0, 0.0, 0.0, kInf, 0.0, 0.0, 0.0f, 255, 0};
  p.active_slots = 0x3FF;
  p.organ.click_key = click;
  p.organ.click_slot = 9;
  p.organ.click_q = 0.7;
  p.organ.click_level = 0.05f;
  return p;
}

std::unique_ptr<DspEngine> engine() {
  no_denormals();
  auto e = dsp_engine_new(kRate);
  return std::move(e.value);
}

void run(benchmark::State& state, DspEngine& e) {
  for (auto _ : state) {
    float out[2] = {0.0f, 0.0f};
    benchmark::DoNotOptimize(dsp_render_frame(e, out));
    benchmark::DoNotOptimize(out[0]);
  }
  report(state);
}

void BM_EngineModal(benchmark::State& state) {
  auto e = engine();
  for (uint32_t i = 0; i < state.range(0); ++i)
    dsp_start_layered(*e, i + 1, test::note_at(40.0 + i), modal_note(), 0, kSlot);
  run(state, *e);
}
BENCHMARK(BM_EngineModal)->Arg(0)->Arg(1)->Arg(8)->Arg(32);

// No voice sounding after 32 notes have ended: their places stay occupied.
void BM_EngineAfterNotes(benchmark::State& state) {
  auto e = engine();
  EngineCommand kill;
  for (uint32_t i = 0; i < 32; ++i) {
    dsp_start_layered(*e, i + 1, test::note_at(40.0 + i), modal_note(), 0, kSlot);
    kill.voice_id = i + 1;
    dsp_command(*e, kill);
  }
  run(state, *e);
}
BENCHMARK(BM_EngineAfterNotes);

// The same 32 modal voices without the engine around them.
void BM_ModalVoicesAlone(benchmark::State& state) {
  no_denormals();
  std::vector<Voice> voices(32, voice_new(kRate));
  for (uint32_t i = 0; i < 32; ++i)
    voice_start(voices[i], test::note_at(40.0 + i), kSlot, kRate, 0.0, modal_note(), {});
  uint64_t n = 0;
  for (auto _ : state) {
    float sum[2] = {0.0f, 0.0f};
    for (Voice& v : voices)
      if (const auto f = voice_render_frame(v, n, kRate, {}, 0.0f, nullptr, nullptr, nullptr,
                                            nullptr)) {
        sum[0] += f->left;
        sum[1] += f->right;
      }
    benchmark::DoNotOptimize(sum[0]);
    ++n;
  }
  report(state);
}
BENCHMARK(BM_ModalVoicesAlone);

// An organ engine at rest: tonewheels, drawbar table and click prepared.
NoiseBurstKey click_key() {
  NoiseBurstKey k;
  k.fade = 2.0;
  k.seed = 3;
  k.seconds = 0.004;
  return k;
}

void BM_EngineOrganIdle(benchmark::State& state) {
  auto e = engine();
  dsp_prepare_organ(*e, click_key());
  (*e->drawbars)[kSlot].active = 1;
  run(state, *e);
}
BENCHMARK(BM_EngineOrganIdle);

void BM_EngineOrgan(benchmark::State& state) {
  auto e = engine();
  dsp_prepare_organ(*e, click_key());
  (*e->drawbars)[kSlot].active = 1;
  e->motors[kSlot] = MotorEntry{0.0, 6.0, 0.2f, 1};
  for (uint32_t i = 0; i < 32; ++i)
    dsp_start_tonewheel(*e, i + 1, test::note_at(36.0 + i), organ_note(click_key()), false, 0, 0,
                        kSlot);
  run(state, *e);
}
BENCHMARK(BM_EngineOrgan);

// The same organ voices without the engine: the wheels advanced, the motor
// turned and the drawbars read as the frame does.
void BM_OrganVoicesAlone(benchmark::State& state) {
  auto e = engine();
  dsp_prepare_organ(*e, click_key());
  std::vector<Voice> voices(32, voice_new(kRate));
  for (uint32_t i = 0; i < 32; ++i)
    voice_start(voices[i], test::note_at(36.0 + i), kSlot, kRate, 0.0, organ_note(click_key()), {});
  VoiceBanks banks;
  banks.waveforms = e->waveforms->data();
  banks.click = std::span<const float>(e->organ_click->table);
  const float bars[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  uint64_t n = 0;
  double phase = 0.0;
  for (auto _ : state) {
    tonewheels_advance(*e->tonewheels);
    phase += 6.0 / kRate;
    phase -= std::floor(phase);
    const float motor = static_cast<float>(0.5 - 0.5 * std::cos(6.283185307179586 * phase)) * 0.2f;
    float sum[2] = {0.0f, 0.0f};
    for (Voice& v : voices)
      if (const auto f = voice_render_frame(v, n, kRate, banks, motor, bars, &*e->tonewheels,
                                            nullptr, nullptr)) {
        sum[0] += f->left;
        sum[1] += f->right;
      }
    benchmark::DoNotOptimize(sum[0]);
    ++n;
  }
  report(state);
}
BENCHMARK(BM_OrganVoicesAlone);

struct Rhodes {
  CompiledInstrument doc;
  NoiseBurstKey key;
  std::vector<double> noise;
};

const Rhodes& rhodes() {
  static const Rhodes r = [] {
    Rhodes out;
    out.doc = instrument_compile_json(*builtin_family_json("rhodes")).value();
    out.key = noise_source_key(out.doc.voice.tine.hammer);
    const double n = out.key.seconds * kRate;
    out.noise.assign(static_cast<size_t>(out.key.round_up ? std::ceil(n) : std::floor(n)), 0.5);
    return out;
  }();
  return r;
}

void BM_EngineTine(benchmark::State& state) {
  const Rhodes& r = rhodes();
  auto e = engine();
  if (dsp_prepare_tine(*e, r.noise, r.key) != kEngineOk) state.SkipWithError("tine stage");
  const PlayerValues player = player_values_defaults(r.doc);
  for (uint32_t i = 0; i < 32; ++i) {
    NoteContext note = test::note_at(40.0 + i);
    const auto p = realize_tine_note(r.doc, kRate, note, player);
    if (!p.ok() || dsp_start_tine(*e, i + 1, note, p.value, 0, kSlot) != kEngineOk)
      state.SkipWithError("tine start");
  }
  run(state, *e);
}
BENCHMARK(BM_EngineTine);

// The same tine notes without the engine: the stage's lines and the layer's
// modulators once per frame, as the engine gives them.
void BM_TineVoicesAlone(benchmark::State& state) {
  const Rhodes& r = rhodes();
  auto e = engine();
  if (dsp_prepare_tine(*e, r.noise, r.key) != kEngineOk) state.SkipWithError("tine stage");
  const PlayerValues player = player_values_defaults(r.doc);
  std::vector<TineNoteParams> params(32);
  std::vector<Voice> voices(32, voice_new(kRate));
  for (uint32_t i = 0; i < 32; ++i) {
    NoteContext note = test::note_at(40.0 + i);
    params[i] = realize_tine_note(r.doc, kRate, note, player).value;
    VoiceStartPart part;
    part.kind = kPartTine;
    part.tine = &params[i];
    if (voice_start(voices[i], note, kSlot, kRate, 0.0, tine_layered_params(params[i]), part) !=
        kEngineOk)
      state.SkipWithError("tine start");
  }
  uint64_t n = 0;
  for (auto _ : state) {
    TineResources res;
    res.bank = &*e->rhodes;
    tine_modulator_values(params[0].modulators, n, kRate, res.modulators);
    float sum[2] = {0.0f, 0.0f};
    for (uint32_t i = 0; i < 32; ++i) {
      res.line = &e->rhodes->lines[i];
      if (const auto f = voice_render_tine(voices[i], n, kRate, res)) {
        sum[0] += f->left;
        sum[1] += f->right;
      }
    }
    benchmark::DoNotOptimize(sum[0]);
    ++n;
  }
  report(state);
}
BENCHMARK(BM_TineVoicesAlone);

}  // namespace
}  // namespace vorn
