// An instrument's current player values (named values, then macros), their
// defaults, setting a macro by name and applying a named variation. Any
// thread; the engine calls these on the audio thread at a control change,
// where nothing allocates except the report of an unknown name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

// Where a document's numbers sit inside PlayerValues.
inline constexpr std::size_t player_value0 = 0;   // named values 0..15
inline constexpr std::size_t player_macro0 = 16;  // macros 16..23

enum class PlayerControlErrorKind : std::uint8_t {
  UnknownMacro = 0,
  UnknownVariation = 1,
  NonFinite = 2,
};

struct PlayerControlError {
  PlayerControlErrorKind kind;
  std::string name;  // the name asked for; empty for NonFinite
};

// Values from the ValueSpecs, macros at their defaults, the rest 0.
PlayerValues player_values_defaults(const CompiledInstrument& instrument);

// Sets the first macro of that name to value clamped into its range. The
// name is tested before the value; on failure player is unchanged.
std::optional<PlayerControlError> player_set_macro(const CompiledInstrument& instrument,
                                                   PlayerValues& player, std::string_view name,
                                                   double value);

// player becomes the defaults with the variation's overrides laid over them
// (macros first, then values, unclamped). Unknown names leave it unchanged.
std::optional<PlayerControlError> variation_frame_apply(const CompiledInstrument& instrument,
                                                        PlayerValues& player,
                                                        std::string_view name);

// The instrument's control values for a base note context, with optional
// overrides of attack (s), release (s) and b.
NoteContext controls_defaults_apply(const CompiledInstrument& instrument, const NoteContext& base,
                                    std::optional<double> attack = std::nullopt,
                                    std::optional<double> release = std::nullopt,
                                    std::optional<double> b = std::nullopt);

}  // namespace vorn
