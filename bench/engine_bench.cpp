// The engine's render per instrument, idle and with 1, 8 and 32 held notes,
// and the engine's build. The stock documents are not all compiled in yet,
// so both run on the small fixture engine of the engine tests. Flush-to-zero
// and denormals-are-zero are set as the processor sets them for a block.
#include <benchmark/benchmark.h>

#include <vector>
#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "bridge/src/engine_interface.h"
#include "tests/bridge/engine_fixture.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 64;

struct NoDenormals {
#if defined(__SSE__)
  unsigned saved = _mm_getcsr();
  NoDenormals() {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  }
  ~NoDenormals() { _mm_setcsr(saved); }
#endif
};

// per_frame is the time of one frame in seconds; budget_share that time over
// the 20.8 us a frame has at 48 kHz.
void report(benchmark::State& state) {
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  state.counters["per_frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["budget_share"] =
      benchmark::Counter(frames / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Arguments: instrument index, held notes.
void BM_EngineRender(benchmark::State& state) {
  const fixture::EngineFixture fx;
  auto built = fx.build(kRate);
  if (!built) {
    state.SkipWithError("engine build failed");
    return;
  }
  Engine* e = &*built;
  engine_set_instrument(e, static_cast<std::uint32_t>(state.range(0)));
  for (std::int64_t i = 0; i < state.range(1); ++i)
    engine_midi(e, 0x90, static_cast<std::uint8_t>(36 + 2 * i), 100);
  std::vector<float> left(kBlock), right(kBlock);
  NoDenormals guard;
  for (int i = 0; i < 100; ++i) engine_render(e, left.data(), right.data(), kBlock);
  for (auto _ : state) {
    engine_render(e, left.data(), right.data(), kBlock);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  report(state);
}
BENCHMARK(BM_EngineRender)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 8, 32}})
    ->ArgNames({"instrument", "notes"});

void BM_EngineBuild(benchmark::State& state) {
  const fixture::EngineFixture fx;
  for (auto _ : state) {
    auto built = fx.build(kRate);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_EngineBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn
