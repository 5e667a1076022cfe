// One note of a tine voice: every slot of the compiled voice evaluated into
// the tine note record, and the family's fixed-price cost report. The realize
// runs on the audio thread at note start (non-strict) and in the compile-time
// probe (strict); it allocates nothing. The cost runs once per compile.
#pragma once

#include "dsp/src/rhodes/bank.h"
#include "dsp/src/rhodes/tine_params.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/tine/voice_spec.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

Realized<TineNoteParams> tine_realize(const TineVoiceSpec& spec,
                                      const RealizeInstrument& instrument, double sample_rate,
                                      const NoteContext& note, const PlayerValues& player,
                                      bool strict) noexcept;

VoiceCost tine_cost(const TineVoiceSpec& spec);

// The hammer-burst settings the engine prepares its tine stage from (those of
// the compiled "rhodes" definition).
RhodesBankParams tine_stage_params(const TineVoiceSpec& spec) noexcept;

}  // namespace vorn
