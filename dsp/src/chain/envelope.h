// The envelope filter block (auto-wah): a level follower on the input moves
// the cutoff of a resonant state-variable low-pass or band-pass by up to
// "range" octaves. Built on the engine-building thread; the step (also the
// idle step, on silence), reset and setter run on the audio thread and
// allocate nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct EnvelopeFilterBlock {
  double sample_rate = 0.0;
  Smoother frequency;        // 30 ms
  Smoother range;            // 30 ms, octaves
  Smoother q;                // 30 ms
  double sensitivity = 1.0;  // linear, applied at once
  double attack = 0.0;       // seconds
  double release = 0.0;
  double attack_coefficient = 0.0;
  double release_coefficient = 0.0;
  double envelope = 0.0;
  double g = 0.0;       // prewarped frequency coefficient in use
  double g_step = 0.0;  // per-sample increment toward the next one
  double cutoff = 0.0;  // Hz
  double s1_left = 0.0, s2_left = 0.0, s1_right = 0.0, s2_right = 0.0;
  uint32_t control_countdown = 0;
  uint8_t bandpass = 0;
};

// shape 0 lowpass, 1 bandpass. values: frequency, range, sensitivity_db,
// attack, release, q, mix (not read).
EnvelopeFilterBlock envelope_filter_new(double sample_rate, uint8_t shape,
                                        std::span<const double> values);

double envelope_filter_cutoff(const EnvelopeFilterBlock& block);
double svf_prewarp(const EnvelopeFilterBlock& block, double frequency);

SamplePair envelope_filter_process(EnvelopeFilterBlock& block, SamplePair in);
inline void envelope_filter_idle_tick(EnvelopeFilterBlock& block) {
  envelope_filter_process(block, SamplePair{});
}

void envelope_filter_reset(EnvelopeFilterBlock& block);
bool envelope_filter_at_rest(const EnvelopeFilterBlock& block);

// 0 frequency, 1 range, 5 q: smoother targets; 2 sensitivity_db, 3 attack and
// 4 release take effect at once.
void envelope_filter_set_param(EnvelopeFilterBlock& block, uint32_t index, double value);

}  // namespace vorn
