/*
 * Runs one frame through the slots in series, each feeding the next, and mixes each block's output
 * with its dry input. Silent input is counted, and once chain_is_quiet agrees the chain sleeps: it
 * returns zeros and only ticks its blocks until sound or a parameter change wakes it.
 */
#include <bit>
#include <cmath>

#include "dsp/src/chain/mod.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

// The quiet test runs on every this-many-th consecutive silent input frame.
constexpr uint32_t kSilentFramesBeforeQuietTest = 128;

// A NaN or infinity leaves the chain as silence instead of reaching the listener.
float flush_output(float x) { return std::isfinite(x) ? flush_tiny(x) : 0.0f; }

SamplePair slot_step(ChainSlot& slot, SamplePair x, const KeySignals& keys) {
  const SamplePair w = block_process(slot.block, x, keys);

  // Smooth before use, so this very sample hears the moved mix. NaN never
  // compares equal, so a NaN mix keeps stepping.
  if (!(slot.mix == slot.mix_target)) {
    slot.mix += (slot.mix_target - slot.mix) * slot.mix_coefficient;
    if (std::fabs(slot.mix_target - slot.mix) <= (std::fabs(slot.mix_target) + 1.0) * 1e-9)
      slot.mix = slot.mix_target;
  }

  SamplePair d = x;
  if (slot.latency > 0) {
    SamplePair& cell = slot.ring[slot.ring_position];
    // Reading the cell before overwriting it delays the dry signal by exactly latency frames. This
    // runs even when fully wet, so the ring holds current input when the mix later drops.
    d = cell;
    cell = x;
    if (++slot.ring_position == slot.latency) slot.ring_position = 0;
  }

  const double m = slot.mix;
  if (m >= 1.0) return w;
  if (slot.equal_power) {
    // Sine and cosine are recomputed only when the mix has changed; comparing bits also lets an
    // unchanged NaN match.
    if (std::bit_cast<uint64_t>(m) != std::bit_cast<uint64_t>(slot.gains_mix)) {
      slot.wet_gain = std::sin(m * 1.5707963267948966);
      slot.dry_gain = std::cos(m * 1.5707963267948966);
      slot.gains_mix = m;
    }
    const float gw = static_cast<float>(slot.wet_gain);
    const float gd = static_cast<float>(slot.dry_gain);
    return {w.left * gw + d.left * gd, w.right * gw + d.right * gd};
  }
  const float mf = static_cast<float>(m);
  const float dry = 1.0f - mf;
  return {w.left * mf + d.left * dry, w.right * mf + d.right * dry};
}

}  // namespace

void chain_idle_tick(Chain& chain) {
  for (ChainSlot& slot : chain.slots) block_idle_tick(slot.block);
}

SamplePair chain_process(Chain& chain, SamplePair in, const KeySignals& keys) {
  // == 0.0 on purpose: -0.0 is silence, NaN is not.
  if (in.left != 0.0f || in.right != 0.0f) {
    chain.sleeping = false;
    chain.silent_input_count = 0;
  } else if (chain.sleeping) {
    chain_idle_tick(chain);
    return {0.0f, 0.0f};
  } else if (++chain.silent_input_count >= kSilentFramesBeforeQuietTest) {
    // Restarting the count spaces the costly quiet test 128 frames apart.
    chain.silent_input_count = 0;
    if (chain_is_quiet(chain)) {
      chain.sleeping = true;
      chain_idle_tick(chain);
      return {0.0f, 0.0f};
    }
  }

  SamplePair x = in;
  for (ChainSlot& slot : chain.slots) x = slot_step(slot, x, keys);
  return {flush_output(x.left), flush_output(x.right)};
}

}  // namespace vorn
