// One star-field frame, as the open view renders it 25 times a second: the
// empty sky, and the sky under sixteen held notes.
#include <benchmark/benchmark.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

#include "plugin/star_field.h"
#include "plugin/vorn_processor.h"

namespace vorn {
namespace {

void frame(benchmark::State& state) {
    const int lights = static_cast<int>(state.range(0));
    juce::ScopedJuceInitialiser_GUI juce;
    VornProcessor processor;
    processor.constellationStyle.store(static_cast<int>(state.range(1)));
    // Sixteen keys across the range, held for the whole run: every slot stays lit.
    for (int i = 0; i < lights; ++i) {
        const int key = 36 + 4 * i;
        processor.keyCounter[static_cast<std::size_t>(key)].store(128u + 100u);
        processor.keyHeld[static_cast<std::size_t>(key)] = 1;
    }
    auto field = std::make_unique<StarField>(processor);
    for (int i = 0; i < 5; ++i) field->step(0.04f);  // past the lights' attack
    for (auto _ : state) {
        field->step(0.04f);
        benchmark::DoNotOptimize(field->buffer[0]);
    }
    state.counters["lights"] = field->lightCount;
}

BENCHMARK(frame)->ArgNames({"lights", "style"})->Args({0, 0})->Args({16, 0})->Args({0, 4})->Args({16, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn

BENCHMARK_MAIN();
