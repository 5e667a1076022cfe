// Cost of one dsp_render_frame with 32 drum-pad voices sounding: every recipe
// of a kit in turn, and the priciest pad (a crash: six metal squares, their
// filters and noise) on all 32. Each voice is on its own layer slot so no hit
// chokes another; the hits are struck again every 0.1 s, outside the timing.
// Flush-to-zero and denormals-are-zero are set as the plug-in's block
// processing sets them. budget_share is the time over the 20.8 us of a 48 kHz
// frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/percussion/compile.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kRestrike = 4800;

CompiledInstrument kit() {
  std::string pads;
  int note = 36;
  for (std::string_view r : kPercussionRecipes) {
    if (!pads.empty()) pads += ", ";
    pads += R"({"note": )" + std::to_string(note++) + R"(, "name": ")" + std::string(r) +
            R"(", "recipe": ")" + std::string(r) + R"("})";
  }
  const std::string doc =
      R"({"format": "vorn.instrument/1", "id": "bench-kit", "name": "Kit", "gm_program": 0,
          "license": "test", "voice": {"sources": [{"type": "drum_kit", "pads": [)" +
      pads + R"(]}], "envelope": {"level": 1}, "ends": "percussion"},
          "controls": {"attack": {"seconds": 0.002},
                       "release": {"seconds": "release", "inverse": "heard"}},
          "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}]})";
  auto compiled = instrument_compile_json(doc);
  if (!compiled.ok()) {
    std::fprintf(stderr, "%s: %s\n", compiled.error().path.c_str(), compiled.error().message.c_str());
    std::abort();
  }
  return *compiled;
}

std::unique_ptr<DspEngine> struck(const CompiledInstrument& doc, bool crash_only) {
  auto e = std::move(dsp_engine_new(kRate).value);
  if (dsp_prepare_percussion(*e) != kEngineOk) std::abort();
  const PlayerValues player = player_values_defaults(doc);
  const uint32_t crash = 36 + 7;
  for (uint32_t i = 0; i < 32; ++i) {
    NoteContext n;
    n.key = crash_only ? crash : 36 + i % std::size(kPercussionRecipes);
    n.velocity = 0.9;
    const auto p = realize_percussion_note(doc, kRate, n, player);
    if (!p.ok() || dsp_start_percussion(*e, i + 1, n, p.value, 0, i % kLayerSlots) != kEngineOk)
      std::abort();
  }
  return e;
}

void BM_EnginePercussion(benchmark::State& state) {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // FTZ | DAZ
#endif
  const CompiledInstrument doc = kit();
  const bool crash_only = state.range(0) == 1;
  std::unique_ptr<DspEngine> e = struck(doc, crash_only);
  uint64_t frames = 0;
  float out[2] = {0.0f, 0.0f};
  for (auto _ : state) {
    if (++frames == kRestrike) {
      state.PauseTiming();
      e = struck(doc, crash_only);
      frames = 0;
      state.ResumeTiming();
    }
    dsp_render_frame(*e, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["budget_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / kRate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnginePercussion)->ArgName("crash_only")->Arg(0)->Arg(1);

}  // namespace
}  // namespace vorn
