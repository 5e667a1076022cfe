// The stereo echo: one feedback line per channel whose time wobbles slowly
// (a 0.6 Hz sine, a smoothed random drift and a 6.5 Hz sine), the repeats
// darkened by a one-pole low-pass, thinned by a one-pole low cut and softly
// clipped by "drive"; the right time is stretched by up to 7 % ("spread").
// Built on the engine-building thread (both lines sized for the longest time);
// every other call runs on the audio thread and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

enum class DelayParam : uint32_t { Time = 0, Feedback, Tone, LowCut, Wobble, Spread, Drive };
inline constexpr uint32_t kDelayParamCount = 7;

struct DelayBlock {
  std::array<DelayLine, 2> lines;
  double sample_rate = 0.0;
  std::array<Smoother, kDelayParamCount> params{};
  double tone_coefficient = 0.0;  // shared by both channels
  double low_cut_coefficient = 0.0;
  std::array<double, 2> tone_states{};
  std::array<double, 2> low_cut_states{};
  std::array<double, 2> last_feedback{};  // the feedback each channel wrote last
  double wow_phase = 0.0;
  double flutter_phase = 0.37;
  // sin and cos of 2 pi x each phase: exact at every control update, turned by
  // a fixed rotation per sample in between, so a sample costs no sine.
  std::array<double, 2> lfo_sin{};
  std::array<double, 2> lfo_cos{};
  std::array<double, 2> turn_sin{};
  std::array<double, 2> turn_cos{};
  Pcg32 rng;
  double drift_target = 0.0;
  double drift = 0.0;
  double drift_stage = 0.0;
  double drift_coefficient = 0.0;
  uint32_t drift_countdown = 0;
  uint32_t drift_period = 1;
  uint32_t control_countdown = 0;
};

// values: the 7 parameters, then mix (the slot's, not read).
DelayBlock delay_new(double sample_rate, std::span<const double> values, uint64_t seed);

SamplePair delay_process(DelayBlock& block, SamplePair in);
void delay_idle_tick(DelayBlock& block);
void delay_reset(DelayBlock& block);
bool delay_at_rest(const DelayBlock& block);
uint64_t delay_tail_length(const DelayBlock& block);

// Parameter j (0..6) sets the target of its smoother; other indices change nothing.
void delay_set_param(DelayBlock& block, uint32_t index, double value);

}  // namespace vorn
