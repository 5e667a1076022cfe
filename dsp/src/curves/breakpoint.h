// Evaluation and validity of BreakpointCurve, the geometric level envelope
// of the tine and strings generators (the record itself lives with the note
// records). Pure functions of the curve; safe on the audio thread.
#pragma once

#include "dsp/src/note_params.h"

namespace vorn {

// A plain level v: one stage holding v from the onset on.
BreakpointCurve breakpoint_curve_plain(float v) noexcept;

// The curve's value t seconds after the onset. Every stage's fraction is
// limited to 0..1, so a stage holds its target once its duration has run
// out (a short stage never extrapolates past its target).
float breakpoint_curve_value(const BreakpointCurve& curve, double t) noexcept;

// Which stretch of the curve t lies in: 2k + 1 while stage k (from 0)
// moves, 2k + 2 once it holds its target; 0 before the onset. Two times with
// the same stretch lie on one geometric segment (or one constant).
uint64_t breakpoint_curve_stretch(const BreakpointCurve& curve, double t) noexcept;

// The per-second growth rate ln(target / start) / duration of the stretch,
// 0 for a constant stretch.
double breakpoint_curve_rate(const BreakpointCurve& curve, uint64_t stretch) noexcept;

// 1..4 stages; the start value and every target finite and above 0; every
// duration finite and above 0; end times finite, the first above 0, rising
// strictly.
bool breakpoint_curve_ok(const BreakpointCurve& curve) noexcept;

}  // namespace vorn
