// Cost of sampled piano notes: 32 voices of two playbacks each (two velocity
// layers cross-faded) over synthetic recordings, rendered frame by frame as
// the voice engine renders them, alone and through the engine with its
// envelope. Figures are ns per 48 kHz frame, with "budget_share" their share
// of the 20.83 us frame.
#include <benchmark/benchmark.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <cmath>
#include <memory>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "dsp/src/piano/voice.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr double kFrameNs = 1e9 / kRate;
constexpr std::size_t kVoices = 32;
constexpr std::size_t kRecording = 144000;  // 3 s
// Shorter than the recordings on purpose of length: at the highest rate in use, 2^(1/12) = 1.059,
// two seconds of playing consume about 2.12 s of the 3 s available, so no voice runs out of
// samples before the next strike.
constexpr std::uint64_t kRestrike = 96000;  // new notes every 2 s

struct FlushDenormals {
#if defined(__SSE__)
  unsigned saved = _mm_getcsr();
  FlushDenormals() { _mm_setcsr(saved | 0x8040); }
  ~FlushDenormals() { _mm_setcsr(saved); }
#endif
};

// Roots 48..81 every third key in layers 7 and 11, stereo.
PianoResources arena_of_sines() {
  // Twelve roots in two layers make 24 recordings. At 144000 stereo float samples each, they take
  // about 27.6 MB, so the voices read from many separate stretches of memory.
  PianoResources arena = piano_resources_new();
  for (std::uint8_t root = 48; root <= 81; root += 3) {
    for (std::uint8_t layer : {7, 11}) {
      const double hz = 440.0 * std::pow(2.0, (root - 69.0) / 12.0);
      std::vector<float> left(kRecording), right(kRecording);
      for (std::size_t i = 0; i < kRecording; ++i) {
        const double t = double(i) / kRate;
        // A sine at the root's pitch (root 69 gives 440 Hz, root 48 about 130.8 Hz) that decays to
        // about 5 % of its level by the end of the 3 s.
        left[i] = static_cast<float>(0.3 * std::sin(6.283185307179586 * hz * t) * std::exp(-t));
        right[i] = left[i] * 0.9f;
      }
      // Both channels are moved from here, so they are allocated afresh for each recording.
      auto h = piano_resources_insert(arena, std::move(left), std::move(right), kRate, 0.0, root,
                                      layer);
      // Files the recording under its root and layer. The roots and layers that note_of names must
      // be among those inserted here.
      arena.sample_index[*piano_sample_index_of_set(root, layer)] = *h;
    }
  }
  return arena;
}

// Note i: key 48 + i, layers 7 and 11, a lowpass and a low shelf.
SampledNoteParams note_of(std::size_t i) {
  SampledNoteParams p;
  const double key = 48.0 + double(i);
  // Integer division picks the nearest root, at most one semitone away: key 49 (i = 1) gives 48,
  // key 50 (i = 2) gives 51, and key 79 (i = 31) gives 78. The cap at 81, the highest recorded
  // root, first matters at i = 35.
  p.root_key = static_cast<std::uint8_t>(48 + (i + 1) / 3 * 3);
  if (p.root_key > 81) p.root_key = 81;
  p.first_index = 7;
  p.second_index = 11;
  p.first_gain = 0.6;
  p.second_gain = 0.4;
  p.sample_count = 2;
  p.attack = 0.002;
  p.level = 1;
  p.release = 0.3;
  p.cutoff = 9000;
  p.q = 0.707;
  p.shelf_frequency = 120;
  p.shelf_q = 0.707;
  p.shelf_gain_db = 1;
  p.offset = 0.004;
  // Transposes from the root to the key by equal temperament: key 50 on root 51 gives 2^(-1/12) =
  // 0.944.
  p.rate = static_cast<float>(std::pow(2.0, (key - p.root_key) / 12.0));
  return p;
}

void report(benchmark::State& state, double frames) {
  state.counters["ns_per_frame"] =
      benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["budget_share"] = benchmark::Counter(
      frames * kFrameNs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SampledVoices32(benchmark::State& state) {
  FlushDenormals ftz;
  const PianoResources arena = arena_of_sines();
  std::vector<PianoVoice> voices(kVoices);
  std::uint64_t clock = 0;
  // Replaces all 32 voices in place, with the start given both in frames and in seconds from the
  // same clock.
  auto strike = [&] {
    for (std::size_t i = 0; i < kVoices; ++i) {
      voices[i] = piano_voice_new(arena, kRate, clock, double(clock) / kRate, note_of(i)).value;
    }
  };
  strike();
  PianoEnvelopeSlot slots[2] = {{INFINITY, 1, 0}, {INFINITY, 1, 0}};
  float sum = 0;
  for (auto _ : state) {
    // Clock 0 is left out because the voices were already struck before the loop.
    if (clock % kRestrike == 0 && clock > 0) {
      state.PauseTiming();
      strike();
      state.ResumeTiming();
    }
    for (PianoVoice& v : voices) {
      const PianoFrame f = piano_voice_render(v, arena, slots);
      sum += f.left + f.right;
    }
    // Advances only after every voice has rendered, so one iteration is one frame of all 32.
    ++clock;
  }
  benchmark::DoNotOptimize(sum);
  report(state, double(state.iterations()));
}

void BM_SampledEngine32(benchmark::State& state) {
  FlushDenormals ftz;
  auto engine = std::move(dsp_engine_new(kRate).value);
  DspEngine& e = *engine;
  // The recordings must be in the engine before the first strike starts notes that refer to them.
  e.piano_samples = arena_of_sines();
  std::uint32_t id = 0;
  auto strike = [&] {
    for (std::size_t i = 0; i < kVoices; ++i) {
      // From the second strike on, each new note first kills the one started 32 notes earlier,
      // which had the same key. With id = 32 the kill goes to voice 1 and the new note becomes 33;
      // the first strike uses ids 1 to 32 and kills nothing.
      if (id >= kVoices) {
        EngineCommand kill;
        kill.code = kCommandKill;
        kill.voice_id = id - std::uint32_t(kVoices) + 1;
        dsp_command(e, kill);
      }
      NoteRecord note;
      note.key = 48.0 + double(i);
      note.onset = double(e.clock) / kRate;
      dsp_start_sampled(e, ++id, note, note_of(i), false, 0, 0);
    }
  };
  strike();
  float out[2] = {0, 0};
  for (auto _ : state) {
    // The strike times come from the engine's own clock, so the loop keeps no frame count of its
    // own.
    if (e.clock % kRestrike == 0 && e.clock > 0) {
      state.PauseTiming();
      strike();
      state.ResumeTiming();
    }
    dsp_render_frame(e, out);
  }
  benchmark::DoNotOptimize(out[0]);
  report(state, double(state.iterations()));
}

}  // namespace

BENCHMARK(BM_SampledVoices32);
BENCHMARK(BM_SampledEngine32);

}  // namespace vorn
