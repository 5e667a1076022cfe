// The transient shaper ("transient"): raises or lowers onsets and the
// decaying part of sounds from three peak followers. Built on the
// engine-building thread; the step, setter and reset run on the audio thread
// and allocate nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct TransientBlock {
  double cached_db;  // the gain in dB last converted, compared bit for bit
  double cached_linear;
  double sample_rate;
  Smoother attack_db, sustain_db;
  double speed, release;  // seconds
  double a_fast, a_speed_rise, a_speed_fall, a_release;
  double fast = 0.0, slow = 0.0, hold = 0.0;
  double gain_db = 0.0;
  double a_gain;
};

// values: attack_db, sustain_db, speed, release, mix.
TransientBlock transient_new(double sample_rate, std::span<const double> values);
// Also the idle step, with a zero pair.
SamplePair transient_process(TransientBlock& block, SamplePair in);
void transient_reset(TransientBlock& block);
// 0, 1: smoother targets; 2 speed, 3 release: at once.
void transient_set_param(TransientBlock& block, uint32_t index, double value);

}  // namespace vorn
