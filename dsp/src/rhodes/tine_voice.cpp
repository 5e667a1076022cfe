/*
 * Turns one note's parameters into a ready TineVoice, then changes that state as pedal, release,
 * restrike and stop events arrive. The validity check belongs before construction, which divides
 * by parameter values without testing them again. A sounding note ends by a simple geometric
 * release with a fixed end, or by the damper model, whose entry clears any simple release. The
 * events share the damper state, the fade start, the noise arming and the damped flag, so what one
 * does depends on those that ran before it. Event times are in seconds, on the same clock as the
 * note's onset.
 */
#include "dsp/src/rhodes/tine_voice.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/src/curves/breakpoint.h"
#include "dsp/src/sample_time.h"

namespace vorn {
namespace {

constexpr double kLn1e4 = 9.210340371976184;  // 80 dB

bool finite(double x) noexcept { return std::isfinite(x); }

// Sums absolute depths because LFOs in a group can peak together, so this bounds the group's swing
// to either side. An absent modulator or an index past the two groups counts as no swing.
double depth_of(const LfoTable& t, uint64_t present, uint64_t index) noexcept {
  if (!present || index >= 2) return 0.0;
  const LfoGroup& g = t.groups[index];
  double d = 0.0;
  for (uint64_t i = 0; i < std::min<uint64_t>(g.count, 2); ++i) d += std::fabs(g.lfos[i].depth);
  return d;
}

// An empty table passes, but a listed group must hold one or two LFOs. The upper limits match the
// loops elsewhere that clamp to two.
bool table_ok(const LfoTable& t) noexcept {
  if (t.count > 2) return false;
  for (uint64_t m = 0; m < t.count; ++m) {
    const LfoGroup& g = t.groups[m];
    if (g.count < 1 || g.count > 2) return false;
    for (uint64_t i = 0; i < g.count; ++i)
      if (!finite(g.lfos[i].rate) || !finite(g.lfos[i].depth)) return false;
  }
  return true;
}

bool three_finite(const double (&v)[3]) noexcept {
  return finite(v[0]) && finite(v[1]) && finite(v[2]);
}

// Latest of the arguments, a NaN argument ignored.
double latest(double a, double b) noexcept {
  // std::max alone would give a result that depends on argument order when one side is NaN. With
  // both NaN the result is NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

// The tone curve's last-stage rate, ln(Ln / Ln-1) per second; 0 when it does
// not fall (or has no stage).
double last_stage_rate(const BreakpointCurve& c) noexcept {
  const uint64_t n = std::min<uint64_t>(c.count, 4);
  if (n == 0) return 0.0;
  // A curve of n stages has n + 1 points, so points[n] ends the last stage. Falling from 1.0 to
  // 0.1 in 2 s gives ln(0.1) / 2, about -1.151 per second. A zero point or duration makes this
  // infinite or NaN, which the next line turns into 0.
  const double x =
      std::log(static_cast<double>(c.points[n]) / c.points[n - 1]) / c.durations[n - 1];
  return (finite(x) && x < 0.0) ? x : 0.0;
}

// The first arming wins: later calls leave the time alone, so the noise is scheduled once per
// voice however often the pedal moves.
void arm_damper_noise(TineVoice& v, double at) noexcept {
  if (!v.params.damper_present || v.damper_noise_armed) return;
  v.damper_noise_armed = 1;
  v.damper_noise_at = at;
}

// Restarts the damper from full level and drops the simple release, so the two endings never run
// together. The rate is sized for an 80 dB fall over the length: 0.5 s gives about 18.4 per
// second. The 1 ms floor keeps the division finite.
void enter_damper(TineVoice& v, double start, double length, float level, uint8_t state) noexcept {
  v.release = TineSimpleRelease{};
  v.damper_start = start;
  v.damper_level = 1.0;
  v.damper_factor = 1.0;
  v.damper_rate = kLn1e4 / std::max(length, 0.001);
  v.damper_duration = length;
  v.tail = 1.0;
  // Infinity means no fade is due, and lets a restrike install its time with a plain minimum.
  v.fade_start = std::numeric_limits<double>::infinity();
  v.fade_gain = 1.0;
  v.fade_factor = 1.0;
  v.damper_start_level = level;
  v.countdown = 0;
  v.damper_state = state;
}

// Clears the channel's history before loading coefficients, so a new note does not inherit
// ringing.
void set_filter(BiquadChannel& ch, const BiquadCoeffs& c) noexcept {
  ch = BiquadChannel{};
  biquad_channel_set(ch, c);
}

}  // namespace

// Range tests are written as negated comparisons so that NaN, which fails every comparison, is
// refused too.
bool tine_params_is_valid(const TineNoteParams& p) noexcept {
  const uint64_t mods = p.modulators.count;
  if (p.delay_mod_present && p.delay_mod_index >= mods) return false;
  if (p.pan_mod_present && p.pan_mod_index >= mods) return false;
  if (!(finite(p.attack) && p.attack > 0.0) ||
      !(finite(p.envelope_level) && p.envelope_level > 0.0f))
    return false;
  if (!finite(p.release) || !finite(p.lift) || p.lift < 0.0f || p.lift > 1.0f) return false;
  if (!finite(p.tone_ratio) || !finite(p.fm_ratio) || !finite(p.modulator_ratio) ||
      !finite(p.bell_ratio))
    return false;
  if (!breakpoint_curve_ok(p.tone_level) || !breakpoint_curve_ok(p.fm_level) ||
      !breakpoint_curve_ok(p.bell_level))
    return false;
  if (!(finite(p.index_from) && p.index_from > 0.0f) || !(finite(p.index_to) && p.index_to > 0.0f))
    return false;
  if (!finite(p.index_end_a) || !finite(p.index_end_b) || !(p.index_end_a + p.index_end_b > 0.0))
    return false;
  if (p.hammer_random_kind != 0) return false;
  if (!(finite(p.hammer_seconds) && p.hammer_seconds > 0.0 && p.hammer_seconds <= 1.0))
    return false;
  if (p.hammer_fade_kind > 1 || !finite(p.hammer_fade)) return false;
  // Kind 1 needs a strictly positive fade, while kind 0 also accepts zero.
  if (p.hammer_fade_kind == 1 ? !(p.hammer_fade > 0.0) : !(p.hammer_fade >= 0.0)) return false;
  if (!three_finite(p.hammer_filter) || !three_finite(p.highpass) || !three_finite(p.low_shelf) ||
      !three_finite(p.high_shelf) || !three_finite(p.lowpass))
    return false;
  if (!finite(p.hammer_level) || !finite(p.drive) || !finite(p.gain) || !finite(p.delay_mix) ||
      !finite(p.pan))
    return false;
  if (!(finite(p.delay_time) && p.delay_time >= 0.0f)) return false;
  if (!table_ok(p.modulators)) return false;
  const double pan_depth = depth_of(p.modulators, p.pan_mod_present, p.pan_mod_index);
  // Pan must stay within -1 to 1 at the modulator's widest swing: a pan of 0.6 with depths 0.3 and
  // 0.2 reaches 1.1 and is refused. The table check has to pass first, since the depth sum reads
  // its groups.
  if (!(p.pan + pan_depth <= 1.0) || !(p.pan - pan_depth >= -1.0)) return false;
  const double delay_depth = depth_of(p.modulators, p.delay_mod_present, p.delay_mod_index);
  if (!(p.delay_time + delay_depth <= 0.05)) return false;
  if (p.pickup_output != kTinePickupNone) {
    // The lower bound keeps the offset away from zero, because construction divides by it when it
    // normalizes the pickup curve.
    if (!(p.pickup_offset >= 0.15f && p.pickup_offset <= 3.0f)) return false;
    if (!(p.pickup_reed >= 0.0f && p.pickup_reed <= 1.0f)) return false;
  }
  if (p.tonebar_present) {
    if (!(finite(p.tonebar_ratio) && p.tonebar_ratio > 0.0)) return false;
    if (!breakpoint_curve_ok(p.tonebar_level)) return false;
  }
  if (p.damper_present) {
    if (!three_finite(p.damper_filter)) return false;
    if (!(finite(p.damper_level) && p.damper_level >= 0.0f)) return false;
  }
  return true;
}

// Resets the voice and fills it in place. On a failed filter design it returns early with that
// design's code, leaving the voice partly built and not fit to render.
uint8_t tine_voice_init(TineVoice& v, double sr, const NoteRecord& note, double admission_time,
                        const TineNoteParams& p) noexcept {
  v = TineVoice{};
  uint8_t status = kEngineOk;
  auto design = [&](FilterShape shape, const double(&f)[3], BiquadChannel& ch) -> bool {
    const EngineResult<BiquadCoeffs> d = voice_biquad_design(shape, sr, f[0], f[1], f[2]);
    if (!d.ok()) {
      status = d.status;
      return false;
    }
    set_filter(ch, d.value);
    return true;
  };
  // Evaluation stops at the first failing design, so the returned status belongs to that filter.
  if (!design(FilterShape::Bandpass, p.hammer_filter, v.hammer_bp) ||
      !design(FilterShape::Highpass, p.highpass, v.highpass) ||
      !design(FilterShape::LowShelf, p.low_shelf, v.low_shelf) ||
      !design(FilterShape::HighShelf, p.high_shelf, v.high_shelf) ||
      !design(FilterShape::Lowpass, p.lowpass, v.lowpass))
    return status;
  if (p.damper_present) {
    if (!design(FilterShape::Bandpass, p.damper_filter, v.damper_bp[0])) return status;
    // Both channels share one design, and the copy also carries the cleared history.
    v.damper_bp[1] = v.damper_bp[0];
  }

  const double cap = 30.0 * sr;
  // Converts a filter's ring time from samples to seconds, with a 30 s cap. Used as a gate's hold,
  // it keeps the stage running after its input stops so the tail is not cut off.
  auto ring_seconds = [&](const BiquadChannel& ch) {
    const BiquadCoeffs c{ch.b0, ch.b1, ch.b2, ch.a1, ch.a2};
    return biquad_ring_time(c, cap) / sr;
  };
  v.gates[kGateHammer].hold = ring_seconds(v.hammer_bp);
  v.gates[kGateShaper].hold = 128.0 / sr;
  v.gates[kGateHighpass].hold = ring_seconds(v.highpass);
  v.gates[kGateLowShelf].hold = ring_seconds(v.low_shelf);
  v.gates[kGateHighShelf].hold = ring_seconds(v.high_shelf);
  v.gates[kGateLowpass].hold = ring_seconds(v.lowpass);
  // Equals the longest delay the validity check admits, modulation included.
  v.gates[kGateDelay].hold = 0.05;

  if (p.pickup_output != kTinePickupNone) {
    const float a = p.pickup_offset;
    v.pickup_on = 1;
    v.pickup_a = a;
    // The gains are reciprocals of curve slopes: g1 for 1 / (x² + 1) at a, g2 for 1 / (x⁴ + 1) at
    // c. With a = 1, m is 0.5 and g1 is 2. Flooring c at 0.4 limits g2 to about 4.1, as the cubed
    // term would otherwise make it very large at small offsets.
    v.pickup_m = 1.0f / (a * a + 1.0f);
    v.pickup_g1 = 1.0f / (2.0f * a * v.pickup_m * v.pickup_m);
    v.pickup_c = std::max(a, 0.4f);
    const float c = v.pickup_c;
    v.pickup_s = 1.0f / (c * c * c * c + 1.0f);
    v.pickup_g2 = 1.0f / (4.0f * c * c * c * v.pickup_s * v.pickup_s);
    v.pickup_reed = p.pickup_reed;
  }
  v.emf_scale =
      p.pickup_output == kTinePickupEmf ? static_cast<float>(sr / 1570.7963267948965) : 0.0f;

  // Each octave above key 60 multiplies the strength by 0.7, and each octave below divides by it.
  // Full velocity gives 1.2 at key 60 and 0.84 at key 72.
  v.damper_strength = static_cast<float>(std::clamp(note.velocity, 0.0, 1.0) * 1.2 *
                                         std::pow(0.7, (note.key - 60.0) / 12.0));
  const double x = last_stage_rate(p.tone_level);
  // Per-sample form of the last stage's rate; 1.0 holds the level when that stage does not fall.
  v.tail_factor = x != 0.0 ? std::exp(x / sr) : 1.0;

  v.params = p;
  v.index_curve.count = 1;
  v.index_curve.points[0] = p.index_from;
  v.index_curve.points[1] = p.index_to;
  v.index_curve.end_times[0] = p.index_end_a + p.index_end_b;
  v.index_curve.durations[0] = p.index_end_a + p.index_end_b;
  v.onset = note.onset;
  v.admission_time = admission_time;
  v.sample_rate = sr;
  v.key = note.key;
  // NaN equals no pan value, so a comparison with it cannot mistake the gains for already
  // computed.
  v.pan_position = std::numeric_limits<float>::quiet_NaN();
  v.noise_key = tine_hammer_key(p);

  v.start_sample = sample_index_at(note.onset, sr);
  v.start_frac = note.onset * sr - static_cast<double>(v.start_sample);
  // Distance in samples from the onset to the next sample point, whichever side the start sample
  // lies on. For an onset at 100.25, a start sample of 100 leaves 0.25 and one of 101 leaves
  // -0.75; both give 0.75.
  v.start_offset = v.start_frac > 0.0 ? 1.0 - v.start_frac : -v.start_frac;
  return kEngineOk;
}

EngineResult<TineVoice> tine_voice_new(double sr, const NoteRecord& note, double admission_time,
                                       const TineNoteParams& p) noexcept {
  EngineResult<TineVoice> out;
  out.status = tine_voice_init(out.value, sr, note, admission_time, p);
  return out;
}

LayeredNoteParams tine_layered_params(const TineNoteParams& p) noexcept {
  LayeredNoteParams out;
  const double ratios[] = {p.tone_ratio, p.fm_ratio, p.modulator_ratio,
                           p.bell_ratio, 0.0,        p.tonebar_present ? p.tonebar_ratio : 1.0};
  for (int i = 0; i < kVoiceSlots; ++i) {
    ModeSlot& e = out.slots[i];
    // The ratio table covers just the tine slots; the remaining voice slots get a neutral 1.0 and
    // stay out of the active mask.
    e.ratio = i < kTineSlots ? ratios[i] : 1.0;
    e.level = 1.0;
    e.decay = std::numeric_limits<double>::infinity();
    e.waveform = (i < 4 || (i == 5 && p.tonebar_present)) ? 0 : kWaveformDirectSine;
  }
  // One bit per slot: 0x1F enables slots 0 to 4, and 0x3F adds the tonebar in slot 5.
  out.active_slots = p.tonebar_present ? 0x3Fu : 0x1Fu;
  out.attack = p.attack;
  out.level = static_cast<double>(p.envelope_level);
  out.release = p.release;
  out.cutoff = 20000.0;
  out.q = 0.707;
  return out;
}

// Records the pedal even for a damped or silent voice, then stops there. Lifting it turns a
// started, held damper into a damping one; pressing it holds a started damper or converts a simple
// release in progress.
bool tine_voice_set_pedal(TineVoice& v, bool down, double time) noexcept {
  v.pedal_down = down ? 1 : 0;
  if (v.damped || v.silent) return false;
  if (!down) {
    if (v.damper_state == kDamperHeld && time >= v.damper_start) {
      v.damper_state = kDamperDamping;
      v.countdown = 0;
      if (v.params.lift < 1.0f) arm_damper_noise(v, std::max(time, v.damper_start));
    }
    return false;
  }
  if (v.damper_state == kDamperNone) {
    const TineSimpleRelease r = v.release;
    // The half-open interval also guarantees that end exceeds start, so the division below is
    // never by zero.
    if (r.present && r.start <= time && time < r.end) {
      const double u = std::clamp((time - r.start) / (r.end - r.start), 0.0, 1.0);
      // Reads the geometric fade at the pedal's moment so the level carries over without a jump.
      // Halfway through a release from 0.01 to 1e-4 this gives 0.001. The damper then takes the
      // release's full length, not the part left.
      const float level = static_cast<float>(r.level * std::pow(1e-4 / r.level, u));
      enter_damper(v, time, r.end - r.start, level, kDamperHeld);
      return true;
    }
    return false;
  }
  if (time >= v.damper_start) v.damper_state = kDamperHeld;
  return false;
}

TineRelease tine_voice_release(TineVoice& v, double release_time, double now,
                               double release_seconds) noexcept {
  // A release cannot start in the past, nor sooner than 3 ms after the onset, so even an immediate
  // note-off lets the attack sound.
  const double start = latest(latest(release_time, now), v.onset + 0.003);
  // A release still ahead assumes the nominal envelope level; one starting now uses the current
  // level. The 1e-4 floor matches the end of the fade, so the fade cannot rise or divide by zero.
  const float level = start > now ? v.params.envelope_level : std::max(v.envelope, 1e-4f);
  auto simple = [&] { v.release = TineSimpleRelease{1, start, start + release_seconds, level}; };
  // Releases under 12 ms, or of NaN length, skip the damper model and its noise.
  if (!(release_seconds >= 0.012)) {
    simple();
    return {start, level};
  }
  // With zero lift, the damper model is used just when the pedal is down. A voice already
  // quick-stopped does not enter it.
  const bool damper = v.params.lift > 0.0f ? !v.damped : (v.pedal_down && !v.damped);
  if (!damper) {
    simple();
    arm_damper_noise(v, start);
    return {start, level};
  }
  enter_damper(v, start, release_seconds, level, v.pedal_down ? kDamperHeld : kDamperDamping);
  // Under a held pedal the noise waits for the pedal to lift, where the pedal handler arms it. A
  // lift of 1 arms none here.
  if (v.damper_state == kDamperDamping && v.params.lift < 1.0f) arm_damper_noise(v, start);
  return {start, level};
}

double tine_voice_time_to_silence(const TineVoice& v, double now, double release_seconds) noexcept {
  const BreakpointCurve& c = v.params.tone_level;
  const uint64_t n = std::min<uint64_t>(c.count, 4);
  double d = now;
  if (n > 0) {
    const double peak = c.points[1];
    const double last = c.points[n];
    const double l = last / std::max(peak, 1e-12);
    double t = c.end_times[n - 1];
    const double x = last_stage_rate(c);
    // Extends the last stage at its own rate until it reaches 1e-5 of the peak. Ending at 0.1 of
    // the peak and falling at 1.151 per second, that takes about 8 s more.
    if (l > 1e-5 && x != 0.0) t += std::log(1e-5 / l) / x;
    d = v.onset + t + 0.1;
  }
  // The estimate never ends before a release begun now could finish; an empty tone curve leaves
  // just that bound.
  return latest(d, now + release_seconds);
}

// Setting the damped flag makes later pedal and restrike calls leave this fade alone.
void tine_voice_quick_stop(TineVoice& v, double now) noexcept {
  v.damped = 1;
  v.quick_stop_level = std::max(v.envelope, 1e-4f);
  v.release = TineSimpleRelease{1, now, now + 0.006, v.quick_stop_level};
}

void tine_voice_restrike(TineVoice& v, double onset) noexcept {
  if (v.damper_state == kDamperNone || v.damped || v.silent) return;
  const double from = std::isnan(v.damper_start) ? onset : latest(onset, v.damper_start);
  // The minimum lets a restrike move the fade earlier but never postpone it. With a damper start
  // of 2.0 s, an onset at 1.5 s sets 2.0, and another at 3.0 s changes nothing.
  const double at = std::min(v.fade_start, from);
  if (!std::isnan(at)) v.fade_start = at;
}

// Computes each phase from the sample index rather than accumulating it, so results do not depend
// on which samples were asked for before. Groups beyond the table's count output 0.
void tine_modulator_values(const LfoTable& table, uint64_t n, double sr, float out[2]) noexcept {
  constexpr double kTwoPi = 6.283185307179586;
  const double t = static_cast<double>(n) / sr;
  for (uint64_t m = 0; m < 2; ++m) {
    double sum = 0.0;
    if (m < table.count) {
      const LfoGroup& g = table.groups[m];
      for (uint64_t i = 0; i < std::min<uint64_t>(g.count, 2); ++i) {
        const double phase = static_cast<double>(g.lfos[i].rate) * t;
        // Dropping whole cycles keeps the sine's argument small on long runs. At 5 Hz and 0.25 s
        // the phase is 1.25, wrapped to 0.25, which gives the full depth.
        sum += g.lfos[i].depth * std::sin(kTwoPi * (phase - std::floor(phase)));
      }
    }
    out[m] = static_cast<float>(sum);
  }
}

}  // namespace vorn
