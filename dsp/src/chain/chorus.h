// Chorus and ensemble: each channel writes its input plus a share of its own
// last output into a short line and reads it back at a swept delay, then
// high-passes it at 180 Hz. The chorus reads one voice per channel on one
// slow sine (the right a quarter of "spread" cycles ahead); the ensemble
// three voices a third of a cycle apart, each on the slow sine plus a 6.1 Hz
// sine of a fifth of the depth, raised by sqrt 3. Built on the
// engine-building thread; every other call runs on the audio thread and
// allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/lanes.h"
#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

enum class ChorusParam : uint32_t { Rate = 0, Depth, Delay, Spread, Feedback };
inline constexpr uint32_t kChorusParamCount = 5;

struct ChorusBlock {
  std::array<DelayLine, 2> lines;
  double sample_rate = 0.0;
  std::array<Smoother, kChorusParamCount> params{};
  double slow_phase = 0.0;               // at "rate"
  double fast_phase = 0.0;               // at 6.1 Hz
  std::array<BiquadPair, 2> highpass;    // first and second section, lanes left and right
  std::array<double, 2> last_outputs{};  // high-passed, before the ensemble gain
  uint8_t mode = 0;                      // 0 chorus, 1 ensemble
};

// values: the 5 parameters, then mix (the slot's, not read).
ChorusBlock chorus_new(double sample_rate, uint8_t mode, std::span<const double> values);

SamplePair chorus_process(ChorusBlock& block, SamplePair in);
void chorus_idle_tick(ChorusBlock& block);
void chorus_reset(ChorusBlock& block);
bool chorus_at_rest(const ChorusBlock& block);
inline uint64_t chorus_tail_length(const ChorusBlock&) { return 2048; }

// Parameter j (0..4) sets the target of its smoother; other indices change nothing.
void chorus_set_param(ChorusBlock& block, uint32_t index, double value);

}  // namespace vorn
