/*
 * Wraps FFTW planning and in-place execution in owning handles. A pair is planned on a scratch
 * buffer, and the same plans later run on the caller's arrays, which must share that alignment and
 * hold at least the planned size. One mutex covers making and destroying plans; executing them
 * takes no lock.
 */
#include "dsp/src/convolver/fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

namespace vorn {
namespace {

// The library's planner keeps global state; engines may be built on several
// threads at once.
std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

fftwf_complex* as_fftw(Complex32* p) { return reinterpret_cast<fftwf_complex*>(p); }

}  // namespace

void AlignedFree::operator()(Complex32* p) const noexcept { fftwf_free(p); }

ComplexBuffer complex_buffer_new(size_t n) {
  ComplexBuffer b;
  // A zero size still allocates one element, so null data can only mean failure.
  auto* p = static_cast<Complex32*>(fftwf_malloc(sizeof(Complex32) * (n > 0 ? n : 1)));
  if (p == nullptr) return b;
  std::memset(static_cast<void*>(p), 0, sizeof(Complex32) * n);
  b.data.reset(p);
  b.size = n;
  return b;
}

void FftPlanFree::operator()(void* plan) const noexcept {
  std::lock_guard<std::mutex> lock(planner_lock());
  fftwf_destroy_plan(static_cast<fftwf_plan>(plan));
}

FftPair fft_pair_new(size_t n) {
  FftPair f;
  ComplexBuffer probe = complex_buffer_new(n);
  if (!probe.data) return f;
  std::lock_guard<std::mutex> lock(planner_lock());
  fftwf_complex* p = as_fftw(probe.data.get());
  // Estimated plans: building stays quick and the same on every run.
  fftwf_plan fw = fftwf_plan_dft_1d(int(n), p, p, FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_plan bw = fftwf_plan_dft_1d(int(n), p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
  if (fw == nullptr || bw == nullptr) {
    // The lock is already held and is not recursive: going through FftPlanFree here would lock it
    // twice.
    if (fw != nullptr) fftwf_destroy_plan(fw);
    if (bw != nullptr) fftwf_destroy_plan(bw);
    return f;
  }
  f.forward.reset(fw);
  f.inverse.reset(bw);
  f.size = n;
  return f;
}

void fft_forward(const FftPair& fft, Complex32* data) noexcept {
  fftwf_execute_dft(static_cast<fftwf_plan>(fft.forward.get()), as_fftw(data), as_fftw(data));
}

void fft_inverse(const FftPair& fft, Complex32* data) noexcept {
  // A forward and an inverse pass multiply the data by the size: at 256 points 1.0 returns as
  // 256.0.
  fftwf_execute_dft(static_cast<fftwf_plan>(fft.inverse.get()), as_fftw(data), as_fftw(data));
}

}  // namespace vorn
