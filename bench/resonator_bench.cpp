// Cost of the resonator piano: one voice and 32, freshly struck (every mode
// ringing) and after the dampers have landed and pruned them, and one bank of
// open strings ringing with the pedal down. Figures are ns per 48 kHz frame,
// with "budget_share" their share of the 20.83 us frame.
#include <benchmark/benchmark.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <vector>

#include "dsp/src/open_strings.h"
#include "dsp/src/resonator_voice.h"
#include "instrument/src/piano_tables.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr double kFrameNs = 1e9 / kRate;
// This has to stay a multiple of the 32-frame block (4800 = 150 * 32), because the re-strike test
// looks for a clock that divides evenly by it.
constexpr std::size_t kFreshFrames = 4800;  // re-strike every 0.1 s

// Flush-to-zero and denormals-are-zero, as the plug-in's audio block sets them.
struct FlushDenormals {
#if defined(__SSE__)
  // The member initializer runs before the constructor body, so this holds the caller's control
  // word, which the destructor puts back.
  unsigned saved = _mm_getcsr();
  FlushDenormals() { _mm_setcsr(saved | 0x8040); }
  ~FlushDenormals() { _mm_setcsr(saved); }
#endif
};

const PianoModel& grand() { return *piano_tables_get("vorn-grand").model; }

// Voice i takes slot i and key 36 + i, so 32 voices cover keys 36 to 67. Calling it again strikes
// the same slots with the same arguments.
void strike_all(ResonatorVoices& voices, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t key = static_cast<std::uint8_t>(36 + i);
    resonator_voices_strike(voices, i, &grand(), true, key, 0.8, 0, 0.1, 150, 7u * (i + 1), {});
  }
}

// Renders one block of 32 frames per voice. The clock is passed by value, so the caller advances
// it by 32 for the next block.
void render_all(ResonatorVoices& voices, std::size_t count, std::uint64_t clock) {
  for (std::size_t i = 0; i < count; ++i) resonator_voice_render_block(voices.slots[i], clock, 32);
}

// Reads piano_state of each slot without a test, so the first count slots must have been struck
// before.
std::size_t modes_in(const ResonatorVoices& voices, std::size_t count) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) n += voices.slots[i].piano_state->mode_count;
  return n;
}

void BM_PianoFresh(benchmark::State& state) {
  FlushDenormals ftz;
  const auto count = static_cast<std::size_t>(state.range(0));
  auto voices = std::move(resonator_voices_new(kRate, count).value);
  strike_all(voices, count);
  std::uint64_t clock = 0;
  std::size_t modes = 0, samples = 0;
  for (auto _ : state) {
    // True on the first iteration, where clock is 0, and then every 150 blocks. The strike, the
    // first block and the mode count all happen with the timer stopped.
    if (clock % kFreshFrames == 0) {
      state.PauseTiming();
      strike_all(voices, count);
      render_all(voices, count, clock);  // every mode has entered
      modes += modes_in(voices, count);
      ++samples;
      state.ResumeTiming();
    }
    render_all(voices, count, clock);
    clock += 32;
  }
  const double frames = double(state.iterations()) * 32;
  // A rate that is then inverted gives elapsed time divided by the value. If 1000 iterations
  // (32000 frames) take 0.064 s, this shows 0.064 / 0.000032 = 2000 ns per frame, and budget_share
  // shows 2000 / 20833 = 0.096.
  state.counters["ns_per_frame"] =
      benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["budget_share"] = benchmark::Counter(
      frames * kFrameNs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The average over all strikes; the fallback to 1 avoids dividing zero by zero when no strike
  // was counted.
  state.counters["modes"] = double(modes) / double(samples ? samples : 1);
}

void BM_PianoDamped(benchmark::State& state) {
  FlushDenormals ftz;
  const auto count = static_cast<std::size_t>(state.range(0));
  auto voices = std::move(resonator_voices_new(kRate, count).value);
  strike_all(voices, count);
  std::uint64_t clock = 0;
  // The notes ring for 9600 frames (0.2 s) before the pedal call, then for another 24000 (0.5 s)
  // so the damping has taken effect before timing starts. The same clock carries on through both
  // loops and into the timed one.
  for (; clock < 9600; clock += 32) render_all(voices, count, clock);
  for (std::size_t i = 0; i < count; ++i) resonator_voice_set_pedal(voices.slots[i], 0.15f, 0.0f);
  for (; clock < 9600 + 24000; clock += 32) render_all(voices, count, clock);
  for (auto _ : state) {
    render_all(voices, count, clock);
    clock += 32;
  }
  const double frames = double(state.iterations()) * 32;
  state.counters["ns_per_frame"] =
      benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["budget_share"] = benchmark::Counter(
      frames * kFrameNs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Counted after the timed loop, so it shows the modes left at the end of the run and not those
  // at its start.
  state.counters["modes"] = double(modes_in(voices, count));
}

void BM_OpenStringsPedalDown(benchmark::State& state) {
  FlushDenormals ftz;
  OpenStrings bank = open_strings_new(float(kRate));
  open_strings_tune(bank, grand());
  bank.pedal = 1.0f;
  // The pedal field is written first because this call takes nothing but the bank and so has to
  // find the position there.
  open_strings_set_pedal(bank);
  float x = 1e-3f, l = 0, r = 0;
  std::uint64_t frame = 0;
  for (auto _ : state) {
    open_strings_ring(bank, x, l, r);
    // Flipping the sign each frame keeps the drive at a constant magnitude of 0.001, so the
    // strings are fed throughout the run.
    x = -x;
    // The pedal update is repeated every 32 frames inside the timing, so a thirty-second of its
    // cost is part of each frame's figure.
    if (++frame % 32 == 0) open_strings_set_pedal(bank);
  }
  benchmark::DoNotOptimize(l);
  const double frames = double(state.iterations());
  state.counters["ns_per_frame"] =
      benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["budget_share"] = benchmark::Counter(
      frames * kFrameNs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["modes"] = double(bank.mode_count);
}

BENCHMARK(BM_PianoFresh)->Arg(1)->Arg(32);
BENCHMARK(BM_PianoDamped)->Arg(1)->Arg(32);
BENCHMARK(BM_OpenStringsPedalDown);

}  // namespace
}  // namespace vorn
