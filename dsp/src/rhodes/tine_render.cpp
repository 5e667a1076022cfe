// One sample of a tine voice: the FM tonebar and its oscillators, hammer
// noise, envelope and damper model, shaper or pickup, the voice chain, the
// short delay, pan and the damper noise. Which stages run is decided per
// 128-sample block; everything else per sample.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "dsp/src/curves/breakpoint.h"
#include "dsp/src/rhodes/bank.h"
#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/voice.h"
#include "dsp/src/waveform.h"

namespace vorn {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLn1e4 = 9.210340371976182;
constexpr uint64_t kBlockMask = ~uint64_t{127};

// Decides once per block and input, and repeats the stored answer until either changes. An active
// input extends the open time to the block's end plus the hold. Even with a hold of 0 the gate
// stays open for one block after the input stops, because that block starts exactly at
// last_active.
bool gate_decide(TineStageGate& g, uint64_t block, bool input, double block_start,
                 double block_end) noexcept {
  const uint8_t in = input ? 1 : 0;
  if (g.valid && g.block == block && g.input == in) return g.result != 0;
  g.valid = 1;
  g.block = block;
  g.input = in;
  if (input) g.last_active = block_end;
  g.result = (input || block_start <= g.last_active + g.hold) ? 1 : 0;
  return g.result != 0;
}

float cents_at(SourceSlot& s, uint64_t k, double sr) noexcept {
  // A settled ramp needs no evaluation.
  if (!s.pitch.pending && !s.pitch.active) return s.pitch.value;
  return ramp_value_at(s.pitch, k, sr);
}

// One tick of an oscillator slot on the sine table; `extra_hz` is the
// carrier's frequency deviation.
[[gnu::always_inline]] inline float tick(SourceSlot& s, TinePitchCache& pc, const Wavetable& table,
                                         uint64_t n, uint64_t k, double extra_hz, double sr,
                                         double start_offset, bool moving) noexcept {
  const float cents = cents_at(s, k, sr);
  // The power is taken only when the pitch moves; 1200 cents give a factor of 2. `held` forces it
  // on the first tick.
  if (!pc.held || cents != pc.cents) {
    pc.cents = cents;
    pc.factor = std::exp2(cents / 1200.0f);
    pc.held = 1;
  }
  // The deviation is added before the pitch factor, so a bend scales the FM depth as well. Deep FM
  // can turn the frequency negative, hence the clamp on both sides at half the sample rate.
  const double f =
      std::clamp((static_cast<double>(s.base_hz) + extra_hz) * pc.factor, -sr / 2.0, sr / 2.0);
  const float step = static_cast<float>(f) * table.points_per_hz;
  // On the first tick the phase starts at step * start_offset, wrapped to the table, so an offset
  // of 0.25 begins a quarter of a step in.
  if (!s.phase_ready) {
    s.table_phase = WavetableOsc{};
    s.table_phase.position =
        wavetable_wrap(f * start_offset * table.points_per_hz, static_cast<double>(table.size));
    s.phase_ready = 1;
  }
  return wavetable_oscillator_tick(s.table_phase, table, n, static_cast<float>(f), step, moving);
}

// The curve at tp = n / sr - onset, without a power per sample.
[[gnu::always_inline]] inline float curve_at(const BreakpointCurve& c, CurveCursor& cur, uint64_t n,
                                             double tp, double onset, double sr) noexcept {
  // Inside one stretch the curve is exponential, so a constant ratio carries it from sample to
  // sample. That holds only if the block's last sample lies in the same stretch; otherwise the
  // curve is evaluated directly. The cursor moves by one sample per call whatever n is, so calls
  // must follow the samples without gaps. Restarting at each block keeps rounding errors from
  // building up.
  const uint64_t block = n & kBlockMask;
  if (block != cur.block) {
    cur.block = block;
    const double last = static_cast<double>(block + 127) / sr - onset;
    const uint64_t stretch = breakpoint_curve_stretch(c, tp);
    cur.stepping = stretch == breakpoint_curve_stretch(c, last) ? 1 : 0;
    if (cur.stepping) {
      cur.value = breakpoint_curve_value(c, tp);
      cur.ratio = std::exp(breakpoint_curve_rate(c, stretch) / sr);
    }
  }
  if (!cur.stepping) return breakpoint_curve_value(c, tp);
  const double v = cur.value;
  cur.value = v * cur.ratio;
  return static_cast<float>(v);
}

double biquad(BiquadChannel& ch, double x) noexcept { return biquad_channel_process(ch, x); }

// The reed amount blends from the squared shape to the fourth-power one: at 0 only the first is
// heard, at 1 only the second.
float pickup(const TineVoice& v, float x) noexcept {
  const float d = x - v.pickup_a;
  const float p = v.pickup_g1 * (1.0f / (d * d + 1.0f) - v.pickup_m);
  if (!(v.pickup_reed > 0.0f)) return p;
  const float e = x - v.pickup_c;
  const float e2 = e * e;
  return p + v.pickup_reed * (v.pickup_g2 * (1.0f / (e2 * e2 + 1.0f) - v.pickup_s) - p);
}

// The 128-tap convolution of the shaper, folded: both tap sets are
// symmetric, so each tap multiplies the sum of its two mirrored values. The
// f32 pair sums and products are exact in f64; only the order of the f64
// sum differs from the unfolded form. Four running sums, lane j taking taps
// j, j + 4, ...; the AVX2 form keeps the same lanes and so the same result.
float folded_dot_baseline(const float* w, const float* taps) noexcept {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  for (size_t k = 0; k < kShaperTaps / 2; k += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const double pair = static_cast<double>(w[k + j]) + static_cast<double>(w[127 - k - j]);
      acc[j] += static_cast<double>(taps[k + j]) * pair;
    }
  }
  return static_cast<float>((acc[0] + acc[1]) + (acc[2] + acc[3]));
}

[[gnu::target("avx2")]] float folded_dot_avx2(const float* w, const float* taps) noexcept {
  __m256d acc = _mm256_setzero_pd();
  for (size_t k = 0; k < kShaperTaps / 2; k += 4) {
    const __m128 ahead = _mm_loadu_ps(w + k);
    // Loads w[124 - k] to w[127 - k] and reverses them, so lane j holds w[127 - k - j], the mirror
    // of w[k + j].
    const __m128 behind = _mm_shuffle_ps(_mm_loadu_ps(w + 124 - k), _mm_loadu_ps(w + 124 - k),
                                         _MM_SHUFFLE(0, 1, 2, 3));
    const __m256d pair = _mm256_add_pd(_mm256_cvtps_pd(ahead), _mm256_cvtps_pd(behind));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(taps + k)), pair));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  // Adds the lanes in the same pairs as the baseline; another order could round differently.
  return static_cast<float>((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
}

const bool has_avx2 = [] {
  // This runs during static initialization, when the CPU data may not have been set up yet.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

float folded_dot(const ShaperRing& ring, const ShaperTaps& taps) noexcept {
  // Both forms read 128 consecutive values from here, so the ring must keep its window contiguous
  // at any position.
  const float* w = ring.values.data() + ring.pos;
  return has_avx2 ? folded_dot_avx2(w, taps.data()) : folded_dot_baseline(w, taps.data());
}

// The 2x oversampled shaper (the Rhodes curve, or the pickup function when
// `curve` is null).
float shaper_2x(TineVoice& v, float x, const OversamplingFir& fir,
                const ShaperCurve* curve) noexcept {
  // Each input sample gives two shaped values. The even one uses the input from 64 samples back
  // unchanged, and the odd one lies between samples and needs the interpolation filter. The odd
  // result waits in `pending` and enters its ring on the next call.
  TineShaper& st = v.shaper;
  shaper_ring_push(st.input, x);
  shaper_ring_push(st.odd, st.pending);
  const float u_odd = folded_dot(st.input, fir.interpolation_taps);
  const float d = folded_dot(st.odd, fir.decimation_taps);
  const float u_even = shaper_ring_newest(st.input, 64);
  const float s_even = curve ? shaper_lookup(*curve, u_even) : pickup(v, u_even);
  st.pending = curve ? shaper_lookup(*curve, u_odd) : pickup(v, u_odd);
  // Read before the push, so the even path lags by one call just as the odd path does through
  // `pending`.
  const float centre = st.even.values[(st.even.pos + 64) & (kShaperTaps - 1)];
  shaper_ring_push(st.even, s_even);
  return 0.5f * centre + d;
}

// The delay line's entry `age` samples before the newest; entries not
// written since the line was cleared read 0.
float line_entry(const TineDelayLine& line, uint64_t index, uint64_t newest) noexcept {
  // Ages wrap around the ring: with 2528 entries and the newest at 2, index 2527 is 2 + 2528 -
  // 2527 = 3 samples old.
  const uint64_t age = newest >= index ? newest - index : newest + line.buffer.size() - index;
  return age < line.fill ? line.buffer[index] : 0.0f;
}

}  // namespace

// Must be called once per sample with n rising by one, since oscillators, curve cursors, filters
// and the delay line all step per call. Sources are summed, shaped, filtered, delayed and panned.
// The envelope acts before the shaper for the EMF pickup and at the output otherwise.
SamplePair tine_voice_render(const TineRenderInputs& in, TineVoice& v, uint64_t n, Voice& voice,
                             float q) noexcept {
  const TineNoteParams& p = v.params;
  const double sr = v.sample_rate;
  const double t = static_cast<double>(n) / sr;
  const double tp = t - v.onset;
  const uint64_t s = v.start_sample;
  const uint64_t b = n & kBlockMask;
  const double block_start = static_cast<double>(b) / sr;
  const double block_end = static_cast<double>(b + 128) / sr;
  const bool tonebar = p.tonebar_present != 0;

  if (!v.first_present && n >= s) {
    v.first_present = 1;
    // A start that falls after sample n makes the next sample the first one to sound.
    v.first_sample = n + (v.start_frac > 0.0 ? 1 : 0);
  }
  const bool begun = v.first_present && n >= v.first_sample;
  const uint64_t f = v.first_sample;
  // Nonzero only in the block where the voice begins. With a first sample of 130, o is 2, so the
  // carrier at n = 130 reads FM ring entry 0 and at 131 entry 1. From the next block on it reads
  // the entry just written.
  const uint64_t o = (v.first_present && (n & kBlockMask) == (f & kBlockMask)) ? f % 128 : 0;

  // 1, 2. Oscillators; the modulator writes the FM ring before the carrier reads it.
  v.fm_ring[n & 127] = 0.0f;
  SourceSlot* slots = voice.slots;
  // The tonebar must not outlast slot 0.
  if (tonebar && n >= slots[0].release_index)
    slots[5].release_index = std::min(slots[5].release_index, slots[0].release_index);
  float out[kTineSlots] = {};
  // Slot 4 is absent because the hammer is played from the noise table further down.
  const int order[] = {2, 0, 1, 3, 5};
  for (int i : order) {
    if (i == 5 && !tonebar) continue;
    SourceSlot& sl = slots[i];
    // `ended` is a latch, so a slot stays off even if its release index moves later. The end is
    // recorded once for the block test in step 6.
    if (n >= sl.release_index && !sl.ended) {
      sl.ended = 1;
      if (!v.source_end_present[i]) {
        v.source_end_present[i] = 1;
        v.source_end[i] = sl.release_index;
      }
    }
    if (!sl.present || sl.ended || !begun) continue;
    if (i == 1) {
      const uint64_t k = n - o;
      out[1] =
          tick(sl, v.pitch[1], *in.wavetable, n, k, v.fm_ring[k & 127], sr, v.start_offset, true);
    } else {
      out[i] = tick(sl, v.pitch[i], *in.wavetable, n, n, 0.0, sr, v.start_offset, false);
    }
    if (i == 2) {
      // index_from * (index_to / index_from)^u over the sweep, index_to after it.
      const float index = curve_at(v.index_curve, v.cursors[4], n, tp, v.onset, sr);
      v.fm_ring[n & 127] = out[2] * index;
    }
  }

  // 3. Level curves.
  const float tone_level = curve_at(p.tone_level, v.cursors[0], n, tp, v.onset, sr);
  const float fm_level = curve_at(p.fm_level, v.cursors[1], n, tp, v.onset, sr);
  const float bell_level = curve_at(p.bell_level, v.cursors[2], n, tp, v.onset, sr);
  const float tonebar_level =
      tonebar ? curve_at(p.tonebar_level, v.cursors[3], n, tp, v.onset, sr) : 0.0f;

  // 4. Hammer noise.
  const uint64_t len = in.noise.size();
  SourceSlot& hammer = slots[4];
  const uint64_t noise_end = std::min(s + len, hammer.release_index);
  if (n >= noise_end && hammer.present && !v.source_end_present[4]) {
    v.source_end_present[4] = 1;
    v.source_end[4] = noise_end;
  }
  if (!v.hammer_set && n >= s) {
    v.hammer_set = 1;
    // A start_frac of -0.3 begins 0.3 samples into the table; a positive one begins at 0.
    v.hammer_position = std::max(0.0, -v.start_frac);
  }
  float noise = 0.0f;
  if (hammer.present && v.hammer_set && n < noise_end) {
    const double pos = v.hammer_position;
    const uint64_t i0 = static_cast<uint64_t>(pos);
    if (i0 < len) {
      // The last entry is interpolated with itself, so the read stays inside the table.
      const uint64_t i1 = std::min(i0 + 1, len - 1);
      const float a = in.noise[i0];
      noise = a + (in.noise[i1] - a) * static_cast<float>(pos - static_cast<double>(i0));
      v.hammer_position = pos + 1.0;
    }
  }
  // Tests whether the burst touches the block, not the sample. With s = 200 and 100 values, the
  // blocks at 128 and 256 are active and the one at 384 is not.
  const bool noise_active = b + 128 > s && hammer.present && b < noise_end;
  const bool hammer_open =
      gate_decide(v.gates[kGateHammer], b, noise_active, block_start, block_end);
  // After the burst the filter runs on zeros while the gate holds, which lets it ring out.
  noise = hammer_open ? static_cast<float>(biquad(v.hammer_bp, noise)) * p.hammer_level : 0.0f;

  // 5. Source sum (the modulator is not heard).
  float src = out[0] * tone_level + out[1] * fm_level + out[3] * bell_level + noise;
  if (tonebar) src += out[5] * tonebar_level;

  // 6. Whether any source sounds in this block.
  bool sources = hammer_open;
  if (!sources) {
    const int heard[] = {0, 1, 3, 5};
    for (int i : heard) {
      if (i == 5 && !tonebar) continue;
      const SourceSlot& sl = slots[i];
      // A slot counts up to its recorded end or its release index, whichever comes first.
      const uint64_t end =
          v.source_end_present[i] ? std::min(v.source_end[i], sl.release_index) : sl.release_index;
      if (sl.present && b < end) {
        sources = true;
        break;
      }
    }
  }
  sources = sources && b + 128 > s;

  // 7. Damper model.
  const bool damper_live = v.damper_state != kDamperNone && t >= v.damper_start;
  if (damper_live && !v.damped && !v.silent) {
    // A fade to 1e-4 in 0.03 s: at 48000 Hz the factor is applied 1440 times. The minimum keeps a
    // faster fade that is already running.
    if (t >= v.fade_start) v.fade_factor = std::min(v.fade_factor, std::exp(-kLn1e4 / (0.03 * sr)));
    // The costly part runs on one sample in 64: the countdown is set to 63 and the next 63 calls
    // count it down.
    if (v.countdown == 0) {
      const BreakpointCurve& tc = p.tone_level;
      const double peak = tc.count > 0 ? tc.points[1] : tc.points[0];
      // The tone's present level relative to its peak, at most 1. The tiny floor avoids a division
      // by zero.
      const double ratio = std::min(1.0, std::fabs(tone_level) / std::max(std::fabs(peak), 1e-12));
      const double a = v.tail * ratio;
      if (v.damper_state == kDamperDamping) {
        const double lift = p.lift;
        double d;
        if (lift <= 0.0) {
          d = 1.0;
        } else if (lift >= 1.0) {
          d = 0.0;
        } else {
          double amp = v.damper_level * v.damper_strength * a;
          if (!(std::isfinite(amp) && amp >= 0.0)) amp = 0.0;
          const double c = 2.0 * lift - 0.6;
          double A = 0.0, B = 0.0;
          // Sums one cycle of the vibration at 32 points. B is the damper's contact without lift
          // and A its contact with lift, so d is the share of damping that remains. With amp 0 and
          // lift 0.15, c is -0.3, each A term is half its B term and d is 0.5.
          for (int j = 0; j < 32; ++j) {
            const double th = (j + 0.5) * 2.0 * kPi / 32.0;
            const double x = amp * std::sin(th);
            const double w = std::cos(th) * std::cos(th);
            A += w * std::clamp((x - c) / 0.6, 0.0, 1.0);
            B += w * std::clamp((x + 0.6) / 0.6, 0.0, 1.0);
          }
          d = B > 0.0 ? std::clamp(A / B, 0.0, 1.0) : 0.0;
        }
        v.damper_factor = std::exp(-d * v.damper_rate / sr);
      } else {
        v.damper_factor = 1.0;
      }
      // Starts a 0.1 s fade once the damped level is negligible, unless a fade is already running.
      if (v.fade_factor == 1.0 &&
          a * (v.damper_start_level / std::max<double>(p.envelope_level, 1e-12)) * v.damper_level <=
              1e-5)
        v.fade_factor = std::exp(-kLn1e4 / (0.1 * sr));
      v.countdown = 63;
    } else {
      --v.countdown;
    }
    // The floor keeps repeated multiplication from sinking towards zero.
    v.damper_level = std::max(v.damper_level * v.damper_factor, 1e-8);
    if (p.tone_level.count > 0 && tp >= p.tone_level.end_times[p.tone_level.count - 1])
      v.tail *= v.tail_factor;
    v.fade_gain *= v.fade_factor;
    // From here on the damper model stands still and its last values keep feeding the envelope.
    if (v.fade_gain <= 1e-4) v.silent = 1;
  }

  // 8. Envelope.
  double g;
  const bool emf = p.pickup_output == kTinePickupEmf;
  // A release that starts no earlier than the damper takes precedence over it.
  if (damper_live && !(v.release.present && v.release.start >= v.damper_start)) {
    g = v.fade_gain * v.tail * v.damper_level * v.damper_start_level;
  } else if (v.release.present && t >= v.release.start) {
    const TineSimpleRelease& r = v.release;
    if (t >= r.end) {
      g = 1e-4;
    } else {
      const double u = std::clamp((t - r.start) / (r.end - r.start), 0.0, 1.0);
      // Falls exponentially to 1e-4; from level 1 it passes 0.01 halfway through.
      g = r.level * std::pow(1e-4 / r.level, u);
    }
  } else if (t < v.onset) {
    g = 1.0;
  } else if (tp < p.attack) {
    const double u = std::clamp(tp / std::max(p.attack, 1e-6), 0.0, 1.0);
    // Halfway through the attack to level 1, the EMF pickup's raised cosine is at 0.5 and the
    // exponential rise at 0.01.
    g = emf ? p.envelope_level * 0.5 * (1.0 - std::cos(kPi * u))
            : 1e-4 * std::pow(p.envelope_level / 1e-4, std::clamp(tp / p.attack, 0.0, 1.0));
  } else {
    g = p.envelope_level;
  }
  v.envelope = static_cast<float>(g);

  // 9. Gates.
  const bool shaper_open = gate_decide(v.gates[kGateShaper], b, sources, block_start, block_end);
  const bool hp_open = gate_decide(v.gates[kGateHighpass], b, shaper_open, block_start, block_end);
  const bool ls_open = gate_decide(v.gates[kGateLowShelf], b, hp_open, block_start, block_end);
  const bool hs_open = gate_decide(v.gates[kGateHighShelf], b, ls_open, block_start, block_end);
  const bool lp_open = gate_decide(v.gates[kGateLowpass], b, hs_open, block_start, block_end);
  const bool delay_open = gate_decide(v.gates[kGateDelay], b, lp_open, block_start, block_end);

  // 10. Shaper or pickup.
  float y = 0.0f;
  if (shaper_open) {
    const float x = (emf ? src * static_cast<float>(g) : src) * p.drive;
    y = shaper_2x(v, x, *in.fir, v.pickup_on ? nullptr : in.curve);
    if (emf) {
      const float raw = y;
      // The EMF output follows the change between successive pickup values, so the raw value is
      // kept for the next sample.
      y = v.emf_scale * (raw - v.previous_pickup);
      v.previous_pickup = raw;
    }
  }

  // 11. Chain.
  y = hp_open ? static_cast<float>(biquad(v.highpass, y)) : 0.0f;
  y *= p.gain;
  y = ls_open ? static_cast<float>(biquad(v.low_shelf, y)) : 0.0f;
  y = hs_open ? static_cast<float>(biquad(v.high_shelf, y)) : 0.0f;
  const float dry = lp_open ? static_cast<float>(biquad(v.lowpass, y)) : 0.0f;

  // 12. Delay on the voice place's line.
  float wet = 0.0f;
  if (delay_open && in.line != nullptr && !in.line->buffer.empty()) {
    TineDelayLine& line = *in.line;
    const uint64_t L = line.buffer.size();
    const uint64_t w = line.write;
    // Written before the read, so a delay of 0 returns the current sample.
    line.buffer[w] = dry;
    line.fill = std::min(line.fill + 1, L);
    double time = p.delay_time;
    if (p.delay_mod_present) time += in.modulators[p.delay_mod_index & 1];
    const double d = std::max(time, 0.0) * line.sample_rate;
    // With L = 2528, w = 10 and a delay of 100.25 samples, r is 2437.75. Entries 2437 and 2438 are
    // 101 and 100 samples old, and weights of 0.25 and 0.75 give the 100.25.
    double r = static_cast<double>(L) - d + static_cast<double>(w);
    if (r >= static_cast<double>(L)) r -= static_cast<double>(L);
    const uint64_t i0 = std::min(static_cast<uint64_t>(r), L - 1);
    const uint64_t i1 = i0 + 1 == L ? 0 : i0 + 1;
    const float a = line_entry(line, i0, w);
    const float c = line_entry(line, i1, w);
    wet = (a + (c - a) * static_cast<float>(r - static_cast<double>(i0))) * p.delay_mix;
    line.write = w + 1 == L ? 0 : w + 1;
  }

  // 13. Pan.
  float position = p.pan;
  if (p.pan_mod_present) position += in.modulators[p.pan_mod_index & 1];
  // Sine and cosine are recomputed only when the position changes, or when either side is NaN.
  // Position 0 gives both channels about 0.707, and -1 gives the left channel all.
  if (!(position == v.pan_position)) {
    const double th = (static_cast<double>(position) * 0.5 + 0.5) * (kPi / 2.0);
    v.pan_cos = std::cos(th);
    v.pan_sin = std::sin(th);
    v.pan_position = position;
  }

  // 14. Output.
  const double h = emf ? 1.0 : g;
  const double sum = static_cast<double>(dry) + wet;
  SamplePair frame{static_cast<float>(v.pan_cos * sum * h * q),
                   static_cast<float>(v.pan_sin * sum * h * q)};
  if (begun) v.started = 1;

  // 15. Damper noise.
  if (p.damper_present && v.damper_noise_armed && t >= v.damper_noise_at &&
      v.damper_noise_index < len) {
    const double x = in.noise[v.damper_noise_index++];
    const double yd = biquad(v.damper_bp[1], biquad(v.damper_bp[0], x));
    double dv = q * yd * p.damper_level;
    if (v.damped) dv *= std::min(1.0, g / v.quick_stop_level);
    frame.left += static_cast<float>(v.pan_cos * dv);
    frame.right += static_cast<float>(v.pan_sin * dv);
  }
  return frame;
}

}  // namespace vorn
