// Vector kernels dispatched at run time to the machine's widest instruction set.
// Any thread; nothing allocates.
#pragma once
#include <cstddef>

namespace vorn {

// Sum of a[k] * b[k] for k < n, each product taken in f64 and the sum rounded to
// f32 once; the additions run in sixteen ordered partial sums (term k in
// partial k mod 16) combined in one fixed order, the same bits on every machine.
float dot_f32_in_f64(const float* a, const float* b, size_t n) noexcept;

// The same with the first operand (holding f32 values) already widened.
float dot_f64_f32(const double* a, const float* b, size_t n) noexcept;

// The same with the second operand (holding f32 values) already widened.
float dot_f32_f64(const float* a, const double* b, size_t n) noexcept;

// The folded sum over 128 symmetric taps of a window given as its older half
// `head` (values 0..63) and its newer half `mirror` (values 127 down to 64):
// taps[k] * (head[k] + mirror[k]) for k < 64, multiply and add rounded apart,
// in sixteen ordered partial sums (see FoldBodyGroup), rounded to f32 once.
// `taps` holds the first 64 taps in window order, aligned to 64 bytes.
float dot_folded_f64(const double* taps, const double* head, const double* mirror) noexcept;

// The unfolded sums of two windows one value apart over the run `run`
// (values 0..126 and one more readable slot, which does not count; then v127
// and v128): out[0] the sum of taps[i] times value
// i, out[1] of taps[i] times value i + 1, for i < 128, each rounded to f32
// once. `shifted` is `taps` one place later with a zero in front; both are
// aligned to 64 bytes. Products exact in f64, sixteen ordered partial sums
// (term i in partial i mod 16, oldest first), the same bits on every machine.
void dot_unfolded_pair_f64(const double* taps, const double* shifted, const double* run,
                           double v127, double v128, float out[2]) noexcept;

}  // namespace vorn
