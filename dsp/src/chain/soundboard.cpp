/*
 * Adds sixteen tuned band-passes and six short echoes to a stereo signal, one frame per call.
 * soundboard_new sizes the ring and computes the first coefficients, and soundboard_process then
 * does the audio work. The setter moves only smoother targets; process advances the smoothers and
 * calls soundboard_update when a value that feeds coefficients was still moving. The bands hear
 * the mono mix, while the echoes read earlier stereo frames from the ring before the new frame is
 * stored.
 */
#include "dsp/src/chain/soundboard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

enum Param { Body, Size, Decay, Tone, Early, Room, Width };
constexpr double kTimes[7] = {0.05, 0.2, 0.1, 0.05, 0.05, 0.3, 0.05};
constexpr double kBands[16] = {85,  108, 136, 171,  215,  271,  341,  430,
                               541, 682, 859, 1082, 1363, 1717, 2163, 3400};
// One echo, with a delay of a * Room + b seconds: the first row goes from 1.5 ms at Room 0 to 7 ms
// at Room 1.
struct TapRow {
  double a, b, gain;
  bool cross;
};
constexpr TapRow kTaps[6] = {{0.0055, 0.0015, 0.9, false},  {0.0101, 0.0029, 0.75, true},
                             {0.0167, 0.0043, 0.62, false}, {0.0233, 0.0057, 0.5, true},
                             {0.0338, 0.0072, 0.4, false},  {0.046, 0.009, 0.3, true}};

double flush25(double x) { return std::fabs(x) < 1e-25 ? 0.0 : x; }

}  // namespace

SoundboardBlock soundboard_new(std::span<const double> values, double sample_rate) {
  SoundboardBlock b;
  const uint64_t half = saturate_cast<uint64_t>(std::ceil(0.07 * sample_rate));
  b.ring.assign(2 * half + 8, 0.0f);
  b.frames = half + 4;
  b.sample_rate = sample_rate;
  for (int i = 0; i < 7; ++i)
    b.params[i] = smoother_new(values[i], smoother_coefficient(kTimes[i], sample_rate));
  b.c6k = std::exp(-2.0 * std::numbers::pi * std::min(0.45 * sample_rate, 6000.0) / sample_rate);
  soundboard_update(b);
  return b;
}

void soundboard_update(SoundboardBlock& b) {
  const double rate = b.sample_rate;
  const double g = std::pow(10.0, b.params[Body].current / 20.0);
  // Scales the band frequencies by 1.35 at Size 0, falling to 0.75 at Size 1.
  const double s = 1.35 * std::pow(5.0 / 9.0, b.params[Size].current);
  const double width = b.params[Width].current;
  for (int k = 0; k < 16; ++k) {
    SoundboardBand& band = b.bands[k];
    const double f = std::min(kBands[k] * s, 0.42 * rate);
    // Higher bands ring shorter: at 1 kHz the time is half of Decay. 6.91 is about ln(1000), so t
    // is the time of a 60 dB fall; f = 1000 with Decay = 0.2 gives t = 0.1 and a q of about 45.
    const double t = b.params[Decay].current / (1.0 + (f / 1000.0) * (f / 1000.0));
    const double q = std::clamp(std::numbers::pi * f * t / 6.91, 0.7, 200.0);
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    band.b0 = alpha / (1.0 + alpha);
    band.a1 = -2.0 * std::cos(w) / (1.0 + alpha);
    band.a2 = (1.0 - alpha) / (1.0 + alpha);
    const double gk = g * std::pow(10.0, (k / 15.0 - 0.5) * b.params[Tone].current * 18.0 / 20.0);
    // Even bands lean left and odd ones right. At Width 0 both sides get half of gk, and the two
    // gains sum to gk at any width.
    const double pan = k % 2 == 0 ? 0.5 + 0.5 * width : 0.5 - 0.5 * width;
    band.left_gain = pan * gk;
    band.right_gain = (1.0 - pan) * gk;
  }
  for (int j = 0; j < 6; ++j) {
    // At least one sample, because a delay of 0 would read the write slot, which still holds the
    // oldest frame.
    const double d = std::max((kTaps[j].a * b.params[Room].current + kTaps[j].b) * rate, 1.0);
    const double whole = std::floor(d);
    b.taps[j] = {saturate_cast<uint64_t>(whole), d - whole};
  }
}

SamplePair soundboard_process(SoundboardBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) {
    bool moving = false;
    // Early is left out because it steps on every sample below. moving is tested before the
    // advance, so the tick that lands on the target still refreshes the coefficients.
    for (int i : {Body, Size, Decay, Tone, Room, Width}) {
      moving = moving || b.params[i].current != b.params[i].target;
      smoother_advance(b.params[i], kControlPeriod);
    }
    if (moving) soundboard_update(b);
  }
  smoother_step(b.params[Early]);
  const double early_db = b.params[Early].current;
  // Compared as bits, so pow runs only on a change and an unchanged NaN also counts as equal.
  if (std::bit_cast<uint64_t>(early_db) != b.early_key) {
    b.early_key = std::bit_cast<uint64_t>(early_db);
    b.early_gain = std::pow(10.0, early_db / 20.0);
  }
  const double l = in.left, r = in.right;
  const double m = (l + r) * 0.5;
  double bl = 0.0, br = 0.0;
  for (SoundboardBand& band : b.bands) {
    const double y = band.b0 * (m - band.x2) - band.a1 * band.y1 - band.a2 * band.y2;
    band.x2 = band.x1;
    band.x1 = m;
    band.y2 = band.y1;
    band.y1 = flush25(y);
    bl += y * band.left_gain;
    br += y * band.right_gain;
  }
  const uint64_t h = b.frames, p = b.write;
  const double x = 0.5 * b.params[Width].current;
  double el = 0.0, er = 0.0;
  for (int j = 0; j < 6; ++j) {
    // Taps never reach past the ring (55 ms of 70), so one wrap suffices.
    const uint64_t d = b.taps[j].delay;
    const uint64_t i0 = p >= d ? p - d : p + h - d, i1 = i0 == 0 ? h - 1 : i0 - 1;
    const double fr = b.taps[j].fraction;
    const double a = b.ring[2 * i0] + fr * (double(b.ring[2 * i1]) - b.ring[2 * i0]);
    const double c = b.ring[2 * i0 + 1] + fr * (double(b.ring[2 * i1 + 1]) - b.ring[2 * i0 + 1]);
    const double g = kTaps[j].gain;
    // At Width 1 a crossed echo is an even mix of both channels; at 0 it stays on its own side.
    if (kTaps[j].cross) {
      el += g * ((1.0 - x) * a + x * c);
      er += g * (x * a + (1.0 - x) * c);
    } else {
      el += g * a;
      er += g * c;
    }
  }
  b.ring[2 * p] = in.left;
  b.ring[2 * p + 1] = in.right;
  b.write = (p + 1) % h;
  b.lowpass_left = flush25(el + (b.lowpass_left - el) * b.c6k);
  b.lowpass_right = flush25(er + (b.lowpass_right - er) * b.c6k);
  const double e = b.early_gain * 0.35;
  return {static_cast<float>(l + bl + b.lowpass_left * e),
          static_cast<float>(r + br + b.lowpass_right * e)};
}

void soundboard_reset(SoundboardBlock& b) {
  // Smoothers, coefficients and the write position are kept; once the ring is zeroed, any position
  // will do.
  for (SoundboardBand& band : b.bands) band.x1 = band.x2 = band.y1 = band.y2 = 0.0;
  std::fill(b.ring.begin(), b.ring.end(), 0.0f);
  b.lowpass_left = b.lowpass_right = 0.0;
  b.countdown = 0;
}

uint64_t soundboard_tail_length(const SoundboardBlock& b) {
  return saturate_cast<uint64_t>(b.sample_rate * 1.6700000000000002);
}

void soundboard_set_param(SoundboardBlock& b, uint32_t index, double value) {
  if (index < 7) b.params[index].target = value;
}

}  // namespace vorn
