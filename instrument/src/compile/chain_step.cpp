#include "instrument/src/compile/chain_step.h"

#include <string>

namespace vorn {

Read<std::optional<CompiledChains>> chain_step(const JsonObject& root, const ExprTable& context,
                                               const std::vector<MacroSpec>& macros,
                                               std::string_view id) {
  (void)context;
  (void)macros;
  (void)id;
  for (std::string_view key : {"body", "attitude", "environment"}) {
    if (auto node = json_field_optional(root, key)) {
      std::string message = "the ";
      message += key;
      message += " section is not compiled yet (this build has no effect-chain reader)";
      return Diagnostic{node->path, std::move(message), DiagnosticKind::Unsupported};
    }
  }
  return std::optional<CompiledChains>{};
}

}  // namespace vorn
