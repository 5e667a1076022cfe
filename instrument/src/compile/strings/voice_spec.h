// The compiled voice of the strings family: expression-slot indices into the
// instrument's table, a few constants and a copy of the instrument's
// modulators. A plain value owned by the compiled instrument; read-only once
// compiled.
#pragma once
#include <array>
#include <cstdint>

#include "instrument/src/compile/blocks/blocks.h"
#include "instrument/src/compile/blocks/modulators.h"
#include "instrument/src/compile/blocks/noise_source.h"

namespace vorn {

// Oscillator codes of the engine's source slots.
inline constexpr std::uint8_t strings_wave_sine_table = 0;
inline constexpr std::uint8_t strings_wave_square = 1;
inline constexpr std::uint8_t strings_wave_sawtooth = 2;
inline constexpr std::uint8_t strings_wave_triangle = 3;

struct StringSourceSpec {
  std::uint64_t ratio = 0;
  std::uint64_t detune = 0;  // the base, cents
  std::uint64_t level = 0;   // the triangle
  std::uint64_t saw = 0;     // the sawtooth, relative to the level
};

struct StringsOscillatorSpec {
  std::uint64_t ratio = 0;
  std::uint64_t detune = 0;
  std::uint8_t waveform = strings_wave_sine_table;
};

struct StringsVoiceSpec {
  NoiseSourceSpec noise;
  bool sweep_present = false;
  std::uint64_t sweep_from = 0;
  std::uint64_t sweep_to = 0;
  std::uint64_t sweep_duration = 0;
  bool detune_mod_present = false;
  std::uint64_t detune_mod_index = 0;
  InstrumentModulators modulators;
  LevelSpec partial_level;
  LevelSpec amp;  // always with stages
  StringsOscillatorSpec body;
  StringsOscillatorSpec partial;
  std::array<StringSourceSpec, 3> strings{};
  std::uint64_t body_level = 0;
  std::uint64_t cutoff = 0;
  std::uint64_t q = 0;
  std::uint64_t drive = 0;
  std::uint64_t gain = 0;
  BiquadSlots high_shelf;
  BiquadSlots highpass;  // gain_db a constant 0
  std::uint64_t envelope_level = 0;
  std::uint8_t parameter_start = 0;  // 0 first_pull, 1 admission
};

}  // namespace vorn
