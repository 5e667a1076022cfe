// The saturation block: drives a stereo signal into a tape, tube or
// transformer curve at the base rate or oversampled 2x or 4x, removes the
// bias offset and normalises the small-signal gain, keeps the output power
// near the input power, then applies the output gain and the tone low-pass.
// A 2x block moves itself to its 4x path while the drive is high. Built on
// the engine-building thread (all shaper state is allocated there); the step,
// idle tick, reset and setter run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"
#include "dsp/src/waveshaper.h"

namespace vorn {

enum class SaturationCurve : uint8_t { Tape = 0, Tube = 1, Transformer = 2 };

// The curve function itself, as the table and the operating point use it.
double saturation_curve(SaturationCurve curve, double x);

inline constexpr uint32_t kSaturationAlign =
    64;  // lines the 2x path up with the 4x one (a power of two)
inline constexpr uint32_t kSaturationLatency = 192;  // either oversampled path
inline constexpr uint32_t kSaturationSwitch = 512;   // samples a 2x/4x switch runs both paths

// The oversampled shaper state. A 4x block uses only the quad pair.
struct SaturationStage {
  OversampledShaper left;
  OversampledShaper right;
  OversampledShaper4x quad_left;
  OversampledShaper4x quad_right;
  std::array<float, kSaturationAlign> align_left{};
  std::array<float, kSaturationAlign> align_right{};
  uint64_t align_position = 0;
  uint32_t switch_count = 0;  // 0 when no switch runs, else 1..512
  bool quad_active = false;   // a 2x block currently on its 4x path
};

struct SaturationBlock {
  uint32_t oversampling = 2;           // 1, 2 or 4
  std::vector<SaturationStage> stage;  // one when oversampled, else none
  ShaperCurve curve;                   // 8193 points over -8..8, read at x / 8
  OversamplingFir fir;
  std::vector<std::array<double, 2>> power_history;  // squared inputs, 192 late when oversampled
  uint64_t power_position = 0;
  double sample_rate = 0.0;
  Smoother drive_db;             // 30 ms
  Smoother bias;                 // 30 ms
  Smoother tone;                 // 30 ms
  Smoother output_db;            // 20 ms, stepped every sample
  double operating_value = 0.0;  // f(b)
  double operating_scale = 1.0;  // 1 / (f'(b) * drive)
  std::array<double, 2> tone_coefficient{};
  std::array<double, 2> tone_state{};
  BiquadSection pre_filter;   // transformer: 110 Hz shelf +4 dB
  BiquadSection post_filter;  // transformer: the same shelf -4 dB
  double dc_coefficient = 0.0;
  double dc_normal = 0.0;  // 8 Hz pole
  double dc_fast = 0.0;    // 80 Hz pole, after 5 ms of silence
  std::array<double, 2> dc_input{};
  std::array<double, 2> dc_output{};
  double input_power = 0.0;
  double output_power = 0.0;
  double compensation = 1.0;
  double initial_compensation = 1.0;
  double power_coefficient = 0.0;
  uint64_t drive_key = ~0ull;  // bits of the dB value each gain belongs to
  double drive_gain = 1.0;
  uint64_t output_key = ~0ull;
  double output_gain = 1.0;
  uint32_t silent_count = 0;
  uint32_t silent_limit = 0;
  uint32_t control_countdown = 0;
  SaturationCurve curve_kind = SaturationCurve::Tape;
};

// The gain that brings a -18 dBFS Gaussian signal, shaped and normalised at
// the operating point, back to its own level (0.5..64).
double saturation_level_match(SaturationCurve curve, double drive_db, double bias);

// values: drive_db, bias, tone, output_db, mix (not read). oversampling 1, 2 or 4.
SaturationBlock saturation_new(double sample_rate, SaturationCurve curve, uint32_t oversampling,
                               std::span<const double> values);

SamplePair saturation_process(SaturationBlock& block, SamplePair in);

// The shaper alone on one pair of shaper inputs (what the step runs between
// drive and DC blocker), including the 2x block's own path switching.
SamplePair saturation_shape(SaturationBlock& block, float left, float right);
void saturation_idle_tick(SaturationBlock& block);
void saturation_reset(SaturationBlock& block);
bool saturation_at_rest(const SaturationBlock& block);
inline uint64_t saturation_tail_length(const SaturationBlock& block) {
  return block.oversampling == 1 ? 0 : 576;
}

// 0 drive_db, 1 bias, 2 tone, 3 output_db: smoother targets.
void saturation_set_param(SaturationBlock& block, uint32_t index, double value);

}  // namespace vorn
