// The strings family's compiler: three detuned string tones (triangle and
// sawtooth each), a body and a partial oscillator and a seeded noise burst,
// through the fixed chain lowpass (may sweep), amp stages, tape shaper, gain,
// high shelf and highpass, with a linear envelope. Host thread only, while a
// document compiles.
#pragma once

#include "instrument/src/compile/blocks/modulators.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/strings/voice_spec.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

Read<StringsVoiceSpec> strings_compile(ExprTable& table, const JsonObject& voice,
                                       const InstrumentModulators& modulators);

}  // namespace vorn
