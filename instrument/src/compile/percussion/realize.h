// The drum-kit family's per-note realize and cost. The realize runs on the
// audio thread at note start (non-strict) and in the compile-time probe
// (strict); it allocates nothing. The cost runs once after the compile.
#pragma once
#include <cstdint>

#include "dsp/src/percussion.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/percussion/voice_spec.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

// Per-hit changes a caller may pass with a note; every caller in the system
// passes the neutral (all zero) record.
struct PadHitOverrides {
  double tune = 0, decay = 0, tone = 0, drive = 0;
  double punch = 0, snap = 0, spread = 0;
  double gain_db = 0;
  double pan = 0;
  bool sample_present = false;
  std::uint32_t sample_generation = 0;
  std::uint16_t sample_index = 0;
  bool choke_present = false;
  std::uint8_t choke = 0;
};

struct PadEvaluation {
  PercussionPad pad;
  bool has_sample = false;
  PercussionSampleRef sample;
};

Realized<PadEvaluation> percussion_eval_pad(const RealizeInstrument& instrument, const KitPad& pad,
                                            const VariableFrame& frame, double sample_rate, bool strict,
                                            const PadHitOverrides& overrides) noexcept;

Realized<PercussionNoteParams> percussion_realize(const PercussionVoiceSpec& spec,
                                                  const RealizeInstrument& instrument, double sample_rate,
                                                  const NoteContext& note, const PlayerValues& player,
                                                  bool strict, const PadHitOverrides& overrides) noexcept;

VoiceCost percussion_cost(const PercussionVoiceSpec& spec, std::span<const ExprSlot> table);

}  // namespace vorn
