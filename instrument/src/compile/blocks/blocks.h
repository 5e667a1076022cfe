// Voice-section blocks that several families read alike: ends, plain values,
// gain, levels with stage lists, the shaper, biquads, {base, mod} values and
// the order checks of sources and chains, with their per-note evaluators.
// Readers run on the host thread while a document compiles and append slots
// to the document's table in reading order; the evaluators run at note start
// (or in the probe) and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

// Word lists the readers accept, in the order their messages print them.
inline constexpr std::array<std::string_view, 5> voice_ending_words{
    "release", "max_length", "samples", "resonator", "percussion"};
inline constexpr std::array<std::string_view, 11> chain_block_words{
    "lowpass", "tremolo", "pan",    "low_shelf", "highpass", "high_shelf",
    "shaper",  "gain",    "delay",  "amp",       "ladder"};
inline constexpr std::array<std::string_view, 12> source_type_words{
    "modal",  "samples", "drawbars",        "percussion", "fm",       "string",
    "oscillator", "noise", "resonator_piano", "drum_kit", "partials", "bowed"};
inline constexpr std::array<std::string_view, 3> shaper_curve_words{"rhodes", "tape", "pickup"};

struct BiquadSlots {
  std::uint64_t frequency = 0;
  std::uint64_t q = 0;
  std::uint64_t gain_db = 0;
};

struct StageSpec {
  std::optional<std::uint64_t> over;
  std::uint64_t to = 0;
  std::uint64_t end = 0;
};

struct StagesSpec {
  std::vector<StageSpec> stages;  // 1..4, document order
  std::uint64_t from = 0;
};

inline constexpr std::uint8_t level_plain = 0;
inline constexpr std::uint8_t level_stages = 1;

struct LevelSpec {
  std::uint8_t kind = level_plain;
  std::uint64_t plain = 0;  // kind level_plain
  StagesSpec stages;        // kind level_stages
};

struct BaseModSpec {
  bool modulated = false;
  std::uint64_t modulator = 0;  // 0 or 1; 0 when not modulated
  std::uint64_t base = 0;
};

inline constexpr std::size_t max_stages = 4;

struct StageValues {
  double ends[4] = {};
  double overs[4] = {};
  std::uint64_t count = 0;
  float from = 0.0f;
  float tos[4] = {};
};

// Readers. Every value may name the document's macros and values and the note
// variables but heard and cutoff.
Read<std::monostate> blocks_read_ends(const JsonObject& voice);
Read<std::uint64_t> blocks_read_plain_value(ExprTable& table, const JsonNode& node,
                                            const ValueRange& range, std::string_view message);
Read<std::uint64_t> blocks_read_gain(ExprTable& table, const JsonNode& block);
Read<LevelSpec> blocks_read_level(ExprTable& table, const JsonNode& node, const ValueRange& range);
// The caller has matched the object's keys against its own list.
Read<StagesSpec> blocks_read_stages(ExprTable& table, const JsonObject& object);
Read<std::uint64_t> blocks_read_shaper(ExprTable& table, const JsonNode& block,
                                       std::string_view family_curve);
Read<BiquadSlots> blocks_read_biquad(ExprTable& table, const JsonNode& block,
                                     std::string_view type_word, const ValueRange& frequency_range);
Read<BaseModSpec> blocks_read_base_mod(ExprTable& table, const JsonNode& node,
                                       std::span<const std::string> modulator_names,
                                       const ValueRange& base_range);
Read<std::vector<JsonNode>> blocks_check_source_order(const JsonNode& array,
                                                      std::span<const std::string_view> family);
Read<std::vector<JsonNode>> blocks_check_chain_order(const JsonNode& array,
                                                     std::span<const std::string_view> family);
std::vector<std::optional<std::string>> block_type_list_read(std::span<const JsonNode> elements);
std::optional<std::size_t> blocks_name_position(std::span<const std::string> names,
                                                std::string_view name);
Diagnostic blocks_unknown_modulator_error(std::string_view mod_path,
                                          std::span<const std::string> names,
                                          std::string_view name);

// Per-note evaluators.
Realized<std::array<double, 3>> blocks_eval_three(std::span<const ExprSlot> table,
                                                  std::uint64_t a, std::uint64_t b,
                                                  std::uint64_t c, const VariableFrame& frame,
                                                  double sample_rate, bool strict) noexcept;
Realized<std::array<double, 3>> blocks_eval_biquad(std::span<const ExprSlot> table,
                                                   const BiquadSlots& slots,
                                                   const VariableFrame& frame, double sample_rate,
                                                   bool strict) noexcept;
Realized<StageValues> blocks_eval_stages(std::span<const ExprSlot> table, const LevelSpec& level,
                                         const VariableFrame& frame, double sample_rate,
                                         bool strict) noexcept;

}  // namespace vorn
