#include "dsp/src/voice_ladder.h"

#include <algorithm>
#include <cmath>

#include "dsp/src/simd/ladder_lanes.h"

namespace vorn {
namespace {

constexpr double kPi = 3.14159265358979323846;

double envelope_shape(double tau, const EnvelopeParams& env) {
  const double a = env.attack;
  if (tau < a) return tau / a;
  const double s = env.sustain;
  return s + (1.0 - s) * std::exp(-4.6 * (tau - a) / std::max<double>(env.decay, 1e-4));
}

// The shape of a held note's envelope at tau, which only grows from one call
// to the next: past the attack, a decay that has come to rest on its sustain
// stays there (its share of the rest only shrinks), so the exponential is
// not taken again.
double envelope_shape_held(double tau, const EnvelopeParams& env, uint8_t& settled) {
  const double s = env.sustain;
  if (settled) return s;
  const double shape = envelope_shape(tau, env);
  if (tau >= static_cast<double>(env.attack) && shape == s) settled = 1;
  return shape;
}

// Rational tanh and its matching gain factor: cheap, and saturate smoothly.
[[gnu::always_inline]] inline double soft_tanh(double x) {
  const double x2 = x * x;
  if (x2 < 9.0) return x * (x2 + 27.0) / (9.0 * x2 + 27.0);
  return x < 0.0 ? -1.0 : 1.0;
}

[[gnu::always_inline]] inline double soft_gain(double x) {
  const double x2 = x * x;
  if (x2 < 9.0) return (x2 + 27.0) / (9.0 * x2 + 27.0);
  return 1.0 / std::fabs(x);
}

// One half-step of the four-pole ladder at twice the sample rate on stage
// states s and factors h, which stay in registers for the frame; returns y3.
[[gnu::always_inline]] inline double ladder_half_step(double (&s)[4], double (&h)[4], double g, double k,
                                                      double drive, double x) {
  double G[4], S[4];
  for (int i = 0; i < 4; ++i) {
    const double d = 1.0 + g * h[i];
    G[i] = g * h[i] / d;
    S[i] = s[i] / d;
  }
  const double predicted = S[3] + G[3] * (S[2] + G[2] * (S[1] + G[1] * S[0]));
  const double u = soft_tanh(drive * (x - k * predicted) / (1.0 + k * G[0] * G[1] * G[2] * G[3])) / drive;
  double input = u, y[4];
  for (int j = 0; j < 4; ++j) {
    const double v = G[j] * (input - s[j]);
    y[j] = s[j] + v;
    s[j] = y[j] + v;
    input = y[j];
  }
  h[0] = soft_gain(drive * (u - y[0]));
  h[1] = soft_gain(drive * (y[0] - y[1]));
  h[2] = soft_gain(drive * (y[1] - y[2]));
  h[3] = soft_gain(drive * (y[2] - y[3]));
  return y[3];
}

// The coefficient and the amplitude step, from the envelopes and the gliding
// values.
void ladder_renew(Voice& v, double t, double sr) {
  VoiceLadder& l = v.ladder;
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
    fenv = envelope_shape_held(tau, l.filter_env, l.filter_settled);
    aenv = envelope_shape_held(tau, l.amp_env, l.amp_settled);
  }
  const double octaves = l.env_octaves * fenv;
  if (!(octaves == l.cutoff_octaves)) {
    l.cutoff_ratio = std::exp2(octaves);
    l.cutoff_octaves = octaves;
  }
  const double fc =
      std::min(0.45 * 2.0 * sr, std::max(5.0, static_cast<double>(l.cutoff) * l.cutoff_ratio));
  // A held note's filter envelope settles on its sustain: the same cutoff
  // needs no new tangent.
  const double turn = kPi * fc / (2.0 * sr);
  if (!(turn == l.g_turn)) {
    l.g = std::tan(turn);
    l.g_turn = turn;
  }
  l.amp_step = (aenv - l.amp) * 0.125;
}

// The frame's coefficient and amplitude: renewed every eighth frame, the
// amplitude stepping in between.
[[gnu::always_inline]] inline void ladder_control(Voice& v, double t, double sr) {
  VoiceLadder& l = v.ladder;
  if (l.countdown == 0) {
    ladder_renew(v, t, sr);
  } else {
    --l.countdown;
  }
  l.amp += l.amp_step;
}

// The lanes from `from` up to the vector's end, where no voice is: a quiet
// ladder at rest, so the vector's divisions stay finite.
void ladder_lanes_rest(LadderLanes& lanes, size_t from) {
  for (size_t i = from; i < lanes.count; ++i) {
    for (int j = 0; j < 4; ++j) {
      lanes.s[j][i] = 0.0;
      lanes.h[j][i] = 1.0;
    }
    lanes.g[i] = 0.1;
    lanes.k[i] = 0.0;
    lanes.drive[i] = 1.0;
    lanes.x[i] = 0.0;
  }
}

}  // namespace

double ladder_run(Voice& v, double x, double t, double sr) {
  ladder_control(v, t, sr);
  VoiceLadder& l = v.ladder;
  double s[4], h[4];
  for (int i = 0; i < 4; ++i) {
    s[i] = l.stages[i];
    h[i] = l.factors[i];
  }
  const double k = l.resonance;
  const double drive = l.drive;
  const double first = ladder_half_step(s, h, l.g, k, drive, x);
  const double second = ladder_half_step(s, h, l.g, k, drive, x);
  for (int i = 0; i < 4; ++i) {
    l.stages[i] = s[i];
    l.factors[i] = h[i];
  }
  return l.amp * l.output * (first + second) / 2.0;
}

void ladder_run_voices(Voice* const* voices, const double* x, double t, double sr, double* out,
                       size_t count) {
  LadderLanes lanes;
  const size_t width = ladder_lanes_width();
  for (size_t from = 0; from < count; from += kLadderLanes) {
    const size_t n = std::min(kLadderLanes, count - from);
    // A lone lane of a wide vector waits longer on its divisions than one
    // voice's own chain does.
    if (n == 1) {
      out[from] = ladder_run(*voices[from], x[from], t, sr);
      continue;
    }
    // Only the vectors that hold a voice run: a few voices cost one vector.
    lanes.count = std::min(kLadderLanes, (n + width - 1) / width * width);
    for (size_t i = 0; i < n; ++i) {
      Voice& v = *voices[from + i];
      ladder_control(v, t, sr);
      const VoiceLadder& l = v.ladder;
      for (int j = 0; j < 4; ++j) {
        lanes.s[j][i] = l.stages[j];
        lanes.h[j][i] = l.factors[j];
      }
      lanes.g[i] = l.g;
      lanes.k[i] = l.resonance;
      lanes.drive[i] = l.drive;
      lanes.x[i] = x[from + i];
    }
    ladder_lanes_rest(lanes, n);
    ladder_lanes_run(lanes);
    for (size_t i = 0; i < n; ++i) {
      VoiceLadder& l = voices[from + i]->ladder;
      for (int j = 0; j < 4; ++j) {
        l.stages[j] = lanes.s[j][i];
        l.factors[j] = lanes.h[j][i];
      }
      out[from + i] = l.amp * l.output * lanes.sum[i] / 2.0;
    }
  }
}

void ladder_run_voices_frames(Voice* const* voices, const float* const* x, float* const* out,
                              uint64_t n0, double sr, size_t count, uint32_t frames) {
  LadderLanes lanes;
  const size_t width = ladder_lanes_width();
  // The inputs frame by frame, each frame a row of lanes, and every lane's
  // per-frame values held here for the run: only a renewal writes them.
  constexpr uint32_t kRows = 32;
  alignas(64) double input[kRows][kLadderLanes];
  alignas(64) float result[kRows][kLadderLanes];
  double amp[kLadderLanes], amp_step[kLadderLanes], output[kLadderLanes];
  uint32_t countdown[kLadderLanes];
  for (size_t from = 0; from < count; from += kLadderLanes) {
    const size_t n = std::min(kLadderLanes, count - from);
    if (n == 1) {
      for (uint32_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(n0 + f) / sr;
        out[from][f] = static_cast<float>(
            ladder_run(*voices[from], static_cast<double>(x[from][f]), t, sr));
      }
      continue;
    }
    lanes.count = std::min(kLadderLanes, (n + width - 1) / width * width);
    auto take = [&](size_t i) {
      const VoiceLadder& l = voices[from + i]->ladder;
      lanes.g[i] = l.g;
      lanes.k[i] = l.resonance;
      lanes.drive[i] = l.drive;
      amp_step[i] = l.amp_step;
      output[i] = l.output;
    };
    for (size_t i = 0; i < n; ++i) {
      const VoiceLadder& l = voices[from + i]->ladder;
      for (int j = 0; j < 4; ++j) {
        lanes.s[j][i] = l.stages[j];
        lanes.h[j][i] = l.factors[j];
      }
      take(i);
      amp[i] = l.amp;
      countdown[i] = l.countdown;
    }
    ladder_lanes_rest(lanes, n);
    // A lane renews at frame due[i] of the rows, then every eighth frame.
    uint32_t due[kLadderLanes];
    for (uint32_t first = 0; first < frames; first += kRows) {
      const uint32_t rows = std::min(kRows, frames - first);
      for (size_t i = 0; i < n; ++i) {
        const float* in = x[from + i] + first;
        for (uint32_t f = 0; f < rows; ++f) input[f][i] = static_cast<double>(in[f]);
      }
      for (uint32_t f = 0; f < rows; ++f)
        for (size_t i = n; i < lanes.count; ++i) input[f][i] = 0.0;
      uint32_t soonest = ~0u;
      for (size_t i = 0; i < n; ++i) {
        due[i] = countdown[i];
        soonest = std::min(soonest, due[i]);
      }
      for (uint32_t f = 0; f < rows; ++f) {
        // ladder_control, lane by lane.
        if (f == soonest) {
          const double t = static_cast<double>(n0 + first + f) / sr;
          soonest = ~0u;
          for (size_t i = 0; i < n; ++i) {
            if (due[i] == f) {
              Voice& v = *voices[from + i];
              v.ladder.amp = amp[i];
              ladder_renew(v, t, sr);
              due[i] = f + 1 + v.ladder.countdown;
              take(i);
            }
            soonest = std::min(soonest, due[i]);
          }
        }
        for (size_t i = 0; i < n; ++i) amp[i] += amp_step[i];
        lanes.input = input[f];
        ladder_lanes_run(lanes);
        for (size_t i = 0; i < n; ++i)
          result[f][i] = static_cast<float>(amp[i] * output[i] * lanes.sum[i] / 2.0);
      }
      for (size_t i = 0; i < n; ++i) {
        countdown[i] = due[i] - rows;
        float* to = out[from + i] + first;
        for (uint32_t f = 0; f < rows; ++f) to[f] = result[f][i];
      }
    }
    lanes.input = nullptr;
    for (size_t i = 0; i < n; ++i) {
      VoiceLadder& l = voices[from + i]->ladder;
      for (int j = 0; j < 4; ++j) {
        l.stages[j] = lanes.s[j][i];
        l.factors[j] = lanes.h[j][i];
      }
      l.amp = amp[i];
      l.countdown = countdown[i];
    }
  }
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
