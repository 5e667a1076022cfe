// ns per stereo frame of each attitude block kind at 48 kHz with stock-like
// settings: awake on a programme signal, and asleep after silence.
#include <benchmark/benchmark.h>

#include <cmath>
#include <variant>
#include <vector>

#include "dsp/src/chain/mod.h"

namespace vorn {
namespace {

// The stock piano's attitude, its third control half way.
BlockSpec eq_block() {
  BlockOptions o;
  o.eq_bands = {{0, 12}, {3, 12}, {2, 12}};
  return {BlockKind::Eq, o, {30, 0.7071067811865476, 0, 3500, 0.707, 1.0, 110, 0.707, 2.5, 1}};
}

BlockSpec saturation_block(double drive_db, uint32_t oversampling = 2) {
  BlockOptions o;
  o.curve = 0;
  o.oversampling = oversampling;
  return {BlockKind::Saturation, o, {drive_db, 0.05, 16625, 0, 1}};
}

BlockSpec tape_block() {
  return {
      BlockKind::Tape, {}, {0.044, 0.45, 0.009, 7, 0.125, 0.75, 90, 17875, -98.5, 0.0875, 30, 1}};
}

BlockSpec compressor_block() {
  BlockOptions o;
  o.detector = 1;
  return {BlockKind::Compressor, o, {-23, 1.125, 6, 0.015, 0.25, 0.04, 60, 0, 20000, 0.12, 0, 1}};
}

BlockSpec envelope_block() {
  return {BlockKind::EnvelopeFilter, {}, {320, 3, 12, 0.004, 0.15, 3, 1}};
}
BlockSpec tremolo_block() { return {BlockKind::Tremolo, {}, {4.5, 0.5, 1, 0.25, 1}}; }

// The kind's own cost through the runtime's dispatch: the per-sample step on
// a programme awake, the idle step asleep (the slot's mix and the chain's
// bookkeeping, a few ns, are left out).
void run(benchmark::State& state, const BlockSpec& block, bool awake) {
  ChainSpec spec;
  spec.blocks.push_back(block);
  spec.seed = 3;
  Chain chain = std::get<Chain>(chain_build(spec, 48000.0));
  const KeySignals keys{};
  if (!awake) {
    for (int i = 0; i < 48000 && !chain.sleeping; ++i) chain_process(chain, {0.0f, 0.0f}, keys);
    if (!chain.sleeping) state.SkipWithError("chain did not fall asleep");
  }
  BlockState& b = chain.slots.front().block;
  // A 440 Hz programme from a table, so the loop measures the block alone.
  std::vector<SamplePair> programme(4096);
  for (size_t i = 0; i < programme.size(); ++i) {
    const auto s = static_cast<float>(0.4 * std::sin(0.0576 * static_cast<double>(i)));
    programme[i] = {s, 0.8f * s};
  }
  size_t i = 0;
  for (auto _ : state) {
    if (awake) {
      benchmark::DoNotOptimize(block_process(b, programme[i], keys));
      i = (i + 1) & 4095;
    } else {
      block_idle_tick(b);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EqAwake(benchmark::State& s) { run(s, eq_block(), true); }
void BM_EqAsleep(benchmark::State& s) { run(s, eq_block(), false); }
void BM_Saturation2xAwake(benchmark::State& s) { run(s, saturation_block(1.75), true); }
void BM_Saturation1xAwake(benchmark::State& s) { run(s, saturation_block(1.75, 1), true); }
void BM_Saturation2xOn4xAwake(benchmark::State& s) { run(s, saturation_block(18.0), true); }
void BM_SaturationAsleep(benchmark::State& s) { run(s, saturation_block(8.0), false); }
void BM_TapeAwake(benchmark::State& s) { run(s, tape_block(), true); }
void BM_TapeAsleep(benchmark::State& s) { run(s, tape_block(), false); }
void BM_CompressorAwake(benchmark::State& s) { run(s, compressor_block(), true); }
void BM_CompressorAsleep(benchmark::State& s) { run(s, compressor_block(), false); }
void BM_EnvelopeFilterAwake(benchmark::State& s) { run(s, envelope_block(), true); }
void BM_EnvelopeFilterAsleep(benchmark::State& s) { run(s, envelope_block(), false); }
void BM_TremoloAwake(benchmark::State& s) { run(s, tremolo_block(), true); }
void BM_TremoloAsleep(benchmark::State& s) { run(s, tremolo_block(), false); }

BENCHMARK(BM_EqAwake);
BENCHMARK(BM_EqAsleep);
BENCHMARK(BM_Saturation2xAwake);
BENCHMARK(BM_Saturation1xAwake);
BENCHMARK(BM_Saturation2xOn4xAwake);
BENCHMARK(BM_SaturationAsleep);
BENCHMARK(BM_TapeAwake);
BENCHMARK(BM_TapeAsleep);
BENCHMARK(BM_CompressorAwake);
BENCHMARK(BM_CompressorAsleep);
BENCHMARK(BM_EnvelopeFilterAwake);
BENCHMARK(BM_EnvelopeFilterAsleep);
BENCHMARK(BM_TremoloAwake);
BENCHMARK(BM_TremoloAsleep);

}  // namespace
}  // namespace vorn
