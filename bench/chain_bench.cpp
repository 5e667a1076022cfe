// ns per stereo frame through the chain runtime.
#include <benchmark/benchmark.h>

#include <cmath>
#include <variant>

#include "dsp/src/chain/mod.h"

namespace vorn {
namespace {

// std::get throws if chain_build returned its other alternative, so a rejected spec stops the run
// instead of being timed.
Chain make_chain(bool with_blocks) {
  ChainSpec spec;
  if (with_blocks) {
    spec.blocks.push_back(BlockSpec{BlockKind::Gain, {}, {-3.0, 0.2, 1.0}});
    spec.blocks.push_back(BlockSpec{BlockKind::Width, {}, {1.2, 120.0, 1.0}});
    // The parentheses matter: (11, 1.0) makes eleven values of 1.0, where braces would make just
    // the two values 11 and 1.
    BlockSpec bars{BlockKind::Drawbars, {}, std::vector<double>(11, 1.0)};
    spec.blocks.push_back(bars);
  }
  return std::get<Chain>(chain_build(spec, 48000.0));
}

void run(benchmark::State& state, Chain chain, bool silent) {
  const KeySignals keys{};
  if (silent) {
    for (int i = 0; i < 128; ++i) chain_process(chain, {0.0f, 0.0f}, keys);
    // SkipWithError makes the timed loop below run zero times, so a chain still awake after 128
    // silent frames gives no figure.
    if (!chain.sleeping) state.SkipWithError("chain did not fall asleep");
  }
  float phase = 0.0f;
  for (auto _ : state) {
    SamplePair in{};
    if (!silent) {
      phase += 0.01f;
      // The ramp repeats about every 600 frames, or 80 Hz at 48 kHz, with left climbing from -1.5
      // to 1.5.
      if (phase > 6.0f) phase -= 6.0f;
      in = {0.5f * phase - 1.5f, 0.25f - 0.1f * phase};
    }
    benchmark::DoNotOptimize(chain_process(chain, in, keys));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ChainEmpty(benchmark::State& state) { run(state, make_chain(false), false); }
void BM_ChainGainWidthDrawbarsAwake(benchmark::State& state) { run(state, make_chain(true), false); }
void BM_ChainGainWidthDrawbarsAsleep(benchmark::State& state) { run(state, make_chain(true), true); }

BENCHMARK(BM_ChainEmpty);
BENCHMARK(BM_ChainGainWidthDrawbarsAwake);
BENCHMARK(BM_ChainGainWidthDrawbarsAsleep);

}  // namespace
}  // namespace vorn
