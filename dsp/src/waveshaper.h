// Curve-table waveshaping at the base rate or through a 2x / 4x linear-phase
// half-band resampler. Curves, filters and the ice bank are built once on the
// thread building the engine and only read afterwards; the per-sample calls
// run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "dsp/src/engine_error.h"
#include "dsp/src/noise.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

// N >= 2 values sampling a function on [-1, 1]; point i is x = -1 + 2i / (N - 1).
struct ShaperCurve {
  std::vector<float> values;
};

inline constexpr size_t kShaperTaps = 128;
using ShaperTaps = std::array<float, kShaperTaps>;

struct OversamplingFir {
  ShaperTaps interpolation_taps{};  // the half-sample (odd-phase) interpolator
  ShaperTaps decimation_taps{};     // the decimator's odd branch: half the interpolation taps
  // The interpolation taps widened to f64 once and laid out in window order
  // (entry i meets window value i, the oldest first); the folded dot products
  // read the first half. The vector steps need no decimation taps: those are
  // exactly half these, and halving the f64 sum before its one rounding gives
  // the same bits as summing against them.
  alignas(64) std::array<double, kShaperTaps> interpolation_wide{};
  // The same one place later, a zero in front: against a run of values they
  // give the window that starts one value later (the unfolded window pairs).
  alignas(64) std::array<double, kShaperTaps> interpolation_shifted{};
};

// The last 128 values, stored twice so the window [pos, pos + 128) is always
// the 128 newest, oldest first, without wrapping.
template <class T>
struct ShaperRingOf {
  std::array<T, 2 * kShaperTaps> values{};
  uint64_t pos = 0;  // oldest entry and next write, 0..127
};
using ShaperRing = ShaperRingOf<float>;

inline constexpr size_t kShaperHalf = kShaperTaps / 2;

// f32 values held widened, as the f64 dot products read them: each value is
// widened once as it enters instead of once per step it spends in a window.
// The newest half is kept a second time, newest first, so that a folded dot
// product (window value k paired with value 127 - k) reads both halves front
// to back: no vector has to be reversed.
struct ShaperWideRing {
  std::array<double, 2 * kShaperTaps> values{};  // as ShaperRingOf: window [pos, pos + 128)
  // The 64 newest values, newest first from slot 1 + (64 - pos) mod 64,
  // stored twice so that run never wraps. Slot 0 is never a window value: it
  // lets a step read the run one push ahead, whose first value it supplies
  // itself, as one address.
  std::array<double, 2 * kShaperHalf + 1> mirror{};
  uint64_t pos = 0;  // oldest entry and next write, 0..127
};

// One channel of the 2x shaper; all zeros is the start state. Latency 128.
struct OversampledShaper {
  ShaperWideRing input;
  ShaperRing even;  // read one value per step, never by a dot product
  ShaperWideRing odd;
  float pending = 0.0f;  // shaped odd-phase value, entering `odd` at the next step
};

// The inner stage of a 4x channel: the 2x stage's rings and pending value,
// its input and odd rings held widened but without mirrors (their windows are
// read unfolded, as one run per ring and step).
struct OversampledShaperInner {
  ShaperRingOf<double> input;
  ShaperRing even;
  ShaperRingOf<double> odd;
  float pending = 0.0f;
};

// One channel of the 4x shaper: `outer` at the base rate, `inner` at twice it. Latency 192.
struct OversampledShaper4x {
  OversampledShaper outer;
  OversampledShaperInner inner;
};

// The strings family's prepared ice bank.
struct IceBank {
  NoiseBurstKey request;
  std::vector<float> burst;
  ShaperCurve curve;  // the tape curve
  OversamplingFir fir;
};

ShaperCurve tape_curve_build();    // 2048 points, -1 .. 1
ShaperCurve rhodes_curve_build();  // 2049 points, asymmetric, 0 at x = 0
OversamplingFir oversampling_fir_design();

// A push given the ring's write position `pos` (r.pos), for rings pushed in
// step that share one.
template <class T>
inline void shaper_ring_push_at(ShaperRingOf<T>& r, uint64_t pos, float v) noexcept {
  r.values[pos] = static_cast<T>(v);
  r.values[pos + kShaperTaps] = static_cast<T>(v);
  r.pos = (pos + 1) & (kShaperTaps - 1);
}
inline void shaper_ring_push_at(ShaperWideRing& r, uint64_t pos, float v) noexcept {
  const auto w = static_cast<double>(v);
  const uint64_t m = 1 + ((kShaperHalf - 1 - pos) & (kShaperHalf - 1));
  r.values[pos] = w;
  r.values[pos + kShaperTaps] = w;
  r.mirror[m] = w;
  r.mirror[m + kShaperHalf] = w;
  r.pos = (pos + 1) & (kShaperTaps - 1);
}

template <class Ring>
inline void shaper_ring_push(Ring& r, float v) noexcept {
  shaper_ring_push_at(r, r.pos, v);
}

// The k-th newest value (k = 0 the latest push), k < 128.
template <class T>
inline float shaper_ring_newest(const ShaperRingOf<T>& r, size_t k) noexcept {
  return static_cast<float>(r.values[r.pos + kShaperTaps - 1 - k]);
}
inline float shaper_ring_newest(const ShaperWideRing& r, size_t k) noexcept {
  return static_cast<float>(r.values[r.pos + kShaperTaps - 1 - k]);
}

// The older half of a wide ring's window (values 0..63) and its newer half
// newest first (values 127 down to 64), as they stand after `pushes` more
// pushes; the first `pushes` mirror values are not written yet.
inline const double* shaper_ring_head(const ShaperWideRing& r, uint64_t pushes = 0) noexcept {
  return r.values.data() + ((r.pos + pushes) & (kShaperTaps - 1));
}
inline const double* shaper_ring_mirror(const ShaperWideRing& r, uint64_t pushes = 0) noexcept {
  return r.mirror.data() + 1 + ((kShaperHalf - r.pos - pushes) & (kShaperHalf - 1));
}

// A curve's table and the constants of its read, taken once where a step
// reads the table several times.
struct ShaperCurveRead {
  const float* values;
  size_t n;
  float r;       // n - 1
  float half_r;  // 0.5 (n - 1)
};

inline ShaperCurveRead shaper_curve_read(const ShaperCurve& curve) noexcept {
  const size_t n = curve.values.size();
  const float r = static_cast<float>(n - 1);
  return {curve.values.data(), n, r, 0.5f * r};
}

// Linear table read; input outside [-1, 1] reads the end values.
// Inline: the shapers read it once or twice per channel and sample.
inline float shaper_lookup(const ShaperCurveRead& c, float x) noexcept {
  // A NaN input fails the first comparison and reads the first point instead
  // of an undefined index.
  float pos = (x + 1.0f) * c.half_r;
  pos = pos > 0.0f ? pos : 0.0f;
  pos = pos < c.r ? pos : c.r;
  // 0 <= pos <= n - 1, far below 2^31: the signed truncation is the floor,
  // and its signed conversion back is exact.
  const auto k = static_cast<int32_t>(pos);
  const auto i0 = static_cast<size_t>(k);
  const size_t i1 = i0 + 1 < c.n ? i0 + 1 : c.n - 1;
  const float c0 = c.values[i0];
  return c0 + (c.values[i1] - c0) * (pos - static_cast<float>(k));
}
inline float shaper_lookup(const ShaperCurve& curve, float x) noexcept {
  return shaper_lookup(shaper_curve_read(curve), x);
}
SamplePair shaper_lookup(const ShaperCurve& curve, SamplePair x) noexcept;

// Sum of taps[k] times the k-th newest ring value for the system's symmetric
// taps, folded as dot_folded_f64 folds it (same order, same bits for both
// rings): the sums the shaper steps form.
float shaper_fir_dot(const ShaperRing& ring, const ShaperTaps& taps) noexcept;
float shaper_fir_dot(const ShaperWideRing& ring, const ShaperTaps& taps) noexcept;

float oversampled_shaper_process(OversampledShaper& stage, float x, const OversamplingFir& fir,
                                 const ShaperCurve& curve) noexcept;
float oversampled_shaper_process_4x(OversampledShaper4x& stage, float x, const OversamplingFir& fir,
                                    const ShaperCurve& curve) noexcept;
SamplePair oversampled_shaper_process_stereo(OversampledShaper4x& left_stage, OversampledShaper4x& right_stage,
                                             float left, float right, const OversamplingFir& fir,
                                             const ShaperCurve& curve) noexcept;
// The 2x step of a left and a right stage in one call: the same results, bit for
// bit, as two oversampled_shaper_process calls.
SamplePair oversampled_shaper_process_pair(OversampledShaper& left_stage,
                                           OversampledShaper& right_stage, float left, float right,
                                           const OversamplingFir& fir,
                                           const ShaperCurve& curve) noexcept;

// Bit-for-bit equality of the time-ordered windows and pending values; write
// positions themselves are not compared.
bool shaper_state_eq(const OversampledShaper& a, const OversampledShaper& b) noexcept;
bool shaper_state_eq_4x(const OversampledShaper4x& a, const OversampledShaper4x& b) noexcept;

// Rate 1..384000 Hz (else InvalidSampleRate); the request must be seeded with
// seconds in (0, 1] and a valid fade (else InvalidParameter).
EngineResult<IceBank> tape_shaper_prepare(double sample_rate, const NoiseBurstKey& request);

}  // namespace vorn
