/*
 * Reads the named modulators of the instrument block into a fixed record and derives from it what
 * the voices and the engine need. Names and LFO entries run in parallel, so a modulator's index in
 * one is its index in the other, and that index is what a {base, mod} value stores. The record
 * must therefore be read before such values, whose reader looks names up in it. Afterwards it is
 * only read, for the reach of a modulated value and for the LFO table.
 */
#include "instrument/src/compile/blocks/modulators.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace vorn {

// A missing "instrument" or "modulators" key is no error and gives a record without names. Any
// failure inside the block drops the whole record.
Read<InstrumentModulators> blocks_read_modulators(const JsonObject& root,
                                                  std::span<const ScopeName> scope_names) {
  InstrumentModulators out;
  auto instrument = json_field_optional(root, "instrument");
  if (!instrument) return out;
  auto object = json_object_closed(*instrument, {"modulators"});
  if (!object) return std::move(object).error();
  out.path = instrument->path;
  auto list_node = json_field_optional(*object, "modulators");
  if (!list_node) return out;
  auto list = json_array(*list_node);
  if (!list) return std::move(list).error();
  // Must come before the loop, which writes to the two-element lfos array by list index.
  if (list->size() > max_instrument_modulators) {
    return Diagnostic{list_node->path,
                      std::to_string(list->size()) +
                          " modulators; an instrument scope holds at most " +
                          std::to_string(max_instrument_modulators),
                      DiagnosticKind::TooMany};
  }
  for (std::size_t m = 0; m < list->size(); ++m) {
    auto modulator = json_object_closed((*list)[m], {"name", "lfos"});
    if (!modulator) return std::move(modulator).error();
    auto name_node = json_field_required(*modulator, "name");
    if (!name_node) return std::move(name_node).error();
    auto name = json_name(*name_node, "modulator name", 24);
    if (!name) return std::move(name).error();
    // Expressions and "mod" refer to things by bare name, so a name may be used once across
    // built-ins, macros, values and modulators. out.names holds only the earlier modulators here,
    // so a modulator never clashes with itself.
    bool taken = expr_is_reserved_name(*name) || blocks_name_position(out.names, *name).has_value();
    for (const ScopeName& s : scope_names) taken = taken || s.name == *name;
    if (taken) {
      return Diagnostic{name_node->path,
                        "'" + *name + "' is already a built-in, macro, value or modulator name",
                        DiagnosticKind::Duplicate};
    }
    auto lfos_node = json_field_required(*modulator, "lfos");
    if (!lfos_node) return std::move(lfos_node).error();
    auto lfos = json_array(*lfos_node);
    if (!lfos) return std::move(lfos).error();
    // The loop below puts the first LFO in rate0 and depth0 and any later one in rate1 and depth1,
    // so a third would overwrite the second.
    if (lfos->empty() || lfos->size() > max_modulator_lfos) {
      return Diagnostic{lfos_node->path,
                        "a modulator sums 1 to " + std::to_string(max_modulator_lfos) + " LFOs",
                        DiagnosticKind::OutOfRange};
    }
    ModulatorLfos entry;
    entry.count = lfos->size();
    for (std::size_t k = 0; k < lfos->size(); ++k) {
      auto lfo = json_object_closed((*lfos)[k], {"shape", "rate", "depth"});
      if (!lfo) return std::move(lfo).error();
      // The word is checked but not stored, since sine is the one shape accepted and also what a
      // missing key means.
      if (auto shape = json_field_optional(*lfo, "shape")) {
        auto word = json_word(*shape, {"sine"});
        if (!word)
          return diagnostic_unsupported_note(std::move(word).error(), "instrument LFOs are sines");
      }
      auto rate_node = json_field_required(*lfo, "rate");
      if (!rate_node) return std::move(rate_node).error();
      auto rate = json_number_in_range(*rate_node, 0.001, 40);
      if (!rate) return std::move(rate).error();
      auto depth_node = json_field_required(*lfo, "depth");
      if (!depth_node) return std::move(depth_node).error();
      // A depth may be negative, and its sign is kept in the record; blocks_modulator_depth takes
      // the absolute value where only the reach matters.
      auto depth = json_number_in_range(*depth_node, -2400, 2400);
      if (!depth) return std::move(depth).error();
      (k == 0 ? entry.rate0 : entry.rate1) = static_cast<float>(*rate);
      (k == 0 ? entry.depth0 : entry.depth1) = static_cast<float>(*depth);
    }
    // Each earlier pass added exactly one name, so the name pushed next lands at index m, beside
    // its LFOs.
    out.lfos[m] = entry;
    out.names.push_back(std::move(name).value());
  }
  return out;
}

// Only builds the error; whether modulators were declared is for the caller to test. The path is
// that of the instrument block, or the default one if there was none.
Diagnostic blocks_no_modulators(const InstrumentModulators& modulators) {
  return Diagnostic{modulators.path, "this voice family reads no instrument-scope modulators",
                    DiagnosticKind::Unsupported};
}

// Depths of 30 and -12 give 42, the reach when both sines peak in the same direction. Adding the
// signed depths would give 18 and understate it.
double blocks_modulator_depth(const InstrumentModulators& modulators,
                              const BaseModSpec& parameter) noexcept {
  if (!parameter.modulated) return 0.0;
  if (parameter.modulator > 1) std::abort();  // the reader hands out 0 or 1 only
  const ModulatorLfos& m = modulators.lfos[parameter.modulator];
  double sum = std::fabs(static_cast<double>(m.depth0));
  if (m.count >= 2) sum += std::fabs(static_cast<double>(m.depth1));
  return sum;
}

LfoTable blocks_lfo_table(const InstrumentModulators& m) noexcept {
  LfoTable t;
  const std::size_t count = std::min<std::size_t>(m.names.size(), max_instrument_modulators);
  for (std::size_t i = 0; i < count; ++i) {
    const ModulatorLfos& l = m.lfos[i];
    t.groups[i].lfos[0] = {l.rate0, l.depth0};
    // With a single LFO this copies a rate and depth of 0; the group's count tells how many
    // entries are in use.
    t.groups[i].lfos[1] = {l.rate1, l.depth1};
    t.groups[i].count = l.count;
  }
  t.count = count;
  return t;
}

}  // namespace vorn
