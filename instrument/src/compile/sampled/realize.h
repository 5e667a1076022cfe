// The sampled family's per-note realize: which recordings sound for a note
// and how loud, the playback rate and the voice's values. Runs on the audio
// thread at note start (non-strict) and in the compile-time probe (strict);
// allocates nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/note_params.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/sampled/voice_spec.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

inline constexpr std::size_t kZoneNone = ~std::size_t{0};

struct ZoneChoice {
  double first_gain = 1.0;
  std::size_t first = kZoneNone;
  double second_gain = 1.0;
  std::size_t second = kZoneNone;
  std::uint64_t count = 0;
  std::size_t main = kZoneNone;  // the zone whose rate both samples play at
};

ZoneChoice sampled_pick_zone(std::span<const SampleZone> zones, bool crossfade_on,
                             bool equal_power, double key, double v) noexcept;
// A choice without candidates: the nearest zone when strict, else none
// (count 0).
ZoneChoice sampled_nearest_zone(const ZoneChoice& choice, std::span<const SampleZone> zones,
                                double key, bool strict) noexcept;

// A number in [0, 1) fixed by the key, the start sample and the salt.
double sampled_note_random(double key, double onset, double sample_rate,
                           std::uint64_t salt) noexcept;

Realized<MechanicsValues> sampled_eval_group(const MechanicsPart* part,
                                             std::span<const ExprSlot> table,
                                             const VariableFrame& frame, double sample_rate,
                                             bool strict) noexcept;

Realized<SampledNoteParams> sampled_realize(const SampledVoiceSpec& spec,
                                            const RealizeInstrument& instrument,
                                            double sample_rate, const NoteContext& note,
                                            const PlayerValues& player, bool strict) noexcept;

}  // namespace vorn
