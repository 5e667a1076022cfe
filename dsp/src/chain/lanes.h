// Two doubles side by side for blocks that run two like filters at once
// (two channels, or two branches of one signal). Each lane does exactly the
// arithmetic of the scalar form in the same order, so results match it bit
// for bit. The compiler maps the lanes onto the target's vector unit. Pure
// inline arithmetic; any thread, nothing allocates.
#pragma once
#include <array>
#include <cstdint>

#include "dsp/src/biquad.h"

namespace vorn {

using Lanes = double __attribute__((vector_size(16)));
using LaneMask = long long __attribute__((vector_size(16)));
using FloatLanes = float __attribute__((vector_size(8)));

inline Lanes lanes_load(const double* p) noexcept {
  Lanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void lanes_store(double* p, Lanes v) noexcept { __builtin_memcpy(p, &v, sizeof v); }

// Each lane rounded to f32 and widened again.
inline Lanes lanes_round_f32(Lanes v) noexcept {
  return __builtin_convertvector(__builtin_convertvector(v, FloatLanes), Lanes);
}

// Lanes whose magnitude is below `threshold` become exactly 0.
inline Lanes lanes_flush(Lanes v, double threshold) noexcept {
  const LaneMask magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  const Lanes t = {threshold, threshold};
  const LaneMask small = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & magnitude) < t;
  return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(v) & ~small);
}

// Two direct-form-I sections, lane by lane (coefficients and states apart).
struct BiquadPair {
  alignas(16) std::array<double, 2> b0{1.0, 1.0}, b1{}, b2{}, a1{}, a2{};
  alignas(16) std::array<double, 2> x1{}, x2{}, y1{}, y2{};
};

inline void biquad_pair_set(BiquadPair& p, uint32_t lane, const BiquadCoeffs& c) noexcept {
  p.b0[lane] = c.b0;
  p.b1[lane] = c.b1;
  p.b2[lane] = c.b2;
  p.a1[lane] = c.a1;
  p.a2[lane] = c.a2;
}

inline Lanes biquad_pair_process(BiquadPair& p, Lanes x) noexcept {
  const Lanes x1 = lanes_load(p.x1.data()), x2 = lanes_load(p.x2.data());
  const Lanes y1 = lanes_load(p.y1.data()), y2 = lanes_load(p.y2.data());
  const Lanes y = (((lanes_load(p.b0.data()) * x + lanes_load(p.b1.data()) * x1) +
                    lanes_load(p.b2.data()) * x2) -
                   lanes_load(p.a1.data()) * y1) -
                  lanes_load(p.a2.data()) * y2;
  lanes_store(p.x2.data(), x1);
  lanes_store(p.x1.data(), x);
  lanes_store(p.y2.data(), y1);
  lanes_store(p.y1.data(), y);
  return y;
}

inline void biquad_pair_clear(BiquadPair& p) noexcept { p.x1 = p.x2 = p.y1 = p.y2 = {0.0, 0.0}; }

// A sleeping chain steps each lane alone, with input 0, while any of its states is non-zero.
inline void biquad_pair_idle(BiquadPair& p) noexcept {
  for (uint32_t k = 0; k < 2; ++k) {
    if (p.x1[k] == 0.0 && p.x2[k] == 0.0 && p.y1[k] == 0.0 && p.y2[k] == 0.0) continue;
    const double y =
        (((p.b0[k] * 0.0 + p.b1[k] * p.x1[k]) + p.b2[k] * p.x2[k]) - p.a1[k] * p.y1[k]) -
        p.a2[k] * p.y2[k];
    p.x2[k] = p.x1[k];
    p.x1[k] = 0.0;
    p.y2[k] = p.y1[k];
    p.y1[k] = y;
  }
}

inline bool biquad_pair_at_rest(const BiquadPair& p) noexcept {
  for (uint32_t k = 0; k < 2; ++k)
    if (!(p.x1[k] == 0.0 && p.x2[k] == 0.0 && p.y1[k] < 1e-60 && p.y1[k] > -1e-60 &&
          p.y2[k] < 1e-60 && p.y2[k] > -1e-60))
      return false;
  return true;
}

}  // namespace vorn
