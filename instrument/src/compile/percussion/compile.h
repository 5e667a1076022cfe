// The drum-kit family's voice compiler: a `drum_kit` source read into pads
// from thirteen built-in recipes. Host thread, while the engine is built.
#pragma once
#include <optional>
#include <string_view>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/percussion/voice_spec.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

// The recipe words, in the order messages list them.
inline constexpr std::string_view kPercussionRecipes[] = {
    "kick",       "snare",    "clap",  "rim",  "tom",     "closed_hat", "open_hat",
    "crash",      "ride",     "cowbell", "shaker", "clave", "tambourine"};

std::optional<PercussionPad> percussion_recipe_defaults(std::string_view word);

// An optional number within min..max stored into target; absent keeps it.
Read<bool> percussion_read_number(const JsonObject& object, std::string_view key, double min,
                                  double max, float& target);

// Applies a pad's `base` overrides to the recipe pad in place.
Read<bool> percussion_read_recipe(const JsonNode& base, PercussionPad& pad);

void percussion_push_pad(std::vector<KitPad>& pads, KitPad pad);

Read<PercussionVoiceSpec> percussion_compile(ExprTable& table, const JsonObject& voice);

}  // namespace vorn
