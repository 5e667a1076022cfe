// The convolution reverb ("reverb" with "algorithm" "impulse"): the block's
// response, resampled to the engine's rate and normalised in energy, behind
// a smoothed predelay, then gain, optional low and high cuts and width. Built
// on the engine-building thread (where the convolver plans its transforms);
// the step and reset run on the audio thread and allocate nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/mod_error.h"
#include "dsp/src/chain/mod_kinds.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/convolver/convolver.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct ImpulseBlock {
  std::unique_ptr<Convolver> convolver;
  DelayLine predelay_left, predelay_right;
  double sample_rate = 48000.0;
  Smoother predelay, gain_db, low_cut, high_cut, width;
  BiquadSection highpass, lowpass;
  uint64_t response_len = 0;
  double gain_key;
  double linear_gain = 0.0;
  uint32_t countdown = 0;
};

// Windowed-sinc resampling from the response's rate to the engine's.
std::vector<float> impulse_resample(std::span<const float> samples, double response_rate,
                                    double engine_rate);

// values: predelay, gain_db, low_cut, high_cut, width, mix.
std::variant<ImpulseBlock, ChainBuildError> impulse_new(double sample_rate,
                                                        const ImpulseSamples* impulse,
                                                        std::span<const double> values);
void impulse_set_filters(ImpulseBlock& block);
void impulse_control_tick(ImpulseBlock& block);
SamplePair impulse_process(ImpulseBlock& block, SamplePair in);
void impulse_reset(ImpulseBlock& block);
uint64_t impulse_tail_length(const ImpulseBlock& block);
// 0..4: smoother targets.
void impulse_set_param(ImpulseBlock& block, uint32_t index, double value);

}  // namespace vorn
