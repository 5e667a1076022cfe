// One note of a modal voice: every slot of the compiled voice evaluated for the note
// into the layered note record the voice start takes. Runs on the audio
// thread at note start (non-strict) and in the compile-time probe (strict);
// allocates nothing and changes nothing shared.
#pragma once

#include "dsp/src/note_params.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/modal/voice_spec.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

// Mode waveform code -> ModeSlot oscillator code.
std::uint8_t modal_oscillator_code(std::uint8_t waveform) noexcept;

Realized<ModalNoteParams> modal_realize(const ModalVoiceSpec& spec,
                                        const RealizeInstrument& instrument, double sample_rate,
                                        const NoteContext& note, const PlayerValues& player,
                                        bool strict) noexcept;

Realized<PartialsParams> modal_eval_partials(const PartialsSpec& spec,
                                             std::span<const ExprSlot> table,
                                             const VariableFrame& frame, double sample_rate,
                                             bool strict) noexcept;
Realized<BowedParams> modal_eval_bowed(const BowedSpec& spec, std::span<const ExprSlot> table,
                                       const VariableFrame& frame, double sample_rate,
                                       bool strict) noexcept;
// The ladder's values; `mono` set when its mono value is above 0.5.
Realized<LadderParams> modal_eval_ladder(const LadderSpec& spec, std::span<const ExprSlot> table,
                                         const VariableFrame& frame, double sample_rate,
                                         bool strict, bool& mono) noexcept;
Realized<EnvelopeParams> modal_eval_adsr(const AdsrSpec& spec, std::span<const ExprSlot> table,
                                         const VariableFrame& frame, double sample_rate,
                                         bool strict) noexcept;

}  // namespace vorn
