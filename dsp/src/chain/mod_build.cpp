/*
 * Validates a ChainSpec and assembles the running Chain from it. Blocks are handled in order, and
 * each one passes its value, key and option checks before block_build constructs its record, so
 * the first failure decides the error and later blocks are not examined. An accepted block leaves
 * one slot plus one route per value. Tails are gathered after the last block because they are read
 * from the finished records, and any error return discards the partly filled chain.
 */
#include <cmath>
#include <limits>
#include <utility>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/mod.h"

namespace vorn {
namespace {

// Unsigned addition wraps, so a sum below an operand means overflow: max - 1 plus 3 wraps to 1 and
// is answered as max.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  const uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

bool keyed_kind(BlockKind kind) { return kind == BlockKind::Compressor || kind == BlockKind::DynamicEq; }

// The option rules chain_build enforces before it runs a kind's constructor.
std::optional<ChainBuildError> kind_option_check(const BlockSpec& b) {
  using C = ChainBuildErrorCode;
  switch (b.kind) {
    case BlockKind::Eq:
      if (b.options.eq_bands.empty() || b.options.eq_bands.size() > kEqMaxBands) return chain_error(C::EqBandCount);
      break;
    case BlockKind::DynamicEq:
      if (b.options.dynamic_bands.empty() || b.options.dynamic_bands.size() > kEqMaxBands)
        return chain_error(C::EqBandCount);
      break;
    case BlockKind::Saturation:
      if (b.options.oversampling != 1 && b.options.oversampling != 2 && b.options.oversampling != 4)
        return chain_error(C::OversamplingFactor);
      break;
    case BlockKind::StringResonance:
      if (!string_resonance_range_check(b.options.lowest, b.options.highest, b.options.step).accepted)
        return chain_error(C::StringResonanceRange);
      break;
    case BlockKind::Phaser:
      if (b.options.stages != 4 && b.options.stages != 6 && b.options.stages != 8)
        return chain_error_text(C::BlockOptionRejected, "a phaser has 4, 6 or 8 stages");
      break;
    case BlockKind::Spring:
      if (b.options.springs != 2 && b.options.springs != 3)
        return chain_error_text(C::BlockOptionRejected, "a spring tank has 2 or 3 springs");
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace

uint64_t chain_total_tail(const Chain& chain) {
  uint64_t total = 0;
  for (uint64_t t : chain.tails) total = add_saturating(total, t);
  for (const ChainSlot& s : chain.slots) total = add_saturating(total, s.latency);
  return total;
}

std::variant<Chain, ChainBuildError> chain_build(const ChainSpec& spec, double rate) {
  using C = ChainBuildErrorCode;
  // NaN compares false with both limits, so the range tests alone would let it through; the same
  // holds for the value check below.
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) return chain_error(C::UnsupportedRate);
  if (spec.blocks.size() > kChainMaxBlocks) return chain_error(C::TooManyBlocks);
  // One-pole coefficient for a 30 ms time constant: at 48000 Hz it is 1 - exp(-1/1440), about
  // 0.00069 per frame.
  const double mix_coefficient = 1.0 - std::exp(-1.0 / (0.03 * rate));

  Chain chain;
  chain.sample_rate = rate;
  chain.slots.reserve(spec.blocks.size());
  uint64_t route_count = 0;
  for (const BlockSpec& b : spec.blocks) route_count += b.values.size();
  chain.routes.reserve(route_count);

  // The whole chain may listen to one key track at most: two blocks keyed to track 3 pass, while 3
  // followed by 5 is refused.
  std::optional<uint32_t> track_key;
  for (uint64_t i = 0; i < spec.blocks.size(); ++i) {
    const BlockSpec& b = spec.blocks[i];
    const uint64_t count = block_param_count(b.kind, b.options);
    // Must come before the loop, which indexes values and descriptors by the same j.
    if (b.values.size() != count) {
      ChainBuildError e = chain_error(C::WrongValueCount);
      e.block = i;
      return e;
    }
    const std::vector<ParamDescriptor> descriptors = block_params(b.kind, b.options);
    for (uint64_t j = 0; j < count; ++j) {
      const double v = b.values[j];
      const ParamDescriptor& d = descriptors[j];
      if (!std::isfinite(v) || v < d.min || v > d.max) {
        ChainBuildError e = chain_error(C::ValueOutOfRange);
        e.block = i;
        e.param = j;
        return e;
      }
      // Routes form one flat list: after a block with 3 values, the next block's first value is
      // route 3. The last value of each block is its mix.
      chain.routes.push_back(ChainParamRoute{d.min, d.max, static_cast<uint16_t>(i), static_cast<uint16_t>(j),
                                             j + 1 == count});
    }
    if (keyed_kind(b.kind) && b.options.key.tag == KeySourceTag::Track) {
      const uint32_t n = b.options.key.track;
      if (n >= kKeyTrackCount) {
        ChainBuildError e = chain_error(C::KeyTrackTooHigh);
        e.track = n;
        return e;
      }
      if (track_key && *track_key != n) return chain_error(C::SecondTrackKey);
      track_key = n;
    }
    if (auto e = kind_option_check(b)) return std::move(*e);

    ChainSlot slot;
    const uint64_t seed = block_takes_seed(b.kind) ? block_seed(spec.seed, i) : 0;
    if (auto e = block_build(b, rate, seed, slot.block)) return std::move(*e);
    slot.mix = slot.mix_target = b.values.back();
    slot.mix_coefficient = mix_coefficient;
    slot.latency = block_latency(b.kind, b.options, rate);
    slot.wet_gain = 0.0;
    slot.dry_gain = 1.0;
    // A checked mix is finite, so its bits cannot equal NaN and the cached gains start out stale.
    slot.gains_mix = std::numeric_limits<double>::quiet_NaN();
    // One dry frame per frame of latency; the ring stays empty when the latency is 0.
    slot.ring.assign(slot.latency, SamplePair{});
    slot.ring_position = 0;
    slot.equal_power = block_kind_info(b.kind).equal_power;
    chain.slots.push_back(std::move(slot));
  }

  chain.tails.reserve(chain.slots.size());
  for (const ChainSlot& s : chain.slots) chain.tails.push_back(block_tail_length(s.block));
  chain.total_tail = chain_total_tail(chain);
  chain.silent_input_count = 0;
  chain.sleeping = false;
  return chain;
}

}  // namespace vorn
