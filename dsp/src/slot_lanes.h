// The per-sample work of a voice whose source slots are all direct sines, laid
// out slot by slot in arrays so each step runs in vector lanes: the pitch
// ratio, the sine (a rotation by the steady step, re-anchored at least every
// 32 samples and wherever the value gets too small for the rotation's
// absolute error), the geometric decay and the level products. Every value
// stays within 2 ulp of the correctly rounded f32 of what it stands for.
// Audio thread; pure arithmetic on the caller's record.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorn {

inline constexpr int kSlotLanes = 12;        // the eleven slots and one idle lane
inline constexpr uint32_t kLaneAnchorRun = 31;  // rotated samples after an anchor

inline constexpr uint8_t kLanesUndecided = 0;
inline constexpr uint8_t kLanesSines = 1;      // the voice renders through the lanes
inline constexpr uint8_t kLanesGeneral = 2;    // it renders slot by slot

// Per lane; 0 or 1 flags come in the width of the values they select so each
// loop stays in one vector type.
struct SlotLanes {
  double phase[kSlotLanes] = {};     // cycles, in (-1, 1)
  double sine[kSlotLanes] = {};      // sin and cos of 2 pi phase
  double cosine[kSlotLanes] = {};
  double turn_cos[kSlotLanes] = {};  // rotation by the step of the next advance
  double turn_sin[kSlotLanes] = {};
  double step_cos[kSlotLanes] = {};  // rotation by turn_step, evaluated in full
  double step_sin[kSlotLanes] = {};
  double far[kSlotLanes] = {};       // 1: the step moved beyond kTurnReach of turn_step
  double fresh[kSlotLanes] = {};     // evaluate the sine afresh this sample: 1 for a new
                                     // step (no rotation follows), 2 for a small value
  double decay_step[kSlotLanes] = {};  // the decay's factor per sample
  double decay_octaves[kSlotLanes] = {};  // log2 of the decay's base
  double attack[kSlotLanes] = {};    // the slot's attack and decay times, s
  double decay[kSlotLanes] = {};
  double level[kSlotLanes] = {};     // the slot's level
  double live[kSlotLanes] = {};      // 1: sounding (present and not ended)
  double turn_step[kSlotLanes] = {};  // the step the anchor evaluated the rotation for
  double env[kSlotLanes] = {};       // the geometric decay before rounding
  double env_step[kSlotLanes] = {};  // its factor per sample
  double anchor_x[kSlotLanes] = {};  // the f32 octaves the ratio was last evaluated in full at
  double anchor_ratio[kSlotLanes] = {};  // 2^anchor_x, before rounding
  float cents[kSlotLanes] = {};
  float pitch[kSlotLanes] = {};      // the pitch ramp's value while it rests, cents
  float here[kSlotLanes] = {};       // 1: the slot is present
  float multiply[kSlotLanes] = {};   // 1: cents * f32(1/1200), 0: cents / 1200
  float unclamped[kSlotLanes] = {};  // 1: the step follows the unclamped frequency
  float base_hz[kSlotLanes] = {};
  float ratio[kSlotLanes] = {};
  float inc[kSlotLanes] = {};        // the step of the next advance, cycles
  float recur[kSlotLanes] = {};      // 1: the gain follows env, 0: it is set per sample
  float gain[kSlotLanes] = {};       // the envelope of this sample
  float tube[kSlotLanes] = {};
  float on[kSlotLanes] = {};         // 1: sounding (present and not ended)
  uint32_t present = 0;              // bit per lane: the slot is present
  uint32_t scalar_gain = 0;          // bit per lane: gain set per sample
  uint32_t plain_decay = 0;          // bit per lane: present, decaying from a level, not at release
  uint32_t left = 0;                 // rotated samples before the next anchor
  uint8_t mode = kLanesUndecided;
  uint8_t any_fresh = 0;
  uint8_t latched = 0;               // some slot reads its pitch shifted in the first block
  uint8_t ratio_anchored = 0;        // anchor_x and anchor_ratio hold
};

namespace lanes_detail {

// 1.5 * 2^52: adding it rounds to an integer.
inline constexpr double kShifter = 6755399441055744.0;
inline constexpr double kTwoPi = 6.283185307179586;

// sin r for |r| <= pi/2 to Taylor terms r^15: the first left out is below
// 7e-12 of the value, a ten-thousandth of an f32 ulp, and the sine keeps that
// relative accuracy down to 0.
inline double sine_kernel(double r) noexcept {
  const double z = r * r;
  constexpr double c3 = -1.0 / 6.0, c5 = 1.0 / 120.0, c7 = -1.0 / 5040.0, c9 = 1.0 / 362880.0,
                   c11 = -1.0 / 39916800.0, c13 = 1.0 / 6227020800.0, c15 = -1.0 / 1307674368000.0;
  return r + r * z * (c3 + z * (c5 + z * (c7 + z * (c9 + z * (c11 + z * (c13 + z * c15))))));
}

// The same to r^21 (the first term left out is below 2e-18): a rotation
// carries the error of its start and of its step 31 times.
inline double sine_kernel_exact(double r) noexcept {
  const double z = r * r;
  constexpr double c3 = -1.0 / 6.0, c5 = 1.0 / 120.0, c7 = -1.0 / 5040.0, c9 = 1.0 / 362880.0,
                   c11 = -1.0 / 39916800.0, c13 = 1.0 / 6227020800.0, c15 = -1.0 / 1307674368000.0,
                   c17 = 1.0 / 355687428096000.0, c19 = -1.0 / 121645100408832000.0,
                   c21 = 1.0 / 51090942171709440000.0;
  return r + r * z * (c3 + z * (c5 + z * (c7 + z * (c9 + z * (c11 + z * (c13 + z * (c15 + z * (c17 +
             z * (c19 + z * c21)))))))));
}

}  // namespace lanes_detail

// sin and cos of 2 pi turns for |turns| < 2^50, each within a few f64 ulp
// of its own value relative (so near a zero crossing as well as near a
// peak): the start and the step of a rotation. Branch free, so a loop of them
// vectorises.
inline void sine_cosine_lane(double turns, double& sine, double& cosine) noexcept {
  using namespace lanes_detail;
  const double u = turns - ((turns + kShifter) - kShifter);  // in [-0.5, 0.5], exact
  const double a = std::fabs(u);
  const double w = a > 0.25 ? 0.5 - a : a;                   // sin(2 pi a) = sin(2 pi (1/2 - a))
  const double s = sine_kernel_exact(w * kTwoPi);
  sine = u < 0.0 ? -s : s;
  cosine = sine_kernel_exact((0.25 - a) * kTwoPi);           // cos(2 pi a) = sin(2 pi (1/4 - a))
}

// sin of 2 pi turns alone within 7e-12 relative: a value used once.
inline double sine_lane(double turns) noexcept {
  using namespace lanes_detail;
  const double u = turns - ((turns + kShifter) - kShifter);
  const double a = std::fabs(u);
  const double w = a > 0.25 ? 0.5 - a : a;
  const double s = sine_kernel(w * kTwoPi);
  return u < 0.0 ? -s : s;
}

// 2^x within 6e-9 relative for |x| <= 1000 (beyond, the ends of that range).
inline double exp2_lane(double x) noexcept {
  using namespace lanes_detail;
  const double c = x < -1000.0 ? -1000.0 : (x > 1000.0 ? 1000.0 : x);
  const double shifted = c + kShifter;
  const double k = shifted - kShifter;
  const double y = (c - k) * 0.6931471805599453;  // |y| <= ln 2 / 2
  // e^y to y^7 / 7!: the first term left out is below 6e-9 of the sum, a
  // tenth of an f32 ulp.
  const double p = 1.0 + y * (1.0 + y * (1.0 / 2.0 + y * (1.0 / 6.0 + y * (1.0 / 24.0 +
                   y * (1.0 / 120.0 + y * (1.0 / 720.0 + y * (1.0 / 5040.0)))))));
  // The low bits of `shifted` hold k; k + 1023 is a biased exponent in [23, 2023].
  const uint64_t bits = std::bit_cast<uint64_t>(shifted) + 1023u;
  return p * std::bit_cast<double>(bits << 52);
}

// level * 2^(octaves * x), the geometric decay at x of its length from a
// base of 2^octaves, within 6e-9 relative for |octaves * x| <= 1000: a
// tenth of an f32 ulp, so the f32 of the decay a window starts from.
inline double decay_lane(double level, double octaves, double x) noexcept {
  return level * exp2_lane(octaves * x);
}

// f32(2^x): the pitch ratio of a slot, within one ulp.
inline float exp2_f32_lane(float x) noexcept {
  return static_cast<float>(exp2_lane(static_cast<double>(x)));
}

// The reach of exp2_near_lane: a drifting or gliding pitch moves less than
// this between two full evaluations of its ratio.
inline constexpr double kRatioNearReach = 0.0625;  // octaves, 75 cents

// 2^d for |d| <= kRatioNearReach, within 1.4e-9 relative: the factor from a
// ratio evaluated in full to the ratio of a nearby pitch. d ln 2 is at most
// 0.0434, so the first term left out, y^5 / 5!, stays below 1.3e-9. Summed in
// two halves, so the chain of dependent steps is short.
inline double exp2_near_lane(double d) noexcept {
  const double y = d * 0.6931471805599453, y2 = y * y;
  return (1.0 + y) + y2 * ((1.0 / 2.0 + y * (1.0 / 6.0)) + y2 * (1.0 / 24.0));
}

// How far a lane's step may move from the step its rotation was evaluated
// for and still rotate: the rotation by the difference x = 2 pi d, |x| <= 2 pi
// 2^-12, is x - x^3/6 and 1 - x^2/2 + x^4/24, the first terms left out below
// 8e-17 and 2e-20.
inline constexpr double kTurnReach = 0x1p-12;  // cycles per sample

// The rotation by `step` from the rotation (c, s) by `from`, both f32 values
// (so the difference is exact in f64) within kTurnReach of each other.
inline void turn_near_lane(double step, double from, double c, double s, double& turn_cos,
                           double& turn_sin) noexcept {
  const double x = (step - from) * lanes_detail::kTwoPi, z = x * x;
  const double ds = x - x * z * (1.0 / 6.0);
  const double dc = 1.0 - z * (1.0 / 2.0 - z * (1.0 / 24.0));
  turn_cos = c * dc - s * ds;
  turn_sin = s * dc + c * ds;
}

// The ratio, the step and its rotation of every lane from its cents, after a
// pitch change; half_rate clamps the frequency the phase follows.
void lanes_retune(SlotLanes& lanes, double half_rate, float inv_rate) noexcept;

// Within a block with every pitch ramp at rest: the cents of every present
// lane from its ramp's value, its drift offset (`offsets` holds one per lane;
// none if null) and the glide, in that order; if any moved, the retune.
void lanes_follow(SlotLanes& lanes, const float* offsets, float glide, double half_rate,
                  float inv_rate) noexcept;

// The geometric decay of every lane at h0 seconds after its start, in
// env[kSlotLanes]: decay_lane of its level and octaves at (h0 - attack) /
// (decay - attack), bit for bit (a lane that does not decay gets a value of
// no meaning).
void lanes_decays_at(const SlotLanes& lanes, double h0, double* env) noexcept;

// Evaluates afresh the sines of the lanes flagged `fresh` (with `all`, the
// sines and cosines of every lane, and starts a rotation for every lane whose
// step is new).
void lanes_anchor_sines(SlotLanes& lanes, bool all) noexcept;

// The slot sum of this sample: every sounding lane's sine times its gain and
// tube factor, added in slot order.
float lanes_sum(SlotLanes& lanes, float motor) noexcept;

// Moves every lane one sample on: phase, rotation, decay; flags the lanes
// whose next sine must be evaluated afresh.
void lanes_advance(SlotLanes& lanes) noexcept;

// One sample: the sines (all afresh with `anchor`, else the flagged ones),
// the slot sum, then the advance.
float lanes_step(SlotLanes& lanes, float motor, bool anchor) noexcept;

// A drifting pitch through a run: before each sample every lane's offset
// moves on by its step, then the lanes follow it (lanes_follow).
struct LanesDrift {
  float* offsets = nullptr;       // one per lane, cents
  const float* steps = nullptr;
  float glide = 0.0f;
  double half_rate = 0.0;
  float inv_rate = 0.0f;
};

// lanes_step for `frames` samples in a row, the first with `anchor`: the
// slot sums in `out`; with `drift`, each sample after its offsets moved.
void lanes_run(SlotLanes& lanes, float motor, bool anchor, uint32_t frames, float* out,
               const LanesDrift* drift = nullptr) noexcept;

}  // namespace vorn
