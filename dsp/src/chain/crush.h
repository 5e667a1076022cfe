// The bit and sample-rate reducer ("crush"): samples its input at an
// adjustable rate with optional jitter of the period, quantises and holds.
// The "sampler" filter option low-passes the input first. Built on the
// engine-building thread; the step, setter and reset run on the audio thread
// and allocate nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/block.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct CrushBlock {
  double sample_rate = 48000.0;
  Smoother rate, bits, jitter;  // 50 ms each
  Pcg32 rng;
  double phase = 1.0;  // reaching 1 takes a new value
  double period_factor = 1.0;
  double held_left = 0.0, held_right = 0.0;
  BiquadChannel antialias[4];  // left first, left second, right first, right second
  uint32_t countdown = 0;
  uint8_t filter = 0;  // 0 none, 1 sampler
};

// Lowpass at min(0.45 * sample_rate, 0.45 * sampling_rate).
BiquadCoeffs crush_set_antialias(double sample_rate, double sampling_rate, double q);

// values: rate, bits, jitter, mix.
CrushBlock crush_new(double sample_rate, uint8_t filter, uint64_t seed,
                     std::span<const double> values);
SamplePair crush_process(CrushBlock& block, SamplePair in);
void crush_reset(CrushBlock& block);
// 0 rate, 1 bits, 2 jitter: smoother targets.
void crush_set_param(CrushBlock& block, uint32_t index, double value);

}  // namespace vorn
