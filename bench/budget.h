// The figures of the per-voice and per-kernel budgets: time of one voice-frame
// (or one stereo sample of a kernel) in ns, and the share of a 48 kHz frame
// (20.83 us) that 32 of them take.
#pragma once
#include <benchmark/benchmark.h>

namespace vorn::bench {

// `units` is how many voice-frames (or kernel samples) one iteration renders.
inline void report_units(benchmark::State& state, double units, double instances = 32.0) {
  const double n = static_cast<double>(state.iterations()) * units;
  state.counters["ns_per_unit"] =
      benchmark::Counter(n * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["share_of_frame_x32"] = benchmark::Counter(
      n / (instances * 48000.0), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace vorn::bench
