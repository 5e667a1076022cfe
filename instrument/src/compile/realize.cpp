/*
 * Turns a compiled instrument and one note situation into the parameter record its voice starts
 * from. The per-family note functions share one path: check the family, bundle the instrument-wide
 * inputs with realize_instrument_of, run the family's realize, then wrap the record or an error
 * code in an EngineResult. modal_note_is_mono and modal_live_params build on realize_modal_note
 * and pick fields out of its record. voice_prepare_stage and voice_needs_waveforms take no note:
 * they work from the voice spec, for preparation ahead of playing.
 */
#include "instrument/src/compile/realize.h"

#include <utility>

#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/modal/realize.h"
#include "instrument/src/compile/tine/realize.h"
#include "instrument/src/compile/percussion/realize.h"
#include "instrument/src/compile/resonator/realize.h"
#include "instrument/src/compile/sampled/realize.h"
#include "instrument/src/compile/tonewheel/realize.h"

namespace vorn {

namespace {

// An engine error of the realize passes through; every other failure (an
// expression fault, a range, a family rule) refuses the note as a parameter.
std::uint8_t engine_code_of(const RealizeError& error) noexcept {
  // The failing slot, value and message of an error are dropped here, because the result has room
  // for one status code.
  if (error.code == realize_error_engine) return error.engine_error;
  return engine_status(EngineError::InvalidParameter);
}

// Sets the status and leaves the value default-constructed, so a caller has to test the status
// before using the value.
template <class T>
EngineResult<T> refused(std::uint8_t code) noexcept {
  EngineResult<T> r;
  r.status = code;
  return r;
}

}  // namespace

// release_slot is an index into the expression table. The release mapping is handed over in its
// forward direction, setting to seconds; release_inverse is not passed on.
RealizeInstrument realize_instrument_of(const CompiledInstrument& instrument) noexcept {
  RealizeInstrument r;
  r.table = instrument.expressions;
  r.attack_slot = instrument.controls.attack_seconds;
  r.release_slot = instrument.controls.release_seconds;
  r.velocity_min = instrument.voice.velocity_min;
  r.velocity_max = instrument.voice.velocity_max;
  return r;
}

EngineResult<LayeredNoteParams> realize_modal_note(const CompiledInstrument& instrument,
                                                   double sample_rate, const NoteContext& note,
                                                   const PlayerValues& player) noexcept {
  // Tested before voice.modal is read. A mismatch gives InvalidParameter, the same status as a
  // failed expression, so a caller cannot tell the two apart by the code.
  if (instrument.voice.family != VoiceFamily::Modal) {
    return refused<LayeredNoteParams>(engine_status(EngineError::InvalidParameter));
  }
  auto realized = modal_realize(instrument.voice.modal, realize_instrument_of(instrument),
                                sample_rate, note, player, false);
  if (!realized) return refused<LayeredNoteParams>(engine_code_of(realized.error()));
  // The modal record is laid out as the layered one: no organ part and no
  // contact timing.
  LayeredNoteParams params = *realized;
  params.organ = OrganNoteParams{};
  params.contact_timing_present = 0;
  return EngineResult<LayeredNoteParams>{params, kEngineOk};
}

EngineResult<TineNoteParams> realize_tine_note(const CompiledInstrument& instrument,
                                               double sample_rate, const NoteContext& note,
                                               const PlayerValues& player) noexcept {
  if (instrument.voice.family != VoiceFamily::Tine) {
    return refused<TineNoteParams>(engine_status(EngineError::InvalidParameter));
  }
  auto realized = tine_realize(instrument.voice.tine, realize_instrument_of(instrument),
                               sample_rate, note, player, false);
  if (!realized) return refused<TineNoteParams>(engine_code_of(realized.error()));
  return EngineResult<TineNoteParams>{*realized, kEngineOk};
}

EngineResult<StringsNoteParams> realize_strings_note(const CompiledInstrument& instrument,
                                                     double sample_rate, const NoteContext& note,
                                                     const PlayerValues& player) noexcept {
  if (instrument.voice.family != VoiceFamily::Strings) {
    return refused<StringsNoteParams>(engine_status(EngineError::InvalidParameter));
  }
  auto realized = strings_realize(instrument.voice.strings, realize_instrument_of(instrument),
                                  sample_rate, note, player, false);
  if (!realized) return refused<StringsNoteParams>(engine_code_of(realized.error()));
  StringsNoteParams params = *realized;
  // The organ and contact fields sit one level down, in the layered part; the rest of the record
  // passes through as realized.
  params.layered.organ = OrganNoteParams{};
  params.layered.contact_timing_present = 0;
  return EngineResult<StringsNoteParams>{params, kEngineOk};
}

EngineResult<ResonatorNoteParams> realize_resonator_note(const CompiledInstrument& instrument,
                                                        double sample_rate, const NoteContext& note,
                                                        const PlayerValues& player) noexcept {
  if (instrument.voice.family != VoiceFamily::Resonator) {
    return refused<ResonatorNoteParams>(engine_status(EngineError::InvalidParameter));
  }
  auto realized = resonator_realize(instrument.voice.resonator, realize_instrument_of(instrument),
                                    sample_rate, note, player, false);
  if (!realized) return refused<ResonatorNoteParams>(engine_code_of(realized.error()));
  return EngineResult<ResonatorNoteParams>{*realized, kEngineOk};
}

EngineResult<PercussionNoteParams> realize_percussion_note(const CompiledInstrument& instrument,
                                                          double sample_rate, const NoteContext& note,
                                                          const PlayerValues& player) noexcept {
  if (instrument.voice.family != VoiceFamily::Percussion) {
    return refused<PercussionNoteParams>(engine_status(EngineError::InvalidParameter));
  }
  // A default PadHitOverrides goes in: this entry point has no parameter through which a caller
  // could adjust a single hit.
  auto realized = percussion_realize(instrument.voice.percussion, realize_instrument_of(instrument), sample_rate,
                                     note, player, false, PadHitOverrides{});
  if (!realized) return refused<PercussionNoteParams>(engine_code_of(realized.error()));
  return EngineResult<PercussionNoteParams>{*realized, kEngineOk};
}

EngineResult<SampledNoteParams> realize_sampled_note(const CompiledInstrument& instrument,
                                                    double sample_rate, const NoteContext& note,
                                                    const PlayerValues& player) noexcept {
  if (instrument.voice.family != VoiceFamily::Sampled) {
    return refused<SampledNoteParams>(engine_status(EngineError::InvalidParameter));
  }
  auto realized = sampled_realize(instrument.voice.sampled, realize_instrument_of(instrument),
                                  sample_rate, note, player, false);
  if (!realized) return refused<SampledNoteParams>(engine_code_of(realized.error()));
  return EngineResult<SampledNoteParams>{*realized, kEngineOk};
}

// Works in three steps: realize the note, work out the contact timing from the spec, note and
// rate, and merge both into a layered record. The timing takes neither the player values nor the
// other keys as input, and an absent one reaches the merge as an empty optional.
EngineResult<LayeredNoteParams> realize_tonewheel_note(const CompiledInstrument& instrument,
                                                       double sample_rate, const NoteContext& note,
                                                       const PlayerValues& player,
                                                       const OrganKeyContext& context) noexcept {
  if (instrument.voice.family != VoiceFamily::Tonewheel) {
    return refused<LayeredNoteParams>(engine_status(EngineError::InvalidParameter));
  }
  const TonewheelVoiceSpec& spec = instrument.voice.tonewheel;
  auto realized = tonewheel_realize(spec, realize_instrument_of(instrument), sample_rate, note,
                                    player, context, false);
  if (!realized) return refused<LayeredNoteParams>(engine_code_of(realized.error()));
  const std::optional<ContactTiming> timing = tonewheel_contact_timing(spec, note, sample_rate);
  return EngineResult<LayeredNoteParams>{tonewheel_layered_params(*realized, timing, spec),
                                         kEngineOk};
}

// Another family answers false with an ok status, where realize_modal_note would report
// InvalidParameter. For a modal voice the whole note is realized to read one field, so this can
// fail just as a note can.
EngineResult<bool> modal_note_is_mono(const CompiledInstrument& instrument, double sample_rate,
                                      const NoteContext& note,
                                      const PlayerValues& player) noexcept {
  if (instrument.voice.family != VoiceFamily::Modal) return EngineResult<bool>{false, kEngineOk};
  auto params = realize_modal_note(instrument, sample_rate, note, player);
  if (!params.ok()) return refused<bool>(params.status);
  // Compared with 1 and not tested for nonzero, because the field can also hold kLadderAbsent.
  return EngineResult<bool>{params.value.ladder_mono == 1, kEngineOk};
}

// There are three outcomes: an error status when the realize fails, an ok status with no value
// when nothing is live, and an ok status with values and their masks. The values come from a
// complete realize, so a control change reaches them through the same expressions as at note
// start.
EngineResult<std::optional<ModalLiveValues>> modal_live_params(
    const CompiledInstrument& instrument, double sample_rate, const NoteContext& note,
    const PlayerValues& player) noexcept {
  using Out = EngineResult<std::optional<ModalLiveValues>>;
  if (instrument.voice.family != VoiceFamily::Modal) return Out{std::nullopt, kEngineOk};
  const ModalVoiceSpec& spec = instrument.voice.modal;
  // Tested first so that a voice with nothing live skips the cost of a realize.
  const bool ladder_live = spec.ladder && spec.ladder->live != 0;
  const bool bowed_live = spec.bowed && spec.bowed->live != 0;
  if (!ladder_live && !bowed_live) return Out{std::nullopt, kEngineOk};
  auto params = realize_modal_note(instrument, sample_rate, note, player);
  if (!params.ok()) return refused<std::optional<ModalLiveValues>>(params.status);
  const LayeredNoteParams& p = params.value;
  ModalLiveValues live;
  // The record may have no ladder even though the spec does. ladder_live then stays 0, so no
  // ladder value is marked to apply. A mask of 5 marks cutoff and resonance (1 + 4), though the
  // other values are copied as well.
  if (spec.ladder && p.ladder_mono != kLadderAbsent) {
    live.ladder_cutoff = p.ladder.cutoff;
    live.ladder_env_octaves = p.ladder.env_octaves;
    live.ladder_resonance = p.ladder.resonance;
    live.ladder_drive = p.ladder.drive;
    live.ladder_output = p.ladder.output;
    live.ladder_live = spec.ladder->live;
  }
  // The bowed values are copied even when just the ladder is live; their mask is then 0, so none
  // of them is marked to apply.
  if (spec.bowed && p.bowed_present) {
    live.bowed_speed = p.bowed.speed;
    live.bowed_pressure = p.bowed.pressure;
    live.bowed_position = p.bowed.position;
    live.bowed_live = spec.bowed->live;
  }
  return Out{live, kEngineOk};
}

// An empty result with an ok status means the voice has no burst, while a failed build passes its
// own status on. The burst is built for one sample rate, so another rate needs another call.
EngineResult<std::optional<NoiseBurst>> voice_prepare_stage(const CompiledInstrument& instrument,
                                                            double sample_rate,
                                                            std::span<const double> host_noise) {
  using Out = EngineResult<std::optional<NoiseBurst>>;
  // Only the tonewheel click, the tine hammer and the strings' noise carry a
  // burst.
  switch (instrument.voice.family) {
    case VoiceFamily::Tine: {
      // The tine hammer is the one source here that is given host_noise; the strings and the click
      // pass an empty span.
      auto burst = noise_burst_build_checked(
          sample_rate, noise_source_key(instrument.voice.tine.hammer), host_noise);
      if (!burst.ok()) return Out{std::nullopt, burst.status};
      return Out{std::move(burst.value), kEngineOk};
    }
    case VoiceFamily::Strings: {
      // Always seeded: no host values.
      auto burst = noise_burst_build_checked(
          sample_rate, noise_source_key(instrument.voice.strings.noise), {});
      if (!burst.ok()) return Out{std::nullopt, burst.status};
      return Out{std::move(burst.value), kEngineOk};
    }
    case VoiceFamily::Tonewheel: {
      // click is optional and is dereferenced below, so a tonewheel voice without one has to leave
      // here.
      if (!instrument.voice.tonewheel.click) return Out{std::nullopt, kEngineOk};
      // The click is seeded: no host values.
      auto burst = noise_burst_build_checked(
          sample_rate, noise_source_key(*instrument.voice.tonewheel.click), {});
      if (!burst.ok()) return Out{std::nullopt, burst.status};
      return Out{std::move(burst.value), kEngineOk};
    }
    default:
      return Out{std::nullopt, kEngineOk};
  }
}

bool voice_needs_waveforms(const CompiledInstrument& instrument) noexcept {
  switch (instrument.voice.family) {
    case VoiceFamily::Modal:
      // One mode with a waveform other than sine is enough; a voice without modes gives false.
      for (const ModalModeSpec& mode : instrument.voice.modal.modes) {
        if (mode.waveform != modal_wave_sine) return true;
      }
      return false;
    case VoiceFamily::Tonewheel: {
      const TonewheelVoiceSpec& spec = instrument.voice.tonewheel;
      // The percussion has a waveform of its own, so a sine voice with a non-sine percussion still
      // needs the tables.
      return spec.waveform != tonewheel_wave_sine ||
             (spec.percussion && spec.percussion->waveform != tonewheel_wave_sine);
    }
    case VoiceFamily::Strings:
      // Answered without a look at the spec, so a strings voice needs the tables whatever its
      // settings.
      return true;
    default:
      return false;
  }
}

}  // namespace vorn
