// The gain block ("gain" and "trim"): level in dB and a pan that only
// attenuates the side it moves away from. Built on the engine-building
// thread; the step, idle tick and setter run on the audio thread and
// allocate nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct GainBlock {
  double last_gain_db;  // the gain_db the linear gain belongs to, compared bit for bit
  double gain;          // linear
  Smoother gain_db;     // 20 ms
  Smoother pan;         // 30 ms
};

// values: gain_db, pan, mix (the mix is the slot's and is not read).
GainBlock gain_new(double sample_rate, std::span<const double> values);

SamplePair gain_process(GainBlock& block, SamplePair in);

// A sleeping chain still glides gain and pan.
void gain_idle_tick(GainBlock& block);

// 0 gain_db, 1 pan: smoother targets. Other indices change nothing.
void gain_set_param(GainBlock& block, uint32_t index, double value);

}  // namespace vorn
