/*
 * Splits each stereo sample into mid and side, high-passes the side when a bass-mono cutoff is
 * set, scales it by the width and recombines both. Parameter changes only move smoother targets;
 * the process step walks the current values towards them and redesigns the filters as the cutoff
 * moves.
 */
#include "dsp/src/chain/width.h"

#include <algorithm>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

// Below 1 Hz the side filter is off, so the design never goes lower.
constexpr double kBassMonoFloorHz = 1.0;

void design_side(WidthBlock& b) {
  const double e = std::max(b.bass_mono.current, kBassMonoFloorHz);
  const auto s1 = biquad_design(FilterShape::Highpass, b.sample_rate, e, 0.5412, 0.0);
  const auto s2 = biquad_design(FilterShape::Highpass, b.sample_rate, e, 1.3066, 0.0);
  // The chain has checked rate and range, so the designs cannot fail.
  if (s1.ok()) biquad_channel_set(b.side_section1, s1.value);
  if (s2.ok()) biquad_channel_set(b.side_section2, s2.value);
}

}  // namespace

// Reads values[0] and values[1] unchecked, so the span must hold at least two entries.
WidthBlock width_new(double sample_rate, std::span<const double> values) {
  WidthBlock b{};
  b.sample_rate = sample_rate;
  b.width = smoother_new(values[0], smoother_coefficient(0.03, sample_rate));
  b.bass_mono = smoother_new(values[1], smoother_coefficient(0.05, sample_rate));
  b.control_countdown = 0;
  design_side(b);
  return b;
}

SamplePair width_process(WidthBlock& b, SamplePair in) {
  // The due test stands first so that it runs on every sample, also while the cutoff is settled.
  if (control_countdown_due(b.control_countdown) && b.bass_mono.current != b.bass_mono.target) {
    smoother_advance(b.bass_mono, kControlPeriod);
    design_side(b);  // filter states are kept
  }
  smoother_step(b.width);
  float side = (in.left - in.right) * 0.5f;
  if (b.bass_mono.current >= kBassMonoFloorHz) {
    side = static_cast<float>(biquad_channel_process(b.side_section1, static_cast<double>(side)));
    side = static_cast<float>(biquad_channel_process(b.side_section2, static_cast<double>(side)));
  }
  const float mid = (in.left + in.right) * 0.5f;
  // Width 1 gives the input back and 0 gives mono: with left 1, right 0.5 and no filtering, width
  // 2 yields 1.25 and 0.25.
  const float w = static_cast<float>(b.width.current) * side;
  return {mid + w, mid - w};
}

// Clears filter memory only; the smoothers keep their values and targets.
void width_reset(WidthBlock& b) {
  biquad_channel_clear(b.side_section1);
  biquad_channel_clear(b.side_section2);
}

bool width_at_rest(const WidthBlock& b) {
  return biquad_channel_at_rest(b.side_section1) && biquad_channel_at_rest(b.side_section2);
}

void width_set_param(WidthBlock& b, uint32_t index, double value) {
  if (index == 0)
    b.width.target = value;
  else if (index == 1)
    b.bass_mono.target = value;
}

}  // namespace vorn
