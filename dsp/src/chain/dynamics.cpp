/*
 * Each compressor sample runs one chain: key pair, level, level in dB, gain computer, range clamp,
 * follower, makeup, linear gain. The result multiplies the block's input, not the key. Threshold,
 * ratio, knee, range, makeup and key gain glide per sample, while attack, release and the key
 * filter settings move in the control tick, which redoes their coefficients only while something
 * is still gliding. Logarithms and powers are cached under the bit pattern of their input, so a
 * steady value costs no recomputation.
 */
#include "dsp/src/chain/dynamics.h"

#include <bit>
#include <cmath>

#include "dsp/src/chain/block.h"
#include "dsp/src/fast_math.h"

namespace vorn {
namespace {

constexpr double kKeyQ = 0.7071067811865476;

void design_key_filters(DynamicsKey& k, double rate) {
  // A cutoff under 1 Hz, or a NaN, is designed at 1 Hz; the detector skips the high-pass below 1
  // Hz, so this only keeps the design valid.
  const double hp = k.key_highpass.current > 1.0 ? k.key_highpass.current : 1.0;
  // Checked values cannot fail to design; should one, the section keeps its coefficients.
  const auto h = biquad_design(FilterShape::Highpass, rate, hp, kKeyQ, 0.0);
  const auto l = biquad_design(FilterShape::Lowpass, rate, k.key_lowpass.current, kKeyQ, 0.0);
  if (h.ok()) biquad_section_set(k.highpass, h.value);
  if (l.ok()) biquad_section_set(k.lowpass, l.value);
}

void follower_coefficients(CompressorBlock& b) {
  b.attack_coefficient = dynamics_time_coefficient(b.attack.current, b.sample_rate);
  b.release_coefficient = dynamics_time_coefficient(b.release.current, b.sample_rate);
}

}  // namespace

double dynamics_time_coefficient(double seconds, double sample_rate) {
  // The floor avoids a division by zero and also catches NaN. At 48000 Hz, 0.01 s gives
  // exp(-1/480), about 0.9979.
  return std::exp(-1.0 / ((seconds > 1e-5 ? seconds : 1e-5) * sample_rate));
}

DynamicsKey dynamics_key_filters(double sample_rate, KeySource source, double key_highpass,
                                 double key_lowpass, double key_decay, double key_gain_db) {
  DynamicsKey k;
  k.source = static_cast<uint64_t>(source.tag);
  k.track = source.track;
  const double c30 = smoother_coefficient(0.03, sample_rate);
  const double c20 = smoother_coefficient(0.02, sample_rate);
  k.key_highpass = smoother_new(key_highpass, c30);
  k.key_lowpass = smoother_new(key_lowpass, c30);
  k.key_decay = smoother_new(key_decay, c20);
  k.key_gain_db = smoother_new(key_gain_db, c20);
  design_key_filters(k, sample_rate);
  k.decay_coefficient = dynamics_time_coefficient(key_decay, sample_rate);
  k.envelope = 0.0;
  return k;
}

SamplePair dynamics_detector_input(DynamicsKey& k, SamplePair in, const KeySignals& signals) {
  smoother_step(k.key_gain_db);
  const uint64_t bits = std::bit_cast<uint64_t>(k.key_gain_db.current);
  // Comparing bits rather than values lets even a NaN match itself, so the power is taken only
  // when the gain really changes.
  if (bits != k.gain_key) {
    k.gain_key = bits;
    k.gain_linear = std::pow(10.0, k.key_gain_db.current / 20.0);
  }
  const auto gain = static_cast<float>(k.gain_linear);

  const auto tag = static_cast<KeySourceTag>(k.source);
  if (tag == KeySourceTag::Notes || tag == KeySourceTag::Beat) {
    double decayed = k.envelope * k.decay_coefficient;
    // Ends the tail at exactly zero instead of letting it shrink into subnormal numbers.
    if (decayed < 1e-9) decayed = 0.0;
    const auto v = static_cast<double>(tag == KeySourceTag::Notes ? signals.notes : signals.beat);
    // Peak hold with decay: the larger of the new pulse and the decayed envelope wins, and a NaN
    // pulse counts as none. With a coefficient of 0.5 and a steady pulse of 0.2, an envelope of 1
    // goes 0.5, 0.25, then stays at 0.2.
    k.envelope = (v != v || decayed > v) ? decayed : v;
    const float e = gain * static_cast<float>(k.envelope);
    return {e, e};
  }

  SamplePair x = in;
  // A track index past the end of the span is heard as silence.
  if (tag == KeySourceTag::Track)
    x = k.track < signals.tracks.size() ? signals.tracks[k.track] : SamplePair{};
  // The tests read the smoothed value, not the target, so a filter joins or leaves when the glide
  // crosses its limit.
  if (k.key_highpass.current >= 1.0) x = biquad_section_process(k.highpass, x);
  if (k.key_lowpass.current < 20000.0) x = biquad_section_process(k.lowpass, x);
  return {gain * x.left, gain * x.right};
}

void dynamics_gain_update(DynamicsKey& k, double sample_rate) {
  // Read before the advance: should that advance land on the target, a later test would see no
  // movement and the final design would be missed.
  const bool highpass_moved = k.key_highpass.current != k.key_highpass.target;
  smoother_advance(k.key_highpass, kControlPeriod);
  if (highpass_moved || k.key_lowpass.current != k.key_lowpass.target) {
    smoother_advance(k.key_lowpass, kControlPeriod);
    design_key_filters(k, sample_rate);
  }
  if (k.key_decay.current != k.key_decay.target) {
    smoother_advance(k.key_decay, kControlPeriod);
    k.decay_coefficient = dynamics_time_coefficient(k.key_decay.current, sample_rate);
  }
}

void dynamics_key_reset(DynamicsKey& k) {
  biquad_section_clear(k.highpass);
  biquad_section_clear(k.lowpass);
  k.envelope = 0.0;
}

// 20 log10 through the short natural logarithm (1e-11 relative): far below
// what the gain, rounded to f32, can show.
double dynamics_level_db(double level) {
  return 8.685889638065035 * log_fast(level > 1e-12 ? level : 1e-12);
}

double dynamics_gain_computer(DynamicsMode mode, double level_db, double threshold_db, double ratio,
                              double knee_db) {
  const bool compress = mode == DynamicsMode::Compress;
  // d is how far the level lies past the threshold on the active side, and s the gain per dB of
  // it; s stays at or below 0 only for ratios of 1 or more. Compressing -10 dB over a -20 dB
  // threshold at ratio 4 gives 10 * -0.75 = -7.5 dB.
  const double d = compress ? level_db - threshold_db : threshold_db - level_db;
  const double s = compress ? 1.0 / ratio - 1.0 : 1.0 - ratio;
  if (2.0 * d <= -knee_db) return 0.0;
  if (knee_db > 0.0 && 2.0 * std::fabs(d) <= knee_db) {
    // The parabola meets both straight parts without a step. With a 6 dB knee and s = -0.75, d = 0
    // gives -0.5625 dB and d = 3 gives -2.25 dB, the same as s * d.
    const double e = d + knee_db / 2.0;
    return s * e * e / (2.0 * knee_db);
  }
  return s * d;
}

CompressorBlock compressor_block_new(double sample_rate, KeySource source, uint8_t detector,
                                     std::span<const double> values) {
  CompressorBlock b;
  // Entries 0 to 10 are read without a bounds check, so the caller must supply at least eleven
  // values.
  b.key = dynamics_key_filters(sample_rate, source, values[7], values[8], values[9], values[10]);
  b.sample_rate = sample_rate;
  const double c = smoother_coefficient(0.02, sample_rate);
  b.threshold_db = smoother_new(values[0], c);
  b.ratio = smoother_new(values[1], c);
  b.knee_db = smoother_new(values[2], c);
  b.attack = smoother_new(values[3], c);
  b.release = smoother_new(values[4], c);
  b.makeup_db = smoother_new(values[5], c);
  b.range_db = smoother_new(values[6], c);
  follower_coefficients(b);
  b.rms_coefficient = std::exp(-1.0 / (0.01 * sample_rate));
  b.mean_square = 0.0;
  b.gain_db = 0.0;
  b.control_countdown = 0;
  b.detector = detector;
  return b;
}

void compressor_block_control_tick(CompressorBlock& b) {
  dynamics_gain_update(b.key, b.sample_rate);
  const bool attack_moved = b.attack.current != b.attack.target;
  smoother_advance(b.attack, kControlPeriod);
  if (attack_moved || b.release.current != b.release.target) {
    smoother_advance(b.release, kControlPeriod);
    follower_coefficients(b);
  }
}

SamplePair compressor_block_process(CompressorBlock& b, SamplePair in, const KeySignals& signals) {
  if (control_countdown_due(b.control_countdown)) compressor_block_control_tick(b);
  const SamplePair k = dynamics_detector_input(b.key, in, signals);

  double level;
  if (b.detector == 1) {
    const double l = k.left, r = k.right;
    // Averages the power of both channels: 0.5 on both sides settles at a level of 0.5, but on one
    // side alone at about 0.354.
    const double ms = (l * l + r * r) * 0.5;
    b.mean_square = ms + (b.mean_square - ms) * b.rms_coefficient;
    level = std::sqrt(b.mean_square);
  } else {
    const float al = std::fabs(k.left), ar = std::fabs(k.right);
    level = ar > al ? ar : al;  // a NaN right side leaves the left level
  }
  const uint64_t level_bits = std::bit_cast<uint64_t>(level);
  if (level_bits != b.level_key) {
    b.level_key = level_bits;
    b.level_db = dynamics_level_db(level);
  }

  smoother_step(b.threshold_db);
  smoother_step(b.ratio);
  smoother_step(b.knee_db);
  const double g =
      dynamics_gain_computer(DynamicsMode::Compress, b.level_db, b.threshold_db.current,
                             b.ratio.current, b.knee_db.current);
  smoother_step(b.range_db);
  // Clamping ahead of the follower means a release starts from the range limit, not from a deeper
  // gain that was never applied.
  const double target = dynamics_range_clamp(g, b.range_db.current);
  b.gain_db = dynamics_follow(b.gain_db, target, b.attack_coefficient, b.release_coefficient);

  smoother_step(b.makeup_db);
  // Makeup joins after the follower, so attack and release do not delay it.
  const double total = b.makeup_db.current + b.gain_db;
  const uint64_t total_bits = std::bit_cast<uint64_t>(total);
  if (total_bits != b.total_key) {
    b.total_key = total_bits;
    // 10^(total / 20) through the short exponential: the gain is rounded to
    // f32 right after, within one step of the correctly rounded value.
    b.total_linear = exp_fast(total * 0.11512925464970229);
  }
  const auto gain = static_cast<float>(b.total_linear);
  return {in.left * gain, in.right * gain};
}

void compressor_block_idle_tick(CompressorBlock& b) {
  // A full step on silence keeps the smoothers, envelope and follower moving; the output is
  // dropped.
  compressor_block_process(b, SamplePair{}, KeySignals{});
}

void compressor_block_reset(CompressorBlock& b) {
  // The level and total caches can stay, since each is tied to the bits of the value it was
  // computed from.
  dynamics_key_reset(b.key);
  b.mean_square = 0.0;
  b.gain_db = 0.0;
}

bool compressor_block_at_rest(const CompressorBlock& b) {
  return static_cast<KeySourceTag>(b.key.source) == KeySourceTag::Self;
}

void compressor_block_set_param(CompressorBlock& b, uint32_t index, double value) {
  // The order must match the value indices in compressor_block_new; index 11, the mix, and
  // anything above fall through unused.
  Smoother* const targets[] = {
      &b.threshold_db,    &b.ratio,         &b.knee_db,        &b.attack,
      &b.release,         &b.makeup_db,     &b.range_db,       &b.key.key_highpass,
      &b.key.key_lowpass, &b.key.key_decay, &b.key.key_gain_db};
  if (index < std::size(targets)) targets[index]->target = value;
}

}  // namespace vorn
