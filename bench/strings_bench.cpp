// Cost of strings voices per 48 kHz frame (1/48000 s = 20.8 us), with
// flush-to-zero and denormals-are-zero set as the plug-in's audio callback
// sets them. Notes of the "ice" definition play through the voice engine with
// its prepared ice bank; one iteration renders one engine frame. budget_share
// is that time over the frame. The budget for 32 strings voices is 0.4.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <memory>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

struct NoDenormals {
  unsigned int saved = _mm_getcsr();
  NoDenormals() { _mm_setcsr(saved | 0x8040u); }  // FTZ | DAZ
  ~NoDenormals() { _mm_setcsr(saved); }
};

void strings_voices(benchmark::State& state) {
  NoDenormals ftz;
  const CompiledInstrument doc = instrument_compile_json(*builtin_family_json("ice")).value();
  const PlayerValues player = player_values_defaults(doc);
  auto built = dsp_engine_new(kRate);
  std::unique_ptr<DspEngine> e = std::move(built.value);
  if (dsp_prepare_strings(*e, noise_source_key(doc.voice.strings.noise)) != kEngineOk) {
    state.SkipWithError("ice bank");
    return;
  }
  const int voices = static_cast<int>(state.range(0));
  for (int i = 0; i < voices; ++i) {
    NoteContext note;
    note.key = 40.0 + (i * 7) % 45;
    note.velocity = 0.5 + 0.015 * i;
    const auto p = realize_strings_note(doc, kRate, note, player);
    if (!p.ok() || dsp_start_strings(*e, static_cast<uint32_t>(i + 1), note, p.value.layered,
                                     p.value.stage, 0, 9) != kEngineOk) {
      state.SkipWithError("strings start");
      return;
    }
  }
  float out[2] = {0.0f, 0.0f};
  // Past the onset burst and the sweep, into the held part of the notes.
  for (int i = 0; i < 48000; ++i) dsp_render_frame(*e, out);
  for (auto _ : state) {
    out[0] = out[1] = 0.0f;
    dsp_render_frame(*e, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["budget_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / kRate,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(strings_voices)->Arg(1)->Arg(32);

}  // namespace
}  // namespace vorn
