/*
 * Feeds the optional body and racks of a document into one ChainContext, then hands that context
 * to the final check, which produces the result.
 */
#include "instrument/src/compile/chain_step.h"

#include <utility>

namespace vorn {

Read<std::optional<CompiledChains>> chain_step(const JsonObject& root, const ExprTable& context,
                                               const std::vector<MacroSpec>& macros,
                                               std::string_view id) {
  ChainContext chains = chain_context_new(context.names, macros);
  if (auto body = json_field_optional(root, "body")) {
    // These readers return a failure or nothing, the reverse of Read: a set value means an error.
    if (auto failure = body_read(chains, *body)) return std::move(*failure);
  }
  if (auto attitude = json_field_optional(root, "attitude")) {
    if (auto failure = rack_read(chains, rack_attitude, *attitude)) return std::move(*failure);
  }
  if (auto environment = json_field_optional(root, "environment")) {
    if (auto failure = rack_read(chains, rack_environment, *environment)) {
      return std::move(*failure);
    }
  }
  // Runs even when all three keys are absent, and takes over the context, which must not be used
  // afterwards.
  return chain_check(std::move(chains), id, chain_budget, "$");
}

}  // namespace vorn
