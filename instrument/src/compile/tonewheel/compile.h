// The tonewheel family's compiler: one drawbars source (1 to 9 bars), then an
// optional organ percussion, then an optional noise key click, with one
// lowpass in the chain and a linear output envelope. Also the reader of a
// bus's organ pair (scanner chorus, then rotary cabinet). Host thread only,
// while a document compiles.
#pragma once
#include <optional>
#include <string_view>

#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/tonewheel/voice_spec.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

Read<TonewheelVoiceSpec> tonewheel_compile(ExprTable& table, const JsonObject& voice);

// The source-order refusal at the source's "type" member.
Diagnostic tonewheel_check_sources(const JsonNode& source);
// The optional "limit" member of a drawbars or percussion object.
Read<LimitSpec> tonewheel_read_limit(ExprTable& table, const JsonObject& object);
Read<ContactSpec> tonewheel_read_contacts(const JsonNode& node);
// An optional plain number in min..max; absent gives the default.
Read<double> tonewheel_read_number(const JsonObject& object, std::string_view key, double min,
                                   double max, double default_value);

// The organ pair of a bus, read and checked.
Read<OrganCabinetSpec> tonewheel_read_destinations(const JsonNode& scanner_chorus,
                                                   const JsonNode& rotary_cabinet);
Read<MixDepth> tonewheel_read_mix_depth(const JsonNode& node);
Read<RotorSpec> tonewheel_read_rotor(const JsonNode& node);
Read<std::uint32_t> scanner_setting_index(const JsonNode& node);
std::optional<std::uint32_t> rotor_speed_index(std::string_view text);
// The refusal of the pair in front of a voice that is not tonewheel.
Diagnostic destinations_need_tonewheel(std::string_view path);
// Stores a copy of the bus's pair as the voice's cabinet; none clears it.
void tonewheel_attach_destinations(TonewheelVoiceSpec& spec,
                                   const std::optional<OrganCabinetSpec>& organ);

}  // namespace vorn
