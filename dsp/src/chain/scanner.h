// The organ's scanner vibrato: each channel through a delay of a few
// milliseconds swept along a rounded triangle (a triangle's first two
// harmonics) between 0.05 ms and twice the depth plus 0.05 ms, the same sweep
// for both channels. The target delay is recomputed every 16 samples and
// reached by a linear ramp; the depth follows its setting through a slew
// limit of 0.5 ms per second. Built on the engine-building thread; every
// other call runs on the audio thread and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "dsp/src/chain/smoother.h"
#include "dsp/src/chain/util.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

struct ScannerBlock {
  std::array<DelayLine, 2> lines;
  double sample_rate = 0.0;
  Smoother rate;               // Hz, advanced 16 steps per sweep update
  double depth_set = 0.0;      // seconds, as last set
  double depth_applied = 0.0;  // seconds, slew-limited toward depth_set
  double sweep_phase = 0.0;    // turns, [0, 1)
  double delay_samples = 0.0;  // the current read delay
  double delay_step = 0.0;     // per-sample move toward the next target
  uint32_t ramp_countdown = 0;
};

// values: rate, depth (ms), mix (the slot's, not read).
ScannerBlock scanner_new(double sample_rate, std::span<const double> values);

// The sweep update, once per sample, awake or asleep.
void scanner_tick(ScannerBlock& block);

SamplePair scanner_process(ScannerBlock& block, SamplePair in);
inline void scanner_idle_tick(ScannerBlock& block) { scanner_tick(block); }
void scanner_reset(ScannerBlock& block);
bool scanner_at_rest(const ScannerBlock& block);
uint64_t scanner_tail_length(const ScannerBlock& block);

// 0 rate: the smoother's target; 1 depth (ms): stored for the slew limit.
void scanner_set_param(ScannerBlock& block, uint32_t index, double value);

}  // namespace vorn
