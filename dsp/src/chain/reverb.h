// The algorithmic room reverb: band-limited, predelayed input with eight early
// taps, four allpass diffusers per channel and an eight-line Hadamard feedback
// network with per-line damping and bass shelves, four slowly modulated lines
// and a mid/side stage that can fold the stereo bass to the middle. Size and
// predelay changes crossfade between old and new line lengths over 30 ms.
// Built on the engine-building thread (all lines sized there for the largest
// size, predelay and modulation); every other call runs on the audio thread
// and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/fdn.h"
#include "dsp/src/chain/lanes.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

// Parameter order of the block's values.
enum class ReverbParam : uint32_t {
  Size = 0,
  Decay,
  Predelay,
  Damping,
  DampingHz,
  Diffusion,
  Modulation,
  Width,
  Early,
  LowCut,
  HighCut,
  MonoBelow,
  BassRatio,
};
inline constexpr uint32_t kReverbParamCount = 13;

// Eight feedback-line delays, eight early-tap delays, the predelay (samples).
struct ReverbDelaySet {
  std::array<uint64_t, 8> lines{};
  std::array<uint64_t, 8> taps{};
  uint64_t predelay = 0;
  bool operator==(const ReverbDelaySet&) const = default;
};

// One first-order shelf per feedback line, kept side by side so that the
// eight run as four pairs: y = b0 x + b1 x1 - a1 y1, flushed below 1e-30.
struct ReverbLineFilters {
  alignas(16) std::array<double, 8> b0{}, b1{}, a1{}, x1{}, y1{};
};

struct ReverbDiffuser {
  DelayLine line;
  uint64_t delay = 0;
};

struct ReverbBlock {
  std::array<DelayLine, 2> predelay_lines;
  std::array<ReverbDiffuser, 4> diffusers_left;
  std::array<ReverbDiffuser, 4> diffusers_right;
  std::array<DelayLine, 8> lines;
  double sample_rate = 0.0;
  std::array<Smoother, kReverbParamCount> params{};
  BiquadPair low_cut_filters;   // lanes left, right
  BiquadPair high_cut_filters;  // lanes left, right
  // The bass fold's four two-section cascades, lanes (side, mid): the
  // high-passes and the low-passes, first and second section.
  std::array<BiquadPair, 2> fold_highpass;
  std::array<BiquadPair, 2> fold_lowpass;
  double mid_low_power = 0.0;
  double side_low_power = 0.0;
  double power_coefficient = 0.0;
  // The size and predelay targets the last delay set was computed from; a
  // control update computes a new set only when a target moved (NaN: never).
  double set_size = 0.0;
  double set_predelay = 0.0;
  ReverbDelaySet current_delays;
  ReverbDelaySet target_delays;
  double fade = 1.0;  // 1 when no crossfade runs
  double fade_step = 0.0;
  std::array<double, 8> read_states{};  // lines 1, 3, 5, 7: (current read, target read) pairs
  ReverbLineFilters damping_filters;
  ReverbLineFilters bass_filters;
  std::array<double, 4> lfo_phases{};
  // sin and cos of 2 pi x each phase, taken exactly at every control update
  // and turned by the per-sample rotation in between, so a sample costs no sine.
  std::array<double, 4> lfo_sin{};
  std::array<double, 4> lfo_cos{};
  std::array<double, 4> lfo_turn_sin{};
  std::array<double, 4> lfo_turn_cos{};
  double output_gain = 0.0;
  uint64_t cross_offset = 1;
  uint32_t control_countdown = 0;
};

// Lengths the block allocates at a rate (exposed for the sizing checks).
uint64_t reverb_feedback_line_length(double sample_rate, uint32_t line);

// The delay set for a size and a predelay (seconds) at a rate.
ReverbDelaySet reverb_delay_set(double sample_rate, double size, double predelay);

// values: the 13 parameters, then mix (the slot's, not read).
ReverbBlock reverb_new(double sample_rate, std::span<const double> values, uint64_t seed);

SamplePair reverb_process(ReverbBlock& block, SamplePair in);
void reverb_idle_tick(ReverbBlock& block);
void reverb_reset(ReverbBlock& block);
bool reverb_at_rest(const ReverbBlock& block);
uint64_t reverb_tail_length(const ReverbBlock& block);

// Parameter j (0..12) sets the target of its smoother; other indices change nothing.
void reverb_set_param(ReverbBlock& block, uint32_t index, double value);

}  // namespace vorn
