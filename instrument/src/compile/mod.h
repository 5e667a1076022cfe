// The document compiler: one "vorn.instrument/1" text in, a CompiledInstrument
// or exactly one Diagnostic out. Host thread only (engine preparation); it
// allocates freely and keeps no state between calls.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"

namespace vorn {

inline constexpr std::uint32_t voice_budget = 48;

// The twenty root keys in the order an unknown-key message lists them.
inline constexpr std::string_view root_keys[] = {
    "format",  "id",          "version",    "name",       "author",      "gm_program", "tags",
    "license", "description", "origin",     "instrument", "voice",       "bus",        "controls",
    "macros",  "values",      "variations", "attitude",   "environment", "body"};

// Parses the text (one JSON value, only white space after it) and compiles
// it with the voice budget of 48 units.
Read<CompiledInstrument> instrument_compile_json(std::string_view text);

// Compiles a parsed root value; the budget is in whole voice-cost units.
Read<CompiledInstrument> instrument_compile(const Json& root, std::uint32_t budget);

// The steps after the voice, each on its own: the first slot that reads `v`
// in a voice that ignores velocity; the bus's organ pair handed to a
// tonewheel voice or refused in front of any other; the voice cost against
// the budget.
std::optional<Diagnostic> velocity_ignored_check(std::span<const ExprSlot> table);
std::optional<Diagnostic> organ_pair_step(CompiledVoice& voice, const BusHeadSpec& bus);
std::optional<Diagnostic> voice_budget_check(const VoiceCost& cost, std::uint32_t budget);

// Cost in hundredths rounded up to whole units (4800 -> 48, 4801 -> 49).
std::uint64_t voice_cost_units(std::uint32_t hundredths);

}  // namespace vorn
