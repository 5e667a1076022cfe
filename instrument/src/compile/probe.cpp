/*
 * Tests a compiled instrument by evaluating it and turns the first failure into a Diagnostic that
 * carries a document path. release_mapping_check evaluates two expression slots directly, sending
 * release settings through the mapping and back. instrument_probe instead realizes whole notes:
 * probe_points derives a list of situations from the velocity range, macros and variations, and
 * each is run with the random draws pinned low and then high. Neither check changes the instrument
 * or needs the other to have run.
 */
#include "instrument/src/compile/probe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "dsp/src/numeric.h"
#include "instrument/src/compile/player.h"

namespace vorn {

namespace {

VariableFrame frame_with(std::size_t variable, double value) {
  VariableFrame frame{};
  frame[variable] = value;
  return frame;
}

// Returns a reference, so the fallback is a static that outlives the call. A slot past the end of
// the expression table falls back to the voice as a whole.
const std::string& slot_path(const CompiledInstrument& instrument, std::uint64_t slot) {
  static const std::string voice_path = "$.voice";
  if (slot < instrument.expressions.size()) return instrument.expressions[slot].path;
  return voice_path;
}

Diagnostic probe_failure(const CompiledInstrument& instrument, const RealizeError& outcome,
                         const std::string& label) {
  const std::string& path = slot_path(instrument, outcome.slot);
  switch (outcome.code) {
    case realize_error_eval:
      if (outcome.fault == EvalFault::ClampBounds) {
        return Diagnostic{path, "clamp lower bound exceeds upper bound at " + label,
                          DiagnosticKind::NotFinite};
      }
      return Diagnostic{path, "evaluates to NaN or infinity at " + label,
                        DiagnosticKind::NotFinite};
    case realize_error_range: {
      // The slot may lie outside the table; the range text then stays empty instead of being read
      // past the end.
      std::string range = outcome.slot < instrument.expressions.size()
                              ? value_range_text(instrument.expressions[outcome.slot].range)
                              : std::string();
      return Diagnostic{
          path,
          "evaluates to " + format_number(outcome.value) + " at " + label + ", outside " + range,
          DiagnosticKind::OutOfRange};
    }
    default:
      return Diagnostic{path, std::string(outcome.message) + " (at " + label + ")",
                        DiagnosticKind::OutOfRange};
  }
}

}  // namespace

// Follows each setting r through three evaluations: r to heard seconds, heard back to a setting,
// and that setting to heard again. The two heard times are compared, not the two settings, so a
// mapping that sends several settings to one time can still pass. With heard = 2r and setting =
// heard / 2, r = 0.5 gives 1, 0.5 and 1.
std::optional<Diagnostic> release_mapping_check(const CompiledInstrument& instrument) {
  const std::span<const ExprSlot> table(instrument.expressions);
  const std::uint64_t seconds_slot = instrument.controls.release_seconds;
  const std::uint64_t inverse_slot = instrument.controls.release_inverse;
  const std::string& seconds_path = slot_path(instrument, seconds_slot);
  const std::string& inverse_path = slot_path(instrument, inverse_slot);
  for (double r : release_check_points) {
    const SlotEval heard_eval = expr_slot_eval(table, seconds_slot, frame_with(var_release, r));
    if (!heard_eval.ok()) {
      return Diagnostic{seconds_path, "not finite at release=" + format_number(r),
                        DiagnosticKind::NotFinite};
    }
    const double heard = heard_eval.value;
    // Written as a negated range test so that a NaN would fail too; both limits are accepted.
    if (!(0.001 <= heard && heard <= 60)) {
      return Diagnostic{seconds_path,
                        "heard release " + format_number(heard) +
                            " at release=" + format_number(r) + " is outside 0.001..=60",
                        DiagnosticKind::OutOfRange};
    }
    const SlotEval setting_eval = expr_slot_eval(table, inverse_slot, frame_with(var_heard, heard));
    if (!setting_eval.ok()) {
      return Diagnostic{inverse_path, "not finite at heard=" + format_number(heard),
                        DiagnosticKind::NotFinite};
    }
    const double setting = setting_eval.value;
    const SlotEval again = expr_slot_eval(table, seconds_slot, frame_with(var_release, setting));
    // A failed second pass becomes NaN, which makes the comparison below false and so reports
    // NotInverse.
    const double result = again.ok() ? again.value : std::numeric_limits<double>::quiet_NaN();
    // The tolerance is 1e-9 up to one second and relative above it: a heard 10 s may differ by
    // 1e-8.
    if (!(std::fabs(result - heard) <= std::fmax(heard, 1.0) * 1e-9)) {
      return Diagnostic{inverse_path,
                        "does not invert the release mapping: release " + format_number(r) +
                            " -> heard " + format_number(heard) + " -> setting " +
                            format_number(setting) + " -> heard " + format_number(result),
                        DiagnosticKind::NotInverse};
    }
  }
  return std::nullopt;
}

std::vector<ProbePoint> probe_points(const CompiledInstrument& instrument) {
  const double vmin = instrument.voice.velocity_min;
  const double vmax = instrument.voice.velocity_max;
  ProbePoint base;
  base.label = "defaults";
  base.player = player_values_defaults(instrument);
  base.sample_rate = 48000;
  // Filled by position, as are the two corner points below, so reordering NoteContext's fields
  // would silently change the probe. A velocity range of 0.2 to 0.8 gives 0.5 here.
  base.note = NoteContext{60, (vmin + vmax) / 2, 0, 0.7, 1, 1, 0.016};

  std::vector<ProbePoint> points;
  points.push_back(base);
  // Starts from a fresh copy of base, so a point made here departs from the defaults in one input.
  auto add = [&](const char* name, double value, auto change) {
    ProbePoint point = base;
    point.label = std::string(name) + "=" + format_number(value);
    change(point, value);
    points.push_back(std::move(point));
  };
  // 0 and 1 are tried even when the voice's own velocity range is narrower.
  for (double v : {0.0, vmin, vmax, 1.0}) {
    add("velocity", v, [](ProbePoint& p, double x) { p.note.velocity = x; });
  }
  for (double k : {0.0, 21.0, 36.0, 84.0, 108.0, 127.0}) {
    add("key", k, [](ProbePoint& p, double x) { p.note.key = x; });
  }
  for (double b : {0.05, 2.0}) add("b", b, [](ProbePoint& p, double x) { p.note.b = x; });
  for (double sr : {44100.0, 96000.0, 192000.0}) {
    add("sr", sr, [](ProbePoint& p, double x) { p.sample_rate = x; });
  }
  for (double a : {0.0, 2.0}) add("attack", a, [](ProbePoint& p, double x) { p.note.attack = x; });
  for (double r : {0.05, 10.0}) {
    add("release", r, [](ProbePoint& p, double x) { p.note.release = x; });
  }
  const std::size_t macros = std::min<std::size_t>(instrument.macros.size(), 8);
  for (std::size_t i = 0; i < macros; ++i) {
    const MacroSpec& macro = instrument.macros[i];
    for (double x : {macro.min, macro.max}) {
      ProbePoint point = base;
      point.label = macro.name + "=" + format_number(x);
      point.player[player_macro0 + i] = x;
      points.push_back(std::move(point));
    }
  }
  for (const VariationSpec& variation : instrument.variations) {
    ProbePoint point = base;
    point.label = "variation " + variation.name;
    // The result can be dropped because the name comes from the instrument's own list. If two
    // variations share a name, both points get the first one's overrides.
    variation_frame_apply(instrument, point.player, variation.name);
    points.push_back(std::move(point));
  }
  // The corners push key, velocity and macros to their limits together, while named values keep
  // their defaults.
  ProbePoint low = base;
  low.label = "all minimum";
  low.sample_rate = 44100;
  low.note = NoteContext{0, 0, 0, 0.05, 0.05, 1, 0};
  ProbePoint high = base;
  high.label = "all maximum";
  high.sample_rate = 44100;
  high.note = NoteContext{127, 1, 0, 10, 2, 1, 2};
  for (std::size_t i = 0; i < macros; ++i) {
    low.player[player_macro0 + i] = instrument.macros[i].min;
    high.player[player_macro0 + i] = instrument.macros[i].max;
  }
  points.push_back(std::move(low));
  points.push_back(std::move(high));
  return points;
}

// Points run in order and the first reported failure ends the probe, so a fault that already shows
// at the defaults is not blamed on a later point.
std::optional<Diagnostic> instrument_probe(const CompiledInstrument& instrument,
                                           ProbeRealize realize) {
  const std::vector<ProbePoint> points = probe_points(instrument);
  const OrganKeyContext no_other_key{};
  // Cleared when this scope ends, whichever way the probe returns.
  RandomOverrideScope draws(0.0);
  for (const ProbePoint& point : points) {
    for (double draw : {0.0, probe_high_draw}) {
      draws.set(draw);
      const std::optional<RealizeError> failure =
          realize(instrument, point.sample_rate, point.note, point.player, no_other_key, true);
      if (!failure || failure->code == realize_error_engine) continue;
      const std::string label = draw == 0.0 ? point.label : point.label + ", rand=1";
      return probe_failure(instrument, *failure, label);
    }
  }
  return std::nullopt;
}

}  // namespace vorn
