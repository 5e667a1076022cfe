// Evaluates a family's slots for one note in order; the first failure is kept
// and every later read answers 0, so a realize reads on and checks once.
// Audio thread at note start and the compile-time probe; allocates nothing.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/src/note_params.h"
#include "instrument/src/compile/blocks/blocks.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

struct SlotEvaluator {
  std::span<const ExprSlot> table;
  const VariableFrame& frame;
  double sample_rate;
  bool strict;
  RealizeError error{};
  bool failed = false;

  double get(std::uint64_t slot) noexcept {
    if (failed) return 0.0;
    auto r = blocks_eval_slot(table, slot, frame, sample_rate, strict);
    if (!r) {
      error = r.error();
      failed = true;
      return 0.0;
    }
    return *r;
  }
  float get_f32(std::uint64_t slot) noexcept { return static_cast<float>(get(slot)); }

  void three(const BiquadSlots& s, double (&out)[3]) noexcept {
    if (failed) return;
    auto r = blocks_eval_biquad(table, s, frame, sample_rate, strict);
    if (!r) {
      error = r.error();
      failed = true;
      return;
    }
    for (int i = 0; i < 3; ++i) out[i] = (*r)[i];
  }

  BreakpointCurve curve(const LevelSpec& level) noexcept {
    BreakpointCurve c;
    if (failed) return c;
    auto r = blocks_eval_stages(table, level, frame, sample_rate, strict);
    if (!r) {
      error = r.error();
      failed = true;
      return c;
    }
    c.count = r->count;
    c.points[0] = r->from;
    for (std::uint64_t k = 0; k < r->count && k < 4; ++k) {
      c.end_times[k] = r->ends[k];
      c.durations[k] = r->overs[k];
      c.points[k + 1] = r->tos[k];
    }
    return c;
  }
};

}  // namespace vorn
