/*
 * Connects the whole-instrument steps to the voice family: compile, price, attach the organ pair
 * and realize. Compiling comes first and fixes the family, and the later steps choose their
 * function by it. The realize step is a dispatcher that discards the realized parameters and keeps
 * only the error, so it answers whether a note can be realized, not what it sounds like.
 */
#include "instrument/src/compile/voice_step.h"

#include <utility>

#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/compile/modal/realize.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/compile/tine/realize.h"
#include "instrument/src/compile/percussion/realize.h"
#include "instrument/src/compile/resonator/realize.h"
#include "instrument/src/compile/sampled/realize.h"
#include "instrument/src/compile/strings/realize.h"
#include "instrument/src/compile/tonewheel/realize.h"

namespace vorn {

// Modulators are read before the voice because voice_compile needs them to accept or refuse the
// family. A document with faults in both therefore reports the modulator one.
Read<CompiledVoice> voice_step_compile(ExprTable& context, const JsonObject& root) {
  auto modulators = blocks_read_modulators(root, context.names);
  if (!modulators) return std::move(modulators).error();
  auto voice = json_field_required(root, "voice");
  if (!voice) return std::move(voice).error();
  return voice_compile(context, *voice, *modulators);
}

// The slot table matters to the drum-kit branch alone; the other families are priced from their
// compiled spec.
VoiceCost voice_step_cost(const CompiledVoice& voice, std::span<const ExprSlot> table) {
  // The drum-kit family prices a pad by whether its drive and high-pass slots are constants.
  if (voice.family == VoiceFamily::Percussion) return percussion_cost(voice.percussion, table);
  return voice_cost(voice);
}

// Does nothing for the other families, so it can be called for any compiled voice. The change is
// made in place, which means it has to happen before the record is shared as read-only.
void voice_step_attach_organ(CompiledVoice& voice, const std::optional<OrganCabinetSpec>& organ) {
  if (voice.family == VoiceFamily::Tonewheel) tonewheel_attach_destinations(voice.tonewheel, organ);
}

// Reads only the spec that the family names and passes `strict` through unchanged. An empty result
// means success. The cases differ in their extra inputs: the tonewheel realize alone takes the
// organ key context, since its percussion depends on the other keys sounding.
std::optional<RealizeError> voice_step_realize(const CompiledInstrument& instrument,
                                               double sample_rate, const NoteContext& note,
                                               const PlayerValues& player,
                                               const OrganKeyContext& organ, bool strict) {
  switch (instrument.voice.family) {
    case VoiceFamily::Modal: {
      auto realized = modal_realize(instrument.voice.modal, realize_instrument_of(instrument),
                                    sample_rate, note, player, strict);
      if (realized) return std::nullopt;
      return realized.error();
    }
    case VoiceFamily::Tine: {
      auto realized = tine_realize(instrument.voice.tine, realize_instrument_of(instrument),
                                   sample_rate, note, player, strict);
      if (realized) return std::nullopt;
      return realized.error();
    }
    case VoiceFamily::Strings: {
      auto realized = strings_realize(instrument.voice.strings, realize_instrument_of(instrument),
                                      sample_rate, note, player, strict);
      if (realized) return std::nullopt;
      return realized.error();
    }
    case VoiceFamily::Resonator: {
      auto realized = resonator_realize(instrument.voice.resonator,
                                        realize_instrument_of(instrument), sample_rate, note,
                                        player, strict);
      if (realized) return std::nullopt;
      return realized.error();
    }
    case VoiceFamily::Sampled: {
      auto realized = sampled_realize(instrument.voice.sampled, realize_instrument_of(instrument),
                                      sample_rate, note, player, strict);
      if (realized) return std::nullopt;
      return realized.error();
    }
    case VoiceFamily::Tonewheel: {
      auto realized = tonewheel_realize(instrument.voice.tonewheel,
                                        realize_instrument_of(instrument), sample_rate, note,
                                        player, organ, strict);
      if (realized) return std::nullopt;
      return realized.error();
    }
    case VoiceFamily::Percussion: {
      // The default-constructed PadHitOverrides stands for a hit with no overrides given by the
      // caller.
      auto realized = percussion_realize(instrument.voice.percussion, realize_instrument_of(instrument),
                                         sample_rate, note, player, strict, PadHitOverrides{});
      if (realized) return std::nullopt;
      return realized.error();
    }
    // An error is returned rather than an empty optional, because empty would report success.
    default:
      // No other family compiles yet, so no instrument of another family
      // is realized.
      return realize_engine_failure(engine_status(EngineError::InvalidParameter));
  }
}

}  // namespace vorn
