/*
 * Moves a pitch offset exponentially toward a target, one step per block. Scheduling only stores a
 * pending glide; evaluation starts it, applies it, moves a queued one into the current place and
 * frees both once the target is reached.
 */
#include "dsp/src/sample/target/glide.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

constexpr double kCloseRatio = 4.539992976248485e-05;  // e^-10

bool exists(const Glide& g) noexcept { return g.state != kGlideNone; }

void apply(const Glide& g, float& cents, std::uint64_t block, double sr) noexcept {
  const double b = static_cast<double>(block);
  const double p = b / sr;
  const double at = sr * g.start_s;
  double c = cents;
  // Evaluation moves an earlier start up to the block, so the first block leaves cents as they
  // are. Later ones close a fixed share of the gap: 1 - e^(-128/1200), about 10.1%, at 48000 Hz
  // and 25 ms.
  if (b >= at && b < at + 1.0) {
    c = g.target + (c - g.target) * std::exp(-(p - g.start_s) / g.tau_s);
  } else {
    c += (g.target - c) * (1.0 - std::exp(-double(kPitchBlock) / (sr * g.tau_s)));
  }
  cents = static_cast<float>(c);
  if (p > g.start_s + 10.0 * g.tau_s || glide_is_close(cents, g.target)) cents = g.target;
}

}  // namespace

bool glide_is_close(float cents, float target) noexcept {
  // The gap to 0 is cents itself, so a relative test could never pass.
  if (target == 0.0f) return std::fabs(double(cents)) < kCloseRatio;
  return std::fabs(double(target) - double(cents)) < std::fabs(double(cents)) * kCloseRatio;
}

void glide_pair_evaluate(GlidePair& gl, float& cents, std::uint64_t block, double sr) noexcept {
  const double b = static_cast<double>(block);
  const double p = b / sr;
  Glide& cur = gl.current;
  Glide& q = gl.queued;
  // A glide that starts a frame or more into the block waits.
  if (!exists(cur) || cur.start_s >= (b + 1.0) / sr) return;
  if (cur.state == kGlidePending) {
    cur.state = kGlideRunning;
    cur.start_s = std::max(cur.start_s, p);
  }
  if (q.state == kGlidePending) {
    q.state = kGlideRunning;
    q.start_s = std::max(q.start_s, p);
  }
  const Glide& last = exists(q) ? q : cur;
  if (p > last.start_s + 192.0 / sr &&
      (p > last.start_s + 10.0 * last.tau_s || glide_is_close(cents, last.target))) {
    cents = last.target;
    cur.state = kGlideNone;
    q.state = kGlideNone;
    return;
  }
  const bool queued_acts = exists(q) && b > sr * q.start_s;
  apply(queued_acts ? q : cur, cents, block, sr);
  // Both began at this block: the current glide acts first, then the queued one.
  if (!queued_acts && exists(q) && sr * q.start_s == b) apply(q, cents, block, sr);
  if (exists(q)) {
    cur = q;
    q.state = kGlideNone;
  }
}

bool glide_pair_schedule(GlidePair& gl, float target, std::uint64_t now_frame,
                         double sr) noexcept {
  const double now = static_cast<double>(now_frame) / sr;
  const Glide g{now, kGlideTau, target, kGlidePending};
  Glide& cur = gl.current;
  Glide& q = gl.queued;
  // A queued glide from an earlier frame takes the current place, so glides set at frames 10, 20
  // and 30 leave 20 and 30.
  if (exists(q) && static_cast<double>(now_frame) > sr * q.start_s) {
    cur = q;
    q.state = kGlideNone;
  }
  if (!exists(q)) {
    if (!exists(cur) || cur.start_s == now) {
      cur = g;
    } else {
      q = g;
    }
    return true;
  }
  if (!exists(cur)) {
    if (q.start_s == now) {
      q = g;
    } else {
      cur = g;
    }
    return true;
  }
  if (cur.start_s == now) {
    cur = g;
  } else if (q.start_s == now) {
    q = g;
  } else {
    return false;
  }
  return true;
}

}  // namespace vorn
