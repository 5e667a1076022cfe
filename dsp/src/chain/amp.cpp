/*
 * Turns a stereo sample into a guitar-amp style output: a biased soft clipper at twice the rate,
 * DC removal, level compensation, a three-knob tone filter, a second clipper that gives way under
 * load, then cabinet filters. amp_new designs the filters and smoothers and amp_process runs one
 * sample pair, carrying the state in AmpBlock. Both channels share one compensation and one sag
 * envelope, so level changes leave the stereo balance alone. clear_signal derives values from the
 * sample rate and the drive gain, so both must be set before it runs.
 */
#include "dsp/src/chain/amp.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

// The bias makes the first clipper asymmetric. The constants after it are rational_tanh, its slope
// and its antiderivative at 0.15, then the antiderivative at 0, so changing the bias means
// recomputing the first three.
constexpr double kBias = 0.15;
constexpr double kBiasValue = 0.1490074441687345;
constexpr double kBiasSlope = 0.9802474000841777;
constexpr double kBiasAntiderivative = 4.405661841124039;
constexpr double kZeroAntiderivative = 4.394449154672438;

// The curve reaches exactly 1 with zero slope at x = 3 (3 * 36 / 108), so the clamp joins the flat
// part without a kink.
double rational_tanh(double x) {
  x = std::clamp(x, -3.0, 3.0);
  return x * (27.0 + x * x) / (27.0 + 9.0 * x * x);
}

// Outputs the mean of the clipper curve between the previous and the current input, which reduces
// aliasing. r0 must be the antiderivative at x0, so the two are stored together, and calls must
// follow in time order.
double adaa_step(AdaaState& s, double x1) {
  const double r1 = rational_tanh_antiderivative(x1);
  // For nearly equal inputs the quotient would be 0/0 or mostly rounding error, so the curve is
  // read at their midpoint instead.
  const double y = std::fabs(x1 - s.x0) < 1e-6
                       ? rational_tanh(std::clamp((x1 + s.x0) / 2.0, -3.0, 3.0))
                       : (r1 - s.r0) / (x1 - s.x0);
  s = {x1, r1};
  return y;
}

struct CabinetRow {
  FilterShape shape;
  double frequency, q, gain_db;
};

// The two lowpasses at the end of a row share a corner. Their Q values multiply to about 0.707,
// which makes a fourth-order Butterworth slope, 3 dB down at the corner.
constexpr CabinetRow kCabinets[3][6] = {
    {{FilterShape::Highpass, 80, 0.9, 0},
     {FilterShape::Peak, 120, 1.2, 1.5},
     {FilterShape::Peak, 600, 1.0, -1.5},
     {FilterShape::Peak, 2400, 1.5, 3},
     {FilterShape::Lowpass, 5200, 0.54, 0},
     {FilterShape::Lowpass, 5200, 1.31, 0}},
    {{FilterShape::Highpass, 65, 1.1, 0},
     {FilterShape::Peak, 105, 1.4, 2.5},
     {FilterShape::Peak, 1800, 1.0, 1.5},
     {FilterShape::Peak, 3500, 1.5, -2},
     {FilterShape::Lowpass, 6000, 0.54, 0},
     {FilterShape::Lowpass, 6000, 1.31, 0}},
    {{FilterShape::Highpass, 45, 1.2, 0},
     {FilterShape::Peak, 75, 1.5, 3},
     {FilterShape::Peak, 450, 0.9, -2.5},
     {FilterShape::Peak, 1400, 1.5, 1},
     {FilterShape::Lowpass, 3200, 0.54, 0},
     {FilterShape::Lowpass, 3200, 1.31, 0}},
};

// Tags above 2 get peaks of 0 dB, which pass the signal unchanged. Corners are held to 0.45 of the
// rate to stay below Nyquist: at 8000 Hz, 5200 becomes 3600.
std::array<BiquadCoeffs, 6> cabinet_design(uint8_t cabinet, double rate) {
  std::array<BiquadCoeffs, 6> out{};
  for (int i = 0; i < 6; ++i) {
    if (cabinet > 2) {
      out[i] = biquad_design(FilterShape::Peak, rate, 1000.0, 1.0, 0.0).value;
    } else {
      const CabinetRow& r = kCabinets[cabinet][i];
      out[i] =
          biquad_design(r.shape, rate, std::min(r.frequency, 0.45 * rate), r.q, r.gain_db).value;
    }
  }
  return out;
}

// Analog tone stack coefficients b1..b3, a1..a3 at the knob positions.
std::array<double, 6> tone_analog(double t, double m, double bass) {
  // Gives the bass knob an exponential taper: 1 gives 1, 0.5 gives about 0.18 and 0 gives about
  // 0.03.
  const double l = std::exp((bass - 1.0) * 3.4);
  const double C1 = 250e-12, C2 = 20e-9, C3 = 20e-9, R1 = 250e3, R2 = 1e6, R3 = 25e3, R4 = 56e3;
  const double b1 = t * C1 * R1 + m * C3 * R3 + l * (C1 * R2 + C2 * R2) + (C1 * R3 + C2 * R3);
  const double b2 = t * (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4) -
                    m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    m * (C1 * C3 * R1 * R3 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
                    l * (C1 * C2 * R1 * R2 + C1 * C2 * R2 * R4 + C1 * C3 * R2 * R4) +
                    l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) +
                    (C1 * C2 * R1 * R3 + C1 * C2 * R3 * R4 + C1 * C3 * R3 * R4);
  const double c123 = C1 * C2 * C3;
  const double b3 = l * m * (c123 * R1 * R2 * R3 + c123 * R2 * R3 * R4) -
                    m * m * (c123 * R1 * R3 * R3 + c123 * R3 * R3 * R4) +
                    m * (c123 * R1 * R3 * R3 + c123 * R3 * R3 * R4) + t * c123 * R1 * R3 * R4 -
                    t * m * c123 * R1 * R3 * R4 + t * l * c123 * R1 * R2 * R4;
  const double a1 =
      (C1 * R1 + C1 * R3 + C2 * R3 + C2 * R4 + C3 * R4) + m * C3 * R3 + l * (C1 * R2 + C2 * R2);
  const double a2 =
      m * (C1 * C3 * R1 * R3 - C2 * C3 * R3 * R4 + C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
      l * m * (C1 * C3 * R2 * R3 + C2 * C3 * R2 * R3) -
      m * m * (C1 * C3 * R3 * R3 + C2 * C3 * R3 * R3) +
      l * (C1 * C2 * R2 * R4 + C1 * C2 * R1 * R2 + C1 * C3 * R2 * R4 + C2 * C3 * R2 * R4) +
      (C1 * C2 * R1 * R4 + C1 * C3 * R1 * R4 + C1 * C2 * R3 * R4 + C1 * C2 * R1 * R3 +
       C1 * C3 * R3 * R4 + C2 * C3 * R3 * R4);
  const double a3 = l * m * (c123 * R1 * R2 * R3 + c123 * R2 * R3 * R4) -
                    m * m * (c123 * R1 * R3 * R3 + c123 * R3 * R3 * R4) +
                    m * (c123 * R3 * R3 * R4 + c123 * R1 * R3 * R3 - c123 * R1 * R3 * R4) +
                    l * c123 * R1 * R2 * R4 + c123 * R1 * R3 * R4;
  return {b1, b2, b3, a1, a2, a3};
}

// Estimates the make-up gain for a drive g before any signal has been measured. It sends a
// Gaussian input of about 0.126 RMS through the biased clipper, summed at 401 points over six
// deviations each way, and returns input RMS over output deviation. The output's mean is
// subtracted because the DC blocker removes it as well.
double level_match(double g) {
  double W = 0.0, P = 0.0, T1 = 0.0, T2 = 0.0;
  for (int i = 0; i <= 400; ++i) {
    const double M = (i / 400.0 - 0.5) * 12.0;
    const double w = std::exp(-M * M / 2.0);
    const double D = 0.12589254117941673 * M;
    const double s = std::clamp(g * D + kBias, -3.0, 3.0);
    const double t = (rational_tanh(s) - kBiasValue) / (kBiasSlope * g);
    W += w;
    P += w * D * D;
    T1 += w * t;
    T2 += w * t * t;
  }
  const double V = std::max(T2 / W - (T1 / W) * (T1 / W), 1e-30);
  return std::clamp(std::sqrt((P / W) / V), 0.5, 64.0);
}

// Runs the clipper at twice the rate with half-band filters split into even and odd samples. Even
// samples come straight from the input ring, and the odd ones between them are interpolated. n
// undoes the drive and the slope at the bias, so quiet signals pass at about unity gain whatever
// the drive.
float preamp_step(AmpBlock& b, int ch, float x, double g, double n) {
  OversampledShaper& st = b.preamp[ch];
  shaper_ring_push(st.input, x);
  // The odd result of the previous call enters its ring here, one call late, which lines it up
  // with the even branch.
  shaper_ring_push(st.odd, st.pending);
  const float u_odd = shaper_fir_dot(st.input, b.fir.interpolation_taps);
  const float d = shaper_fir_dot(st.odd, b.fir.decimation_taps);
  const float u_even = shaper_ring_newest(st.input, 64);
  // Even must go before odd, because both use the same antiderivative state and it has to see the
  // samples in sequence.
  const double ye = adaa_step(b.preamp_adaa[ch], u_even * g + kBias);
  const double yo = adaa_step(b.preamp_adaa[ch], u_odd * g + kBias);
  const auto s_even = static_cast<float>((ye - kBiasValue) * n);
  st.pending = static_cast<float>((yo - kBiasValue) * n);
  // Read before the push below, which would otherwise shift this branch's delay against the odd
  // one. The 0.5 applied to it is the half-band filter's centre tap.
  const float centre = st.even.values[(st.even.pos + 64) & (kShaperTaps - 1)];
  shaper_ring_push(st.even, s_even);
  return d + 0.5f * centre;
}

// Resets the running signal state but leaves knobs, smoothers and filter coefficients as they are.
// It also sets the DC blocker's pole, so a new block needs this call before it can process.
void clear_signal(AmpBlock& b) {
  b.preamp = {};
  b.dc_pole = std::exp(-2.0 * std::numbers::pi * 8.0 / b.sample_rate);
  b.dc_in = b.dc_out = {};
  b.tone_state = {};
  for (auto& chain : b.cabinet)
    for (BiquadChannel& s : chain) biquad_channel_clear(s);
  b.sag_envelope = 0.0;
  // Starting at the bias point makes silence come out as about zero from the first sample.
  // Starting at 0 would give a thump.
  b.preamp_adaa = {AdaaState{kBias, kBiasAntiderivative}, AdaaState{kBias, kBiasAntiderivative}};
  b.power_adaa = {AdaaState{0.0, kZeroAntiderivative}, AdaaState{0.0, kZeroAntiderivative}};
  b.input_power = b.output_power = 0.0;
  b.compensation = level_match(b.drive_gain);
}

}  // namespace

// The slope is a central difference over 2e-6, not the closed form.
RationalTanh rational_tanh_slope(double x) {
  return {rational_tanh(x), (rational_tanh(x + 1e-6) - rational_tanh(x - 1e-6)) / 2e-6};
}

// The constant is the inner branch's value at 3 (0.5 + 4/3 ln 108), so the two branches meet
// without a step that adaa_step would turn into a spike.
double rational_tanh_antiderivative(double x) {
  if (std::fabs(x) <= 3.0) return x * x / 18.0 + (4.0 / 3.0) * std::log(9.0 * x * x + 27.0);
  return std::fabs(x) - 3.0 + 6.742841636165626;
}

// Multiplies the magnitudes of the six sections at one point of the unit circle. The filters are
// designed anew on each call, so this suits setup rather than per-sample use.
double amp_cabinet_gain(uint8_t cabinet, double sample_rate, double frequency) {
  if (cabinet > 2) return 1.0;
  const std::array<BiquadCoeffs, 6> c = cabinet_design(cabinet, sample_rate);
  const double w = 2.0 * std::numbers::pi * frequency / sample_rate;
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  double g = 1.0;
  for (const BiquadCoeffs& s : c)
    g *= std::abs((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
  return g;
}

// Maps the analog filter to a digital one by the bilinear transform with s = 2 * rate * (1 - 1/z)
// / (1 + 1/z). The first four results are the numerator and the last three the denominator,
// divided by A0. The numerator sums to zero, so DC is blocked.
void amp_tone_stack(AmpBlock& b) {
  const auto [b1, b2, b3, a1, a2, a3] =
      tone_analog(b.treble.current, b.mid.current, b.bass.current);
  const double c = 2.0 * b.sample_rate, c2 = c * c, c3 = c2 * c;
  const double A0 = 1.0 + a1 * c + a2 * c2 + a3 * c3;
  b.tone = {(b1 * c + b2 * c2 + b3 * c3) / A0,
            (b1 * c - b2 * c2 - 3.0 * b3 * c3) / A0,
            (-b1 * c - b2 * c2 + 3.0 * b3 * c3) / A0,
            (-b1 * c + b2 * c2 - b3 * c3) / A0,
            (3.0 + a1 * c - a2 * c2 - 3.0 * a3 * c3) / A0,
            (3.0 - a1 * c - a2 * c2 + 3.0 * a3 * c3) / A0,
            (1.0 - a1 * c + a2 * c2 - a3 * c3) / A0};
}

// values must hold at least six entries: drive in dB, bass, mid, treble, sag and output in dB, the
// same order as the indices of amp_set_param.
AmpBlock amp_new(double sample_rate, uint8_t cabinet, std::span<const double> values) {
  AmpBlock b;
  b.sample_rate = sample_rate;
  b.cabinet_tag = cabinet;
  const std::array<BiquadCoeffs, 6> cab = cabinet_design(cabinet, sample_rate);
  for (auto& chain : b.cabinet)
    for (int i = 0; i < 6; ++i) biquad_channel_set(chain[i], cab[i]);
  b.fir = oversampling_fir_design();
  {
    const auto [b1, b2, b3, a1, a2, a3] = tone_analog(0.5, 0.5, 0.5);
    double sum = 0.0;
    // Averages the tone filter's power at 75 semitone steps from 80 Hz to about 5.7 kHz with the
    // knobs centred. The resulting gain stays fixed, so turning a knob still changes the level.
    for (int i = 0; i < 75; ++i) {
      const std::complex<double> s(0.0, 2.0 * std::numbers::pi * 80.0 * std::exp2(i / 12.0));
      const std::complex<double> h =
          (b1 * s + b2 * s * s + b3 * s * s * s) / (1.0 + a1 * s + a2 * s * s + a3 * s * s * s);
      sum += std::norm(h);
    }
    b.tone_gain = 1.0 / std::sqrt(sum / 75.0);
  }
  // Brings the cabinets to equal level at 1 kHz.
  b.cabinet_correction = 1.0 / amp_cabinet_gain(cabinet, sample_rate, 1000.0);
  b.drive_gain = std::pow(10.0, values[0] / 20.0);
  b.output_gain = std::pow(10.0, values[5] / 20.0) * b.cabinet_correction;
  const double slow = smoother_coefficient(0.05, sample_rate);
  b.drive_db = smoother_new(values[0], smoother_coefficient(0.03, sample_rate));
  b.bass = smoother_new(values[1], slow);
  b.mid = smoother_new(values[2], slow);
  b.treble = smoother_new(values[3], slow);
  b.sag = smoother_new(values[4], slow);
  b.output_db = smoother_new(values[5], smoother_coefficient(0.02, sample_rate));
  b.sag_attack = 1.0 - std::exp(-1.0 / (0.04 * sample_rate));
  b.sag_release = 1.0 - std::exp(-1.0 / (0.25 * sample_rate));
  b.power_coefficient = 1.0 - std::exp(-1.0 / (0.3 * sample_rate));
  clear_signal(b);
  amp_tone_stack(b);
  return b;
}

SamplePair amp_process(AmpBlock& b, SamplePair in) {
  // Tone knobs glide once per control period, since each move costs a full coefficient design.
  if (control_countdown_due(b.countdown)) {
    if (b.bass.current != b.bass.target || b.mid.current != b.mid.target ||
        b.treble.current != b.treble.target) {
      smoother_advance(b.bass, kControlPeriod);
      smoother_advance(b.mid, kControlPeriod);
      smoother_advance(b.treble, kControlPeriod);
      amp_tone_stack(b);
    }
  }
  if (b.drive_db.current != b.drive_db.target) {
    smoother_step(b.drive_db);
    b.drive_gain = std::pow(10.0, b.drive_db.current / 20.0);
  }
  if (b.output_db.current != b.output_db.target) {
    smoother_step(b.output_db);
    b.output_gain = std::pow(10.0, b.output_db.current / 20.0) * b.cabinet_correction;
  }
  smoother_step(b.sag);
  const double g = b.drive_gain;
  const double n = 1.0 / (kBiasSlope * g);
  // Uses the envelope left by the previous sample, as this sample's is known only after the power
  // stage.
  const double k = 1.0 + 2.0 * b.sag.current * b.sag_envelope;

  const float x[2] = {in.left, in.right};
  double y[2];
  for (int ch = 0; ch < 2; ++ch) {
    const double p = preamp_step(b, ch, x[ch], g, n);
    // One-pole DC blocker. Tiny results are set to zero so that a decaying tail doesn't linger in
    // denormals.
    double v = b.dc_pole * b.dc_out[ch] + p - b.dc_in[ch];
    b.dc_in[ch] = p;
    if (std::fabs(v) < 1e-30) v = 0.0;
    b.dc_out[ch] = v;
    y[ch] = v;
  }
  const double xl = in.left, xr = in.right;
  b.input_power += ((xl * xl + xr * xr) / 2.0 - b.input_power) * b.power_coefficient;
  b.output_power += ((y[0] * y[0] + y[1] * y[1]) / 2.0 - b.output_power) * b.power_coefficient;
  // Compensation holds its last value when the input is nearly silent, so pauses don't pump the
  // gain. Input power 0.01 against output power 0.0025 gives 2. Both are measured ahead of the
  // compensation, so it doesn't feed back on itself.
  if (b.input_power > 1e-7 && b.output_power > 1e-30)
    b.compensation = std::min(64.0, std::max(0.5, std::sqrt(b.input_power / b.output_power)));

  float out[2];
  double q[2];
  for (int ch = 0; ch < 2; ++ch) {
    const double v = y[ch] * b.compensation;
    auto& s = b.tone_state[ch];
    const auto& c = b.tone;
    const double t = c[0] * v + s[0];
    // The order matters: each state takes the next one's old value.
    s[0] = s[1] + c[1] * v - c[4] * t;
    s[1] = s[2] + c[2] * v - c[5] * t;
    s[2] = c[3] * v - c[6] * t;
    // Multiplying by k before the clipper and dividing after it keeps quiet signals level but
    // lowers the ceiling to 1/k. With sag at 1 and the stage held in full clipping, the envelope
    // settles at 0.5, so k is 2 and peaks stop at 0.5.
    const double w = t * b.tone_gain * k;
    q[ch] = adaa_step(b.power_adaa[ch], w) / k;
    double o = b.output_gain * q[ch];
    if (b.cabinet_tag <= 2)
      for (BiquadChannel& sec : b.cabinet[ch])
        o = biquad_channel_process(sec, static_cast<float>(o));
    out[ch] = static_cast<float>(o);
  }
  // The louder channel drives the sag for both. It is taken before output gain and cabinet, so
  // neither affects how far the stage sags.
  const double m = std::max(std::fabs(q[0]), std::fabs(q[1]));
  b.sag_envelope += (m - b.sag_envelope) * (m > b.sag_envelope ? b.sag_attack : b.sag_release);
  if (b.sag_envelope < 1e-12) b.sag_envelope = 0.0;
  return {out[0], out[1]};
}

void amp_reset(AmpBlock& b) { clear_signal(b); }

// Sets just the target, and amp_process glides towards it. Indices of 6 and above are ignored, and
// the value is not clamped here.
void amp_set_param(AmpBlock& b, uint32_t index, double value) {
  Smoother* const targets[] = {&b.drive_db, &b.bass, &b.mid, &b.treble, &b.sag, &b.output_db};
  if (index < 6) targets[index]->target = value;
}

}  // namespace vorn
