// Reverberation time of a rendered impulse response, shared by the reverb tests.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace vorn::test {

// Seconds for the backward-integrated energy to fall 60 dB, from the fall
// between -5 dB and -35 dB doubled.
inline double t60_seconds(const std::vector<float>& ir, double sample_rate) {
  std::vector<double> edc(ir.size() + 1, 0.0);
  for (std::size_t i = ir.size(); i-- > 0;) edc[i] = edc[i + 1] + double(ir[i]) * ir[i];
  const double total = edc[0];
  std::size_t t5 = 0, t35 = 0;
  for (std::size_t i = 0; i < ir.size(); ++i) {
    const double db = 10.0 * std::log10(edc[i] / total);
    if (t5 == 0 && db <= -5.0) t5 = i;
    if (db <= -35.0) {
      t35 = i;
      break;
    }
  }
  return 2.0 * double(t35 - t5) / sample_rate;
}

}  // namespace vorn::test
