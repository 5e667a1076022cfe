// The tape block: soft saturation between pre- and de-emphasis, a delay line
// per channel read at a delay that wow, flutter and two random drifts
// modulate, random level dropouts that grow with age, hiss that follows the
// programme through a gate, and the head bump and high-frequency loss. Built
// on the engine-building thread (the delay lines and the hiss calibration
// happen there); the step, idle tick, reset and setter run on the audio
// thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/block.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

// Twice the largest sum of the four modulation depths, per unit sample rate.
inline constexpr double kTapeMaxDelayPerRate = 0.07665457838472033;

enum TapeParam : uint32_t {
  kTapeWow = 0,
  kTapeWowRate,
  kTapeFlutter,
  kTapeFlutterRate,
  kTapeDrift,
  kTapeBumpDb,
  kTapeBumpHz,
  kTapeHfLoss,
  kTapeHissDb,
  kTapeAge,
  kTapeSaturationDb,
  kTapeParamCount,
};

// A first-order section in transposed form: p = b0 x + s, s = b1 x - a1 p.
struct TapeEmphasis {
  double b0 = 1.0, b1 = 0.0, a1 = 0.0, s = 0.0;
};

// A held random value through two one-pole stages.
struct TapeDrift {
  Pcg32 generator;
  double held = 0.0;
  double stage1 = 0.0;
  double stage2 = 0.0;
  double coefficient = 0.0;
  uint32_t countdown = 0;
  uint32_t hold = 1;
};

// Depth order: wow sine, wow drift, flutter, flutter drift.
inline constexpr uint32_t kTapeDepths = 4;

struct TapeBlock {
  DelayLine line_left;
  DelayLine line_right;
  double sample_rate = 0.0;
  std::array<Smoother, kTapeParamCount> params{};
  TapeEmphasis pre_left, pre_right, de_left, de_right;
  double wow_phase = 0.0;
  double flutter_phase1 = 0.25;
  double flutter_phase2 = 0.6;
  TapeDrift wow_drift;
  TapeDrift flutter_drift;
  std::array<double, kTapeDepths> depth{};  // samples
  std::array<double, kTapeDepths> depth_target{};
  BiquadSection bump;
  BiquadSection loss;
  std::array<Pcg32, 2> hiss_generator{};
  double hiss_coefficient = 0.0;  // one-pole low-pass whose residue is a 400 Hz high-pass
  std::array<double, 2> hiss_state{};
  BiquadSection hiss_section;  // 9 kHz low-pass
  double hiss_norm = 1.0;      // 1 / RMS of the filtered generator
  double gate = 0.0;
  uint64_t gate_hold = 0;  // quiet samples before the hiss fades
  uint64_t quiet = 0;      // starts at its maximum: silence alone never hisses
  double gate_rise = 0.0;
  double gate_fall = 0.0;
  Pcg32 dropout_generator;
  double dropout_envelope = 1.0;
  double dropout_target = 1.0;
  double dropout_coefficient = 0.0;
  double dropout_chance = 0.0;  // per sample: 0.4 age^2 / rate, kept by tape_update
  uint32_t dropout_hold = 0;
  uint64_t hiss_key = ~0ull;  // bits of the hiss_db / saturation_db each cache belongs to
  double hiss_gain = 0.0;
  uint64_t saturation_key = ~0ull;
  double saturation_level = 0.0;
  uint32_t control_countdown = 0;
};

// values: the eleven parameters in order, then mix (not read).
TapeBlock tape_new(double sample_rate, uint64_t seed, std::span<const double> values);

void tape_control_tick(TapeBlock& block);
void tape_update(TapeBlock& block);
double tape_dropout_step(TapeBlock& block);

SamplePair tape_process(TapeBlock& block, SamplePair in);
void tape_idle_tick(TapeBlock& block);
void tape_reset(TapeBlock& block);
bool tape_at_rest(const TapeBlock& block);
uint64_t tape_tail_length(const TapeBlock& block);

// Index j sets the j-th smoother's target.
void tape_set_param(TapeBlock& block, uint32_t index, double value);

}  // namespace vorn
