// Partials bank: a stiff-string additive oscillator with up to four detuned
// players, per-partial losses, pluck or bow excitation, pickup, body, fret
// burst, vibrato, glide and a band-limited noise layer.
// Threads: partials_pool_new on the engine-building thread; everything else on
// the audio thread, without allocating.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/src/note_params.h"

namespace vorn {

inline constexpr uint64_t kPartialsMax = 128;
inline constexpr uint64_t kPartialsPlayers = 4;
inline constexpr uint32_t kPartialsBow = 1;  // excitation: 0 pluck, 1 bow

struct PartialsPlayer {
  float detune = 0.0f;     // cents
  float delay = 0.0f;      // s
  float vib_rate = 0.0f;   // Hz
  float vib_depth = 0.0f;  // cents
  float vib_phase = 0.0f;  // cycles
};

// One pool item per voice place. Arrays are player-major: [player * 128 + partial].
struct PartialsState {
  uint64_t release_set = 0;
  double release_time = 0.0;
  PartialsParams params;
  double f0 = 0.0;
  double sample_rate = 0.0;
  double onset = 0.0;
  // Every player's partials lie side by side, so the update and the rotations
  // work on vectors of partials.
  alignas(64) float re[kPartialsPlayers * kPartialsMax] = {};
  alignas(64) float im[kPartialsPlayers * kPartialsMax] = {};
  alignas(64) float cos[kPartialsPlayers * kPartialsMax] = {};
  alignas(64) float sin[kPartialsPlayers * kPartialsMax] = {};
  alignas(64) float amp[kPartialsPlayers * kPartialsMax] = {};
  alignas(64) float step[kPartialsPlayers * kPartialsMax] = {};
  alignas(64) float weights[kPartialsMax] = {};
  // sqrt(B n^2 + 1) f0 n of partial n + 1: its frequency before the player's
  // pitch factor.
  alignas(64) double freq_base[kPartialsMax] = {};
  // The pitch factor each player's rotations were last computed for (NaN when
  // none): an unchanged factor gives the same rotations.
  double rotation_m[kPartialsPlayers] = {};
  PartialsPlayer player[kPartialsPlayers] = {};
  float noise_x1 = 0.0f;
  float noise_x2 = 0.0f;
  uint64_t kept = 0;
  uint32_t rng = 1;
  float noise_amp = 0.0f;
  float noise_step = 0.0f;
  float bend = 0.0f;  // semitones, written by the voice every frame
  uint32_t countdown = 0;
  // Nothing a voice writes between updates reaches the partials or the noise
  // before the next update, so each update period's 32 samples are rendered at
  // its start and handed out one per step.
  float block[32] = {};
};

// `count` items in their initial state (no note, every rotation cos 1).
std::vector<PartialsState> partials_pool_new(double sample_rate, uint64_t count);

// Prepares a pool item for a new note; the item's sample rate is already set.
void partials_start(PartialsState& state, const PartialsParams& params, double f0, double onset);

// Recomputes rotations and target amplitudes for engine time t (seconds).
void partials_update(PartialsState& state, double t);

// One output sample at engine time t; runs an update every 32 calls, the
// first call included.
float partials_step(PartialsState& state, double t);

// Note-parameter check before a voice start; true when the record may play.
bool partials_params_ok(const PartialsParams& params);

}  // namespace vorn
