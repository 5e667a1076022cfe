// The bus compressor at the head of every instrument's bus: stereo-linked,
// look-ahead peak compression with a soft knee, all in f32. Built once per
// instrument on the thread building the engine; compressor_process and
// compressor_reset run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dsp/src/engine_error.h"
#include "dsp/src/sample_pair.h"
#include "dsp/src/simd/compressor_lanes.h"

namespace vorn {

struct CompressorSettings {
  float threshold_db = 0.0f;  // -100 .. 0 dBFS
  float knee_db = 0.0f;       // 0 .. 40 dB above the threshold
  float ratio = 1.0f;         // 1 .. 20
  float attack = 0.0f;        // 0 .. 1 s
  float release = 0.0f;       // 0 .. 1 s
};

inline constexpr CompressorSettings kCompressorSuite{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f};
inline constexpr CompressorSettings kCompressorRhodes{-12.0f, 12.0f, 4.0f, 0.001f, 0.15f};

// The bus head's preset words "suite" and "rhodes".
std::optional<CompressorSettings> compressor_preset(std::string_view word) noexcept;

struct CompressorCurve {
  float threshold_db = 0.0f;
  float threshold = 1.0f;  // linear
  float knee_db = 0.0f;
  float ratio = 1.0f;
  float knee_top = 1.0f;  // linear
  float knee_top_db = 0.0f;
  float knee_top_out_db = 0.0f;
  float knee_rate = 5.0f;
};

inline constexpr size_t kCompressorRing = 1024;

struct Compressor {
  CompressorCurve curve;
  std::array<float, kCompressorRing> ring_left{};
  std::array<float, kCompressorRing> ring_right{};
  uint64_t read_index = 0;
  uint64_t write_index = 0;
  uint64_t lookahead = 0;  // samples; the compressor's share of the bus latency
  uint64_t counter = 0;
  float sample_rate = 0.0f;
  CompressorSettings settings;
  float makeup = 1.0f;
  // The detector as of the last retune (every 32nd sample): the detector work
  // of the counter % 32 samples since, still in the rings, runs as one batch
  // through the vector lanes when their stretch ends or a block begins.
  float detector_gain = 0.0f;
  float position = 1.0f;  // applied gain is sin(position * pi / 2)
  float target_position = 0.0f;
  float coefficient = 0.0f;
  float overshoot_peak = -1.0f;
  // The bits of the position last converted and its gain, as a block or a
  // stretch of single samples ends; NaN before the first.
  uint32_t cached_position = 0x7fc00000u;
  float cached_gain = 0.0f;
  // Derived from the rate at construction: the detector's recovery time in
  // samples and its per-sample recovery factor at the 2 dB floor.
  float detector_rate = 1.0f;
  float detector_floor_step = 0.0f;
  CompressorLaneCurve lanes;  // the curve and detector constants for the vector passes
  // The per-sample path's current stretch: its positions and gains, worked
  // out ahead once the stretch's coefficient is known (the position does not
  // depend on the stretch's input). Valid while `stretch_ready`.
  std::array<float, 32> stretch_position{};
  std::array<float, 32> stretch_gain{};
  bool stretch_ready = false;
};

// Fails with InvalidParameter for a rate outside 8000..384000 Hz or a setting
// outside its range or NaN.
EngineResult<Compressor> compressor_new(double sample_rate, const CompressorSettings& settings);

SamplePair compressor_process(Compressor& c, float left, float right) noexcept;
inline SamplePair compressor_process(Compressor& c, SamplePair in) noexcept {
  return compressor_process(c, in.left, in.right);
}

// n stereo samples in place, bit for bit the same as n calls of
// compressor_process: per stretch up to the next coefficient update, the
// input-only work (level, curve gain, detector step) runs ahead of the short
// serial recurrence, and the sine and the ring after it.
void compressor_process_block(Compressor& c, float* left, float* right, uint32_t n) noexcept;

// Clears the look-ahead and gain state; settings, curve and make-up stay.
void compressor_reset(Compressor& c) noexcept;

CompressorCurve compressor_set_curve(const CompressorSettings& settings) noexcept;

// The static curve's output level for an input level x (> 0.0001).
float compressor_curve_level(const CompressorCurve& curve, float x) noexcept;

}  // namespace vorn
