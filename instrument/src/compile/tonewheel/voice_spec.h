// The compiled tonewheel (organ) voice: up to nine drawbar partials, an
// optional organ percussion, an optional seeded key click, one low-pass and a
// linear output envelope, as expression-slot indices and constants. Built on
// the host thread; read-only afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/src/organ_cabinet.h"
#include "instrument/src/compile/blocks/noise_source.h"

namespace vorn {

inline constexpr std::size_t tonewheel_max_bars = 9;

// Waveform codes of the family ("sine" plays a computed sine).
inline constexpr std::uint8_t tonewheel_wave_sine_table = 0;
inline constexpr std::uint8_t tonewheel_wave_square = 1;
inline constexpr std::uint8_t tonewheel_wave_sawtooth = 2;
inline constexpr std::uint8_t tonewheel_wave_triangle = 3;
inline constexpr std::uint8_t tonewheel_wave_sine = 255;

inline constexpr std::uint8_t limit_clamp = 0;
inline constexpr std::uint8_t limit_fold_back = 1;
inline constexpr std::uint8_t limit_none = 2;

inline constexpr std::uint8_t percussion_always = 0;
inline constexpr std::uint8_t percussion_first_key = 1;
inline constexpr std::uint8_t percussion_shared = 2;

struct ContactSpec {
  bool has_press = false;
  double press_below = 0;
  double press_spread = 0;
  double press_ramp = 0;
  double spread = 0.003;
  double bounce_after = 0.0004;
  double bounce = 0.0002;
  double release = 0.002;
  double ramp = 0.00008;
  double vary = 0;
};

struct BarSpec {
  std::uint64_t ratio = 0;
  std::uint64_t level = 0;
  std::uint64_t phase = 0;
};

struct LimitSpec {
  std::uint64_t hz = 0;  // meaningless with limit_none
  std::uint8_t rule = limit_none;
};

struct OrganPercussionSpec {
  std::uint64_t enabled = 0;
  std::uint64_t ratio = 0;
  std::uint64_t level = 0;
  std::uint64_t decay = 0;
  std::uint64_t stop = 0;
  LimitSpec limit;
  std::uint8_t waveform = tonewheel_wave_sine_table;
  std::uint8_t when = percussion_always;
};

struct TonewheelVoiceSpec {
  std::optional<ContactSpec> contacts;
  std::optional<NoiseSourceSpec> click;
  std::vector<BarSpec> bars;  // 1..9, document order
  std::optional<float> leakage;
  LimitSpec limit;
  std::optional<OrganPercussionSpec> percussion;
  std::uint64_t lowpass_cutoff = 0;
  std::uint64_t lowpass_q = 0;
  std::uint64_t envelope_level = 0;
  std::optional<OrganCabinetSpec> cabinet;  // the bus's organ pair, attached after compile
  std::uint8_t parameter_start = 0;         // 1 admission, 0 first_pull
  std::uint8_t waveform = tonewheel_wave_sine_table;
};

}  // namespace vorn
