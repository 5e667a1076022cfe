// The tremolo block: each channel times a shaped-sine gain whose mean power
// stays 1 whatever the depth and shape; spread turns the right channel from
// in phase with the left to against it. Built on the engine-building thread;
// the step (also the idle step, on silence) and the setter run on the audio
// thread and allocate nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct TremoloBlock {
  double gain_left = 1.0;
  double gain_right = 1.0;
  double step_left = 0.0;  // per-sample gain increments across a control period
  double step_right = 0.0;
  double sample_rate = 0.0;
  Smoother rate;   // 0.12 s
  Smoother depth;  // 0.05 s each
  Smoother spread;
  Smoother shape;
  double phase = 0.0;        // cycles, [0, 1)
  double shape_power = 0.5;  // mean square of the shaped oscillator
  double power_shape = 0.0;  // the shape shape_power belongs to
  uint32_t control_countdown = 0;
};

struct TremoloGains {
  double left = 1.0;
  double right = 1.0;
};

// values: rate, depth, spread, shape, mix (not read).
TremoloBlock tremolo_new(double sample_rate, std::span<const double> values);

SamplePair tremolo_process(TremoloBlock& block, SamplePair in);
inline void tremolo_idle_tick(TremoloBlock& block) { tremolo_process(block, SamplePair{}); }

TremoloGains tremolo_gains(const TremoloBlock& block);
double tremolo_shape_power(double shape);

void tremolo_reset(TremoloBlock& block);

// 0 rate, 1 depth, 2 spread, 3 shape: smoother targets.
void tremolo_set_param(TremoloBlock& block, uint32_t index, double value);

}  // namespace vorn
