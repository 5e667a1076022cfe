// One note of a strings voice: the layered part the engine's source slots,
// lowpass and envelope play, and the ice stage's record; and the family's
// fixed-price cost report. The realize runs on the audio thread at note start
// (non-strict) and in the compile-time probe (strict); it allocates nothing.
// The cost runs once per compile.
#pragma once

#include "dsp/src/note_params.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/strings/voice_spec.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

struct StringsNoteParams {
  LayeredNoteParams layered;  // laid out as the modal record
  IceStageParams stage;
};

Realized<StringsNoteParams> strings_realize(const StringsVoiceSpec& spec,
                                            const RealizeInstrument& instrument,
                                            double sample_rate, const NoteContext& note,
                                            const PlayerValues& player, bool strict) noexcept;

VoiceCost strings_cost(const StringsVoiceSpec& spec);

}  // namespace vorn
