/*
 * Changes and inspects a built chain from outside its sample loop. A parameter index goes through
 * the route table to either a slot's mix target or a block parameter, and the change wakes the
 * chain and refreshes its tail lengths. The queries walk the slots in order, and chain_is_quiet
 * decides whether chain_process may put the chain to sleep.
 */
#include <algorithm>
#include <cmath>

#include "dsp/src/chain/mod.h"

namespace vorn {

uint8_t chain_set_param(Chain& chain, uint64_t index, double value) {
  if (index >= chain.routes.size()) return static_cast<uint8_t>(ChainBuildErrorCode::UnknownParameter);
  const ChainParamRoute& route = chain.routes[index];
  // Checked before the clamp because NaN would pass through min and max unchanged. Finite values
  // out of range are clamped and still return success.
  if (!std::isfinite(value)) return static_cast<uint8_t>(ChainBuildErrorCode::ValueOutOfRange);
  const double c = std::min(std::max(value, route.min), route.max);

  chain.sleeping = false;
  chain.silent_input_count = 0;

  ChainSlot& slot = chain.slots[route.block];
  if (route.is_mix)
    slot.mix_target = c;
  else
    block_set_param(slot.block, route.param, c);

  // Tails follow the latest targets, mix changes included.
  chain.tails[route.block] = block_tail_length(slot.block);
  chain.total_tail = chain_total_tail(chain);
  return kChainStatusOk;
}

uint64_t chain_apply_changes(Chain& chain, const ChainParamBatch& batch) {
  // The sender's count is capped at the array size, so a bad count can't read past the entries.
  const uint32_t count = std::min<uint32_t>(batch.count, kChainBatchSize);
  uint64_t refused = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const ChainParamChange& change = batch.entries[k];
    if (chain_set_param(chain, change.index, static_cast<double>(change.value)) != kChainStatusOk) ++refused;
  }
  return refused;
}

void chain_reset(Chain& chain) {
  chain.sleeping = false;
  chain.silent_input_count = 0;
  for (ChainSlot& slot : chain.slots) block_reset(slot.block);
}

bool chain_is_quiet(const Chain& chain) {
  for (const ChainSlot& slot : chain.slots) {
    for (const SamplePair& f : slot.ring)
      if (f.left != 0.0f || f.right != 0.0f) return false;
    // Written as a negated equality so that a NaN mix counts as not quiet.
    if (!(slot.mix == slot.mix_target)) return false;
    if (!block_at_rest(slot.block)) return false;
  }
  return true;
}

uint64_t chain_latency(const Chain& chain) {
  // Slots run in series, so their delays add up.
  uint64_t total = 0;
  for (const ChainSlot& slot : chain.slots) total += slot.latency;
  return total;
}

std::optional<std::array<float, 9>> chain_drawbar_levels(const Chain& chain) {
  for (const ChainSlot& slot : chain.slots)
    if (slot.block.kind == BlockKind::Drawbars) return block_drawbar_levels(slot.block);
  return std::nullopt;
}

std::optional<MotorState> chain_motor_state(const Chain& chain) {
  for (const ChainSlot& slot : chain.slots)
    if (auto state = block_motor_state(slot.block)) return state;
  return std::nullopt;
}

}  // namespace vorn
