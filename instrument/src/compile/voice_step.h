// What the document compiler, the probe and the realize dispatch need of the
// voice section: the compiled voice with its family, the cost report, and
// the family realize in strict and non-strict form. Compiling runs on the
// host thread; voice_step_realize runs wherever a note is realized (the
// audio thread at note start, the host thread in the probe) and allocates
// nothing.
//
// Families plug in here as their compilers land; a family without a
// compiler is refused by the voice-section dispatch itself.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/organ_pair.h"
#include "instrument/src/compile/tonewheel/realize.h"
#include "instrument/src/compile/voice_section.h"
#include "instrument/src/expr_eval.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

struct CompiledInstrument;

// Steps of the document compiler that belong to the voice: the
// instrument-scope modulators of the root and the `voice` section.
Read<CompiledVoice> voice_step_compile(ExprTable& context, const JsonObject& root);
// The family's cost report for the compiled voice.
VoiceCost voice_step_cost(const CompiledVoice& voice, std::span<const ExprSlot> table);
// Hands the bus's organ pair to a tonewheel voice spec (none clears it).
void voice_step_attach_organ(CompiledVoice& voice, const std::optional<OrganCabinetSpec>& organ);
// One realize of the instrument's family; only a failure is reported.
std::optional<RealizeError> voice_step_realize(const CompiledInstrument& instrument,
                                               double sample_rate, const NoteContext& note,
                                               const PlayerValues& player,
                                               const OrganKeyContext& organ, bool strict);

}  // namespace vorn
