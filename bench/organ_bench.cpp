// Cost of the organ per 48 kHz frame: 32 held tonewheel voices (nine table
// bars, percussion, click, contacts, tonewheel leakage) compiled and realized
// from a document, the organ cabinet by speed, and both together. Each
// iteration is one frame; budget_share is the time over the 20.8 us a frame
// has at 48 kHz.
#include <benchmark/benchmark.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <string>
#include <vector>

#include "dsp/src/organ_cabinet.h"
#include "dsp/src/voice_render.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// Denormals flushed as the host's audio callback has them.
class FlushDenormals {
 public:
  // Declared first in a benchmark, so the mode covers both the building of the voices and the
  // timed loop.
  FlushDenormals() {
#if defined(__SSE__)
    saved_ = _mm_getcsr();
    // 0x8000 flushes denormal results to zero and 0x0040 reads denormal inputs as zero; the other
    // control bits keep their saved values.
    _mm_setcsr(saved_ | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
  }
  // Puts the whole control register back, so the mode does not leak into code that runs after the
  // benchmark.
  ~FlushDenormals() {
#if defined(__SSE__)
    _mm_setcsr(saved_);
#endif
  }

 private:
  unsigned saved_ = 0;
};

void report(benchmark::State& state) {
  // kIsRate divides the value by the measured time and kInvert takes the reciprocal. For example,
  // 48000 frames are 1 second of audio; if they take 0.25 s, the rate is 4 and the share shown is
  // 0.25.
  state.counters["budget_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / kRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The names under "values" are what the bar levels and the noise source's "enabled" refer to, so
// renaming one means changing both places. The limit of 0.45 * sr is 21600 Hz at the 48 kHz used
// here.
const char* organ_document = R"({
  "format": "vorn.instrument/1", "id": "bench-organ", "name": "Organ", "gm_program": 16,
  "license": "bench",
  "values": {"bar_16": 0.8, "bar_5_13": 0.8, "bar_8": 0.8, "bar_4": 0.5, "bar_2_23": 0.3,
             "bar_2": 0.3, "bar_1_35": 0.2, "bar_1_13": 0.2, "bar_1": 0.3, "click": 1},
  "voice": {
    "velocity": {"response": "ignored"},
    "sources": [
      {"type": "drawbars", "leakage": 0.02, "contacts": {},
       "limit": {"hz": "0.45 * sr", "rule": "fold_back"},
       "bars": [{"ratio": 0.5, "level": "bar_16"}, {"ratio": 1.5, "level": "bar_5_13"},
                {"ratio": 1, "level": "bar_8"}, {"ratio": 2, "level": "bar_4"},
                {"ratio": 3, "level": "bar_2_23"}, {"ratio": 4, "level": "bar_2"},
                {"ratio": 5, "level": "bar_1_35"}, {"ratio": 6, "level": "bar_1_13"},
                {"ratio": 8, "level": "bar_1"}]},
      {"type": "percussion", "ratio": 3, "level": 0.5, "decay": 60, "stop": 10},
      {"type": "noise", "enabled": "click",
       "burst": {"seconds": 0.004, "fade": {"power": 2}, "random": {"seed": 5}},
       "filter": {"type": "highpass", "cutoff": 3000}, "level": 0.05}],
    "chain": [{"type": "lowpass", "cutoff": 9000}],
    "envelope": {"level": 0.3},
    "parameter_start": "admission"
  },
  "controls": {"attack": {"seconds": 0.002}, "release": {"seconds": "release", "inverse": "heard"}},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}]
})";

// Settings and speeds are stored by enumerator, so destinations() can pick a scanner setting and a
// rotary speed without knowing their order.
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

// Everything a held chord of organ voices renders from.
struct Organ {
  std::vector<Voice> voices;
  Wavetable tables[4];
  // Owned here because the prepared stage ends with the constructor, while frame() hands the
  // voices a span over these samples.
  std::vector<float> click;
  // One set of wheels serves all the voices, so its cost does not grow with their number.
  Tonewheels wheels = tonewheels_new(kRate);
  // Becomes true only at the constructor's end; an early return leaves it false, and callers must
  // check it before they rely on frame().
  bool ok = false;

  // Compiles the document, builds the wavetables and the click, then realizes and starts one voice
  // per key. The first step that fails returns at once.
  explicit Organ(std::size_t count) {
    auto instrument = instrument_compile_json(organ_document);
    if (!instrument) return;
    const PlayerValues player = player_values_defaults(*instrument);
    const uint8_t kinds[4] = {kWaveSine, kWaveSquare, kWaveSawtooth, kWaveTriangle};
    for (int i = 0; i < 4; ++i) {
      auto t = wavetable_build(kinds[i], kRate);
      if (!t.ok()) return;
      tables[i] = std::move(t.value);
    }
    // A stage that succeeds but holds no value also counts as a failure, since the click samples
    // are read from it.
    auto stage = voice_prepare_stage(*instrument, kRate, {});
    if (!stage.ok() || !stage.value) return;
    click = stage.value->values;
    voices.assign(count, voice_new(kRate));
    OrganKeyContext context{};
    for (std::size_t i = 0; i < count; ++i) {
      NoteRecord note;
      note.key = 36.0 + static_cast<double>(i);  // every key of a held chord, pedal down
      note.velocity = 0.8;
      note.level = 1.0;
      auto params = realize_tonewheel_note(*instrument, kRate, note, player, context);
      if (!params.ok()) return;
      if (voice_start(voices[i], note, 0, kRate, 0.0, params.value, VoiceStartPart{}) != kEngineOk) {
        return;
      }
      // Set by hand after the first voice has started: the first key is realized with the
      // value-initialized context, and the keys after it all share this one.
      context = OrganKeyContext{0.0, false};
    }
    ok = true;
  }

  // Renders one frame of the whole chord and returns the sum of the left channels, a mono signal
  // that can feed the cabinet. Callers pass n counting up by one from 0, in step with the wheels,
  // which move one frame per call.
  float frame(uint64_t n) {
    const VoiceBanks banks{tables, std::span<const float>(click)};
    float sum = 0.0f;
    for (Voice& v : voices) {
      const auto f = voice_render_frame(v, n, kRate, banks, 0.0f, nullptr, &wheels, nullptr, nullptr);
      // A voice that returns no frame adds nothing to the sum.
      if (f) sum += f->left;
    }
    // Advanced once after the loop, not per voice, so every voice of a frame reads the same wheel
    // positions.
    tonewheels_advance(wheels);
    return sum;
  }
};

OrganDestinations destinations(uint32_t speed) {
  std::vector<OrganCabinet> list;
  auto c = organ_cabinet_new(cabinet_spec(), kRate);
  // If the cabinet cannot be built the list stays empty, which the benchmarks detect through
  // d.cabinets.empty().
  if (c.ok()) list.push_back(std::move(c.value));
  OrganDestinations d = organ_destinations_new(std::move(list));
  organ_destinations_set_rotary_speed(d, speed);
  organ_destinations_set_scanner(d, kScannerWarm);
  organ_destinations_activate(d, 0, 0);
  return d;
}

void BM_OrganVoices(benchmark::State& state) {
  FlushDenormals flush;
  Organ organ(static_cast<std::size_t>(state.range(0)));
  // There is no return here because the timed loop runs zero times after SkipWithError, so frame()
  // is not called on an unfinished organ.
  if (!organ.ok) state.SkipWithError("organ did not build");
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(organ.frame(n++));
  report(state);
}
// The two counts separate shared from per-voice cost: the difference between their times divided
// by 31 approximates one added voice.
BENCHMARK(BM_OrganVoices)->Arg(1)->Arg(32);

// One cabinet by speed (0 slow, 1 fast, 2 still), warm scanner, fed a tone.
void BM_OrganCabinet(benchmark::State& state) {
  FlushDenormals flush;
  OrganDestinations d = destinations(static_cast<uint32_t>(state.range(0)));
  if (d.cabinets.empty()) state.SkipWithError("cabinet did not build");
  uint64_t n = 0;
  for (auto _ : state) {
    // A sawtooth with a period of 109 frames, about 440 Hz at 48 kHz, running from -0.5 to just
    // under 0.5.
    organ_destinations_feed(d, 0, static_cast<float>((n++ % 109) / 109.0 - 0.5));
    benchmark::DoNotOptimize(organ_destinations_flush(d));
  }
  report(state);
}
BENCHMARK(BM_OrganCabinet)->Arg(0)->Arg(1)->Arg(2);

// The budget case: 32 voices, the wheels and the cabinet they feed.
void BM_OrganVoicesWithCabinet(benchmark::State& state) {
  FlushDenormals flush;
  Organ organ(32);
  OrganDestinations d = destinations(kRotaryFast);
  if (!organ.ok || d.cabinets.empty()) state.SkipWithError("organ did not build");
  uint64_t n = 0;
  for (auto _ : state) {
    // The chord's sum goes in before the flush, so each iteration pays for the voices, the wheels
    // and the cabinet together.
    organ_destinations_feed(d, 0, organ.frame(n++));
    benchmark::DoNotOptimize(organ_destinations_flush(d));
  }
  report(state);
}
BENCHMARK(BM_OrganVoicesWithCabinet);

}  // namespace
}  // namespace vorn
