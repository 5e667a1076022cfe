/*
 * Moves a value exponentially towards a target, doing the work when the value is read.
 * ramp_retarget stores the glide and marks it pending; the next read fixes its start time and
 * steps on from the last index. Sample and block reads share that state and the settling test.
 */
#include "dsp/src/ramp.h"

#include <cmath>

namespace vorn {
namespace {

constexpr float kSettle = 4.539993e-05f;  // e^-10

bool later(double a, double b) noexcept { return a > b; }  // NaN keeps b

// Snaps to the target once the glide is inaudibly close; a ramp stays active
// for its first 192 samples so a retarget right after a start is not lost.
void settle(Ramp& r, double t, double sr) noexcept {
  const bool done = t > r.start + 10.0 * r.tau ||
                    (r.target == 0.0f && std::fabs(r.value) < kSettle) ||
                    (r.target != 0.0f && std::fabs(r.target - r.value) < std::fabs(r.value) * kSettle);
  if (!done) return;
  r.value = r.target;
  if (t > r.start + 192.0 / sr) r.active = 0;
}

}  // namespace

float ramp_value_at(Ramp& r, uint64_t n, double sr) noexcept {
  bool was_pending = false;
  if (r.pending) {
    // Rounds down to the 128-sample block, so n = 300 gives 256. The start moves later, never
    // earlier.
    const double block_time = static_cast<double>(n & ~uint64_t{127}) / sr;
    if (later(block_time, r.start)) r.start = block_time;
    r.pending = 0;
    was_pending = true;
  }
  const uint64_t first = r.has_last ? r.last_index + 1 : n;
  if (n >= first && r.active) {
    // Samples before the start leave the value alone: jump to the first one
    // at or after it instead of walking them.
    uint64_t i = first;
    const double start_sample = r.start * sr;
    if (start_sample > static_cast<double>(i)) {
      const double s = std::floor(start_sample);
      // n + 1 skips the loop and avoids converting a huge start time to an integer.
      i = s > static_cast<double>(n) ? n + 1 : static_cast<uint64_t>(s);
      if (i < first) i = first;
    }
    bool first_step = was_pending;
    for (; i <= n && r.active; ++i) {
      const double t = static_cast<double>(i) / sr;
      if (!(r.start <= t)) continue;
      // The first step covers a fraction of a sample, so it uses the exact exponential: a start at
      // sample 1000.4 makes sample 1001 advance by 0.6. Later steps use the fixed coeff.
      if (static_cast<double>(i) < sr * r.start + 1.0) {
        r.value = static_cast<float>(static_cast<double>(r.target) +
                                     (static_cast<double>(r.value) - static_cast<double>(r.target)) *
                                         std::exp(-(t - r.start) / r.tau));
      } else {
        r.value = r.value + (r.target - r.value) * r.coeff;
      }
      if ((i & 127) == 0 || first_step) settle(r, t, sr);
      first_step = false;
    }
  }
  r.has_last = 1;
  r.last_index = n;
  return r.value;
}

float ramp_value_block(Ramp& r, uint64_t n, double sr) noexcept {
  const double t = static_cast<double>(n) / sr;
  if (r.pending) {
    if (later(t, r.start)) r.start = t;
    r.pending = 0;
  } else if (r.has_last && r.last_index == n) {
    return r.value;
  }
  if (r.active && r.start <= t) {
    if (static_cast<double>(n) >= sr * r.start + 1.0) {
      // Closes the gap by a whole block's share: at 48 kHz with tau 0.025, 1 - exp(-128/1200) is
      // about 0.101.
      r.value += (r.target - r.value) * static_cast<float>(1.0 - std::exp(-128.0 / (sr * r.tau)));
    } else {
      r.value = static_cast<float>(static_cast<double>(r.target) +
                                   (static_cast<double>(r.value) - static_cast<double>(r.target)) *
                                       std::exp(-(t - r.start) / r.tau));
    }
    settle(r, t, sr);
  }
  r.has_last = 1;
  r.last_index = n;
  return r.value;
}

// Leaves value alone, so the new glide continues from the current level without a jump.
void ramp_retarget(Ramp& r, float target, double start_seconds, double tau, double sr) noexcept {
  r.target = target;
  r.start = start_seconds;
  r.tau = tau;
  r.coeff = static_cast<float>(1.0 - std::exp(-1.0 / (sr * tau)));
  r.active = 1;
  r.pending = 1;
  r.retargeted = 1;
}

}  // namespace vorn
