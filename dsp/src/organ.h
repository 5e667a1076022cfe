// Tonewheel organ sources: the 91 free-running sine wheels shared by every
// voice of an engine, and the key-click player.
// Threads: tonewheels_new on the engine-building thread; tonewheels_advance
// and organ_click_play on the audio thread, without allocating.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/src/engine_error.h"
#include "dsp/src/noise.h"

namespace vorn {

inline constexpr int kWheelCount = 91;
// Wheel 0 is C1; each wheel is one equal-tempered semitone above the last.
inline constexpr double kWheelBaseHz = 32.70319566257483;

struct WheelRotation {
  double cos = 1.0;
  double sin = 0.0;
};

struct Tonewheels {
  WheelRotation rotation[kWheelCount] = {};
  double re[kWheelCount] = {};
  double im[kWheelCount] = {};  // the wheel's sine
  float out[kWheelCount] = {};
  float leak[kWheelCount] = {};  // crosstalk: both semitone neighbours and the wheel four octaves away
  uint32_t counter = 0;          // frames since the last renormalisation
};

Tonewheels tonewheels_new(double sample_rate);

// One frame: rotate every wheel, renormalise every 4096 frames, refresh out and leak.
void tonewheels_advance(Tonewheels& wheels);

// The engine's key-click table; empty when the organ has no click.
struct OrganClick {
  std::optional<NoiseBurstKey> settings;
  std::vector<float> table;
};

// Builds the click table (host thread). The burst must be seeded: a click has
// no host values to draw from.
EngineResult<OrganClick> organ_click_new(double sample_rate, const std::optional<NoiseBurstKey>& settings);

// The click part of a tonewheel voice, filled by the voice start.
struct OrganClickVoice {
  float level = 0.0f;
  uint8_t has_filter = 0;
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  double position = 0.0;  // table entries
  double step = 0.0;      // entries per sample
  uint8_t started = 0;
};

struct OrganClickSample {
  float value = 0.0f;  // filtered and levelled
  float raw = 0.0f;    // the table sample
};

// One click sample at engine sample n; `offset` is the onset in samples minus
// its start sample. The pitch follows `cents` at each 128-sample block.
OrganClickSample organ_click_play(OrganClickVoice& state, const float* table, uint64_t table_length, uint64_t n,
                                  double offset, float cents, bool enabled);

}  // namespace vorn
