// ns per control change: every chain parameter re-evaluated and the changes
// sent to the running chain, as the engine does when a macro moves.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <string>

#include "instrument/src/chain/live_layer.h"
#include "instrument/src/chain/params.h"
#include "instrument/src/compile/mod.h"

namespace vorn {
namespace {

// 24 gain blocks, each of its three parameters an expression over the
// macros: 72 parameters, the most a full chain of this kind holds.
std::string full_chain_document() {
  std::string blocks;
  for (int i = 0; i < 24; ++i) {
    blocks += std::string(i ? ", " : "") +
              R"j({"type": "gain", "gain_db": "-12 * k1 * k1", "pan": "lerp(-0.5, 0.5, pad_x)",)j"
              R"j( "mix": "clamp(0.2 + 0.6 * k2, 0, 1)"})j";
  }
  return R"({"format": "vorn.instrument/1", "id": "bench-chain", "name": "Bench",
      "gm_program": 0, "license": "test",
      "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5}]}],
                "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 1},
                "ends": "release"},
      "controls": {"attack": {"seconds": 0.002},
                   "release": {"seconds": "release", "inverse": "heard"}},
      "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
      "macros": [{"name": "pad_x", "default": 0.5}, {"name": "k1", "default": 0.5},
                 {"name": "k2", "default": 0.5}],
      "attitude": {"chain": [)" +
         blocks + "]}}";
}

void BM_ChainParamsMacroChange(benchmark::State& state) {
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero, denormals-are-zero
  auto compiled = instrument_compile_json(full_chain_document());
  if (!compiled.ok()) {
    state.SkipWithError(compiled.error().message.c_str());
    return;
  }
  const CompiledInstrument instrument = compiled.value();
  auto layer = layer_prepare_default(0, 1, std::move(compiled).value(), 48000.0, {});
  if (!layer.ok()) {
    state.SkipWithError(layer.error().text.c_str());
    return;
  }
  Chain& chain = *layer->chain;
  const CompiledChains& chains = *instrument.chains;
  ChainParams params = chain_params_new(chains, 48000.0);
  std::array<double, 8> macros = chains.macro_defaults;
  double k1 = 0.0;
  for (auto _ : state) {
    k1 = k1 >= 1.0 ? 0.0 : k1 + 0.01;
    macros[1] = k1;
    chain_params_set_macros(params, chains, macros);
    benchmark::DoNotOptimize(chain_params_sync(params, chain));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChainParamsMacroChange);

}  // namespace
}  // namespace vorn
