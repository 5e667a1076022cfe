// Bowed string section: one to four bowed players (two travelling-wave rings
// meeting at a friction bow), a loss filter, vibrato, bow changes and bow
// noise, feeding two banks of body resonances for a stereo pair.
// Threads: bowed_pool_new / bowed_player_new on the engine-building thread;
// start, live update and render on the audio thread, without allocating.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/src/note_params.h"
#include "dsp/src/simd/bowed_lanes.h"

namespace vorn {

// A value with a per-substep increment.
struct BowedRamp {
  double value = 0.0;
  double step = 0.0;
};

struct BowedPlayer {
  // The rings keep the strings' waves at f32 precision but hold them as doubles:
  // the reads, several a sample, then need no conversions.
  std::vector<double> ring_a;  // bridge side, power-of-two length
  std::vector<double> ring_b;  // nut side
  uint64_t mask = 0;           // ring length - 1
  uint64_t write = 0;          // both rings' write position, below their length
  double lowpass = 0.0;       // loss filter state, side A
  double noise_filter = 0.0;
  double friction_memory[3] = {};  // last slip velocity with its sign, 0 = sticking
  double correction[3] = {};
  double smoothing = 1.0;
  double noise_scale = 1.0;
  // Gaps between the three contact points: 0/1 gap 0-1 towards bridge/nut, 2/3 gap 1-2,
  // f32 values as the rings hold them; four rings of `gap_mask + 1` slots, which advance
  // together from `gap_at`, the four values of a slot side by side.
  std::vector<double> gaps;
  uint32_t gap_mask = 0;
  uint32_t gap_at = 0;
  double detune_ratio = 1.0;
  double delay = 0.0;
  double vibrato_rate = 0.0;
  double vibrato_depth = 0.0;
  double vibrato_phase = 0.0;
  double speed_factor = 1.0;
  double pressure_factor = 1.0;
  double change_period = 0.0;
  double change_elapsed = 0.0;
  double wobble_rate = 0.0;
  double wobble_phase = 0.0;
  // Loop tuning: the bow's friction lengthens the loop by an amount that depends on
  // position, pressure, width and loss. Each player scales its loop by `tune` until
  // its pickup repeats after the target period: the slope of the pickup's
  // autocorrelation at that lag, over its curvature, is how far the period it
  // plays is off.
  double tune = 1.0;
  // The lag L the sums compare at (oversampled samples): the last control block's
  // target period, or as many whole ones as span 64 for a short period.
  double lock_period = 0.0;
  double lock_cross = 0.0;   // low-passed y(t) d(t), d(t) = y(t - L - 1) - y(t - L + 1)
  double lock_slope = 0.0;   // low-passed d(t)^2
  double lock_coeff = 0.0;   // their low-pass, set once per note
  double lock_error = 0.0;   // low-passed share of the period the follower finds it off
  // Force governor: like a player's hand, the bow eases off a stroke that no longer
  // repeats after one period (a raucous one), judged from low-passed pickup sums.
  double lock_energy = 0.0;  // low-passed y(t)^2
  double lock_same = 0.0;    // low-passed y(t) y(t - L)
  double grip = 1.0;         // the governor's factor on the bow force
  // The bow's slips at its first contact point since the last control block, and
  // their low-passed count per period: near the bridge the hand tells a stroke that
  // slips once per period from one that slips several times.
  uint32_t slips = 0;
  double slip_rate = 0.0;
  // Substeps since the last control block in which the bow let go there.
  double held_for = 0.0;
  // A lossy short string's stroke that slips two or three times a period may repeat
  // after half or a third of one as closely as after one, and it is heard at that
  // octave or twelfth: low-passed pickup sums over each control block tell it.
  double half_same = 0.0;    // low-passed y(t) y(t - P/2)
  double third_same = 0.0;   // low-passed y(t) y(t - P/3)
  double part_energy = 0.0;  // low-passed y(t)^2 over the same stretch
  // A unison section's player near the bridge: its pickup's fundamental against the
  // section's clock, low-passed (see the note start).
  double tone_re = 0.0;
  double tone_im = 0.0;
  // How far behind its stroke it is heard (whole substeps), the lag it fades from and
  // the substeps left of that fade.
  double heard_lag = 0.0;
  double heard_from = 0.0;
  double heard_fade = 0.0;
  BowedRamp velocity;
  BowedRamp force;
  BowedRamp nut_delay;     // oversampled samples
  BowedRamp bridge_delay;  // oversampled samples
};

// One body resonance as designed by the note start.
struct BowedResonator {
  double a1 = 0.0;
  double a2 = 0.0;
  double gain = 0.0;
};

struct BowedChannel {
  double previous = 0.0;  // previous input sample (body differentiator)
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;  // body high-pass states
};

struct BowedHighpass {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

enum BowedLiveFlag : uint8_t { kBowedSpeed = 1, kBowedPressure = 2, kBowedPosition = 4 };

struct BowedSection {
  bool active = false;
  BowedParams params;  // position, pressure and speed are the current live values
  bool released = false;
  double release_time = 0.0;
  BowedPlayer players[4];
  double sample_rate = 0.0;
  double frequency = 440.0;
  double onset = 0.0;
  BowedResonator body_a[20];  // left
  BowedResonator body_b[20];  // right
  BowedBody body;      // the render's copy of both banks with their states
  BowedReadPlan plan;  // ring-read weights of the current control block
  // Each player's terms the render takes as they are over the current control
  // block: the bow noise's scale, and the farthest lag its period follower may
  // read (-inf while it reads none).
  double noise_gain[4] = {};
  double lag_limit[4] = {};
  BowedChannel channels[2];
  BowedHighpass body_highpass;
  uint64_t width_kind = 1;     // 1 or 3 contact points
  // Distance between contact points (oversampled): 1..32, or up to the gap rings'
  // length where a lossy widest bow plays its gaps whole.
  uint64_t width_samples = 1;
  // A three-point bow's force at its bridge-side point and at each outer one, in thirds
  // of the whole (even but near the bridge of a lossy string; see compute_bow_terms).
  double bridge_point = 1.0;
  double outer_point = 1.0;
  float target_speed = 0.0f;
  float target_pressure = 0.0f;
  float target_position = 0.0f;
  float nearest_position = 0.01f;  // the nearest the bow plays to the bridge this note
  uint8_t pending = 0;  // BowedLiveFlag bits
  double reflection = 0.0;
  double reflection_soft = 0.0;
  double brightness_coeff = 0.0;
  double bow_scale = 1.0;
  double force_shape = 1.0;  // the bow force's place in its band, from position and pressure
  // A very lossy string, a dark one bowed near the bridge and a three-point bow on a
  // dark string are bowed slower than the note asks and heard as much louder (see
  // the note start); 1 for every other string.
  double speed_scale = 1.0;
  double loudness = 0.0;  // the note's level over speed_scale
  double follow_hurry = 0.0;  // how much faster a very lossy string's follower may move
  double wobble_force = 0.0;  // share of the bow's speed wobble a very lossy string's force takes
  double shortest_tune = 0.9;  // the least loop scale a player's period follower may reach
  // Share of its pace the hand returns at to a steady stroke near the bridge.
  double steady_return = 1.0;
  double least_grip = 0.3;  // the least share of its force the hand eases a stroke to
  double narrow_lossy = 0.0;  // how far a narrow three-point bow's string counts as lossy
  // The share of its energy a stroke must repeat by for the hand not to ease off.
  double ease_below = 0.8;
  double most_grip = 1.0;  // the most share of its force the hand presses a stroke to
  // Whether the hand watches a near-bridge stroke for repeats within a period.
  bool part_watch = false;
  // Whether the hand watches a stroke for a repeat after half a period: a wide
  // three-point bow near the bridge of a string of little loss, or a single point near
  // it on a bright one (see the note start and govern_force).
  bool octave_watch = false;
  double octave_most = 2.0;  // the most share of its force the hand presses such a stroke to
  double octave_pace = 1.0;  // and the share of its pace it presses at
  // Whether it watches so the lowest strings bowed right next to the bridge, whose
  // band sits higher (see the note start).
  bool lowest_watch = false;
  // Whether the period follower waits while the bow holds the string (see the note start).
  bool held_wait = false;
  // Whether the players follow the first one's phase (see the note start).
  bool phase_watch = false;
  float bend = 0.0f;  // semitones (played within ±2), written by the voice before each render
  uint32_t noise_state = 1;
  uint32_t countdown = 0;
  uint32_t oversampling = 1;
};

// The bowed part of an Update command.
struct BowedUpdate {
  float speed = 0.0f;
  float pressure = 0.0f;
  float position = 0.0f;
  uint8_t flags = 0;  // BowedLiveFlag bits
};

struct BowedFrame {
  float mid = 0.0f;
  float side = 0.0f;
};

// A player whose two rings hold `length` points rounded up to a power of two, and whose
// four gap rings hold `gap_length`, at least 32, rounded up likewise.
BowedPlayer bowed_player_new(uint64_t length, uint64_t gap_length = 32);
// `count` idle sections sized for strings down to 25 Hz at this rate, bent down by
// two semitones and moved down by up to a semitone more of vibrato and detune.
std::vector<BowedSection> bowed_pool_new(double sample_rate, uint64_t count);

// Starts a note on a section of the pool. Never fails; expects params that
// passed bowed_params_ok.
void bowed_section_start(BowedSection& section, const BowedParams& params, double f0, double onset);

// Moves the live targets (clamped) and marks them pending; returns the flags.
uint8_t bowed_live_update(BowedSection& section, const BowedUpdate& update);

// One output sample at engine time `time` (s).
BowedFrame bowed_render(BowedSection& section, double time);

// bowed_render for engine samples n .. n + frames - 1 (frame f at time
// (n + f) / sample_rate), bit for bit.
void bowed_render_run(BowedSection& section, uint64_t n, double sample_rate, uint32_t frames,
                      BowedFrame* out);

// Note-parameter check before a voice start; true when the record may play.
bool bowed_params_ok(const BowedParams& params);

}  // namespace vorn
