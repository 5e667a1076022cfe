// The resonator piano family's per-note realize: the compiled voice's slots evaluated
// for one note into ResonatorNoteParams. Runs on the audio thread at note
// start (non-strict) and in the compile-time probe (strict); allocates
// nothing.
#pragma once
#include "dsp/src/note_params.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/resonator/voice_spec.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

Realized<ResonatorNoteParams> resonator_realize(const ResonatorVoiceSpec& spec,
                                                const RealizeInstrument& instrument,
                                                double sample_rate, const NoteContext& note,
                                                const PlayerValues& player, bool strict) noexcept;

}  // namespace vorn
