// The document compiler's step into the effect chains: the body and the two
// racks (attitude, environment) read and checked into CompiledChains. Host
// thread only.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/macros.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

inline constexpr std::uint32_t chain_budget = 160;

// Body, then attitude, then environment, then the chain check. None when the
// document has neither body nor rack.
Read<std::optional<CompiledChains>> chain_step(const JsonObject& root, const ExprTable& context,
                                               const std::vector<MacroSpec>& macros,
                                               std::string_view id);

}  // namespace vorn
