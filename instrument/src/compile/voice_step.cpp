#include "instrument/src/compile/voice_step.h"

#include <utility>

namespace vorn {

Read<CompiledVoice> voice_step_compile(ExprTable& context, const JsonObject& root) {
  (void)context;
  auto voice = json_field_required(root, "voice");
  if (!voice) return std::move(voice).error();
  return Diagnostic{voice->path, "no renderer family compiles this voice section yet",
                    DiagnosticKind::Unsupported};
}

VoiceCost voice_step_cost(const CompiledVoice& voice, std::span<const ExprSlot> table) {
  (void)voice;
  (void)table;
  return VoiceCost{};
}

void voice_step_attach_organ(CompiledVoice& voice, const std::optional<OrganCabinetSpec>& organ) {
  (void)voice;
  (void)organ;
}

RealizeOutcome voice_step_realize(const CompiledInstrument& instrument, double sample_rate,
                                  const NoteContext& note, const PlayerValues& player,
                                  const OrganKeyContext& organ, bool strict) {
  (void)instrument;
  (void)sample_rate;
  (void)note;
  (void)player;
  (void)organ;
  (void)strict;
  RealizeOutcome outcome;
  outcome.status = realize_engine_error;
  outcome.engine_error = 1;  // InvalidParameter: no family realize in this build
  return outcome;
}

}  // namespace vorn
