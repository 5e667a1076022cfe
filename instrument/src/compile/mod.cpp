/*
 * Compiles one instrument document, given as text or as a parsed root, by running the section
 * readers in a fixed order over one shared ExprTable. Macros and values enter their names first,
 * so controls, voice and chains can use them; the later checks then compare finished sections with
 * each other. The first Diagnostic ends the compile and the partly filled result is dropped. The
 * slots stay in the table until the cost is known and then move into the result, which the last
 * two checks receive whole.
 */
#include "instrument/src/compile/mod.h"

#include <span>
#include <string>
#include <utility>

#include "instrument/src/compile/probe.h"
#include "instrument/src/expr.h"

namespace vorn {

namespace {

constexpr std::string_view format_tag = "vorn.instrument/1";

}  // namespace

// Widening to 64 bits before adding 99 keeps a cost near the 32-bit maximum from wrapping to a
// small number.
std::uint64_t voice_cost_units(std::uint32_t hundredths) {
  return (static_cast<std::uint64_t>(hundredths) + 99) / 100;
}

std::optional<Diagnostic> velocity_ignored_check(std::span<const ExprSlot> table) {
  for (const ExprSlot& slot : table) {
    // vars_read holds one bit per variable. The shifted one is 64 bits wide to match it.
    if (slot.expr.vars_read & (std::uint64_t{1} << var_v)) {
      return Diagnostic{slot.path,
                        "this voice ignores velocity (voice.velocity.response), so 'v' is not "
                        "available",
                        DiagnosticKind::UnknownName};
    }
  }
  return std::nullopt;
}

// A tonewheel voice is handed an organ value even when the bus has none: the optional is then
// empty. For other families a bus organ is an error, reported at the organ's own path.
std::optional<Diagnostic> organ_pair_step(CompiledVoice& voice, const BusHeadSpec& bus) {
  if (voice.family == VoiceFamily::Tonewheel) {
    std::optional<OrganCabinetSpec> organ;
    if (bus.organ) organ = bus.organ->cabinet;
    voice_step_attach_organ(voice, organ);
    return std::nullopt;
  }
  if (bus.organ) return destinations_need_tonewheel(bus.organ->path);
  return std::nullopt;
}

std::optional<Diagnostic> voice_budget_check(const VoiceCost& cost, std::uint32_t budget) {
  const std::uint64_t units = voice_cost_units(cost.total);
  // A cost equal to the budget passes. With a budget of 48, 4800 hundredths fit, while 4801 round
  // up to 49 and fail.
  if (units <= budget) return std::nullopt;
  return Diagnostic{"$.voice",
                    "voice cost " + std::to_string(units) + " exceeds the budget of " +
                        std::to_string(budget) + " (" + cost.text + ")",
                    DiagnosticKind::OverBudget};
}

Read<CompiledInstrument> instrument_compile_json(std::string_view text) {
  auto parsed = json_parse(text);
  if (!parsed) {
    return Diagnostic{"$", "not valid JSON: " + parsed.error(), DiagnosticKind::InvalidJson};
  }
  return instrument_compile(*parsed, voice_budget);
}

Read<CompiledInstrument> instrument_compile(const Json& root_value, std::uint32_t budget) {
  const JsonNode root_node{&root_value, "$"};
  // This must precede get_ptr, which yields null for a value that is not an object and is
  // dereferenced at once.
  if (!root_value.is_object()) {
    return Diagnostic{"$", "expected an object", DiagnosticKind::WrongType};
  }
  // The format decides how the rest reads, so it is checked before the keys.
  const auto& members = *root_value.get_ptr<const Json::object_t*>();
  // Looked up in the raw members because the closed object does not exist yet. A document in
  // another format is thus told so, instead of being refused for an unknown key.
  const auto format = members.find("format");
  if (format == members.end() || !format->second.is_string()) {
    return Diagnostic{"$.format", "missing format; expected 'vorn.instrument/1'",
                      DiagnosticKind::Format};
  }
  const std::string& format_text = format->second.get_ref<const Json::string_t&>();
  if (format_text != format_tag) {
    return Diagnostic{"$.format",
                      "unsupported format '" + format_text + "' (this engine reads '" +
                          std::string(format_tag) + "')",
                      DiagnosticKind::Format};
  }
  auto root = json_object_closed(root_node, std::span<const std::string_view>(root_keys));
  if (!root) return std::move(root).error();

  CompiledInstrument out;
  ExprTable context;

  auto metadata = metadata_read(*root);
  if (!metadata) return std::move(metadata).error();
  out.metadata = std::move(metadata).value();

  auto macros = macros_read(*root, context);
  if (!macros) return std::move(macros).error();
  out.macros = std::move(macros).value();
  auto values = values_read(*root, out.macros, context);
  if (!values) return std::move(values).error();
  out.values = std::move(values).value();
  // Overrides refer to macros and values by index, so both lists must be complete and in final
  // order by now.
  auto variations = variations_read(*root, out.macros, out.values);
  if (!variations) return std::move(variations).error();
  out.variations = std::move(variations).value();

  auto controls = controls_read(*root, context);
  if (!controls) return std::move(controls).error();
  out.controls = std::move(controls).value();

  auto voice = voice_step_compile(context, *root);
  if (!voice) return std::move(voice).error();
  out.voice = std::move(voice).value();

  // Runs before chain_step, so it looks at the slots present once the voice is compiled, not at
  // those added later.
  if (out.voice.velocity_ignored) {
    if (auto failure = velocity_ignored_check(context.slots)) return std::move(*failure);
  }

  auto bus_node = json_field_required(*root, "bus");
  if (!bus_node) return std::move(bus_node).error();
  auto bus = bus_compile(*bus_node);
  if (!bus) return std::move(bus).error();
  out.bus = std::move(bus).value();

  auto chains = chain_step(*root, context, out.macros, out.metadata.id);
  if (!chains) return std::move(chains).error();
  out.chains = std::move(chains).value();

  // Needs both voice and bus, and comes before the cost so that the cost is taken from the voice
  // with its organ attached.
  if (auto failure = organ_pair_step(out.voice, out.bus)) return std::move(*failure);
  if (auto failure = voice_budget_check(voice_step_cost(out.voice, context.slots), budget)) {
    return std::move(*failure);
  }

  // From here the slots live in the result; a step that still reads context.slots must go above
  // this line.
  out.expressions = std::move(context.slots);
  if (auto failure = release_mapping_check(out)) return std::move(*failure);
  if (auto failure = instrument_probe(out)) return std::move(*failure);
  return out;
}

}  // namespace vorn
