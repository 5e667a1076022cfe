// The spring tank reverb ("spring"): the mono input is band-limited, driven
// through a tanh and fed into two or three loops, each a delay line, 96
// stretched allpass stages for the chirp and a one-pole low-pass. After a
// long quiet stretch the tank clears itself and idles until sound returns.
// Built on the engine-building thread; the step and reset run on the audio
// thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

inline constexpr uint32_t kSpringStages = 96;

struct SpringBlock {
  std::array<DelayLine, 3> lines;
  std::vector<double> stage_history_in, stage_history_out;  // [spring][slot][stage]
  double sample_rate = 48000.0;
  uint64_t springs = 2;
  uint64_t stretch = 1;  // K
  double allpass_coefficient = 0.0;
  double dispersion = 0.0;  // D, samples at 1 kHz
  Smoother decay, tone, drive_db, width;
  std::array<uint64_t, 3> line_lengths{};
  std::array<double, 3> loop_times{};
  uint64_t ring_pos = 0;
  std::array<std::array<double, kSpringStages>, 3> stage_inputs{};
  std::array<double, kSpringStages> stage_outputs{};
  std::array<double, 3> feedback_gains{};
  double damping_pole = 0.0;
  std::array<double, 3> damping_states{};
  std::array<double, 3> feedback{};
  std::array<BiquadChannel, 4> input_filters{};
  std::array<std::array<BiquadChannel, 2>, 2> tone_filters{};  // left pair, right pair
  uint64_t quiet_count = 0;
  double drive_key;
  double drive_gain = 0.0;
  uint32_t countdown = 0;
  bool idle = true;
};

// values: decay, tone, drive_db, width, mix. springs is 2 or 3.
SpringBlock spring_new(double sample_rate, uint64_t springs, std::span<const double> values);
SamplePair spring_process(SpringBlock& block, SamplePair in);
void spring_set_tone(SpringBlock& block);
void spring_clear(SpringBlock& block);
void spring_reset(SpringBlock& block);
uint64_t spring_tail(const SpringBlock& block);
// Input and tank quiet for longer than this puts the tank to idle.
uint64_t spring_quiet_limit(const SpringBlock& block);
// 0..3: smoother targets.
void spring_set_param(SpringBlock& block, uint32_t index, double value);

}  // namespace vorn
