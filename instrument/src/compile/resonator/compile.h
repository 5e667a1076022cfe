// The resonator piano family's compiler and cost report. Host thread only,
// while a document compiles.
#pragma once
#include <optional>
#include <string_view>

#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/resonator/voice_spec.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

// One row of the family's parameter table.
struct ResonatorParam {
  std::string_view scope;
  std::string_view name;
  std::string_view unit;
  ValueRange range;
  std::optional<double> default_value;  // none: required
  std::string_view help;
};

// The row of (scope, name); an unknown pair stops the program.
const ResonatorParam& resonator_param(std::string_view scope, std::string_view name);

Read<ResonatorVoiceSpec> resonator_compile(ExprTable& table, const JsonObject& voice);
Read<std::uint64_t> resonator_read_param(ExprTable& table, std::string_view name,
                                         const JsonObject& object);
VoiceCost resonator_cost(const ResonatorVoiceSpec& spec);

}  // namespace vorn
