// Rendering of the struck resonator piano: banks, string modes with their
// staggered starts and rises, longitudinal filters, landing buzz, and the
// maintenance every 128 samples.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/src/resonator_piano_state.h"

namespace vorn {
namespace {

// What one pass over the modes yields for one sample: plain and long_weight-weighted sums of the
// imaginary parts, for channels a and b.
struct ModeSums {
  float ya = 0, yb = 0, la = 0, lb = 0;
};

// Four lanes of single precision; plain SSE2/NEON width, so no -march is needed.
typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }
inline float lanes_sum(V4 v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

// One sample of every string mode, four lanes at a time over whole groups
// of eight: the pair of multiply-adds per mode and channel stays in vector
// registers, each lane with its own sums.
template <bool Stereo, bool Long>
inline ModeSums modes_step(ResonatorPiano& p, std::size_t count) noexcept {
  V4 ya{}, yb{}, la{}, lb{};
  float* are = p.a_re.data();
  float* aim = p.a_im.data();
  float* bre = p.b_re.data();
  float* bim = p.b_im.data();
  const float* cre = p.coef_re.data();
  const float* cim = p.coef_im.data();
  const float* w = p.long_weight.data();
  // count has to be a multiple of four. The caller rounds it up to eight, so lanes past mode_count
  // are read as well and add nothing because their states are zero.
  for (std::size_t i = 0; i < count; i += 4) {
    const V4 cr = load4(cre + i), ci = load4(cim + i);
    const V4 r = load4(are + i), m = load4(aim + i);
    // The sum is taken before the rotation, so a mode written by starts_and_rises is heard at that
    // same sample with its starting value.
    ya += m;
    if (Long) la += load4(w + i) * m;
    store4(are + i, r * cr - m * ci);
    store4(aim + i, r * ci + m * cr);
    if (Stereo) {
      const V4 rb = load4(bre + i), mb = load4(bim + i);
      yb += mb;
      if (Long) lb += load4(w + i) * mb;
      store4(bre + i, rb * cr - mb * ci);
      store4(bim + i, rb * ci + mb * cr);
    }
  }
  return ModeSums{lanes_sum(ya), lanes_sum(yb), lanes_sum(la), lanes_sum(lb)};
}

// Two samples at once, exactly as two calls of modes_step would give them,
// with each state loaded and stored once.
template <bool Stereo, bool Long>
inline void modes_step2(ResonatorPiano& p, std::size_t count, ModeSums& first,
                        ModeSums& second) noexcept {
  V4 ya0{}, yb0{}, la0{}, lb0{}, ya1{}, yb1{}, la1{}, lb1{};
  float* are = p.a_re.data();
  float* aim = p.a_im.data();
  float* bre = p.b_re.data();
  float* bim = p.b_im.data();
  const float* cre = p.coef_re.data();
  const float* cim = p.coef_im.data();
  const float* w = p.long_weight.data();
  for (std::size_t i = 0; i < count; i += 4) {
    const V4 cr = load4(cre + i), ci = load4(cim + i);
    const V4 r0 = load4(are + i), m0 = load4(aim + i);
    // r1, m1 is the state one sample on: the first sample sums m0, the second m1, and the stores
    // write the state after two rotations.
    const V4 r1 = r0 * cr - m0 * ci, m1 = r0 * ci + m0 * cr;
    ya0 += m0;
    ya1 += m1;
    if (Long) {
      const V4 wi = load4(w + i);
      la0 += wi * m0;
      la1 += wi * m1;
    }
    store4(are + i, r1 * cr - m1 * ci);
    store4(aim + i, r1 * ci + m1 * cr);
    if (Stereo) {
      const V4 rb0 = load4(bre + i), mb0 = load4(bim + i);
      const V4 rb1 = rb0 * cr - mb0 * ci, mb1 = rb0 * ci + mb0 * cr;
      yb0 += mb0;
      yb1 += mb1;
      if (Long) {
        const V4 wi = load4(w + i);
        lb0 += wi * mb0;
        lb1 += wi * mb1;
      }
      store4(bre + i, rb1 * cr - mb1 * ci);
      store4(bim + i, rb1 * ci + mb1 * cr);
    }
  }
  first = ModeSums{lanes_sum(ya0), lanes_sum(yb0), lanes_sum(la0), lanes_sum(lb0)};
  second = ModeSums{lanes_sum(ya1), lanes_sum(yb1), lanes_sum(la1), lanes_sum(lb1)};
}

// Called once per sample while modes still wait or rise. order is sorted by start, so modes from
// next_start on are waiting and those before first_rising are finished.
void starts_and_rises(ResonatorPiano& p) noexcept {
  const std::uint32_t now = p.elapsed;
  // Stops at the first unfinished mode, so a later mode with a shorter rise may be done and still
  // sit past first_rising; the age test in the next loop leaves it alone.
  while (p.first_rising < p.next_start) {
    const std::uint16_t i = p.order[p.first_rising];
    if (now - p.start[i] >= p.rise[i]) {
      ++p.first_rising;
    } else {
      break;
    }
  }
  for (std::size_t k = p.first_rising; k < p.next_start; ++k) {
    const std::uint16_t i = p.order[k];
    const std::uint32_t age = now - p.start[i];
    if (age >= p.rise[i] || age == 0) continue;
    // The ramp is linear: a mode starts at 1/rise and is multiplied by (age + 1)/age. With rise 4
    // the factors 2, 3/2 and 4/3 lead from 1/4 through 2/4 and 3/4 to the full level at age 3.
    const float f = 1.0f + 1.0f / static_cast<float>(age);
    p.a_re[i] *= f;
    p.a_im[i] *= f;
    p.b_re[i] *= f;
    p.b_im[i] *= f;
  }
  // Starts come after the scaling loop, so a new mode is first scaled on the next sample, at age
  // 1. rise must be at least 1, as it divides.
  while (p.next_start < p.scheduled && p.start[p.order[p.next_start]] <= now) {
    const std::uint16_t i = p.order[p.next_start];
    const float inv = 1.0f / static_cast<float>(p.rise[i]);
    p.a_re[i] = p.pending[i][0] * inv;
    p.a_im[i] = p.pending[i][1] * inv;
    p.b_re[i] = p.pending[i][2] * inv;
    p.b_im[i] = p.pending[i][3] * inv;
    ++p.next_start;
  }
  // Holds at the top value, since a wrap to zero would break now - start.
  if (p.elapsed != 0xFFFFFFFFu) p.elapsed += 1;
}

// What follows the modes at one sample: the longitudinal filters, the mix
// and the landing buzz (weight k, offset factor u).
template <bool Stereo, bool Long>
inline void finish_sample(ResonatorPiano& p, const ModeSums& m, float k, float u, float& left,
                          float& right) noexcept {
  float ma = 0.0f, mb = 0.0f;
  // The drive is the change of the squared weighted sum, so a constant level drives nothing.
  const float sa = m.la * m.la;
  const float da = sa - p.prev_drive[0];
  p.prev_drive[0] = sa;
  float db = 0.0f;
  if (Stereo) {
    const float sb = m.lb * m.lb;
    db = sb - p.prev_drive[1];
    p.prev_drive[1] = sb;
  }
  if (Long) {
    for (std::size_t f = 0; f < p.long_count; ++f) {
      PianoLongFilter& lf = p.longs[f];
      ma += lf.a_im;
      const float r = lf.a_re, i = lf.a_im;
      lf.a_re = r * lf.coef_re - i * lf.coef_im + lf.gain * da;
      lf.a_im = r * lf.coef_im + i * lf.coef_re;
      if (Stereo) {
        mb += lf.b_im;
        const float rb = lf.b_re, ib = lf.b_im;
        lf.b_re = rb * lf.coef_re - ib * lf.coef_im + lf.gain * db;
        lf.b_im = rb * lf.coef_im + ib * lf.coef_re;
      }
    }
  }
  float yl, yr;
  if (Stereo) {
    yl = m.ya + p.long_gain[0] * ma;
    yr = m.yb + p.long_gain[1] * mb;
  } else {
    yl = m.ya + 0.5f * (p.long_gain[0] + p.long_gain[1]) * ma;
    yr = yl;
  }
  if (k != 0.0f) {
    auto buzz = [&](float y, int c) {
      // Only the part of y above the threshold counts, squared and scaled, and the output gets its
      // change since the last sample. With a threshold of 0.3 and y = 0.5, x is 0.2 and v is 0.04
      // times keyup_inv.
      const float x = std::max(y - p.keyup_amp[c] * u, 0.0f);
      const float v = x * x * p.keyup_inv[c];
      const float out = y + k * (v - p.buzz_state[c]);
      p.buzz_state[c] = v;
      return out;
    };
    yl = buzz(yl, 0);
    yr = Stereo ? buzz(yr, 1) : yl;
  }
  left += yl;
  right += yr;
}

template <bool Stereo, bool Long>
void strings_run(ResonatorPiano& p, float* left, float* right, std::size_t from,
                 std::size_t n) noexcept {
  std::size_t s = from;
  while (s < n) {
    // Rounds up to whole groups: 13 modes give 20 / 8 * 8 = 16.
    const std::size_t count = (p.mode_count + 7) / 8 * 8;
    // Once every mode rings freely and no damper lands, two samples share
    // one pass over the modes.
    if (s + 1 < n && p.first_rising >= p.scheduled && !p.landing) {
      ModeSums m0, m1;
      modes_step2<Stereo, Long>(p, count, m0, m1);
      finish_sample<Stereo, Long>(p, m0, 0.0f, 1.0f, left[s], right[s]);
      finish_sample<Stereo, Long>(p, m1, 0.0f, 1.0f, left[s + 1], right[s + 1]);
      s += 2;
      continue;
    }
    if (p.first_rising < p.scheduled) starts_and_rises(p);
    float k = 0.0f, u = 1.0f;
    if (p.landing) piano_landing_step(p, k, u);
    const ModeSums m = modes_step<Stereo, Long>(p, count);
    finish_sample<Stereo, Long>(p, m, k, u, left[s], right[s]);
    ++s;
  }
}

// True once the pulse has run out and, if there is a pre_length, pre_clock has covered the pulse
// plus that length. An empty pulse counts as one sample. The sum uses 64 bits because it could
// wrap in 32.
bool excitation_over(const ResonatorBank& b) noexcept {
  const std::uint32_t big_n = std::max<std::uint32_t>(b.pulse_length, 1);
  if (b.pulse_clock < big_n) return false;
  return b.pre_length == 0 || std::uint64_t(b.pre_clock) >= std::uint64_t(big_n) + b.pre_length;
}

}  // namespace

// Adds to the buffers without clearing them; resonator_piano_render does that first.
void resonator_piano_render_core(ResonatorPiano& p, float* left, float* right,
                                 std::size_t n) noexcept {
  resonator_bank_run(p.knock, left, right, n);
  if (resonator_bank_has_content(p.thump) && p.thump.bank_wait != kBankArmed) {
    resonator_bank_run(p.thump, left, right, n);
  }
  if (p.mode_count == 0) return;
  // The strings wait out start_countdown, which may span blocks: at 100 with n = 64 this block
  // skips all 64, and the next starts them at sample 36.
  const std::size_t skip = std::min<std::size_t>(p.start_countdown, n);
  p.start_countdown -= static_cast<std::uint32_t>(skip);
  const bool has_long = p.long_count > 0;
  if (p.stereo_image) {
    if (has_long) {
      strings_run<true, true>(p, left, right, skip, n);
    } else {
      strings_run<true, false>(p, left, right, skip, n);
    }
  } else {
    if (has_long) {
      strings_run<false, true>(p, left, right, skip, n);
    } else {
      strings_run<false, false>(p, left, right, skip, n);
    }
  }
}

void resonator_piano_render(ResonatorPiano& p, float* left, std::size_t left_n, float* right,
                            std::size_t right_n) noexcept {
  const std::size_t n = std::min(left_n, right_n);
  if (n == 0) return;
  std::fill(left, left + n, 0.0f);
  std::fill(right, right + n, 0.0f);
  const bool knock_live = resonator_bank_has_content(p.knock) && p.knock.bank_wait != kBankArmed;
  const bool thump_live = resonator_bank_has_content(p.thump) && p.thump.bank_wait != kBankArmed;
  const bool had_modes = p.mode_count > 0;
  resonator_piano_render_core(p, left, right, n);
  // Maintenance runs at most once per call and the surplus is dropped: blocks of 100 trigger it on
  // the second call, at 200, and counting restarts at zero.
  const std::uint64_t total = std::uint64_t(p.since_maintenance) + n;
  if (total < 128) {
    p.since_maintenance = static_cast<std::uint32_t>(total);
    return;
  }
  p.since_maintenance = 0;
  if (knock_live && excitation_over(p.knock)) resonator_piano_prune_modes(p.knock);
  if (thump_live && excitation_over(p.thump)) resonator_piano_prune_modes(p.thump);
  if (had_modes) resonator_piano_track_level(p);
}

void resonator_piano_track_level(ResonatorPiano& p) noexcept {
  if (p.tracking && p.key_up && !p.landing) {
    p.tick += 1;
    if (p.tick > 1) {
      p.tick = 0;
      double h;
      // Lift 0 is full contact and lift 1 none. Between them the ratio depends on the current
      // string amplitude, so it is worked out again as the strings decay.
      if (p.lift <= 0) {
        h = 1.0;
      } else if (p.lift >= 1) {
        h = 0.0;
      } else {
        double depth = piano_string_amplitude(p) * p.amp_scale;
        if (!std::isfinite(depth) || depth < 0) depth = 0;
        h = piano_contact_ratio(depth, p.lift);
      }
      // damp_amount moves only with an actual update, so a slow drift adds up until it reaches
      // 0.005. A NaN ratio fails the test and changes nothing.
      if (std::fabs(h - p.damp_amount) >= 0.005) {
        resonator_piano_damp(p, static_cast<float>(h));
        p.damp_amount = static_cast<float>(h);
      }
    }
  }
  // order holds mode indices and the pruning below moves modes to other slots, so it has to wait
  // until the schedule is finished. From then on the render no longer reads start, rise and
  // pending, which is why they are not moved.
  if (p.first_rising < p.scheduled) return;
  std::size_t i = 0;
  while (i < p.mode_count) {
    const float ea = p.a_re[i] * p.a_re[i] + p.a_im[i] * p.a_im[i];
    const float eb = p.b_re[i] * p.b_re[i] + p.b_im[i] * p.b_im[i];
    // Both channels have to be under the threshold. The last mode fills the gap and i stays put,
    // so the moved mode is tested next.
    if (ea < p.prune_threshold && eb < p.prune_threshold) {
      const std::size_t last = --p.mode_count;
      p.a_re[i] = p.a_re[last];
      p.a_im[i] = p.a_im[last];
      p.b_re[i] = p.b_re[last];
      p.b_im[i] = p.b_im[last];
      p.coef_re[i] = p.coef_re[last];
      p.coef_im[i] = p.coef_im[last];
      p.long_weight[i] = p.long_weight[last];
      p.damp_step[i] = p.damp_step[last];
      p.damp_rate[i] = p.damp_rate[last];
      p.base_radius[i] = p.base_radius[last];
      p.angle[i] = p.angle[last];
      p.angle_cos[i] = p.angle_cos[last];
      p.angle_sin[i] = p.angle_sin[last];
      p.radius[i] = p.radius[last];
    } else {
      ++i;
    }
  }
  // Freed slots in the last group still hold old states, which the render would sum. With 10 modes
  // left, slots 10 to 15 are cleared.
  const std::size_t end = std::min(kPianoModes, (p.mode_count + 7) / 8 * 8);
  for (std::size_t k = p.mode_count; k < end; ++k) {
    p.a_re[k] = p.a_im[k] = p.b_re[k] = p.b_im[k] = 0;
    p.coef_re[k] = p.coef_im[k] = 0;
    p.long_weight[k] = 0;
  }
}

// Retunes the string modes from their stored base angle, so repeated bends pile up no rounding
// error. The radius stays as it is; longitudinal filters and banks are not touched.
void resonator_piano_set_pitch(ResonatorPiano& p, float semitones) noexcept {
  if (!std::isfinite(semitones)) return;
  const float x = std::clamp(semitones, -48.0f, 48.0f);
  const float factor = std::exp2(x / 12.0f);
  if (factor == p.pitch_factor) return;
  p.pitch_factor = factor;
  const bool small = std::fabs(factor - 1.0f) <= 0.15f;
  for (std::size_t i = 0; i < p.mode_count; ++i) {
    float cr, ci;
    if (factor == 1.0f) {
      cr = p.angle_cos[i] * p.radius[i];
      ci = p.angle_sin[i] * p.radius[i];
    } else {
      const float delta = p.angle[i] * (factor - 1.0f);
      float c, s;
      if (small) {
        // Taylor series for small turns. The strike keeps modes below 0.47 of the rate, an angle
        // under 2.954, so with a factor within 0.15 of 1 delta stays under 0.444.
        const float t = delta * delta;
        s = delta * (1 - t / 6 * (1 - t / 20 * (1 - t / 42 * (1 - t / 72))));
        c = 1 - t / 2 * (1 - t / 12 * (1 - t / 30 * (1 - t / 56)));
      } else {
        c = std::cos(delta);
        s = std::sin(delta);
      }
      cr = (p.angle_cos[i] * c - p.angle_sin[i] * s) * p.radius[i];
      ci = (p.angle_cos[i] * s + p.angle_sin[i] * c) * p.radius[i];
    }
    // Rounding could leave the length above the radius, which would stretch the decay.
    piano_coef_cap(cr, ci, p.radius[i]);
    p.coef_re[i] = cr;
    p.coef_im[i] = ci;
  }
}

}  // namespace vorn
