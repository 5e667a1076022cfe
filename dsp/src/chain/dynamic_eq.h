// The dynamic equaliser ("dynamic_eq"): 1 to 8 peak or shelf bands in series
// whose gains move with the key's level in each band's own region. Built on
// the engine-building thread; the step, setter and reset run on the audio
// thread and allocate nothing.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/dynamics.h"
#include "dsp/src/chain/mod_kinds.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct DynamicEqBand {
  Smoother frequency, q, threshold_db, ratio, attack, release, range_db, gain_db;
  double attack_coefficient = 0.0;
  double release_coefficient = 0.0;
  BiquadSection detector;
  BiquadSection main;
  double dynamic_gain = 0.0;   // dB, never above 0
  double designed_gain = 0.0;  // dB the main filter was last designed with
  uint8_t mode = 0;            // 0 compress, 1 expand
  uint8_t shape = 0;           // 0 peak, 1 low shelf, 2 high shelf
};

struct DynamicEqBlock {
  DynamicsKey key;
  std::vector<DynamicEqBand> bands;
  double sample_rate = 48000.0;
  Smoother knee_db;
  uint32_t countdown = 0;
};

// values: knee_db, key_highpass, key_lowpass, key_decay, key_gain_db, then
// eight per band (frequency, q, threshold_db, ratio, attack, release,
// range_db, gain_db), then the mix.
DynamicEqBlock dynamic_eq_new(double sample_rate, KeySource key,
                              std::span<const DynamicBandOption> bands,
                              std::span<const double> values);
void dynamic_eq_control_tick(DynamicEqBlock& block);
SamplePair dynamic_eq_process(DynamicEqBlock& block, SamplePair in, const KeySignals& keys);
void dynamic_eq_reset(DynamicEqBlock& block);
void dynamic_eq_set_param(DynamicEqBlock& block, uint32_t index, double value);

}  // namespace vorn
