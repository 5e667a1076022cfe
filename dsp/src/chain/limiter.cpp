/*
 * Holds peaks, including those between samples, under a ceiling by lowering the gain before they
 * leave a delay. Each sample's peak estimate becomes a required gain; a queue finds the smallest
 * over the look-ahead window, a follower drops to it at once and recovers slowly, and a moving
 * average smooths the result. Window, average and delay lengths depend on one another and must
 * change together.
 */
#include "dsp/src/chain/limiter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/src/chain/block.h"

namespace vorn {
namespace {

void derive(LimiterBlock& b) {
  // Aims 0.05 dB under the set ceiling: -1 dB gives about 0.886.
  b.ceiling = std::pow(10.0, (b.ceiling_db.current - 0.05) / 20.0);
  b.release_coefficient = std::exp(-1.0 / (std::max(b.release.current, 1e-5) * b.sample_rate));
  // Exactly 1 at 0 dB, which lets limiter_process skip the multiplication.
  b.push_gain = b.push_db.current == 0.0
                    ? 1.0f
                    : static_cast<float>(std::pow(10.0, b.push_db.current / 20.0));
}

// Eight partial sums, so the products add as vector lanes.
float dot32(const std::array<float, 32>& taps, const float* x) noexcept {
  float lane[8] = {};
  for (int n = 0; n < 32; n += 8)
    for (int k = 0; k < 8; ++k) lane[k] += taps[n + k] * x[n + k];
  return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

}  // namespace

uint64_t limiter_look_ahead(double sample_rate, double look_ahead_seconds) {
  const double l = std::ceil(look_ahead_seconds * sample_rate);
  // A zero, negative or NaN look-ahead also gives 1, so the average is not left empty.
  return l >= 1.0 ? static_cast<uint64_t>(l) : 1;
}

std::array<float, 32> limiter_fir_normalise(const std::array<double, 32>& taps) {
  double sum = 0.0;
  for (double t : taps) sum += t;
  std::array<float, 32> out{};
  for (int n = 0; n < 32; ++n) out[n] = static_cast<float>(taps[n] / sum);
  return out;
}

LimiterBlock limiter_new(double sample_rate, std::span<const double> values,
                         double look_ahead_seconds) {
  LimiterBlock b;
  const uint64_t l = limiter_look_ahead(sample_rate, look_ahead_seconds);
  // A new entry is pushed before the expired one leaves, so the queue can briefly hold the
  // window's l + 1 entries and one more.
  b.queue_values.assign(l + 2, 1.0);
  b.queue_stamps.assign(l + 2, 0);
  b.window = l + 1;
  b.average.assign(l, 1.0);
  // A sample becomes hl[15] 16 steps after it arrives and leaves after l + 15. The l follower
  // values averaged by then all date from its detection or later, while the window still holds its
  // gain. The window's extra step covers the right-hand neighbour of a peak between two samples.
  b.delay.assign(l + 15, SamplePair{});
  b.sample_rate = sample_rate;
  const double c = smoother_coefficient(0.02, sample_rate);
  b.ceiling_db = smoother_new(values[0], c);
  b.release = smoother_new(values[1], c);
  // The third value is the push only when a fourth follows it; otherwise the push is 0 dB.
  b.push_db = smoother_new(values.size() > 3 ? values[2] : 0.0, c);
  const double offsets[3] = {0.25, 0.5, 0.75};
  for (int k = 0; k < 3; ++k) {
    std::array<double, 32> raw{};
    for (int n = 0; n < 32; ++n) {
      // The quarter-step offsets keep t away from 0, so the sinc needs no special case, and |t|
      // stays at or below 15.75, inside the window's 17.
      const double t = n - 15 - offsets[k];
      const double pt = std::numbers::pi * t;
      raw[n] = std::sin(pt) / pt * (0.5 + 0.5 * std::cos(pt / 17.0));
    }
    b.taps[k] = limiter_fir_normalise(raw);
  }
  b.average_sum = static_cast<double>(l);
  derive(b);
  return b;
}

void limiter_gain_advance(LimiterBlock& b) {
  const bool moving = b.ceiling_db.current != b.ceiling_db.target ||
                      b.release.current != b.release.target ||
                      b.push_db.current != b.push_db.target;
  if (!moving) return;
  smoother_advance(b.ceiling_db, kControlPeriod);
  smoother_advance(b.release, kControlPeriod);
  smoother_advance(b.push_db, kControlPeriod);
  derive(b);
}

SamplePair limiter_process(LimiterBlock& b, SamplePair in) {
  if (control_countdown_due(b.countdown)) limiter_gain_advance(b);
  SamplePair x = in;
  if (b.push_gain != 1.0f) x = {in.left * b.push_gain, in.right * b.push_gain};

  const uint64_t p = b.history_position;
  // Each sample is stored twice, 32 apart, so the last 32 lie in one unbroken run, oldest first,
  // wherever the ring stands.
  b.history_left[p] = b.history_left[p + 32] = x.left;
  b.history_right[p] = b.history_right[p + 32] = x.right;
  b.history_position = (p + 1) & 31;
  const float* hl = b.history_left.data() + b.history_position;
  const float* hr = b.history_right.data() + b.history_position;
  float peak = std::max(std::fabs(hl[15]), std::fabs(hr[15]));
  for (const auto& taps : b.taps)
    peak = std::max({peak, std::fabs(dot32(taps, hl)), std::fabs(dot32(taps, hr))});

  const double pk = peak;
  const double r = pk > b.ceiling ? b.ceiling / pk : 1.0;

  const uint64_t cap = b.queue_values.size();
  // Older gains no smaller than the new one can no longer be the minimum, as it outlasts them. The
  // queue therefore rises from its head: 0.5, 0.8 followed by 0.7 becomes 0.5, 0.7.
  while (b.queue_count > 0 && b.queue_values[(b.queue_head + b.queue_count - 1) % cap] >= r)
    --b.queue_count;
  const uint64_t slot = (b.queue_head + b.queue_count) % cap;
  b.queue_values[slot] = r;
  b.queue_stamps[slot] = b.stamp;
  ++b.queue_count;
  // Cannot empty the queue, because the entry just pushed carries the current stamp.
  while (b.queue_stamps[b.queue_head] + b.window <= b.stamp) {
    b.queue_head = (b.queue_head + 1) % cap;
    --b.queue_count;
  }
  const double m = b.queue_values[b.queue_head];
  ++b.stamp;

  if (m < b.follower)
    b.follower = m;
  else
    b.follower = m + (b.follower - m) * b.release_coefficient;
  // Snapping to 1 ends the slow approach, so the gain stage can drop out again.
  if (b.follower > 0.999999999999) b.follower = 1.0;

  const uint64_t n = b.average.size();
  b.average_sum += b.follower - b.average[b.average_position];
  b.average[b.average_position] = b.follower;
  if (++b.average_position == n) {
    b.average_position = 0;
    // Summing afresh once per lap discards the rounding error the running sum gathers.
    double s = -0.0;
    for (double v : b.average) s += v;
    b.average_sum = s;
  }
  b.averaged_gain = std::min(b.average_sum / static_cast<double>(n), 1.0);

  SamplePair out = b.delay[b.delay_position];
  b.delay[b.delay_position] = x;
  if (++b.delay_position == b.delay.size()) b.delay_position = 0;
  if (b.averaged_gain < 1.0) {
    const auto g = static_cast<float>(b.averaged_gain);
    out = {out.left * g, out.right * g};
  }
  return out;
}

// stamp keeps counting, which is harmless with the queue emptied, since only differences between
// stamps matter.
void limiter_reset(LimiterBlock& b) {
  b.queue_head = b.queue_count = 0;
  b.history_left.fill(0.0f);
  b.history_right.fill(0.0f);
  b.history_position = 0;
  b.follower = 1.0;
  std::fill(b.average.begin(), b.average.end(), 1.0);
  b.average_position = 0;
  b.average_sum = static_cast<double>(b.average.size());
  std::fill(b.delay.begin(), b.delay.end(), SamplePair{});
  b.delay_position = 0;
  b.averaged_gain = 1.0;
}

void limiter_set_param(LimiterBlock& b, uint32_t index, double value) {
  if (index == 0)
    b.ceiling_db.target = value;
  else if (index == 1)
    b.release.target = value;
  else if (index == 2)
    b.push_db.target = value;
}

}  // namespace vorn
