// The modal family's compiler: a voice section whose sources are modal
// oscillator banks, optionally one partials or one bowed source, with a chain
// of an optional ladder, one lowpass, an optional tremolo and an optional pan.
// Host thread only, while a document compiles.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/modal/voice_spec.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

Read<ModalVoiceSpec> modal_compile(ExprTable& table, const JsonObject& voice);

// Readers of the partials and bowed sources and of the ladder block; the
// object's one-per-voice and order rules are the caller's.
Read<PartialsSpec> modal_read_partials(ExprTable& table, const JsonNode& source);
Read<BowedSpec> modal_read_bowed(ExprTable& table, const JsonNode& source);
Read<LadderSpec> modal_read_ladder(ExprTable& table, const JsonNode& block);
Read<AdsrSpec> modal_read_adsr(ExprTable& table, const JsonObject& object, std::string_view key);
Read<DampingTerms> modal_read_damping(ExprTable& table, const JsonObject& object,
                                      std::string_view key);
Read<std::uint8_t> modal_read_live(const JsonObject& object,
                                   std::span<const std::string_view> allowed);

}  // namespace vorn
