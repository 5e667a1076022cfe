// The width block: scales the side signal and can make the bass mono with a
// 24 dB per octave high-pass on the side. Built on the engine-building
// thread; the step, idle tick, reset and setter run on the audio thread and
// allocate nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct WidthBlock {
  BiquadChannel side_section1;  // q 0.5412
  BiquadChannel side_section2;  // q 1.3066: together a fourth-order Butterworth high-pass
  double sample_rate;
  Smoother width;      // 30 ms, stepped every sample
  Smoother bass_mono;  // 50 ms, stepped 16 at a time in the control update
  uint32_t control_countdown;
};

// values: width, bass_mono, mix (the mix is the slot's and is not read).
WidthBlock width_new(double sample_rate, std::span<const double> values);

SamplePair width_process(WidthBlock& block, SamplePair in);

// The idle step is the full step on silence.
inline void width_idle_tick(WidthBlock& block) { width_process(block, SamplePair{}); }

void width_reset(WidthBlock& block);
bool width_at_rest(const WidthBlock& block);

// 0 width, 1 bass_mono: smoother targets. Other indices change nothing.
void width_set_param(WidthBlock& block, uint32_t index, double value);

}  // namespace vorn
