// A document's named numbers: macros (the player's controls), named values
// and variations. Read on the host thread while a document compiles; each
// macro and value is added to the compile context's names as it is read, so
// every later section may name it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

inline constexpr std::size_t max_macros = 8;
inline constexpr std::size_t max_values = 16;
inline constexpr std::size_t max_variations = 16;

inline constexpr std::uint8_t readout_linear = 0;
inline constexpr std::uint8_t readout_exponential = 1;

struct Readout {
  double from = 0;
  double to = 1;
  std::string unit;
  std::uint8_t curve = readout_linear;
};

struct MacroSpec {
  std::string name;
  std::string label;
  std::optional<std::array<std::string, 2>> poles;  // low end, high end; kept as written
  std::optional<Readout> readout;
  double min = 0;
  double max = 1;
  double default_value = 0;
};

struct ValueSpec {
  std::string name;
  double value = 0;
};

struct MacroOverride {
  std::uint64_t macro = 0;
  double value = 0;
};

struct ValueOverride {
  std::uint64_t value_index = 0;
  double value = 0;
};

struct VariationSpec {
  std::string name;
  std::string label;
  std::vector<MacroOverride> macro_overrides;  // ascending byte order of the names
  std::vector<ValueOverride> value_overrides;  // ascending byte order of the names
};

// pad_x, pad_y, k1, k2, k3: driven by the host, so their range is fixed.
bool is_player_control_name(std::string_view name);

// `macros` of the root (absent: none). Macro i enters the names as 14 + i.
Read<std::vector<MacroSpec>> macros_read(const JsonObject& root, ExprTable& context);
// `values` of the root in ascending byte order of the names; value i enters
// the names as 22 + i.
Read<std::vector<ValueSpec>> values_read(const JsonObject& root,
                                         const std::vector<MacroSpec>& macros, ExprTable& context);
Read<std::vector<VariationSpec>> variations_read(const JsonObject& root,
                                                 const std::vector<MacroSpec>& macros,
                                                 const std::vector<ValueSpec>& values);

Read<std::string> macro_read_pole(const std::vector<JsonNode>& poles, std::size_t index);
Read<Readout> macro_read_readout(const JsonNode& node);
Diagnostic no_macro_named_error(std::string_view path, std::string_view name);
Diagnostic no_value_named_error(std::string_view path, std::string_view name);

}  // namespace vorn
