// Sympathetic strings ("string_resonance"): up to 48 delay-line loops tuned
// to the keys of a range, excited by the mono input; the block returns only
// their ring-out, panned across the field. Built on the engine-building
// thread; the step, setter and reset run on the audio thread and allocate
// nothing.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct ResonantString {
  uint64_t offset = 0;
  uint64_t mask = 0;
  uint64_t write = 0;
  double period = 0.0;
  double omega = 0.0, cos_omega = 0.0, sin_omega = 0.0;
  double decay_constant = 0.0;
  double loss_target = 0.0;
  double position = 0.0;
  double loss_gain = 1.0;
  uint64_t delay = 0;
  float fraction = 0.0f;
  float feedback = 0.0f;
  float excitation = 0.0f;
  float loss_coefficient = 0.0f;
  float loss_state = 0.0f;
  float left_gain = 0.0f, right_gain = 0.0f;
};

struct StringResonanceBlock {
  std::vector<ResonantString> strings;
  std::vector<float> buffer;
  double sample_rate = 48000.0;
  Smoother amount;  // linear gain
  Smoother decay, damping, spread;
  double dc_coefficient = 0.0, dc_previous = 0.0, dc_state = 0.0;
  double normalisation = 1.0;
  double first_period = 0.0;
  double used_damping = 0.0, used_decay = 0.0, used_spread = 0.0;
  bool recompute_all = true;
  uint32_t countdown = 0;
};

// values: amount (dB), decay, damping, spread, mix. The range is checked.
StringResonanceBlock string_resonance_new(double sample_rate, uint8_t lowest, uint8_t highest,
                                          uint8_t step, std::span<const double> values);
void string_resonance_control_tick(StringResonanceBlock& block);
SamplePair string_resonance_process(StringResonanceBlock& block, SamplePair in);
void string_resonance_reset(StringResonanceBlock& block);
uint64_t string_resonance_tail_length(const StringResonanceBlock& block);
// 0 amount in dB (its smoother runs in linear gain), 1 decay, 2 damping, 3 spread.
void string_resonance_set_param(StringResonanceBlock& block, uint32_t index, double value);

}  // namespace vorn
