/*
 * Reads the macros, values and variations of an instrument definition into lists of specs, and
 * enters macro and value names in the expression table. The readers depend on each other in that
 * order: values_read checks its names against the macros, and variations_read looks its overrides
 * up in both lists. An absent section gives an empty list. A position in the macro or value list
 * also serves as identity, because table slots and override indexes are derived from it, so the
 * lists must keep their order afterwards. The first fault ends the reading and is returned.
 */
#include "instrument/src/compile/macros.h"

#include <string>
#include <utility>

#include "instrument/src/expr.h"

namespace vorn {

namespace {

std::string in_quotes(std::string_view name) {
  std::string text = "'";
  text += name;
  text += "'";
  return text;
}

// Reads one macro, with earlier holding those already accepted from the same array. Fields are
// taken in a fixed order, whatever their order in the text, because later checks use the name and
// the range.
Read<MacroSpec> macro_read(const JsonNode& node, const std::vector<MacroSpec>& earlier) {
  auto object =
      json_object_closed(node, {"name", "label", "min", "max", "default", "poles", "readout"});
  if (!object) return std::move(object).error();
  MacroSpec macro;

  auto name_node = json_field_required(*object, "name");
  if (!name_node) return std::move(name_node).error();
  auto name = json_name(*name_node, "macro name", 24);
  if (!name) return std::move(name).error();
  // Built-in names and names of earlier macros are both refused as Duplicate, at the path of the
  // name field.
  if (expr_is_reserved_name(*name)) {
    return Diagnostic{name_node->path, in_quotes(*name) + " is a built-in name",
                      DiagnosticKind::Duplicate};
  }
  for (const MacroSpec& other : earlier) {
    if (other.name == *name) {
      return Diagnostic{name_node->path, "macro " + in_quotes(*name) + " is declared twice",
                        DiagnosticKind::Duplicate};
    }
  }
  // The name is moved out here, so messages further down have to use macro.name.
  macro.name = std::move(name).value();

  // A label is free text of up to 32 characters and isn't held to the rules for names, nor checked
  // for duplicates. Without one the name is shown.
  if (auto label = json_field_optional(*object, "label")) {
    auto text = json_text(*label, 32);
    if (!text) return std::move(text).error();
    macro.label = std::move(text).value();
  } else {
    macro.label = macro.name;
  }

  if (auto min = json_field_optional(*object, "min")) {
    auto x = json_number(*min);
    if (!x) return std::move(x).error();
    macro.min = *x;
  }
  if (auto max = json_field_optional(*object, "max")) {
    auto x = json_number(*max);
    if (!x) return std::move(x).error();
    macro.max = *x;
  }
  // Has to wait until both optional fields are read, since a single given bound can clash with the
  // value MacroSpec starts with for the other. Equal bounds are refused too. The error points at
  // the macro as a whole, because neither field alone is at fault.
  if (!(macro.min < macro.max)) {
    return Diagnostic{node.path, "macro min must be below max", DiagnosticKind::OutOfRange};
  }
  // The bounds are compared exactly: "pad_x" with a max of 0.5 is refused, while a macro with
  // another name may have any ascending range.
  if (is_player_control_name(macro.name) && (macro.min != 0.0 || macro.max != 1.0)) {
    return Diagnostic{node.path, in_quotes(macro.name) + " is a player control: its range is 0..1",
                      DiagnosticKind::OutOfRange};
  }

  // Set only now that min is final. With a range of 2 to 8, no default gives 2, a default of 8 is
  // accepted and 9 is refused as OutOfRange.
  macro.default_value = macro.min;
  if (auto def = json_field_optional(*object, "default")) {
    auto x = json_number_in_range(*def, macro.min, macro.max);
    if (!x) return std::move(x).error();
    macro.default_value = *x;
  }

  if (auto poles_node = json_field_optional(*object, "poles")) {
    auto poles = json_array(*poles_node);
    if (!poles) return std::move(poles).error();
    // macro_read_pole indexes the list without a bounds check, so the count must be tested before
    // it is called.
    if (poles->size() != 2) {
      return Diagnostic{poles_node->path, "poles are two words: the low end, then the high end",
                        DiagnosticKind::WrongType};
    }
    auto low = macro_read_pole(*poles, 0);
    if (!low) return std::move(low).error();
    auto high = macro_read_pole(*poles, 1);
    if (!high) return std::move(high).error();
    macro.poles = std::array<std::string, 2>{std::move(low).value(), std::move(high).value()};
  }

  if (auto readout = json_field_optional(*object, "readout")) {
    auto r = macro_read_readout(*readout);
    if (!r) return std::move(r).error();
    macro.readout = std::move(r).value();
  }
  return macro;
}

}  // namespace

// An exact, case-sensitive match. Adding a name here also forces the range 0..1 on a macro of that
// name in macro_read.
bool is_player_control_name(std::string_view name) {
  return name == "pad_x" || name == "pad_y" || name == "k1" || name == "k2" || name == "k3";
}

// Copies both views into the Diagnostic, so it may outlive the key and path it was made from. The
// path should be that of the override, not of the list searched.
Diagnostic no_macro_named_error(std::string_view path, std::string_view name) {
  return Diagnostic{std::string(path), "no macro named " + in_quotes(name),
                    DiagnosticKind::UnknownName};
}

Diagnostic no_value_named_error(std::string_view path, std::string_view name) {
  return Diagnostic{std::string(path), "no value named " + in_quotes(name),
                    DiagnosticKind::UnknownName};
}

// index must be below poles.size(). A word of white space alone is refused like an empty one;
// otherwise the text is returned untrimmed, and the limit of 24 counts the spaces around it.
Read<std::string> macro_read_pole(const std::vector<JsonNode>& poles, std::size_t index) {
  const JsonNode& node = poles[index];
  auto text = json_text(node, 24);
  if (!text) return text;
  if (json_text_is_blank(*text)) return Diagnostic{node.path, "an empty pole word", DiagnosticKind::WrongType};
  return text;
}

// from and to are required, unit and curve optional. The checks that need several fields together
// come last and report the readout's own path.
Read<Readout> macro_read_readout(const JsonNode& node) {
  auto object = json_object_closed(node, {"from", "to", "unit", "curve"});
  if (!object) return std::move(object).error();
  Readout readout;
  auto from_node = json_field_required(*object, "from");
  if (!from_node) return std::move(from_node).error();
  auto from = json_number(*from_node);
  if (!from) return std::move(from).error();
  auto to_node = json_field_required(*object, "to");
  if (!to_node) return std::move(to_node).error();
  auto to = json_number(*to_node);
  if (!to) return std::move(to).error();
  readout.from = *from;
  readout.to = *to;
  if (auto unit = json_field_optional(*object, "unit")) {
    auto text = json_text(*unit, 8);
    if (!text) return std::move(text).error();
    readout.unit = std::move(text).value();
  }
  // Without this field the curve Readout starts with stays in force, which is why the check
  // further down tests readout.curve and not the field.
  if (auto curve_node = json_field_optional(*object, "curve")) {
    auto curve = json_string(*curve_node);
    if (!curve) return std::move(curve).error();
    if (*curve == "linear") {
      readout.curve = readout_linear;
    } else if (*curve == "exponential") {
      readout.curve = readout_exponential;
    } else {
      return Diagnostic{curve_node->path,
                        "unknown curve " + in_quotes(*curve) + " (linear, exponential)",
                        DiagnosticKind::WrongType};
    }
  }
  // Only equal ends are refused; a falling readout, such as from 100 to 0, is allowed.
  if (readout.from == readout.to) {
    return Diagnostic{node.path, "a readout's from and to must differ", DiagnosticKind::OutOfRange};
  }
  // An exponential curve moves by ratios, which need ends above zero: 20 to 20000 passes, while 0
  // to 100 is accepted only as linear.
  if (readout.curve == readout_exponential && (readout.from <= 0 || readout.to <= 0)) {
    return Diagnostic{node.path, "an exponential readout needs from and to above 0",
                      DiagnosticKind::OutOfRange};
  }
  return readout;
}

// Appends one name to context for each accepted macro as it goes. On a later failure those names
// stay in the table, so a caller should not go on using it as if nothing had been read.
Read<std::vector<MacroSpec>> macros_read(const JsonObject& root, ExprTable& context) {
  std::vector<MacroSpec> macros;
  auto node = json_field_optional(root, "macros");
  if (!node) return macros;
  auto elements = json_array(*node);
  if (!elements) return std::move(elements).error();
  // Tested before the loop, so an overlong list adds no names and i stays below max_macros when
  // slots are computed.
  if (elements->size() > max_macros) {
    return Diagnostic{
        node->path,
        std::to_string(elements->size()) + " macros; at most " + std::to_string(max_macros),
        DiagnosticKind::TooMany};
  }
  for (std::size_t i = 0; i < elements->size(); ++i) {
    auto macro = macro_read((*elements)[i], macros);
    if (!macro) return std::move(macro).error();
    // The slot follows document order: the third macro gets var_macro0 + 2. The name must be read
    // here, before the next line moves the macro away.
    context.names.push_back(ScopeName{macro->name, static_cast<std::uint8_t>(var_macro0 + i)});
    macros.push_back(std::move(macro).value());
  }
  return macros;
}

// Needs the finished macro list, since a value may not reuse a macro's name. Like macros_read, it
// leaves the names entered so far in context when a later member fails.
Read<std::vector<ValueSpec>> values_read(const JsonObject& root,
                                         const std::vector<MacroSpec>& macros, ExprTable& context) {
  std::vector<ValueSpec> values;
  auto node = json_field_optional(root, "values");
  if (!node) return values;
  auto object = json_object(*node);
  if (!object) return std::move(object).error();
  if (object->members->size() > max_values) {
    return Diagnostic{
        node->path,
        std::to_string(object->members->size()) + " values; at most " + std::to_string(max_values),
        DiagnosticKind::TooMany};
  }
  // Counts members in the order of the map, which is ascending by key and not the order of the
  // text. For {"b": 1, "a": 2}, "a" gets var_value0 and "b" gets var_value0 + 1.
  std::size_t i = 0;
  for (const auto& [key, value] : *object->members) {
    const JsonNode member = json_member_node(object->path, key, value);
    // The rule is checked on the key text alone; the failure points at the member.
    const Json key_text = key;
    // json_name reads nodes, so the key is wrapped in a JSON string that lives for this turn of
    // the loop. The result is a string of its own and serves only as a pass or fail; key is used
    // from here on.
    auto name = json_name(JsonNode{&key_text, member.path}, "value name", 24);
    if (!name) return diagnostic_with_new_path(member.path, std::move(name).error());
    // Two values can't share a name because map keys are unique, so only built-ins and macros have
    // to be checked.
    bool taken = expr_is_reserved_name(key);
    for (const MacroSpec& macro : macros) taken = taken || macro.name == key;
    if (taken) {
      return Diagnostic{member.path, in_quotes(key) + " is already a built-in or macro name",
                        DiagnosticKind::Duplicate};
    }
    auto number = json_number(member);
    if (!number) return std::move(number).error();
    context.names.push_back(ScopeName{key, static_cast<std::uint8_t>(var_value0 + i)});
    values.push_back(ValueSpec{key, *number});
    ++i;
  }
  return values;
}

// Expects the lists macros_read and values_read returned, in their original order, because
// overrides are stored as positions in them. A variation holds only the overrides it names and
// nothing for the rest.
Read<std::vector<VariationSpec>> variations_read(const JsonObject& root,
                                                 const std::vector<MacroSpec>& macros,
                                                 const std::vector<ValueSpec>& values) {
  std::vector<VariationSpec> variations;
  auto node = json_field_optional(root, "variations");
  if (!node) return variations;
  auto elements = json_array(*node);
  if (!elements) return std::move(elements).error();
  if (elements->size() > max_variations) {
    return Diagnostic{
        node->path,
        std::to_string(elements->size()) + " variations; at most " + std::to_string(max_variations),
        DiagnosticKind::TooMany};
  }
  for (const JsonNode& element : *elements) {
    auto object = json_object_closed(element, {"name", "label", "macros", "values"});
    if (!object) return std::move(object).error();
    VariationSpec variation;
    auto name_node = json_field_required(*object, "name");
    if (!name_node) return std::move(name_node).error();
    auto name = json_name(*name_node, "variation name", 24);
    if (!name) return std::move(name).error();
    // Names must be unique among variations only; one may equal the name of a macro, a value or a
    // built-in.
    for (const VariationSpec& other : variations) {
      if (other.name == *name) {
        return Diagnostic{name_node->path, "variation " + in_quotes(*name) + " is declared twice",
                          DiagnosticKind::Duplicate};
      }
    }
    variation.name = std::move(name).value();
    if (auto label = json_field_optional(*object, "label")) {
      auto text = json_text(*label, 32);
      if (!text) return std::move(text).error();
      variation.label = std::move(text).value();
    } else {
      variation.label = variation.name;
    }
    if (auto macros_node = json_field_optional(*object, "macros")) {
      auto overrides = json_object(*macros_node);
      if (!overrides) return std::move(overrides).error();
      // Overrides are stored in ascending key order, not macro order: with macros declared as b,
      // a, overriding both gives the indexes 1, 0.
      for (const auto& [key, value] : *overrides->members) {
        const JsonNode member = json_member_node(overrides->path, key, value);
        // The list size stands for "not found", as no valid index can equal it. It has to be ruled
        // out before macros[index] is read for the range.
        std::size_t index = macros.size();
        for (std::size_t m = 0; m < macros.size(); ++m) {
          if (macros[m].name == key) {
            index = m;
            break;
          }
        }
        if (index == macros.size()) return no_macro_named_error(member.path, key);
        // An override must stay within the range its macro declared, both ends included.
        auto x = json_number_in_range(member, macros[index].min, macros[index].max);
        if (!x) return std::move(x).error();
        variation.macro_overrides.push_back(MacroOverride{index, *x});
      }
    }
    if (auto values_node = json_field_optional(*object, "values")) {
      auto overrides = json_object(*values_node);
      if (!overrides) return std::move(overrides).error();
      for (const auto& [key, value] : *overrides->members) {
        const JsonNode member = json_member_node(overrides->path, key, value);
        std::size_t index = values.size();
        for (std::size_t v = 0; v < values.size(); ++v) {
          if (values[v].name == key) {
            index = v;
            break;
          }
        }
        if (index == values.size()) return no_value_named_error(member.path, key);
        // Values declare no range, so a finite number is all that is asked of the override.
        auto x = json_number(member);
        if (!x) return std::move(x).error();
        variation.value_overrides.push_back(ValueOverride{index, *x});
      }
    }
    variations.push_back(std::move(variation));
  }
  return variations;
}

}  // namespace vorn
