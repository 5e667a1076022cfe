// The document compiler's step into the effect chain: the body and the two
// racks (attitude, environment) gathered and checked into CompiledChains.
// Host thread only.
//
// The effect-chain reader is not in the tree yet: a document with a body or
// a rack fails here with one diagnostic, and a document without them (every
// family definition) goes on with no chains.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/macros.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

// A document's compiled body and rack chains; filled by the effect-chain
// reader.
struct CompiledChains {};

inline constexpr std::uint32_t chain_budget = 160;

// Body, then attitude, then environment, then the chain check. None when the
// document has neither body nor rack.
Read<std::optional<CompiledChains>> chain_step(const JsonObject& root, const ExprTable& context,
                                               const std::vector<MacroSpec>& macros,
                                               std::string_view id);

}  // namespace vorn
