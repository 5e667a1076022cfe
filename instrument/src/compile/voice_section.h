// The voice section of a document: its velocity settings, the one family its
// first source chooses, and that family's compiled spec. voice_compile runs
// once per document on the host thread while the engine is built; the
// compiled record is read-only afterwards and read from any thread.
#pragma once
#include <cstdint>

#include "instrument/src/compile/blocks/modulators.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/modal/voice_spec.h"
#include "instrument/src/compile/tine/voice_spec.h"
#include "instrument/src/compile/percussion/voice_spec.h"
#include "instrument/src/compile/resonator/voice_spec.h"
#include "instrument/src/compile/sampled/voice_spec.h"
#include "instrument/src/compile/strings/voice_spec.h"
#include "instrument/src/compile/tonewheel/voice_spec.h"
#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

enum class VoiceFamily : std::uint8_t {
  Modal = 0,
  Sampled = 1,
  Tonewheel = 2,
  Tine = 3,
  Strings = 4,
  Resonator = 5,
  Percussion = 6,
};

// The voice part of a compiled instrument. `family` says which spec member
// holds the voice; each family compiler adds its own member here.
struct CompiledVoice {
  double velocity_min = 0;
  double velocity_max = 1;
  bool velocity_ignored = false;
  VoiceFamily family = VoiceFamily::Modal;
  ModalVoiceSpec modal;
  TineVoiceSpec tine;
  ResonatorVoiceSpec resonator;
  SampledVoiceSpec sampled;
  TonewheelVoiceSpec tonewheel;
  PercussionVoiceSpec percussion;
  StringsVoiceSpec strings;
};

// `table` is the document's compile context (slots and the names of its
// macros and values); `voice_node` the `voice` member ("$.voice");
// `modulators` the instrument-scope modulators already read from the root.
Read<CompiledVoice> voice_compile(ExprTable& table, const JsonNode& voice_node,
                                  const InstrumentModulators& modulators);

// The family's cost report of a compiled voice.
VoiceCost voice_cost(const CompiledVoice& voice);

}  // namespace vorn
