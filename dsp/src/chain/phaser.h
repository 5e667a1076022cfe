// The phaser: each channel through a chain of first-order allpass stages
// whose break frequency sweeps with one shared oscillator (the right lagging
// by up to half a cycle), a soft-limited feedback around the chain, and the
// chain's output mixed half and half with the input for moving notches.
// Sweep, tangent and sine run at the 16-sample control rate; per sample the
// coefficients ramp. Built on the engine-building thread; every other call
// runs on the audio thread and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

enum class PhaserParam : uint32_t { Rate = 0, Depth, Centre, Feedback, Spread };
inline constexpr uint32_t kPhaserParamCount = 5;

struct PhaserBlock {
  double sample_rate = 0.0;
  uint64_t stages = 4;  // 2..8 in use; room for 8 either way
  std::array<Smoother, kPhaserParamCount> params{};
  double phase = 0.0;  // turns, [0, 1)
  std::array<double, 2> coefficient{};
  std::array<double, 2> increment{};
  std::array<double, 2> frequency{};  // Hz, the last sweep's
  std::array<std::array<double, 8>, 2> x1{};
  std::array<std::array<double, 8>, 2> y1{};
  std::array<double, 2> feedback_sample{};  // the last stage's previous output
  double feedback_delay = 1.0;              // samples: 1 up to 48 kHz, sr / 48000 above
  std::array<std::array<double, 16>, 2> history{};
  uint32_t history_position = 0;
  uint32_t control_countdown = 0;
  std::array<bool, 2> silent{true, true};  // every input since the last update was exactly 0
};

// values: the 5 parameters, then mix (the slot's, not read).
PhaserBlock phaser_new(double sample_rate, uint8_t stages, std::span<const double> values);

// The sweep at the current phase and smoothed values: (left Hz, right Hz).
std::array<double, 2> phaser_sweep(PhaserBlock& block);

SamplePair phaser_process(PhaserBlock& block, SamplePair in);
inline void phaser_idle_tick(PhaserBlock& block) { phaser_process(block, SamplePair{}); }
void phaser_reset(PhaserBlock& block);
bool phaser_at_rest(const PhaserBlock& block);
uint64_t phaser_tail_length(const PhaserBlock& block);

// Parameter j (0..4) sets the target of its smoother; other indices change nothing.
void phaser_set_param(PhaserBlock& block, uint32_t index, double value);

}  // namespace vorn
