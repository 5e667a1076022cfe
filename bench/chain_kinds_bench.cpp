// ns per stereo frame of one block kind awake in a chain at stock-like
// settings (denormals flushed by the benchmark main, as on the audio thread).
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <utility>
#include <variant>

#include "dsp/src/chain/mod.h"

namespace vorn {
namespace {

BlockSpec defaults_of(BlockKind kind, BlockOptions options = {}) {
  BlockSpec b{kind, options, {}};
  for (const ParamDescriptor& d : block_params(kind, b.options))
    b.values.push_back(d.default_value);
  return b;
}

void run_kind(benchmark::State& state, BlockSpec block) {
  block.values.back() = 1.0;    // all wet: the block's own cost
  Chain chain = std::get<Chain>(chain_build(ChainSpec{{block}, 7}, 48000.0));
  const KeySignals keys{};
  uint32_t noise = 1;
  for (auto _ : state) {
    noise = noise * 1664525u + 1013904223u;
    const float x = static_cast<float>(static_cast<int32_t>(noise)) * 0x1p-33f;
    benchmark::DoNotOptimize(chain_process(chain, {x, 0.5f * x}, keys));
  }
  state.SetItemsProcessed(state.iterations());
}

BlockSpec with_values(BlockSpec b, std::initializer_list<std::pair<uint32_t, double>> values) {
  for (const auto& [j, v] : values) b.values[j] = v;
  return b;
}

// The piano's room at rest on the pad: bass fold, bass ratio and both input filters on.
void BM_Reverb(benchmark::State& s) {
  run_kind(s, with_values(defaults_of(BlockKind::Reverb), {{1, 0.94},
                                                           {2, 0.012},
                                                           {3, 0.55},
                                                           {4, 4000.0},
                                                           {5, 0.8},
                                                           {8, 0.6},
                                                           {9, 110.0},
                                                           {10, 8750.0},
                                                           {11, 250.0},
                                                           {12, 1.7}}));
}
BENCHMARK(BM_Reverb);

void BM_Delay(benchmark::State& s) { run_kind(s, defaults_of(BlockKind::Delay)); }
BENCHMARK(BM_Delay);

// Without drive: the two tanh of the repeats are what the default drive costs.
void BM_DelayNoDrive(benchmark::State& s) {
  run_kind(s, with_values(defaults_of(BlockKind::Delay), {{6, 0.0}}));
}
BENCHMARK(BM_DelayNoDrive);

void BM_Plate(benchmark::State& s) { run_kind(s, defaults_of(BlockKind::Plate)); }
BENCHMARK(BM_Plate);

void BM_Chorus(benchmark::State& s) { run_kind(s, defaults_of(BlockKind::Chorus)); }
BENCHMARK(BM_Chorus);

void BM_Ensemble(benchmark::State& s) {
  BlockOptions o;
  o.chorus_mode = 1;
  run_kind(s, defaults_of(BlockKind::Chorus, o));
}
BENCHMARK(BM_Ensemble);

// The organ's cabinet turning fast.
void BM_Rotary(benchmark::State& s) {
  run_kind(s, with_values(defaults_of(BlockKind::Rotary), {{0, 1.0}}));
}
BENCHMARK(BM_Rotary);

void BM_Scanner(benchmark::State& s) { run_kind(s, defaults_of(BlockKind::Scanner)); }
BENCHMARK(BM_Scanner);

void BM_Motion(benchmark::State& s) { run_kind(s, defaults_of(BlockKind::Motion)); }
BENCHMARK(BM_Motion);

// Four stages at 650 Hz, as the stock attitudes use it.
void BM_Phaser(benchmark::State& s) {
  run_kind(s, with_values(defaults_of(BlockKind::Phaser), {{2, 650.0}, {3, 0.3}, {4, 0.5}}));
}
BENCHMARK(BM_Phaser);

void BM_MotorAudio(benchmark::State& s) { run_kind(s, defaults_of(BlockKind::Motor)); }
BENCHMARK(BM_MotorAudio);

void BM_MotorExport(benchmark::State& s) {
  run_kind(s, with_values(defaults_of(BlockKind::Motor), {{5, 1.0}}));
}
BENCHMARK(BM_MotorExport);

}  // namespace
}  // namespace vorn
