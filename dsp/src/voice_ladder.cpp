#include "dsp/src/voice_ladder.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

constexpr double kPi = 3.14159265358979323846;

double envelope_shape(double tau, const EnvelopeParams& env) {
  const double a = env.attack;
  if (tau < a) return tau / a;
  const double s = env.sustain;
  return s + (1.0 - s) * std::exp(-4.6 * (tau - a) / std::max<double>(env.decay, 1e-4));
}

// Rational tanh and its matching gain factor: cheap, and saturate smoothly.
double soft_tanh(double x) {
  const double x2 = x * x;
  if (x2 < 9.0) return x * (x2 + 27.0) / (9.0 * x2 + 27.0);
  return x < 0.0 ? -1.0 : 1.0;
}

double soft_gain(double x) {
  const double x2 = x * x;
  if (x2 < 9.0) return (x2 + 27.0) / (9.0 * x2 + 27.0);
  return 1.0 / std::fabs(x);
}

// One half-step of the four-pole ladder at twice the sample rate; returns y3.
double ladder_half_step(VoiceLadder& l, double x) {
  const double g = l.g;
  double G[4], S[4];
  for (int i = 0; i < 4; ++i) {
    const double d = 1.0 + g * l.factors[i];
    G[i] = g * l.factors[i] / d;
    S[i] = l.stages[i] / d;
  }
  const double k = l.resonance;
  const double drive = l.drive;
  const double predicted = S[3] + G[3] * (S[2] + G[2] * (S[1] + G[1] * S[0]));
  const double u = soft_tanh(drive * (x - k * predicted) / (1.0 + k * G[0] * G[1] * G[2] * G[3])) / drive;
  double input = u, y[4];
  for (int j = 0; j < 4; ++j) {
    const double v = G[j] * (input - l.stages[j]);
    y[j] = l.stages[j] + v;
    l.stages[j] = y[j] + v;
    input = y[j];
  }
  l.factors[0] = soft_gain(drive * (u - y[0]));
  l.factors[1] = soft_gain(drive * (y[0] - y[1]));
  l.factors[2] = soft_gain(drive * (y[1] - y[2]));
  l.factors[3] = soft_gain(drive * (y[2] - y[3]));
  return y[3];
}

}  // namespace

double ladder_run(Voice& v, double x, double t, double sr) {
  VoiceLadder& l = v.ladder;
  if (l.countdown == 0) {
    l.countdown = 7;
    const double dt = 8.0 / sr;
    if (l.glide_flags != 0) param_glide(l, dt);
    const double tau = t - v.onset + dt;
    const bool released = std::isfinite(v.release_start) && t >= v.release_start;
    double fenv, aenv;
    if (released) {
      const double r = t - v.release_start + dt;
      if (l.tag == kLadderPresent) {
        l.captured_filter = envelope_shape(tau - r, l.filter_env);
        l.captured_amp = envelope_shape(tau - r, l.amp_env);
        l.tag = kLadderCaptured;
      }
      fenv = l.captured_filter * std::exp(-4.6 * r / std::max<double>(l.filter_env.release, 1e-4));
      aenv = l.captured_amp * std::exp(-4.6 * r / std::max<double>(l.amp_env.release, 1e-4));
    } else {
      fenv = envelope_shape(tau, l.filter_env);
      aenv = envelope_shape(tau, l.amp_env);
    }
    const double fc =
        std::min(0.45 * 2.0 * sr, std::max(5.0, static_cast<double>(l.cutoff) * std::exp2(l.env_octaves * fenv)));
    l.g = std::tan(kPi * fc / (2.0 * sr));
    l.amp_step = (aenv - l.amp) * 0.125;
  } else {
    --l.countdown;
  }
  l.amp += l.amp_step;
  const double first = ladder_half_step(l, x);
  const double second = ladder_half_step(l, x);
  return l.amp * l.output * (first + second) / 2.0;
}

void param_glide(VoiceLadder& l, double dt) {
  const double c = 1.0 - std::exp(-dt / 0.02);
  auto geometric = [c](float& x, float target) {
    const double from = std::max<double>(x, 1e-6);
    x = static_cast<float>(from * std::pow(std::max<double>(target, 1e-6) / from, c));
  };
  auto linear = [c](float& x, double target) { x = static_cast<float>(x + (target - x) * c); };
  if (l.glide_flags & 1) geometric(l.cutoff, l.target_cutoff);
  if (l.glide_flags & 2) linear(l.env_octaves, l.target_env_octaves);
  if (l.glide_flags & 4) linear(l.resonance, std::clamp(l.target_resonance, 0.0f, 4.5f));
  if (l.glide_flags & 8) geometric(l.drive, l.target_drive);
  if (l.glide_flags & 16) linear(l.output, l.target_output);
}

}  // namespace vorn
