// Unscaled complex single-precision FFTs of 256..4096 points over FFTW.
// Plans and aligned buffers are made on the thread that builds the engine
// (planning is serialised, as the library requires); executing a plan runs on
// the audio thread, in place, and allocates nothing.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn {

using Complex32 = std::complex<float>;

struct AlignedFree {
  void operator()(Complex32* p) const noexcept;
};

// SIMD-aligned complex samples, zeroed; every block of n values at a multiple
// of 2 keeps the alignment the plans were made for.
struct ComplexBuffer {
  std::unique_ptr<Complex32[], AlignedFree> data;
  size_t size = 0;
};

// Null data when the allocation fails.
ComplexBuffer complex_buffer_new(size_t n);

struct FftPlanFree {
  void operator()(void* plan) const noexcept;
};

// Forward (e^-i) and inverse (e^+i) transforms of one size; neither scales.
struct FftPair {
  std::unique_ptr<void, FftPlanFree> forward;
  std::unique_ptr<void, FftPlanFree> inverse;
  size_t size = 0;
};

// Null plans when the library refuses.
FftPair fft_pair_new(size_t n);

void fft_forward(const FftPair& fft, Complex32* data) noexcept;
void fft_inverse(const FftPair& fft, Complex32* data) noexcept;

}  // namespace vorn
