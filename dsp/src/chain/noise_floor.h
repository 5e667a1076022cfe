// The noise floor of old equipment ("noise_floor"): tone-shaped hiss, mains
// hum with harmonics, rumble and random crackles added to the signal, which
// itself passes unchanged; with "follow" the noise lives only while the
// programme does and a while after. Built on the engine-building thread; the
// step and setter run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

// The last smoothed dB value converted (its bits) and its linear factor.
struct DbCache {
  uint64_t bits = ~uint64_t{0};
  double linear = 0.0;
};

struct NoiseFloorBlock {
  DbCache hiss_cache, hum_cache, rumble_cache, crackle_cache;
  double tone_b = 0.0;
  std::array<double, 2> tone_state{};
  double tone_norm = 1.0;
  std::array<Pcg32, 2> hiss_rng{};
  double hum_phase = 0.0;
  std::array<double, 7> hum_amp{};
  double hum_norm = 1.0;
  Pcg32 rumble_rng;
  double c18 = 0.0, c6 = 0.0;
  double s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double rumble_norm = 1.0;
  Pcg32 crackle_rng;
  double crackle = 0.0;
  double crackle_decay = 0.0;
  double pan_left = 0.0, pan_right = 0.0;
  double c7k = 0.0;
  std::array<double, 2> crackle_state{};
  double sample_rate = 48000.0;
  // hiss_db, hiss_tone, hum_db, hum_hz, hum_harmonics, crackle, crackle_db, rumble_db, follow
  std::array<Smoother, 9> params{};
  double envelope = 0.0;
  uint64_t hold = 0;
  uint64_t quiet = ~uint64_t{0};
  double rise = 0.0, fall = 0.0;
  uint32_t countdown = 0;
};

NoiseFloorBlock noise_floor_new(std::span<const double> values, double sample_rate, uint64_t seed);
void noise_floor_control_tick(NoiseFloorBlock& block);
void noise_floor_update(NoiseFloorBlock& block);
SamplePair noise_floor_process(NoiseFloorBlock& block, SamplePair in);
uint64_t noise_floor_tail_length(const NoiseFloorBlock& block);
// 0..8: smoother targets.
void noise_floor_set_param(NoiseFloorBlock& block, uint32_t index, double value);

}  // namespace vorn
