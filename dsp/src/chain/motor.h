// The motor: a raised-cosine amplitude modulator on a low/high split. In
// audio mode ("per_bar" below 0.5) it pulls the band below the crossover down
// by depth and the rest by upper x depth, the right channel up to a quarter
// cycle ahead; in export mode it passes audio untouched and only keeps its
// oscillator running for the voice engine, which reads phase, rate and depth
// through chain_motor_state. Built on the engine-building thread; every other
// call runs on the audio thread and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct MotorBlock {
  double sample_rate = 0.0;
  Smoother rate, depth, crossover, upper, spread;
  double exported_rate = 0.0;  // the smoothed values as of the last export-mode sample
  double exported_depth = 0.0;
  double phase = 0.0;                   // turns, [0, 1)
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;  // crossover state-variable low-pass
  std::array<double, 2> ic1{};
  std::array<double, 2> ic2{};
  uint32_t control_countdown = 0;
  bool per_bar = false;
};

// values: rate, depth, crossover, upper, spread, per_bar, mix (the slot's, not read).
MotorBlock motor_new(double sample_rate, std::span<const double> values);

SamplePair motor_process(MotorBlock& block, SamplePair in);
void motor_idle_tick(MotorBlock& block);
void motor_reset(MotorBlock& block);
bool motor_at_rest(const MotorBlock& block);
uint64_t motor_tail_length(const MotorBlock& block);

// 0..4: smoother targets; 5: per_bar on at 0.5 and above, at once.
void motor_set_param(MotorBlock& block, uint32_t index, double value);

}  // namespace vorn
