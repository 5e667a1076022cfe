// ns per stereo frame of the periphery block kinds at 48 kHz through the
// runtime's dispatch, and the partitioned convolver for 1 s and 4 s responses
// against direct convolution.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <memory>
#include <variant>
#include <vector>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/mod.h"
#include "dsp/src/convolver/convolver.h"

namespace vorn {
namespace {

// What the processor's audio callback runs with: denormals flushed and read as zero.
void flush_denormals() { _mm_setcsr(_mm_getcsr() | 0x8040u); }

// The envelope falls from 1 to about e^-3 = 0.05 at the last sample whatever n is, so 1 s and 4 s
// responses have the same shape stretched in time. The same n and seed give the same samples,
// which lets the two convolver benchmarks run on identical responses.
std::vector<float> decaying_noise(size_t n, uint64_t seed) {
  Pcg32 g = pcg32_from_seed(seed);
  std::vector<float> h(n);
  for (size_t i = 0; i < n; ++i)
    h[i] = float(pcg32_next_bipolar(g) * std::exp(-3.0 * double(i) / double(n)));
  return h;
}

// The order matters here: the options go in first because the parameter list is asked for with
// them, then one default is pushed per descriptor, and only then are single values overridden by
// their position in that list.
BlockSpec block_of(BlockKind kind) {
  BlockSpec b;
  b.kind = kind;
  if (kind == BlockKind::DynamicEq) b.options.dynamic_bands = {{0, 0}};
  if (kind == BlockKind::Crush) b.options.crush_filter = 1;
  if (kind == BlockKind::Spring) b.options.springs = 3;
  if (kind == BlockKind::StringResonance)
    b.options.lowest = 40, b.options.highest = 87;  // 48 strings
  // Each channel gets 48000 samples, one second at the chain's 48 kHz, from its own seed so that
  // left and right differ.
  if (kind == BlockKind::Impulse)
    b.options.impulse = std::make_shared<const ImpulseSamples>(
        ImpulseSamples{decaying_noise(48000, 1), decaying_noise(48000, 2), 48000.0});
  for (const ParamDescriptor& d : block_params(kind, b.options))
    b.values.push_back(d.default_value);
  // These indices follow the descriptor order, so a reordered parameter list would silently switch
  // on something else.
  if (kind == BlockKind::NoiseFloor)
    b.values[0] = b.values[2] = b.values[7] = -70.0;  // hiss, hum, rumble on
  if (kind == BlockKind::Flanger) b.values[3] = 0.5;  // with feedback
  return b;
}

void run_block(benchmark::State& state, BlockKind kind) {
  flush_denormals();
  ChainSpec spec;
  spec.blocks.push_back(block_of(kind));
  spec.seed = 3;
  auto built = chain_build(spec, 48000.0);
  // A refused chain ends the benchmark here, since std::get on the other alternative would throw.
  if (!std::holds_alternative<Chain>(built)) {
    state.SkipWithError("chain refused");
    return;
  }
  Chain chain = std::get<Chain>(std::move(built));
  // This refers into the chain, which therefore has to stay in place and alive until the loop
  // ends.
  BlockState& b = chain.slots.front().block;
  const KeySignals keys{};
  std::vector<SamplePair> programme(4096);
  for (size_t i = 0; i < programme.size(); ++i) {
    // 0.0576 radians per sample is about 440 Hz at 48 kHz. The table is filled before the loop so
    // that std::sin is not part of the timing.
    const auto s = static_cast<float>(0.4 * std::sin(0.0576 * static_cast<double>(i)));
    programme[i] = {s, 0.8f * s};
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(block_process(b, programme[i], keys));
    // The mask works as a wrap because the table length is a power of two: 4095 + 1 = 4096, and
    // 4096 & 4095 = 0.
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Limiter(benchmark::State& s) { run_block(s, BlockKind::Limiter); }
void BM_DynamicEqOneBand(benchmark::State& s) { run_block(s, BlockKind::DynamicEq); }
void BM_Transient(benchmark::State& s) { run_block(s, BlockKind::Transient); }
void BM_CrushSampler(benchmark::State& s) { run_block(s, BlockKind::Crush); }
void BM_Amp(benchmark::State& s) { run_block(s, BlockKind::Amp); }
void BM_NoiseFloor(benchmark::State& s) { run_block(s, BlockKind::NoiseFloor); }
void BM_Flanger(benchmark::State& s) { run_block(s, BlockKind::Flanger); }
void BM_SpringThree(benchmark::State& s) { run_block(s, BlockKind::Spring); }
void BM_Soundboard(benchmark::State& s) { run_block(s, BlockKind::Soundboard); }
void BM_StringResonance48(benchmark::State& s) { run_block(s, BlockKind::StringResonance); }
void BM_ImpulseOneSecond(benchmark::State& s) { run_block(s, BlockKind::Impulse); }

BENCHMARK(BM_Limiter);
BENCHMARK(BM_DynamicEqOneBand);
BENCHMARK(BM_Transient);
BENCHMARK(BM_CrushSampler);
BENCHMARK(BM_Amp);
BENCHMARK(BM_NoiseFloor);
BENCHMARK(BM_Flanger);
BENCHMARK(BM_SpringThree);
BENCHMARK(BM_Soundboard);
BENCHMARK(BM_StringResonance48);
BENCHMARK(BM_ImpulseOneSecond);

// The convolver alone on a stereo response of the given seconds at 48 kHz,
// fed stereo noise; whole 2048-sample periods keep the amortised figure fair.
void BM_Convolver(benchmark::State& state) {
  flush_denormals();
  const auto n = static_cast<size_t>(state.range(0)) * 48000;
  ImpulseResponseResult ir =
      impulse_response_new(48000.0, decaying_noise(n, 1), decaying_noise(n, 2));
  ConvolverResult c = convolver_new(*ir.response);
  const std::vector<float> x = decaying_noise(8192, 5);
  for (auto _ : state) {
    // Left reads x[0..2047] forwards and right reads x[8191] down to x[6144], so the channels
    // never share a sample.
    for (size_t i = 0; i < 2048; ++i)
      benchmark::DoNotOptimize(convolver_process(*c.convolver, {x[i], x[8191 - i]}));
  }
  state.SetItemsProcessed(state.iterations() * 2048);
}
BENCHMARK(BM_Convolver)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// Direct convolution of the same responses, the time-domain sum per sample.
void BM_ConvolverDirect(benchmark::State& state) {
  flush_denormals();
  const auto n = static_cast<size_t>(state.range(0)) * 48000;
  const std::vector<float> hl = decaying_noise(n, 1), hr = decaying_noise(n, 2);
  // Each sample is stored twice, n apart, so the latest n samples can be read as one contiguous
  // run without wrapping inside the inner loop. With n = 4 and t = 5 the writes go to 1 and 5, and
  // the window 2..5 holds samples 2, 3, 4 and 5.
  std::vector<SamplePair> history(2 * n);
  size_t t = 0;
  Pcg32 g = pcg32_from_seed(5);
  for (auto _ : state) {
    const float xl = float(pcg32_next_bipolar(g)), xr = float(pcg32_next_bipolar(g));
    history[t % n] = history[t % n + n] = {xl, xr};
    const SamplePair* h = history.data() + t % n + 1;  // oldest first
    float l = 0.0f, r = 0.0f;
    // The window runs oldest to newest, so the response is read backwards: the newest sample, at k
    // = n - 1, meets hl[0].
    for (size_t k = 0; k < n; ++k) {
      l += hl[n - 1 - k] * h[k].left;
      r += hr[n - 1 - k] * h[k].right;
    }
    benchmark::DoNotOptimize(l + r);
    ++t;
  }
  // One iteration is one sample here but 2048 in BM_Convolver, so compare the two by items per
  // second, not by time per iteration.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvolverDirect)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn
