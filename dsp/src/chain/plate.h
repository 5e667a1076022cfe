// The plate reverb: mono input, low cut and a fixed 12 kHz low-pass, a
// predelay that crossfades when it moves, a 64-stage pipelined allpass
// cascade for the plate's dispersion, and an eight-line Hadamard tank whose
// lines each carry eight allpass stages and a damping shelf. Stereo comes from
// the even and odd lines. Built on the engine-building thread; every other
// call runs on the audio thread and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/fdn.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

enum class PlateParam : uint32_t { Decay = 0, Predelay, Damping, DampingHz, LowCut, Width };
inline constexpr uint32_t kPlateParamCount = 6;

// Eight first-order allpass chains of eight stages each, run side by side:
// entry [i][g] is stage i of chain g. Stage: y = c (x + y1) - x1, flushed
// below 1e-30. Kept stage-major so one stage of all eight chains is one
// vector operation. A stage's previous input is its predecessor's previous
// output, so only the first stage keeps one of its own.
struct AllpassBank {
  std::array<std::array<double, 8>, 8> c{};
  std::array<double, 8> x1{};  // previous input of stage 0
  std::array<std::array<double, 8>, 8> y1{};
};

struct PlateBlock {
  DelayLine predelay_line;
  std::array<DelayLine, 8> lines;
  double sample_rate = 0.0;
  std::array<Smoother, kPlateParamCount> params{};
  BiquadChannel input_highpass;
  BiquadChannel input_lowpass;
  uint64_t predelay_current = 0;
  uint64_t predelay_target = 0;
  AllpassBank diffuser;                      // chain g is diffuser group g
  std::array<double, 8> diffuser_outputs{};  // each group's output of the latest sample
  AllpassBank dispersion;                    // chain k belongs to line k
  std::array<uint64_t, 8> line_lengths{};
  std::array<FirstOrderSection, 8> damping_filters{};
  double output_gain = 0.0;
  uint32_t fade_remaining = 0;  // samples left in a predelay crossfade
  uint32_t control_countdown = 0;
};

// values: the 6 parameters, then mix (the slot's, not read).
PlateBlock plate_new(double sample_rate, std::span<const double> values);

SamplePair plate_process(PlateBlock& block, SamplePair in);
void plate_idle_tick(PlateBlock& block);
void plate_reset(PlateBlock& block);
bool plate_at_rest(const PlateBlock& block);
uint64_t plate_tail_length(const PlateBlock& block);

// Parameter j (0..5) sets the target of its smoother; other indices change nothing.
void plate_set_param(PlateBlock& block, uint32_t index, double value);

}  // namespace vorn
