// Band-limited wavetables (sine, square, sawtooth, triangle) and the table
// oscillator. Building allocates and runs on the host thread at engine build;
// reads and ticks run on the audio thread, allocate nothing and never fail.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/src/engine_error.h"

namespace vorn {

// One waveform stored at several bandwidths, each level a third of an octave
// narrower than the one before.
struct Wavetable {
  std::vector<float> data;   // levels x size values, level i at i * size
  uint64_t len = 0;
  uint64_t size = 0;         // points per level: 2048, 4096 or 16384
  uint64_t levels = 0;       // 33, 36 or 42
  float rate_per_point = 0.0f;  // sample rate / size
  float points_per_hz = 0.0f;   // size / sample rate
  float plain_below = 0.0f;     // sine set: sample rate / 4; else 0
};

inline constexpr uint8_t kWaveSine = 0;
inline constexpr uint8_t kWaveSquare = 1;
inline constexpr uint8_t kWaveSawtooth = 2;
inline constexpr uint8_t kWaveTriangle = 3;

using WavetableBuild = EngineResult<Wavetable>;

// Phase state of one table oscillator.
struct WavetableOsc {
  uint64_t block_active = 0;  // 1 while a 128-sample block runs; 2 marks an absent oscillator
  float phases[4] = {};
  uint64_t block_start = 0;
  double block_base = 0.0;
  uint64_t block_len = 0;
  uint64_t block_quads = 0;
  float block_step = 0.0f;
  double position = 0.0;      // table points, [0, size)
};

inline constexpr WavetableOsc kWavetableOscAbsent{2, {}, 0, 0.0, 0, 0, 0.0f, 0.0};

WavetableBuild wavetable_build(uint8_t variant, double sample_rate);

// The sine set with every non-silent level replaced by the exact sine table.
WavetableBuild wavetable_new(double sample_rate);

// Harmonics held by level i of a table of `size` points.
uint64_t wavetable_level_harmonics(uint64_t size, uint64_t level) noexcept;

// One period of a sine of `size` points (2048, 4096 or 16384); built once.
const std::vector<float>& fixed_sine_table(uint64_t size);

float wavetable_read(const Wavetable& table, double position, float rate) noexcept;
float wavetable_read_level(const Wavetable& table, double position, float rate) noexcept;
double wavetable_read_frame(const Wavetable& table, uint64_t level, float step, double position,
                            uint64_t index) noexcept;

// Wraps a phase into [0, period).
double wavetable_wrap(double x, double period) noexcept;
float wavetable_wrap(float x, float period) noexcept;

// Value of sample n, then advances by `step` table points; `rate` is the same
// speed in Hz.
float wavetable_oscillator_tick(WavetableOsc& osc, const Wavetable& table, uint64_t n, float rate,
                                float step, bool retrigger) noexcept;

}  // namespace vorn
