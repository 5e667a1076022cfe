// The rotary speaker: mono input split at 800 Hz into a drum band and a horn
// band, each written into its own short line and read by two microphones
// at a delay that follows the rotor's angle (Doppler) with a gain that
// follows its facing; the horn adds a darkening and a back-wall reflection.
// The rotors ramp between slow and fast speeds with their own rise and fall
// times. Built on the engine-building thread; every other call runs on the
// audio thread and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/lanes.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct RotaryRotor {
  double phase = 0.0;  // turns, [0, 1)
  double speed = 0.0;  // turns per second
  double rise = 0.0;   // fraction of the way per sample when speeding up
  double fall = 0.0;   // ... and when slowing down
};

// sine and cosine of a microphone's angle offset.
struct RotaryAngle {
  double sine = 0.0;
  double cosine = 1.0;
};

struct OnePole {
  double pole = 0.0;
  double state = 0.0;
};

struct RotaryBlock {
  DelayLine horn_line;
  DelayLine drum_line;
  double sample_rate = 0.0;
  Smoother speed;
  Smoother horn_slow, horn_fast, drum_slow, drum_fast;
  double horn_rise = 0.0, horn_fall = 0.0, drum_rise = 0.0, drum_fall = 0.0;  // seconds
  Smoother doppler, width;
  Smoother horn_gain;  // linear, 10^(horn_db / 20)
  Smoother reflection;
  RotaryRotor horn, drum;
  double horn_normaliser = 1.0;
  double drum_normaliser = 1.0;
  std::array<RotaryAngle, 4> angles{};  // horn left, horn right, drum left, drum right
  // The 800 Hz split, lanes (drum low-pass, horn high-pass), first and second
  // section; then the horn's own low-pass.
  std::array<BiquadPair, 2> crossover;
  BiquadChannel horn_lowpass;
  std::array<OnePole, 2> direct{};     // 2 kHz darkening, left and right
  std::array<OnePole, 2> reflected{};  // 3 kHz reflection path, left and right
  uint32_t control_countdown = 0;
  bool fast = false;
};

// Gain that makes a rotor's amplitude pattern over one turn of unit power.
double rotary_horn_normaliser(double reflection);
double rotary_drum_normaliser();

// values: the 13 parameters, then mix (the slot's, not read).
RotaryBlock rotary_new(double sample_rate, std::span<const double> values, uint64_t seed);

SamplePair rotary_process(RotaryBlock& block, SamplePair in);
void rotary_idle_tick(RotaryBlock& block);
void rotary_reset(RotaryBlock& block);
bool rotary_at_rest(const RotaryBlock& block);
uint64_t rotary_tail_length(const RotaryBlock& block);

// 0..4, 9, 10, 12: smoother targets; 5..8: rise and fall times, applied at
// once; 11 horn_db: the horn gain's target. Other indices change nothing.
void rotary_set_param(RotaryBlock& block, uint32_t index, double value);

}  // namespace vorn
