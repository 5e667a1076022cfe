// The compiled voice of the tine family: expression-slot indices into the
// instrument's table, a few constants and a copy of the instrument's
// modulators. A plain value owned by the compiled instrument; read-only once
// compiled.
#pragma once
#include <cstdint>
#include <optional>

#include "instrument/src/compile/blocks/blocks.h"
#include "instrument/src/compile/blocks/modulators.h"
#include "instrument/src/compile/blocks/noise_source.h"

namespace vorn {

inline constexpr std::uint64_t tine_curve_rhodes = 0;
inline constexpr std::uint64_t tine_curve_pickup = 1;

inline constexpr std::uint8_t tine_output_flux = 0;
inline constexpr std::uint8_t tine_output_emf = 1;

struct TineVoiceSpec {
  NoiseSourceSpec hammer;  // its enabled slot is always absent
  BaseModSpec delay_time;
  BaseModSpec pan_position;
  std::uint64_t pickup = tine_curve_rhodes;
  std::uint64_t pickup_offset = 0;
  std::uint64_t pickup_reed = 0;
  bool damper_present = false;
  BiquadSlots damper_filter;
  std::uint64_t damper_level = 0;
  std::optional<std::uint64_t> release_scale;
  std::optional<std::uint64_t> lift;
  InstrumentModulators modulators;
  LevelSpec tone_level;
  LevelSpec fm_level;
  LevelSpec bell_level;
  std::uint64_t tonebar_ratio = 0;
  std::optional<LevelSpec> tonebar_level;  // absent: no tonebar
  std::uint64_t tone_ratio = 0;
  std::uint64_t fm_ratio = 0;
  std::uint64_t modulator_ratio = 0;
  std::uint64_t bell_ratio = 0;
  std::uint64_t index_from = 0;
  std::uint64_t index_to = 0;
  std::uint64_t index_end_a = 0;
  std::uint64_t index_end_b = 0;
  std::uint64_t drive = 0;
  BiquadSlots highpass;
  std::uint64_t gain = 0;
  BiquadSlots low_shelf;
  BiquadSlots high_shelf;
  BiquadSlots lowpass;
  std::uint64_t delay_mix = 0;
  std::uint64_t envelope_level = 0;
  std::uint8_t pickup_output = tine_output_flux;
};

}  // namespace vorn
