// The modal family's cost report, from the compiled voice's structure alone. Host
// thread, once per compiled modal voice.
#pragma once

#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/modal/voice_spec.h"

namespace vorn {

VoiceCost modal_cost(const ModalVoiceSpec& spec);

}  // namespace vorn
