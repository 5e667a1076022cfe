// Noise sources of a voice section: a short fading burst through one biquad,
// scaled by a level. One reader serves every family through the rules the
// family passes. Host thread only, while a document compiles.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dsp/src/noise.h"
#include "instrument/src/compile/blocks/blocks.h"

namespace vorn {

struct NoiseRules {
  ValueRange frequency_range;
  std::span<const std::string_view> filter_types;
  std::string_view random;  // "host": the engine supplies the values; else seeded
  bool enabled_allowed = false;
};

inline constexpr std::array<std::string_view, 1> tine_noise_filters{"bandpass"};
inline constexpr std::array<std::string_view, 1> strings_noise_filters{"lowpass"};
inline constexpr std::array<std::string_view, 1> tonewheel_noise_filters{"highpass"};

inline constexpr NoiseRules tine_noise_rules{value_range(0, 100000), tine_noise_filters, "host",
                                             false};
inline constexpr NoiseRules strings_noise_rules{value_range(0, 100000), strings_noise_filters,
                                                "seed", false};
inline constexpr NoiseRules tonewheel_noise_rules{value_range_nyquist, tonewheel_noise_filters,
                                                  "seed", true};

inline constexpr std::uint8_t noise_fade_power = 0;
inline constexpr std::uint8_t noise_fade_decay = 1;

struct NoiseFade {
  std::uint8_t kind = noise_fade_power;
  double value = 0;  // the exponent (0..=16), or the decay in seconds (1e-5..=10)
};

struct NoiseSourceSpec {
  std::optional<std::uint64_t> enabled;  // only where the rules allow it
  NoiseFade fade;
  std::optional<std::int32_t> seed;      // absent: host noise
  double burst_seconds = 0;
  bool round_up = false;
  BiquadSlots filter;
  std::uint64_t level = 0;
  bool at_release = false;
};

Read<NoiseSourceSpec> blocks_read_noise(ExprTable& table, const JsonNode& source,
                                        const NoiseRules& rules, bool release_start_allowed);
Diagnostic blocks_seed_range_error(std::string_view seed_path, std::int64_t seed);

// The prepared-table key of a compiled source: the fade form, the seed's
// 32-bit pattern (two's complement of the document's signed seed), the length
// and the rounding.
NoiseBurstKey noise_source_key(const NoiseSourceSpec& spec) noexcept;

}  // namespace vorn
