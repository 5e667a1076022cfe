/*
 * Times the two halves of evaluating an instrument expression for a note: building the frame of
 * variables and running the compiled expression over it. The first benchmark compiles the
 * expression and builds one frame before its loop, so evaluation alone is timed. The second
 * compiles nothing and builds a new frame in each iteration.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "instrument/src/expr.h"
#include "instrument/src/expr_eval.h"

namespace vorn {
namespace {

// The piano's "hardness" expression: about sixty operations over macros and
// note variables, evaluated at every note start.
constexpr const char* hardness =
    "clamp(-2 * clamp((0.45 - k1) / 0.45, 0, 1) + 2 * clamp((k1 - 0.45) / 0.55, 0, 1) + 0.5 * "
    "clamp(4 * pad_x - 3, 0, 1) - (lerp(0.51, 0.91, clamp((key - 32) / 22, 0, 1)) - 0.63 * "
    "clamp((key - 68) / 22, 0, 1)) * (1.14 - 0.32 * v * v + 0.055 * (rand - 0.5)) * clamp((pad_x "
    "- 0.15) / 0.35, 0, 1) * clamp(3 - 4 * pad_x, 0, 1) * min(k1 / 0.45, (1 - k1) / 0.55), -2, 2)";

void BM_ExprEvalHardness(benchmark::State& state) {
  const NameScope scope{{{"k1", 14}, {"pad_x", 15}}, expr_mask_voice};
  auto compiled = expr_compile(hardness, scope);
  if (!compiled) std::abort();
  const Expr expr = std::move(compiled).value();
  PlayerValues player{};
  player[16] = 0.6;   // k1
  player[17] = 0.5;   // pad_x
  NoteContext note;
  note.key = 64;
  note.velocity = 0.8;
  const VariableFrame frame = note_frame_build(0, 1, 48000, note, 329.63, player);
  double sum = 0;
  for (auto _ : state) {
    EvalResult r = expr_eval(expr, frame);
    benchmark::DoNotOptimize(r);
    // A failed result is not dereferenced; it adds 0.
    sum += r.ok() ? *r : 0;
  }
  benchmark::DoNotOptimize(sum);
  // Dividing the time per iteration by this count gives the time per operation.
  state.counters["ops"] = static_cast<double>(expr.ops.size());
}
BENCHMARK(BM_ExprEvalHardness);

void BM_NoteFrameBuild(benchmark::State& state) {
  PlayerValues player{};
  NoteContext note;
  for (auto _ : state) {
    // The onset moves by one sample per iteration, so the inputs differ each time.
    note.onset += 1.0 / 48000;
    VariableFrame f = note_frame_build(0.1, 1, 48000, note, 261.63, player);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_NoteFrameBuild);

}  // namespace
}  // namespace vorn
