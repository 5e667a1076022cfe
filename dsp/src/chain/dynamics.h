// What the keyed dynamics blocks share, and the compressor block. The key
// section chooses what the detector hears (the block's own input, the note or
// beat pulse, or a track), filters it and applies the key gain; the gain
// computer, range clamp and follower turn a level into a gain change in dB.
// Constructors run on the engine-building thread; everything else on the
// audio thread, without allocating.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/mod_kinds.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct DynamicsKey {
  uint64_t source = 0;  // KeySourceTag
  uint64_t track = 0;   // for a track key only
  BiquadSection highpass;
  BiquadSection lowpass;
  Smoother key_highpass;  // Hz, 30 ms; the filter runs from 1 Hz up
  Smoother key_lowpass;   // Hz, 30 ms; the filter runs below 20000 Hz
  Smoother key_decay;     // s, 20 ms
  Smoother key_gain_db;   // dB, 20 ms
  double envelope = 0.0;  // the decaying note or beat level
  double decay_coefficient = 0.0;
  uint64_t gain_key = ~0ull;  // bits of the key_gain_db the linear gain belongs to (a NaN at first)
  double gain_linear = 0.0;
};

DynamicsKey dynamics_key_filters(double sample_rate, KeySource source, double key_highpass,
                                 double key_lowpass, double key_decay, double key_gain_db);

// The key pair of one sample.
SamplePair dynamics_detector_input(DynamicsKey& key, SamplePair in, const KeySignals& signals);

// The key section's share of its owner's control update.
void dynamics_gain_update(DynamicsKey& key, double sample_rate);

// Filter states and envelope to 0; smoothers, coefficients and the cache stay.
void dynamics_key_reset(DynamicsKey& key);

// 20 log10 of the level, silence floored at -240 dB.
double dynamics_level_db(double level);

enum class DynamicsMode : uint8_t { Compress = 0, Expand = 1 };

// Gain change in dB (never above 0) for a level against threshold, ratio and
// knee width.
double dynamics_gain_computer(DynamicsMode mode, double level_db, double threshold_db, double ratio,
                              double knee_db);

// max(gain, -range); a NaN range leaves the gain.
inline double dynamics_range_clamp(double gain_db, double range_db) {
  const double floor = -range_db;
  return floor != floor ? gain_db : (gain_db > floor ? gain_db : floor);
}

// exp(-1 / (max(time, 1e-5) * rate)): the fraction kept per sample.
double dynamics_time_coefficient(double seconds, double sample_rate);

// One follower step toward target; a release back to exactly 0 dB ends there.
inline double dynamics_follow(double state, double target, double attack_coefficient,
                              double release_coefficient) {
  const double c = state > target ? attack_coefficient : release_coefficient;
  double s = target + (state - target) * c;
  if (target == 0.0 && s > -1e-9) s = 0.0;
  return s;
}

struct CompressorBlock {
  DynamicsKey key;
  double sample_rate = 0.0;
  Smoother threshold_db;  // 20 ms each
  Smoother ratio;
  Smoother knee_db;
  Smoother attack;
  Smoother release;
  Smoother makeup_db;
  Smoother range_db;
  double attack_coefficient = 0.0;
  double release_coefficient = 0.0;
  double mean_square = 0.0;
  double rms_coefficient = 0.0;  // 10 ms
  double gain_db = 0.0;          // follower state
  uint64_t level_key = ~0ull;    // bits of the cached level, and its dB
  double level_db = 0.0;
  uint64_t total_key = ~0ull;  // bits of the cached total gain in dB, and its linear value
  double total_linear = 0.0;
  uint32_t control_countdown = 0;
  uint8_t detector = 0;  // 0 peak, 1 rms
};

// values: threshold_db, ratio, knee_db, attack, release, makeup_db, range_db,
// key_highpass, key_lowpass, key_decay, key_gain_db, mix (not read).
CompressorBlock compressor_block_new(double sample_rate, KeySource source, uint8_t detector,
                                     std::span<const double> values);

void compressor_block_control_tick(CompressorBlock& block);
SamplePair compressor_block_process(CompressorBlock& block, SamplePair in,
                                    const KeySignals& signals);
void compressor_block_idle_tick(CompressorBlock& block);
void compressor_block_reset(CompressorBlock& block);
// A compressor listening to itself outputs zero on zero input whatever its
// gain; any other key keeps it awake.
bool compressor_block_at_rest(const CompressorBlock& block);
// 0..6 the block's smoothers, 7..10 the key section's.
void compressor_block_set_param(CompressorBlock& block, uint32_t index, double value);

}  // namespace vorn
