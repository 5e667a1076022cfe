// Readers of the voice section that every family shares: the family of a
// source type word, the source-order refusal, the linear output envelope and
// the parameter start. Host thread only, while a document compiles.
#pragma once
#include <cstdint>
#include <string_view>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

// The VoiceFamily code of a source type word; 255 for "oscillator", "noise"
// and any other text.
std::uint8_t source_type_family(std::string_view word) noexcept;

Diagnostic voice_source_order_error(std::string_view type_word, std::string_view path);

// The level slot of the required linear `envelope`.
Read<std::uint64_t> voice_read_linear_envelope(ExprTable& table, const JsonObject& voice);

// True for "admission" (where allowed), false for "first_pull" or absent.
Read<bool> voice_read_parameter_start(const JsonObject& voice, bool admission_allowed);

}  // namespace vorn
