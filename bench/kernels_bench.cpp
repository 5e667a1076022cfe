// Per-sample cost of the shared kernels. Each iteration processes one stereo
// sample, so the reported time per iteration is ns per stereo sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench/budget.h"
#include "dsp/src/biquad.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/compressor.h"
#include "dsp/src/waveshaper.h"

namespace vorn {
namespace {

// A fixed block of program-like input, read cyclically.
const std::vector<float>& signal() {
  static const std::vector<float> s = [] {
    std::vector<float> v(4096);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = float(0.7 * std::sin(0.031 * double(i)) + 0.25 * std::sin(0.53 * double(i)));
    return v;
  }();
  return s;
}

void BM_BiquadSection(benchmark::State& state) {
  BiquadSection s;
  biquad_section_set(s, biquad_design(FilterShape::Peak, 48000, 1000, 0.7, 6).value);
  const auto& in = signal();
  size_t i = 0;
  for (auto _ : state) {
    const float x = in[i++ & 4095];
    benchmark::DoNotOptimize(biquad_section_process(s, x, -x));
  }
}
BENCHMARK(BM_BiquadSection);

// Two lines written and read at a moving delay each iteration; `Pair` reads
// both taps in one pass, as the stereo blocks make them. One unit is one
// cubic read with the write before it (two per iteration), each result kept
// through DoNotOptimize as a block hands it on.
template <bool Pair>
void BM_DelayLineCubic(benchmark::State& state) {
  DelayLine l = delay_line_new(4096), r = delay_line_new(4096);
  const auto& in = signal();
  size_t i = 0;
  double d = 100.0;
  for (auto _ : state) {
    const float x = in[i++ & 4095];
    delay_line_write(l, x);
    delay_line_write(r, -x);
    d = d > 2000.0 ? 100.0 : d + 0.37;  // a moving delay, as a modulated tap reads it
    if constexpr (Pair) {
      benchmark::DoNotOptimize(delay_line_read_cubic_pair(l, d, r, d + 3.1));
    } else {
      benchmark::DoNotOptimize(delay_line_read_cubic(l, d));
      benchmark::DoNotOptimize(delay_line_read_cubic(r, d + 3.1));
    }
  }
  bench::report_units(state, 2.0);
}
void BM_DelayLineCubicRead(benchmark::State& state) { BM_DelayLineCubic<false>(state); }
void BM_DelayLineCubicReadPair(benchmark::State& state) { BM_DelayLineCubic<true>(state); }
BENCHMARK(BM_DelayLineCubicRead);
BENCHMARK(BM_DelayLineCubicReadPair);

// One modulated tap as a block runs it: per sample a write and a cubic read,
// 64 samples an iteration, so the figure is one write and one read.
void BM_DelayLineCubicTap(benchmark::State& state) {
  DelayLine l = delay_line_new(4096);
  const auto& in = signal();
  size_t i = 0;
  double d = 100.0;
  for (auto _ : state) {
    float sum = 0.0f;
    for (int k = 0; k < 64; ++k) {
      delay_line_write(l, in[i++ & 4095]);
      d = d > 2000.0 ? 100.0 : d + 0.37;
      sum += delay_line_read_cubic(l, d);
    }
    benchmark::DoNotOptimize(sum);
  }
  bench::report_units(state, 64.0);
}
BENCHMARK(BM_DelayLineCubicTap);

void BM_BusCompressor(benchmark::State& state) {
  auto c = std::make_unique<Compressor>(compressor_new(48000, kCompressorSuite).value);
  const auto& in = signal();
  size_t i = 0;
  for (auto _ : state) {
    const float x = in[i++ & 4095];
    benchmark::DoNotOptimize(compressor_process(*c, x, 0.8f * x));
  }
  bench::report_units(state, 1.0);
}
BENCHMARK(BM_BusCompressor);

// The same input in 128-sample blocks, as the engine hands the bus a block.
void BM_BusCompressorBlock(benchmark::State& state) {
  auto c = std::make_unique<Compressor>(compressor_new(48000, kCompressorSuite).value);
  const auto& in = signal();
  float l[128], r[128];
  size_t i = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < 128; ++k) {
      l[k] = in[(i + k) & 4095];
      r[k] = 0.8f * l[k];
    }
    i += 128;
    compressor_process_block(*c, l, r, 128);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
  }
  bench::report_units(state, 128.0);
}
BENCHMARK(BM_BusCompressorBlock);

void BM_Shaper2x(benchmark::State& state) {
  const ShaperCurve curve = tape_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  auto l = std::make_unique<OversampledShaper>(), r = std::make_unique<OversampledShaper>();
  const auto& in = signal();
  size_t i = 0;
  for (auto _ : state) {
    const float x = in[i++ & 4095];
    benchmark::DoNotOptimize(oversampled_shaper_process_pair(*l, *r, x, -x, fir, curve));
  }
  bench::report_units(state, 1.0);
}
BENCHMARK(BM_Shaper2x);

void BM_Shaper4xStereo(benchmark::State& state) {
  const ShaperCurve curve = tape_curve_build();
  const OversamplingFir fir = oversampling_fir_design();
  auto l = std::make_unique<OversampledShaper4x>(), r = std::make_unique<OversampledShaper4x>();
  const auto& in = signal();
  size_t i = 0;
  for (auto _ : state) {
    const float x = in[i++ & 4095];
    benchmark::DoNotOptimize(oversampled_shaper_process_stereo(*l, *r, x, -x, fir, curve));
  }
  bench::report_units(state, 1.0);
}
BENCHMARK(BM_Shaper4xStereo);

}  // namespace
}  // namespace vorn
