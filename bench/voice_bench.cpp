// Cost of one layered voice frame (the modal and bowed rows through the
// engine's frame).
// At 48 kHz a frame has 1/48000 s = 20.8 us for everything the engine does
// (all voices, buses, chains); each figure is reported against that budget as
// "budget_share".
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/budget.h"
#include "dsp/src/dsp_engine.h"
#include "dsp/src/voice_ladder.h"
#include "dsp/src/voice_render.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr double kFrameBudgetNs = 1e9 / kRate;

LayeredNoteParams base_note() {
  LayeredNoteParams p;
  p.attack = 0.005;
  p.level = 0.8;
  p.release = 0.3;
  p.cutoff = 12000.0;
  p.q = -3.0;
  return p;
}

LayeredNoteParams modal_note() {
  LayeredNoteParams p = base_note();
  for (int i = 0; i < kVoiceSlots; ++i) {
    p.slots[i].ratio = i + 1.0;
    p.slots[i].level = 0.3 / (i + 1.0);
    p.slots[i].decay = 4.0 + i;
    p.slots[i].detune = 0.5 * i;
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

NoteRecord note(double key) {
  NoteRecord n;
  n.key = key;
  n.velocity = 0.8;
  n.level = 1.0;
  return n;
}

// One iteration renders one frame, so the reported time is ns per frame;
// budget_share is that time over the 20.8 us a frame has at 48 kHz.
void report(benchmark::State& state, double frames = 1.0) {
  state.counters["budget_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * frames / kRate,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void render_frames(benchmark::State& state, std::vector<Voice>& voices, PartialsState* partials,
                   BowedSection* bowed) {
  uint64_t n = 0;
  for (auto _ : state) {
    float sum = 0.0f;
    for (Voice& v : voices) {
      const auto f = voice_render_frame(v, n, kRate, {}, 0.0f, nullptr, nullptr, partials, bowed);
      if (f) sum += f->left;
    }
    benchmark::DoNotOptimize(sum);
    ++n;
  }
  report(state);
  bench::report_units(state, static_cast<double>(voices.size()));
}

// Modal voices through the engine, as the plug-in plays them: host blocks of
// kHostBlock frames through dsp_render_block, where steady voices render
// runs of frames at once; every voice renders up to its ladder, the ladders
// run side by side, then each voice's rest of the frame (`side_by_side` 0:
// each voice runs its own ladder). `blocks` 0: frame by frame through
// dsp_render_frame. The figures are per frame of all the voices.
constexpr uint32_t kHostBlock = 128;

// `count` voices from key `key` on, one per key (0: the benchmark's argument).
void engine_frames(benchmark::State& state, const LayeredNoteParams& p, uint8_t side_by_side,
                   bool blocks = true, uint32_t count = 0, double key = 40.0) {
  if (count == 0) count = static_cast<uint32_t>(state.range(0));
  auto e = std::move(dsp_engine_new(kRate).value);
  e->ladders_side_by_side = side_by_side;
  if (p.bowed_present && dsp_prepare_bowed(*e) != kEngineOk) state.SkipWithError("prepare");
  for (uint32_t i = 0; i < count; ++i)
    if (dsp_start_layered(*e, i + 1, note(key + i), p, 0, 9) != kEngineOk)
      state.SkipWithError("start");
  std::vector<float> left(kHostBlock), right(kHostBlock);
  const uint32_t frames = blocks ? kHostBlock : 1;
  for (auto _ : state) {
    if (blocks) {
      e->horizon = e->clock + kHostBlock;
      benchmark::DoNotOptimize(dsp_render_block(*e, left.data(), right.data(), kHostBlock));
      benchmark::DoNotOptimize(left.data());
    } else {
      float out[2] = {0.0f, 0.0f};
      benchmark::DoNotOptimize(dsp_render_frame(*e, out));
      benchmark::DoNotOptimize(out[0]);
    }
  }
  report(state, frames);
  bench::report_units(state, static_cast<double>(count) * frames);
}

LayeredNoteParams drifting_modal_note() {
  LayeredNoteParams p = modal_note();
  p.drift_present = 1;
  p.drift_cents = 3.0;
  p.drift_rate = 0.5;
  return p;
}

// Modal voices with eleven direct sines and the ladder; 32 is the engine's voice count.
void BM_ModalVoices(benchmark::State& state) { engine_frames(state, modal_note(), 1); }
BENCHMARK(BM_ModalVoices)->Arg(1)->Arg(2)->Arg(32);

// The same frame by frame, without runs of frames.
void BM_ModalVoicesFrames(benchmark::State& state) {
  engine_frames(state, modal_note(), 1, false);
}
BENCHMARK(BM_ModalVoicesFrames)->Arg(32);

// The same with pitch drift: every slot's pitch moves every sample, so no
// per-slot value can be carried from one sample to the next.
void BM_ModalVoicesDrift(benchmark::State& state) {
  engine_frames(state, drifting_modal_note(), 1);
}
BENCHMARK(BM_ModalVoicesDrift)->Arg(32);

// The engine's frame with each voice running its own ladder.
void BM_ModalVoicesOwnLadders(benchmark::State& state) { engine_frames(state, modal_note(), 0); }
BENCHMARK(BM_ModalVoicesOwnLadders)->Arg(1)->Arg(2)->Arg(32);

// The voices one by one through voice_render_frame, without the engine.
void BM_ModalVoicesOneByOne(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<Voice> voices(count, voice_new(kRate));
  for (std::size_t i = 0; i < count; ++i)
    voice_start(voices[i], note(40.0 + i), 9, kRate, 0.0, modal_note(), VoiceStartPart{});
  render_frames(state, voices, nullptr, nullptr);
}
BENCHMARK(BM_ModalVoicesOneByOne)->Arg(1)->Arg(32);

void BM_ModalVoicesDriftOneByOne(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<Voice> voices(count, voice_new(kRate));
  for (std::size_t i = 0; i < count; ++i)
    voice_start(voices[i], note(40.0 + i), 9, kRate, 0.0, drifting_modal_note(), VoiceStartPart{});
  render_frames(state, voices, nullptr, nullptr);
}
BENCHMARK(BM_ModalVoicesDriftOneByOne)->Arg(32);

// The ladder of one modal voice alone, per frame, on a 110 Hz sawtooth; with
// argument 1 its five live values glide (they do once a control has moved).
void BM_Ladder(benchmark::State& state) {
  Voice v = voice_new(kRate);
  voice_start(v, note(45.0), 9, kRate, 0.0, modal_note(), VoiceStartPart{});
  if (state.range(0) != 0) {
    VoiceLadder& l = v.ladder;
    l.target_cutoff = 3000.0f;
    l.target_env_octaves = 1.0f;
    l.target_resonance = 3.0f;
    l.target_drive = 3.0f;
    l.target_output = 0.8f;
    l.glide_flags = 31;
  }
  std::vector<double> input(4096);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double phase = std::fmod(110.0 * static_cast<double>(i) / kRate, 1.0);
    input[i] = 0.5 * (2.0 * phase - 1.0);
  }
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ladder_run(v, input[n & 4095], static_cast<double>(n) / kRate, kRate));
    ++n;
  }
  bench::report_units(state, 1.0);
}
BENCHMARK(BM_Ladder)->Arg(0)->Arg(1);

// The ladders of 32 modal voices per frame: one after another (argument 0),
// or side by side in vector lanes (argument 1).
void BM_LadderVoices(benchmark::State& state) {
  constexpr std::size_t kCount = 32;
  std::vector<Voice> voices(kCount, voice_new(kRate));
  std::vector<Voice*> pointers;
  for (std::size_t i = 0; i < kCount; ++i) {
    voice_start(voices[i], note(40.0 + i), 9, kRate, 0.0, modal_note(), VoiceStartPart{});
    pointers.push_back(&voices[i]);
  }
  std::vector<double> input(4096), x(kCount), out(kCount);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double phase = std::fmod(110.0 * static_cast<double>(i) / kRate, 1.0);
    input[i] = 0.5 * (2.0 * phase - 1.0);
  }
  const bool lanes = state.range(0) != 0;
  uint64_t n = 0;
  for (auto _ : state) {
    const double t = static_cast<double>(n) / kRate;
    for (std::size_t i = 0; i < kCount; ++i) x[i] = input[(n + 61 * i) & 4095];
    if (lanes) {
      ladder_run_voices(pointers.data(), x.data(), t, kRate, out.data(), kCount);
    } else {
      for (std::size_t i = 0; i < kCount; ++i) out[i] = ladder_run(voices[i], x[i], t, kRate);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    ++n;
  }
  bench::report_units(state, static_cast<double>(kCount));
}
BENCHMARK(BM_LadderVoices)->Arg(0)->Arg(1);

// One partials voice at 100 Hz with all 128 partials kept, by player count.
void BM_PartialsVoice(benchmark::State& state) {
  LayeredNoteParams p = base_note();
  p.partials.pickup_tag = 1;
  p.partials.pickup = 0.1f;
  p.partials.count = 128;
  p.partials.players = static_cast<uint64_t>(state.range(0));
  p.partials.position = 0.13f;
  p.partials.width = 0.01f;
  p.partials.level = 0.5f;
  p.partials.loss_b1 = 0.5f;
  p.partials.loss_b3 = 1e-8f;
  p.partials.spread[0] = 4.0f;
  p.partials.noise_level = 0.01f;
  p.partials.noise_hz = 2000.0f;
  std::vector<Voice> voices(1, voice_new(kRate));
  voice_start(voices[0], note(43.35), 9, kRate, 0.0, p, VoiceStartPart{});
  auto pool = partials_pool_new(kRate, 1);
  partials_start(pool[0], p.partials, 100.0, 0.0);
  if (pool[0].kept != 128) state.SkipWithError("expected 128 partials");
  render_frames(state, voices, &pool[0], nullptr);
}
BENCHMARK(BM_PartialsVoice)->Arg(1)->Arg(4);

// One bowed voice at 196 Hz with `players` players and no slots, as the stock
// strings play.
LayeredNoteParams bowed_note(uint64_t players) {
  LayeredNoteParams p = base_note();
  p.bowed_present = 1;
  p.bowed = BowedParams{players, 0.12f, 0.5f, 0.3f, 0.05f, 1.5f, 0.5f, 0.2f, 5.0f, 8.0f,
                        0.1f,    4.0f,  0.02f, 0.2f, 8.0f,  0.05f, 1.0f, 2.0f, 1.0f, 0.02f};
  return p;
}

// The bowed voice through the engine in host blocks, by player count.
void BM_BowedVoice(benchmark::State& state) {
  engine_frames(state, bowed_note(static_cast<uint64_t>(state.range(0))), 1, true, 1, 55.0);
}
BENCHMARK(BM_BowedVoice)->Arg(1)->Arg(4);

// The same frame by frame through dsp_render_frame, without runs of frames.
void BM_BowedVoiceFrames(benchmark::State& state) {
  engine_frames(state, bowed_note(static_cast<uint64_t>(state.range(0))), 1, false, 1, 55.0);
}
BENCHMARK(BM_BowedVoiceFrames)->Arg(1)->Arg(4);

}  // namespace
}  // namespace vorn
