// The motion filter: a resonant state-variable low-pass per channel whose
// cutoff follows a slow sine blended with a smoothed random drift (the right
// channel's sine lagging by up to half a cycle), and a slower sine that moves
// the stereo balance. Sines, powers and tangents run at the 16-sample control
// rate; per sample the filter's gain glides linearly. Built on the
// engine-building thread; every other call runs on the audio thread and
// allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

enum class MotionParam : uint32_t { Frequency = 0, Depth, Rate, Drift, Spread, Q, Pan };
inline constexpr uint32_t kMotionParamCount = 7;

struct MotionDrift {
  Pcg32 rng;
  double target = 0.0;  // held random value in [-1, 1)
  double value = 0.0;   // second smoothing stage
  double stage = 0.0;   // first smoothing stage
  double coefficient = 0.0;
  uint32_t hold = 0;  // control updates until the next draw
  uint32_t period = 1;
};

struct MotionBlock {
  std::array<MotionDrift, 2> drifts;
  std::array<double, 2> ic1{};
  std::array<double, 2> ic2{};
  std::array<double, 2> g{};          // tan(pi fc / sr), gliding between updates
  std::array<double, 2> increment{};  // per sample
  std::array<double, 2> cutoff{};     // Hz, as last computed
  std::array<double, 2> pan_gain{1.0, 1.0};
  double sample_rate = 0.0;
  std::array<Smoother, kMotionParamCount> params{};
  double filter_phase = 0.0;
  double pan_phase = 0.0;
  uint32_t control_countdown = 0;
};

// values: the 7 parameters, then mix (the slot's, not read).
MotionBlock motion_new(double sample_rate, std::span<const double> values, uint64_t seed);

SamplePair motion_process(MotionBlock& block, SamplePair in);
void motion_idle_tick(MotionBlock& block);
void motion_reset(MotionBlock& block);
bool motion_at_rest(const MotionBlock& block);
uint64_t motion_tail_length(const MotionBlock& block);

// Parameter j (0..6) sets the target of its smoother; other indices change nothing.
void motion_set_param(MotionBlock& block, uint32_t index, double value);

}  // namespace vorn
