// The tine stage every tine voice of an engine shares: the fallback hammer
// table, one short delay line per voice place, the Rhodes shaper curve, the
// 2x oversampling filter and the sine wavetable. Built once on the thread
// that builds the engine; afterwards read-only, except that the voice in
// place k writes delay line k from the audio thread.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/engine_error.h"
#include "dsp/src/noise.h"
#include "dsp/src/waveform.h"
#include "dsp/src/waveshaper.h"

namespace vorn {

// The hammer-burst settings the bank is built from (the first six fields
// of a tine note's parameters).
struct RhodesBankParams {
  uint64_t hammer_fade_kind = 0;  // 0 power, 1 decay
  double hammer_fade = 0.0;
  uint32_t hammer_random_kind = 0;  // 0 host values, 1 seeded
  uint32_t hammer_seed = 0;
  double hammer_seconds = 0.0;
  uint8_t hammer_round = 0;  // 0 floor, 1 ceil
};

// Field-by-field equality, floats compared exactly; the seed counts only
// when seeded.
bool rhodes_bank_params_eq(const RhodesBankParams& a, const RhodesBankParams& b) noexcept;

NoiseBurstKey rhodes_bank_noise_key(const RhodesBankParams& p) noexcept;

// One voice place's delay. `fill` counts the samples written since the
// line was last cleared: entries older than that read as 0, so a new voice
// never hears the previous voice of its place.
struct TineDelayLine {
  std::vector<float> buffer;  // ceil(0.05 * rate) + 128 samples
  uint64_t write = 0;         // next index written, < buffer size
  uint64_t fill = 0;          // <= buffer size
  float sample_rate = 0.0f;
};

// Forgets what the line holds; O(1), safe on the audio thread.
inline void tine_delay_line_clear(TineDelayLine& line) noexcept {
  line.write = 0;
  line.fill = 0;
}

struct RhodesBank {
  RhodesBankParams params;
  std::vector<float> noise;  // the fallback hammer table
  ShaperCurve curve;         // the Rhodes curve, 2049 points
  OversamplingFir fir;
  std::vector<TineDelayLine> lines;
  Wavetable wavetable;  // sine set for the rate
};

inline constexpr uint64_t kRhodesLineCount = 32;

// Samples a delay line holds at a rate: the longest delay (0.05 s) plus 128.
uint64_t tine_delay_line_length(double sample_rate) noexcept;

// `host_noise` must hold exactly as many values in [0, 1) as the burst is
// long. InvalidSampleRate outside 1..384000 Hz; InvalidParameter for a seeded
// burst, seconds outside (0, 1], a bad fade or bad host values; the
// wavetable build's code otherwise.
EngineResult<RhodesBank> rhodes_bank_new(double sample_rate, uint64_t line_count,
                                         std::span<const double> host_noise,
                                         const RhodesBankParams& params);

// How many host-noise values a host-mode burst of these settings needs (0
// when seeded), saturating.
uint64_t rhodes_host_noise_length(const RhodesBankParams& params, double sample_rate) noexcept;

}  // namespace vorn
