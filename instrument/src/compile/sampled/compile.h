// The sampled family's compiler, its readers and its cost report. Host
// thread only, while a document compiles.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/sampled/voice_spec.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

inline constexpr std::size_t kSampleZonesMax = 256;
inline constexpr std::size_t kSampleLayersMax = 16;

Read<SampledVoiceSpec> sampled_compile(ExprTable& table, const JsonObject& voice);
Read<std::vector<SampleZone>> sampled_read_zones(const JsonNode& zones);
// (lowest, highest); `fallback` answers for an absent member.
Read<std::pair<std::uint8_t, std::uint8_t>> sampled_read_key_range(
    const JsonObject& object, std::string_view key, std::uint8_t lowest_min,
    std::optional<std::pair<std::uint8_t, std::uint8_t>> fallback);
Read<SampleSet> sampled_read_set(const JsonObject& source);
// True when some neighbouring pair differs by anything but `spacing`.
bool sampled_layers_even(std::span<const std::uint8_t> layers, double spacing) noexcept;
Read<SampledMechanics> sampled_read_mechanics(ExprTable& table, const JsonNode& node);
Read<MechanicsPart> sampled_read_level_hz_decay(ExprTable& table, const JsonNode& node);
Read<SampledVariation> sampled_read_variation(ExprTable& table, const JsonNode& node);

// The named set's recording rule: roots 21..108 every third key, layers 3,
// 7, 11 and 15; a root of 0 (a zone) passes with any layer.
bool sample_root_is_valid(std::uint8_t root, std::uint8_t layer) noexcept;

VoiceCost sampled_cost(const SampledVoiceSpec& spec);

}  // namespace vorn
