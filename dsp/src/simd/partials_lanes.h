// Vector kernels of the partials bank, chosen at run time for the machine's
// widest instruction set. Every lane computes what one partial would alone, with
// the same operations in the same order, so any vector width gives the same
// result. Audio thread; nothing allocates.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vorn {

struct PartialsState;

// What one player's update shares across its partials.
struct PartialsPlayerTerms {
  uint64_t player = 0;
  double m = 1.0;           // pitch factor of the player
  double dt = 0.0;          // seconds since the player's onset
  double r = 0.0;           // seconds since the release (0 before it)
  double smooth = 1.0;      // rise of a pluck at dt
  double fret_decay = 0.0;  // decay of the fret burst at dt
};

// Rotations, target amplitudes and amplitude steps of one player's kept partials.
void partials_update_player(PartialsState& s, const PartialsPlayerTerms& terms) noexcept;

// The next 32 samples of every player's kept partials into s.block, each
// sample's sum taken over the players and partials in order; then the phasors
// are brought back to unit length.
void partials_render_period(PartialsState& s) noexcept;

// The update's evaluators over arrays: e^x (relative error below 1e-13 on
// [-708, 709], 0 below -708, the value at 709 above), and sin x, cos x for x in
// [0, pi] by the polynomial of sin_fast.
void exp_lanes(const double* x, double* y, size_t n) noexcept;
void sin_cos_half_turn_lanes(const double* x, double* sin_x, double* cos_x, size_t n) noexcept;

}  // namespace vorn
