// The per-note realize dispatch: each wrapper checks the instrument's family,
// runs that family's realize non-strict at the engine's rate and hands back
// the note record the family's voice start takes, or an engine error code.
// Audio thread at note start and control change: nothing here allocates on
// success. voice_needs_waveforms and voice_prepare_stage run on the host
// thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/src/engine_error.h"
#include "dsp/src/noise.h"
#include "dsp/src/note_params.h"
#include "dsp/src/percussion.h"
#include "dsp/src/rhodes/tine_params.h"
#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/compile/strings/realize.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

// What a live modal note takes again after a control change: the bowed
// part's and the ladder's values, with the bits of the ones to apply.
struct ModalLiveValues {
  float bowed_speed = 0;
  float bowed_pressure = 0;
  float bowed_position = 0;
  std::uint8_t bowed_live = 0;  // 1 speed, 2 pressure, 4 position
  float ladder_cutoff = 0;
  float ladder_env_octaves = 0;
  float ladder_resonance = 0;
  float ladder_drive = 0;
  float ladder_output = 0;
  std::uint8_t ladder_live = 0;  // 1 cutoff, 2 env_octaves, 4 resonance, 8 drive, 16 output
};

// The instrument-wide inputs of a family realize.
RealizeInstrument realize_instrument_of(const CompiledInstrument& instrument) noexcept;

EngineResult<LayeredNoteParams> realize_modal_note(const CompiledInstrument& instrument,
                                                   double sample_rate, const NoteContext& note,
                                                   const PlayerValues& player) noexcept;

EngineResult<TineNoteParams> realize_tine_note(const CompiledInstrument& instrument,
                                               double sample_rate, const NoteContext& note,
                                               const PlayerValues& player) noexcept;

// A drum-kit note: the pad its key plays, adjusted for the hit (not sounding
// when no pad maps the key).
EngineResult<PercussionNoteParams> realize_percussion_note(const CompiledInstrument& instrument,
                                                          double sample_rate, const NoteContext& note,
                                                          const PlayerValues& player) noexcept;

// The layered part (no organ part, no contact timing) with the ice stage's
// record beside it.
EngineResult<StringsNoteParams> realize_strings_note(const CompiledInstrument& instrument,
                                                     double sample_rate, const NoteContext& note,
                                                     const PlayerValues& player) noexcept;

EngineResult<ResonatorNoteParams> realize_resonator_note(const CompiledInstrument& instrument,
                                                        double sample_rate, const NoteContext& note,
                                                        const PlayerValues& player) noexcept;

EngineResult<SampledNoteParams> realize_sampled_note(const CompiledInstrument& instrument,
                                                    double sample_rate, const NoteContext& note,
                                                    const PlayerValues& player) noexcept;

// A tonewheel note with its organ part and, when the voice has contacts,
// its key-contact timing. `context` tells the percussion what else sounds.
EngineResult<LayeredNoteParams> realize_tonewheel_note(const CompiledInstrument& instrument,
                                                       double sample_rate, const NoteContext& note,
                                                       const PlayerValues& player,
                                                       const OrganKeyContext& context) noexcept;

// False for every family but Modal; for Modal whether the realized ladder
// plays one note at a time.
EngineResult<bool> modal_note_is_mono(const CompiledInstrument& instrument, double sample_rate,
                                      const NoteContext& note, const PlayerValues& player) noexcept;

// None unless the voice is modal with a non-empty live list on its ladder or
// bowed source.
EngineResult<std::optional<ModalLiveValues>> modal_live_params(const CompiledInstrument& instrument,
                                                               double sample_rate,
                                                               const NoteContext& note,
                                                               const PlayerValues& player) noexcept;

// The noise burst a voice of this instrument plays, built for one rate; none
// for a family without a noise source. Host thread (layer preparation).
EngineResult<std::optional<NoiseBurst>> voice_prepare_stage(const CompiledInstrument& instrument,
                                                            double sample_rate,
                                                            std::span<const double> host_noise);

// Whether a voice of this instrument plays from the engine's waveform tables.
bool voice_needs_waveforms(const CompiledInstrument& instrument) noexcept;

}  // namespace vorn
