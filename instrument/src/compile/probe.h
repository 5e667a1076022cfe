// The two checks that end a compile: the release mapping must invert, and
// the voice must realize in strict mode at a fixed set of note situations.
// Host thread only; the probe fixes the calling thread's random draws for
// each run and always clears them before it returns.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/compile/voice_step.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

struct ProbePoint {
  std::string label;
  PlayerValues player{};
  double sample_rate = 48000;
  NoteContext note;
};

// The largest double below 1: the second fixed draw of every point.
inline constexpr double probe_high_draw = 0.9999999999999998;

// The release settings the mapping is checked at, in order.
inline constexpr double release_check_points[] = {0.05, 0.1, 0.25, 0.5, 0.7, 1, 2, 4, 10};

std::optional<Diagnostic> release_mapping_check(const CompiledInstrument& instrument);

// Every point in probe order: defaults, velocities, keys, b, rates, attacks,
// releases, two per macro, one per variation, all minimum, all maximum.
std::vector<ProbePoint> probe_points(const CompiledInstrument& instrument);

// The realize the probe runs; the family dispatch unless a caller gives its own.
using ProbeRealize = std::optional<RealizeError> (*)(const CompiledInstrument& instrument,
                                                     double sample_rate, const NoteContext& note,
                                                     const PlayerValues& player,
                                                     const OrganKeyContext& organ, bool strict);

// Each point twice (draws at 0, then at probe_high_draw) in strict mode; the
// first failure as a diagnostic at the failing slot's path. Runs that end in
// an engine error are skipped.
std::optional<Diagnostic> instrument_probe(const CompiledInstrument& instrument,
                                           ProbeRealize realize = voice_step_realize);

}  // namespace vorn
