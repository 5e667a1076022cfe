// The static equaliser block: one to eight bands, each a high-pass, low-pass,
// shelf, peak or band-pass of one section (two for a 24 dB per octave high- or
// low-pass), with smoothed frequency, q and gain. Built on the engine-building
// thread; the step, idle tick, reset and setter run on the audio thread and
// allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/mod_kinds.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

enum class EqBandShape : uint8_t {
  Highpass = 0,
  Lowpass = 1,
  LowShelf = 2,
  HighShelf = 3,
  Peak = 4,
  Bandpass = 5,
};

inline constexpr uint32_t kEqBandLimit = 8;

struct EqBand {
  Smoother frequency;  // 30 ms each, whatever the descriptors say
  Smoother q;
  Smoother gain_db;
  BiquadSection section1;
  BiquadSection section2;  // run only by a 24 dB high- or low-pass
  uint64_t stage_count = 1;
  EqBandShape shape = EqBandShape::Peak;
  uint8_t slope = 12;
};

struct EqBlock {
  std::array<EqBand, kEqBandLimit> bands{};
  uint32_t band_count = 0;
  double sample_rate = 0.0;
  uint32_t control_countdown = 0;
};

struct EqBandDesign {
  BiquadCoeffs section1;
  BiquadCoeffs section2;
  uint64_t stage_count = 1;
};

EqBandDesign eq_band_design(EqBandShape shape, uint8_t slope, double sample_rate, double frequency,
                            double q, double gain_db);

// values: frequency, q, gain_db per band, then mix (not read). The chain has
// checked 1..8 bands.
EqBlock eq_new(double sample_rate, std::span<const EqBandOption> bands,
               std::span<const double> values);

void eq_control_tick(EqBlock& block);
SamplePair eq_process(EqBlock& block, SamplePair in);
void eq_idle_tick(EqBlock& block);
void eq_reset(EqBlock& block);
bool eq_at_rest(const EqBlock& block);

// Index p goes to band p / 3: frequency, q, gain_db. A band that does not
// exist ignores it.
void eq_set_param(EqBlock& block, uint32_t index, double value);

}  // namespace vorn
