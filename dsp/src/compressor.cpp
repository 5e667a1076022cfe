#include "dsp/src/compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/src/fast_math.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

constexpr float kHalfPi = static_cast<float>(std::numbers::pi / 2);

// exp, asin, sin and the two odd powers run in f64 on f32 arguments.
float exp_f(float x) { return static_cast<float>(exp_fast(static_cast<double>(x))); }
float pow_f(float x, double y) { return static_cast<float>(std::pow(static_cast<double>(x), y)); }
float db_to_lin(float db) { return pow10f_fast(0.05f * db); }
float lin_to_db(float x) { return 20.0f * log10f_fast(x); }

float knee(const CompressorCurve& c, float k, float x) {
  return c.threshold + (1.0f - exp_f(-k * (x - c.threshold))) / k;
}

// Inlined into the per-sample path.
[[gnu::always_inline]] inline float curve_level(const CompressorCurve& c, float x) {
  if (x < c.threshold) return x;
  if (x <= c.knee_top) return knee(c, c.knee_rate, x);
  return db_to_lin(c.knee_top_out_db + (lin_to_db(x) - c.knee_top_db) / c.ratio);
}

// The detector's recovery factor minus 1 for a target gain h.
[[gnu::always_inline]] inline float detector_step(float rate, float h) {
  return pow10f_fast(0.05f * max_num(-lin_to_db(h), 2.0f) / rate) - 1.0f;
}

bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }

float flush_subnormal(float x) { return std::fabs(x) < 1.17549435e-38f && x != 0.0f ? 0.0f : x; }

void clear_state(Compressor& c) {
  c.ring_left.fill(0.0f);
  c.ring_right.fill(0.0f);
  c.read_index = 0;
  c.write_index = c.lookahead;
  c.counter = 0;
  c.detector_gain = 0.0f;
  c.position = 1.0f;
  c.target_position = 0.0f;
  c.coefficient = 0.0f;
  c.overshoot_peak = -1.0f;
  c.stretch_ready = false;
}

// fmax and fmin for the operands here, none of them NaN, without a library
// call on the serial path; where a zero's sign could differ it never shows
// (it is added to 12 or compared with 0.5 or the next overshoot).
float larger(float a, float b) { return a > b ? a : b; }
float smaller(float a, float b) { return a < b ? a : b; }

void update_coefficient(Compressor& c) {
  float g = c.detector_gain;
  if (!std::isfinite(g)) {
    g = 1.0f;
    c.detector_gain = g;
  }
  c.target_position = static_cast<float>(std::asin(static_cast<double>(g))) / kHalfPi;
  const float t = c.position;
  float d;
  if (c.target_position == 0.0f)
    d = t < 0.0f ? -1.0f : 1.0f;
  else
    d = lin_to_db(t / c.target_position);

  if (c.target_position > t) {
    // Release: slow far below the target, slower still close to it.
    c.overshoot_peak = -1.0f;
    if (!std::isfinite(d)) d = -1.0f;
    const float dp = (smaller(larger(d, -12.0f), 0.0f) + 12.0f) * 0.25f;
    const float n = c.sample_rate * c.settings.release;
    const float dp2 = dp * dp;
    const float dp3 = dp2 * dp;
    const float dp4 = dp3 * dp;
    const float D = (((0.09f * n + 0.005988747f * n * dp) + 0.05040951f * n * dp2) + 0.012655417f * n * dp3) +
                    0.00094632f * n * dp4;
    c.coefficient = pow10f_fast(0.05f * 5.0f / D);
  } else {
    // Attack: the larger the overshoot seen so far, the faster.
    if (!std::isfinite(d)) d = 1.0f;
    c.overshoot_peak = larger(c.overshoot_peak, d);
    const float base = 0.25f / larger(c.overshoot_peak, 0.5f);
    const float expo = 1.0f / (larger(c.settings.attack, 0.001f) * c.sample_rate);
    c.coefficient = 1.0f - static_cast<float>(pow_fast(static_cast<double>(base), static_cast<double>(expo)));
  }
}

constexpr uint32_t kStretch = 32;  // samples between two retunes of the coefficient
constexpr uint64_t kRingMask = kCompressorRing - 1;

// Runs the detector over the last n (<= 32) samples written, from where it
// stood at their stretch's start: their curve gains and recovery steps side by
// side in the vector lanes, then the short serial recurrence.
void settle_detector(Compressor& c, uint32_t n) {
  float l[kStretch], r[kStretch], h[kStretch], step[kStretch];
  const uint64_t from = (c.write_index - n) & kRingMask;
  const float* left = c.ring_left.data() + from;
  const float* right = c.ring_right.data() + from;
  if (from + n > kCompressorRing) {
    for (uint32_t j = 0; j < n; ++j) {
      l[j] = c.ring_left[(from + j) & kRingMask];
      r[j] = c.ring_right[(from + j) & kRingMask];
    }
    left = l;
    right = r;
  }
  compressor_lanes_gain(c.lanes, left, right, n, h, step);
  // The detector drops at once and recovers at max(reduction, 2 dB) per 2.5 ms.
  compressor_lanes_detector_only(h, step, n, &c.detector_gain);
}

// The positions of the current stretch from sample `from` on, and their gains.
// They follow from the coefficient and target alone, which hold for the stretch.
void prepare_stretch(Compressor& c, uint32_t from) {
  float p = c.position;
  const float coef = c.coefficient, target = c.target_position;
  if (coef < 1.0f) {
    for (uint32_t j = from; j < kStretch; ++j) {
      p += coef * (target - p);
      c.stretch_position[j] = p;
    }
  } else {
    // min_num(v, 1) as one compare: v < 1 is false for NaN as for v >= 1.
    for (uint32_t j = from; j < kStretch; ++j) {
      const float v = p * coef;
      p = v < 1.0f ? v : 1.0f;
      c.stretch_position[j] = p;
    }
  }
  compressor_lanes_sine(c.stretch_position.data() + from, kStretch - from,
                        c.stretch_gain.data() + from);
  c.stretch_ready = true;
}

// The once-a-stretch work, out of line so that the per-sample path stays short.
[[gnu::noinline]] void begin_stretch(Compressor& c, uint32_t k) {
  if (k == 0) update_coefficient(c);
  prepare_stretch(c, k);
}

[[gnu::noinline]] void end_stretch(Compressor& c) {
  c.stretch_ready = false;  // the next sample begins the next stretch
  c.cached_position = std::bit_cast<uint32_t>(c.stretch_position[kStretch - 1]);
  c.cached_gain = c.stretch_gain[kStretch - 1];
  settle_detector(c, kStretch);
  c.detector_gain = flush_subnormal(c.detector_gain);
  c.position = flush_subnormal(c.position);
}

}  // namespace

std::optional<CompressorSettings> compressor_preset(std::string_view word) noexcept {
  if (word == "suite") return kCompressorSuite;
  if (word == "rhodes") return kCompressorRhodes;
  return std::nullopt;
}

float compressor_curve_level(const CompressorCurve& c, float x) noexcept { return curve_level(c, x); }

CompressorCurve compressor_set_curve(const CompressorSettings& s) noexcept {
  CompressorCurve c;
  c.threshold_db = s.threshold_db;
  c.knee_db = s.knee_db;
  c.ratio = s.ratio;
  c.threshold = db_to_lin(s.threshold_db);
  c.knee_top_db = s.knee_db + s.threshold_db;
  c.knee_top = db_to_lin(c.knee_top_db);

  // Geometric bisection for the knee curvature whose dB slope just above the
  // knee top matches the ratio, so the knee joins the straight part smoothly.
  const float f = c.knee_top * 1.001f;
  const float D = lin_to_db(f) - c.knee_top_db;
  const float target_slope = 1.0f / s.ratio;
  float k = 5.0f, lo = 0.1f, hi = 10000.0f;
  for (int i = 0; i < 15; ++i) {
    const float kf = f < c.threshold ? f : knee(c, k, f);
    const float slope = (lin_to_db(kf) - lin_to_db(knee(c, k, c.knee_top))) / D;
    if (slope < target_slope)
      hi = k;
    else
      lo = k;
    k = std::sqrt(hi * lo);
  }
  c.knee_rate = k;
  c.knee_top_out_db = lin_to_db(knee(c, k, c.knee_top));
  return c;
}

EngineResult<Compressor> compressor_new(double sample_rate, const CompressorSettings& s) {
  if (!(std::isfinite(sample_rate) && sample_rate >= 8000.0 && sample_rate <= 384000.0))
    return engine_fail<Compressor>(EngineError::InvalidParameter);
  if (!in_range(s.threshold_db, -100.0f, 0.0f) || !in_range(s.knee_db, 0.0f, 40.0f) || !in_range(s.ratio, 1.0f, 20.0f) ||
      !in_range(s.attack, 0.0f, 1.0f) || !in_range(s.release, 0.0f, 1.0f))
    return engine_fail<Compressor>(EngineError::InvalidParameter);

  EngineResult<Compressor> result;
  Compressor& c = result.value;
  c.settings = s;
  c.curve = compressor_set_curve(s);
  c.sample_rate = static_cast<float>(sample_rate);
  const uint64_t la = saturate_cast<uint64_t>(0.006f * c.sample_rate);
  c.lookahead = la < kCompressorRing - 1 ? la : kCompressorRing - 1;

  // 60 % of the reduction a full-scale level gets is made up.
  float r;
  if (c.curve.knee_top > 1.0f)
    r = c.curve.threshold > 1.0f ? 1.0f : knee(c.curve, c.curve.knee_rate, 1.0f);
  else
    r = db_to_lin((0.0f - c.curve.knee_top_db) / c.curve.ratio + c.curve.knee_top_out_db);
  c.makeup = pow_f(1.0f / r, 0.6);

  c.detector_rate = c.sample_rate * 0.0025f;
  c.detector_floor_step = detector_step(c.detector_rate, 1.0f);
  c.lanes = CompressorLaneCurve{c.curve.threshold,    c.curve.knee_top, c.curve.knee_rate,
                                c.curve.knee_top_db,  c.curve.knee_top_out_db, c.curve.ratio,
                                c.detector_rate,      c.detector_floor_step};

  clear_state(c);
  c.cached_position = 0x7fc00000u;
  c.cached_gain = 0.0f;
  return result;
}

void compressor_reset(Compressor& c) noexcept { clear_state(c); }

// The gain of a sample depends on the input only through the detector as it
// stood at the stretch's start, so the stretch's gains are worked out at its
// start and the detector catches up at its end, both in the vector lanes.
namespace {

// One sample's ring and gain work, before the output flush.
[[gnu::always_inline]] inline SamplePair step_sample(Compressor& c, float left, float right, uint32_t k) {
  const uint64_t w = c.write_index, r = c.read_index;
  c.ring_left[w] = left;
  c.ring_right[w] = right;
  // The read slot follows the write slot by the look-ahead: worked out from
  // it, the two indices are not paired into one vector, whose store and
  // reload would lie on the path from one sample to the next.
  c.write_index = (w + 1) & kRingMask;
  c.read_index = (w + 1 - c.lookahead) & kRingMask;
  c.position = c.stretch_position[k];
  const float gain = c.stretch_gain[k] * c.makeup;
  const float out_left = c.ring_left[r] * gain;
  const float out_right = c.ring_right[r] * gain;
  c.counter += 1;
  return SamplePair{out_left, out_right};
}

// A zero or a subnormal takes the exact flush, the block's own; one test for
// both channels.
[[gnu::always_inline]] inline SamplePair flush_pair(SamplePair y) {
  constexpr float kSmallest = 1.17549435e-38f;
  if (std::fabs(y.left) < kSmallest || std::fabs(y.right) < kSmallest) [[unlikely]]
    return SamplePair{flush_subnormal(y.left), flush_subnormal(y.right)};
  return y;
}

// The first sample of a stretch (or of one entered part way, after a block or
// a reset) and its last, out of line: the samples between take a path that
// calls nothing and so keeps no frame.
[[gnu::noinline]] SamplePair process_edge(Compressor& c, float left, float right) {
  const auto k = static_cast<uint32_t>(c.counter % kStretch);
  if (!c.stretch_ready) begin_stretch(c, k);
  const SamplePair y = step_sample(c, left, right, k);
  if (k == kStretch - 1) end_stretch(c);
  return flush_pair(y);
}

}  // namespace

SamplePair compressor_process(Compressor& c, float left, float right) noexcept {
  const auto k = static_cast<uint32_t>(c.counter % kStretch);
  if (!c.stretch_ready || k == kStretch - 1) [[unlikely]]
    return process_edge(c, left, right);
  return flush_pair(step_sample(c, left, right, k));
}

}  // namespace vorn

namespace vorn {

void compressor_process_block(Compressor& c, float* left, float* right, uint32_t n) noexcept {
  constexpr uint32_t kSegment = 256;
  constexpr uint64_t kMask = kCompressorRing - 1;
  float gain_h[kSegment];
  float step[kSegment];
  float pos[kSegment];
  float sine[kSegment];
  float delayed_left[kSegment];
  float delayed_right[kSegment];
  // Mid-stretch, the detector first catches up with the samples since the
  // last retune; where the block ends mid-stretch, it is left as it stood at
  // that stretch's retune, as the per-sample path leaves it.
  float at_retune = c.detector_gain;
  if (c.counter % kStretch != 0) settle_detector(c, static_cast<uint32_t>(c.counter % kStretch));
  c.stretch_ready = false;
  while (n > 0) {
    const uint32_t seg = n < kSegment ? n : kSegment;
    compressor_lanes_gain(c.lanes, left, right, seg, gain_h, step);

    // The serial part, in stretches that end where the coefficient is retuned.
    for (uint32_t i = 0; i < seg;) {
      if (c.counter % 32 == 0) update_coefficient(c);
      const uint32_t rest = static_cast<uint32_t>(32 - c.counter % 32);
      const uint32_t end = seg - i < rest ? seg : i + rest;
      float dg = c.detector_gain;
      float p = c.position;
      compressor_lanes_detector(gain_h + i, step + i, end - i, c.coefficient, c.target_position,
                                &dg, &p, pos + i);
      c.counter += end - i;
      if (c.counter % 32 == 0) {
        dg = flush_subnormal(dg);
        p = flush_subnormal(p);
        at_retune = dg;
      }
      c.detector_gain = dg;
      c.position = p;
      i = end;
    }

    compressor_lanes_sine(pos, seg, sine);

    // Sample k writes slot w + k, then reads slot r + k = w + k - lookahead:
    // the value from before this segment for k < lookahead, else this
    // segment's input k - lookahead. So the reads go first, from the ring and
    // from the input, and the writes after, each in runs without a wrap.
    const uint64_t la = c.lookahead;
    const uint32_t old = la < seg ? static_cast<uint32_t>(la) : seg;
    for (uint32_t k = 0; k < old;) {
      const uint64_t at = (c.read_index + k) & kMask;
      const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(old - k, kCompressorRing - at));
      std::copy_n(c.ring_left.data() + at, run, delayed_left + k);
      std::copy_n(c.ring_right.data() + at, run, delayed_right + k);
      k += run;
    }
    std::copy_n(left, seg - old, delayed_left + old);
    std::copy_n(right, seg - old, delayed_right + old);
    for (uint32_t k = 0; k < seg;) {
      const uint64_t at = (c.write_index + k) & kMask;
      const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(seg - k, kCompressorRing - at));
      std::copy_n(left + k, run, c.ring_left.data() + at);
      std::copy_n(right + k, run, c.ring_right.data() + at);
      k += run;
    }
    const float makeup = c.makeup;
    for (uint32_t k = 0; k < seg; ++k) {
      const float gain = sine[k] * makeup;
      left[k] = flush_subnormal(delayed_left[k] * gain);
      right[k] = flush_subnormal(delayed_right[k] * gain);
    }
    c.cached_position = std::bit_cast<uint32_t>(pos[seg - 1]);
    c.cached_gain = sine[seg - 1];
    c.read_index = (c.read_index + seg) & kMask;
    c.write_index = (c.write_index + seg) & kMask;
    left += seg;
    right += seg;
    n -= seg;
  }
  if (c.counter % kStretch != 0) c.detector_gain = at_retune;
}

}  // namespace vorn
