/*
 * Keeps a player's named values and macros in one flat array, values in slots 0 to 15 and macros
 * in 16 to 23. player_values_defaults fills it from the instrument, and two setters change it
 * later by name: player_set_macro touches one slot, while variation_frame_apply starts over from
 * the defaults and lays the variation on top. Names are found by a linear search in which the
 * first match wins.
 */
#include "instrument/src/compile/player.h"

#include <algorithm>
#include <cmath>

namespace vorn {

PlayerValues player_values_defaults(const CompiledInstrument& instrument) {
  PlayerValues player{};
  // Without the cap a seventeenth value would land in slot 16, which is macro 0.
  const std::size_t values = std::min<std::size_t>(instrument.values.size(), 16);
  for (std::size_t i = 0; i < values; ++i) player[player_value0 + i] = instrument.values[i].value;
  const std::size_t macros = std::min<std::size_t>(instrument.macros.size(), 8);
  for (std::size_t i = 0; i < macros; ++i) {
    player[player_macro0 + i] = instrument.macros[i].default_value;
  }
  return player;
}

std::optional<PlayerControlError> player_set_macro(const CompiledInstrument& instrument,
                                                   PlayerValues& player, std::string_view name,
                                                   double value) {
  const std::size_t macros = std::min<std::size_t>(instrument.macros.size(), 8);
  for (std::size_t i = 0; i < macros; ++i) {
    const MacroSpec& macro = instrument.macros[i];
    if (macro.name != name) continue;
    // std::clamp hands a NaN back unchanged, so it has to be refused before the next line.
    if (!std::isfinite(value)) return PlayerControlError{PlayerControlErrorKind::NonFinite, {}};
    player[player_macro0 + i] = std::clamp(value, macro.min, macro.max);
    return std::nullopt;
  }
  return PlayerControlError{PlayerControlErrorKind::UnknownMacro, std::string(name)};
}

std::optional<PlayerControlError> variation_frame_apply(const CompiledInstrument& instrument,
                                                        PlayerValues& player,
                                                        std::string_view name) {
  for (const VariationSpec& variation : instrument.variations) {
    if (variation.name != name) continue;
    // Resetting after the name has matched keeps a failed call harmless, but a successful one
    // drops macros set earlier through player_set_macro.
    player = player_values_defaults(instrument);
    for (const MacroOverride& o : variation.macro_overrides) {
      if (o.macro < 8) player[player_macro0 + o.macro] = o.value;
    }
    for (const ValueOverride& o : variation.value_overrides) {
      // An index of 16 or more is skipped, since it would write into the macro slots.
      if (o.value_index < 16) player[player_value0 + o.value_index] = o.value;
    }
    return std::nullopt;
  }
  return PlayerControlError{PlayerControlErrorKind::UnknownVariation, std::string(name)};
}

NoteContext controls_defaults_apply(const CompiledInstrument& instrument, const NoteContext& base,
                                    std::optional<double> attack, std::optional<double> release,
                                    std::optional<double> b) {
  return controls_defaults_apply(instrument.controls, base, attack, release, b);
}

}  // namespace vorn
