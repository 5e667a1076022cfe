// The instrument amplifier ("amp"): a biased tube preamp at twice the rate, a
// DC blocker, a level match, a passive three-knob tone stack, a sagging power
// stage, the output gain and a loudspeaker cabinet, each channel on its own.
// Built on the engine-building thread; the step and reset run on the audio
// thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"
#include "dsp/src/waveshaper.h"

namespace vorn {

// Previous input of an antiderivative shaper and the antiderivative there.
struct AdaaState {
  double x0 = 0.0;
  double r0 = 0.0;
};

struct AmpBlock {
  OversamplingFir fir;
  double sample_rate = 48000.0;
  Smoother drive_db, bass, mid, treble, sag, output_db;
  std::array<OversampledShaper, 2> preamp{};
  double dc_pole = 0.0;
  std::array<double, 2> dc_in{}, dc_out{};
  std::array<std::array<double, 3>, 2> tone_state{};
  std::array<double, 7> tone{};  // B0, B1, B2, B3, A1, A2, A3 divided by A0
  double tone_gain = 1.0;
  std::array<std::array<BiquadChannel, 6>, 2> cabinet{};
  double cabinet_correction = 1.0;
  double drive_gain = 1.0;
  double output_gain = 1.0;
  double sag_envelope = 0.0, sag_attack = 0.0, sag_release = 0.0;
  std::array<AdaaState, 2> preamp_adaa{}, power_adaa{};
  double input_power = 0.0, output_power = 0.0, compensation = 1.0, power_coefficient = 0.0;
  uint32_t countdown = 0;
  uint8_t cabinet_tag = 0;  // 0 combo, 1 suitcase, 2 bass, 3 none
};

// r(x) = x (27 + x^2) / (27 + 9 x^2) on x clamped to [-3, 3], and its slope.
struct RationalTanh {
  double value, slope;
};
RationalTanh rational_tanh_slope(double x);
double rational_tanh_antiderivative(double x);

// Product of the cabinet's six section magnitudes at the frequency.
double amp_cabinet_gain(uint8_t cabinet, double sample_rate, double frequency);

// values: drive_db, bass, mid, treble, sag, output_db, mix. Latency 128.
AmpBlock amp_new(double sample_rate, uint8_t cabinet, std::span<const double> values);
void amp_tone_stack(AmpBlock& block);
SamplePair amp_process(AmpBlock& block, SamplePair in);
void amp_reset(AmpBlock& block);
// 0..5: smoother targets.
void amp_set_param(AmpBlock& block, uint32_t index, double value);

}  // namespace vorn
