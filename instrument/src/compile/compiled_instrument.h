// The whole result of compiling one instrument document: a plain value that
// the caller owns and later moves into the instrument's live layer. Built on
// the host thread; read-only afterwards, from any thread.
#pragma once
#include <optional>
#include <vector>

#include "instrument/src/compile/bus.h"
#include "instrument/src/compile/chain_step.h"
#include "instrument/src/compile/controls.h"
#include "instrument/src/compile/macros.h"
#include "instrument/src/compile/metadata.h"
#include "instrument/src/compile/voice_step.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

struct CompiledInstrument {
  InstrumentMetadata metadata;
  std::vector<MacroSpec> macros;  // macro i is variable 14 + i
  std::vector<ValueSpec> values;  // value i is variable 22 + i
  std::vector<VariationSpec> variations;
  ControlsSpec controls;
  std::vector<ExprSlot> expressions;  // the three control slots first
  CompiledVoice voice;
  BusHeadSpec bus;  // its organ pair lives in the tonewheel voice spec
  std::optional<CompiledChains> chains;
};

}  // namespace vorn
