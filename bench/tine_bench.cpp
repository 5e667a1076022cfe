// Cost of tine voices per 48 kHz frame (1/48000 s = 20.8 us), with
// flush-to-zero and denormals-are-zero set as the plug-in's audio callback
// sets them. One iteration renders one frame of every voice; budget_share
// is that time over the frame. The budget for 32 tine voices is 0.25.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <vector>

#include "dsp/src/rhodes/bank.h"
#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/voice.h"
#include "dsp/src/voice_render.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

struct NoDenormals {
  // Set before the constructor body changes the register, so the destructor can restore the
  // caller's mode on every way out of the benchmark, early returns included.
  unsigned int saved = _mm_getcsr();
  NoDenormals() { _mm_setcsr(saved | 0x8040u); }  // FTZ | DAZ
  ~NoDenormals() { _mm_setcsr(saved); }
};

// Each pair is a target level and the absolute time at which it is reached; the durations are
// derived as differences. From 0.0001 with {1.0, 0.005} and {0.36, 1.8}, the durations become
// 0.005 and 1.795 and count ends at 2. The end times must rise, or a duration turns negative.
BreakpointCurve stages(float from, std::initializer_list<std::pair<float, double>> list) {
  BreakpointCurve c;
  c.points[0] = from;
  double previous = 0.0;
  for (const auto& [to, end] : list) {
    c.end_times[c.count] = end;
    c.durations[c.count] = end - previous;
    // There is one more point than there are segments, so the count is raised before this write
    // but after the two above: segment k runs from points[k] to points[k + 1].
    c.points[++c.count] = to;
    previous = end;
  }
  return c;
}

// A "rhodes"-like note with both modulators moving the delay and the pan.
TineNoteParams tine_note(double hz, uint8_t output) {
  TineNoteParams p;
  p.hammer_fade = 1.6;
  p.hammer_seconds = 0.06;
  p.attack = 0.002;
  p.release = 0.5;
  p.tone_ratio = 1.0;
  p.fm_ratio = 1.0;
  p.modulator_ratio = 14.02;
  p.bell_ratio = 3.98;
  p.tone_level = stages(1e-4f, {{1.0f, 0.005}, {0.36f, 1.8}, {0.05f, 5.2}});
  p.fm_level = stages(1e-4f, {{0.45f, 0.004}, {0.12f, 0.5}, {0.008f, 4.2}});
  p.bell_level = stages(1e-4f, {{0.13f, 0.002}, {0.0005f, 0.9}});
  p.tonebar_present = 1;
  p.tonebar_ratio = 7.0;
  p.tonebar_level = stages(1e-4f, {{0.05f, 0.003}, {0.001f, 3.0}});
  // Both index values scale with the pitch, so the ratio of index to frequency is the same for
  // every key: at 440 Hz they are 836 and 25.08.
  p.index_from = static_cast<float>(hz * 1.9);
  p.index_to = static_cast<float>(hz * 0.057);
  p.index_end_a = 0.14;
  p.index_end_b = 0.15;
  const double hammer[] = {2600, 1, 0}, highpass[] = {12, 0.7071, 0}, low_shelf[] = {180, 1, 0.5},
               high_shelf[] = {4600, 1, -6.5}, lowpass[] = {3700, 0.9, 0};
  for (int i = 0; i < 3; ++i) {
    p.hammer_filter[i] = hammer[i];
    p.highpass[i] = highpass[i];
    p.low_shelf[i] = low_shelf[i];
    p.high_shelf[i] = high_shelf[i];
    p.lowpass[i] = lowpass[i];
  }
  p.modulators.count = 2;
  p.modulators.groups[0].count = 1;
  p.modulators.groups[0].lfos[0] = {3.9f, 0.62f};
  p.modulators.groups[1].count = 1;
  p.modulators.groups[1].lfos[0] = {0.38f, 0.0016f};
  p.pan_mod_present = 1;
  p.delay_mod_present = 1;
  // Selects the second modulator group, {0.38, 0.0016}, whose depth is small beside the 0.011
  // delay time it moves.
  p.delay_mod_index = 1;
  p.envelope_level = 1.0f;
  p.hammer_level = 0.1f;
  p.drive = 0.35f;
  p.gain = 0.4f;
  p.delay_time = 0.011f;
  p.delay_mix = 0.28f;
  p.pickup_output = output;
  p.pickup_offset = 0.6f;
  p.pickup_reed = 0.3f;
  return p;
}

void BM_TineVoices(benchmark::State& state) {
  NoDenormals guard;
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto output = static_cast<uint8_t>(state.range(1));
  const TineNoteParams first = tine_note(440.0, output);
  // One bank serves all voices because the hammer fields do not depend on the pitch or on the
  // pickup output.
  const RhodesBankParams bp{first.hammer_fade_kind, first.hammer_fade,    first.hammer_random_kind,
                            first.hammer_seed,      first.hammer_seconds, first.hammer_round};
  std::vector<double> host(rhodes_host_noise_length(bp, kRate));
  for (std::size_t i = 0; i < host.size(); ++i)
    host[i] = static_cast<double>((i * 7919) % 1000) / 1000.0;
  auto built = rhodes_bank_new(kRate, kRhodesLineCount, host, bp);
  if (!built.ok()) {
    state.SkipWithError("tine stage");
    return;
  }
  // Refers into the result object, which must outlive the timed loop.
  RhodesBank& bank = built.value;
  std::vector<TineNoteParams> params;
  std::vector<Voice> voices(count, voice_new(kRate));
  // All notes are stored before any voice starts, because the next loop takes the address of each
  // element and a later push_back could reallocate the vector and leave those pointers dangling.
  // Keys run from 40 upwards, to 71 with 32 voices.
  for (std::size_t i = 0; i < count; ++i) {
    const double key = 40.0 + static_cast<double>(i);
    params.push_back(tine_note(440.0 * std::exp2((key - 69.0) / 12.0), output));
  }
  for (std::size_t i = 0; i < count; ++i) {
    NoteRecord note;
    note.key = 40.0 + static_cast<double>(i);
    note.velocity = 0.8;
    note.level = 1.0;
    VoiceStartPart part;
    part.kind = kPartTine;
    part.tine = &params[i];
    if (voice_start(voices[i], note, 9, kRate, 0.0, tine_layered_params(params[i]), part) !=
        kEngineOk) {
      state.SkipWithError("tine start");
      return;
    }
  }
  // Counts frames from the start of the notes, which are never struck again, so a longer run
  // covers more of the decay. The longest level curve ends at 5.2 s, which is frame 249600.
  uint64_t n = 0;
  for (auto _ : state) {
    TineResources r;
    r.bank = &bank;
    // Every note has the same modulator settings, so the values taken from the first one hold for
    // all voices in this frame.
    tine_modulator_values(first.modulators, n, kRate, r.modulators);  // once per layer and frame
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
      // Voice i keeps line i for the whole run. The bank needs at least as many lines as there are
      // voices.
      r.line = &bank.lines[i];
      const auto f = voice_render_tine(voices[i], n, kRate, r);
      // The result may be empty, and such a voice adds nothing to the sum.
      if (f) sum += f->left;
    }
    benchmark::DoNotOptimize(sum);
    ++n;
  }
  // Iterations over the rate is the audio time rendered, and the inverted rate divides the elapsed
  // time by it: 480000 frames are 10 s of audio, so 1 s of work shows as 0.1 for all voices
  // together.
  state.counters["budget_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / kRate,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Arguments: voices, pickup output (2 the Rhodes curve, 1 the "emf" pickup).
BENCHMARK(BM_TineVoices)
    ->Args({1, kTinePickupNone})
    ->Args({32, kTinePickupNone})
    ->Args({1, kTinePickupEmf})
    ->Args({32, kTinePickupEmf});

}  // namespace
}  // namespace vorn
