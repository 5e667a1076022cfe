// The flanger ("flanger"): each channel mixed with a copy of itself read at a
// swept short delay through a windowed-sinc interpolator, with a soft-limited,
// low-passed feedback path; through zero, the reference is itself delayed so
// the sweep crosses zero. Built on the engine-building thread; the step and
// reset run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

using FlangerKernelRow = std::array<float, 16>;

// Delay the swept reads, the reference and the feedback tap never go below:
// the 16-tap window then reaches back no further than the sample written last.
inline constexpr double kFlangerMinimumRead = 8.0;

struct FlangerBlock {
  DelayLine left_line, right_line;
  std::vector<FlangerKernelRow> table;  // 257 rows, fractional delay p / 256
  double sample_rate = 48000.0;
  Smoother delay, depth, rate, feedback, spread, tone;
  double phase = 0.0;
  std::array<double, 2> read_delay{}, increment{};
  double centre = 0.0, centre_increment = 0.0;
  std::array<std::array<float, 8>, 2> dry{};
  uint32_t dry_index = 0;
  std::array<double, 2> fed_back{};
  double tone_coefficient = 0.0;
  std::array<double, 2> tone_state{};
  std::array<uint32_t, 2> silent{};
  double tap_offset = 0.0;
  uint32_t countdown = 0;
  bool through_zero = false;
};

FlangerKernelRow flanger_kernel_row(uint32_t p);
// Windowed-sinc read at delay d >= 0 (age 0 the sample written last).
float flanger_read(const std::vector<FlangerKernelRow>& table, const DelayLine& line, double d);

// values: delay, depth, rate, feedback, spread, tone, mix. Latency 8.
FlangerBlock flanger_new(double sample_rate, bool through_zero, std::span<const double> values);
SamplePair flanger_process(FlangerBlock& block, SamplePair in);
void flanger_reset(FlangerBlock& block);
uint64_t flanger_tail_length(const FlangerBlock& block);
// 0..5: smoother targets.
void flanger_set_param(FlangerBlock& block, uint32_t index, double value);

}  // namespace vorn
