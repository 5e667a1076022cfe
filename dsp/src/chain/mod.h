// The chain runtime: turns a ChainSpec into a running Chain for one sample
// rate and steps it one stereo frame at a time. chain_build (and
// chain_total_tail at build) runs on the thread that builds the engine and
// makes every allocation a chain needs; every other function runs on the
// audio thread, takes no lock and allocates nothing.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "dsp/src/chain/mod_block.h"
#include "dsp/src/chain/mod_error.h"
#include "dsp/src/chain/mod_kinds.h"

namespace vorn {

struct BlockSpec {
  BlockKind kind = BlockKind::Gain;
  BlockOptions options;
  std::vector<double> values;  // descriptor order, mix last
};

struct ChainSpec {
  std::vector<BlockSpec> blocks;  // chain order
  uint64_t seed = 0;
};

struct ChainParamRoute {
  double min = 0.0;
  double max = 0.0;
  uint16_t block = 0;
  uint16_t param = 0;
  bool is_mix = false;
};

struct ChainSlot {
  BlockState block;
  double mix = 1.0;
  double mix_target = 1.0;
  double mix_coefficient = 0.0;
  uint64_t latency = 0;
  double wet_gain = 0.0;
  double dry_gain = 1.0;
  double gains_mix = 0.0;        // the mix the cached gains belong to, compared bit for bit
  std::vector<SamplePair> ring;  // dry path delayed by the latency
  uint64_t ring_position = 0;
  bool equal_power = false;
};

struct Chain {
  std::vector<ChainSlot> slots;
  std::vector<ChainParamRoute> routes;
  std::vector<uint64_t> tails;
  uint64_t total_tail = 0;
  uint32_t silent_input_count = 0;
  bool sleeping = false;
  double sample_rate = 0.0;
};

// At most this many changes travel in one batch.
inline constexpr uint32_t kChainBatchSize = 12;

struct ChainParamChange {
  uint16_t index = 0;
  float value = 0.0f;
};

struct ChainParamBatch {
  std::array<ChainParamChange, kChainBatchSize> entries{};
  uint8_t count = 0;
};

// Build: checks in a fixed order and stops at the first failure.
std::variant<Chain, ChainBuildError> chain_build(const ChainSpec& spec, double rate);
uint64_t chain_total_tail(const Chain& chain);

// Stepping.
SamplePair chain_process(Chain& chain, SamplePair in, const KeySignals& keys);
void chain_idle_tick(Chain& chain);

// Parameters, reset and queries. chain_set_param answers kChainStatusOk or a
// ChainBuildErrorCode (UnknownParameter, or ValueOutOfRange for the route's
// block and parameter).
uint8_t chain_set_param(Chain& chain, uint64_t index, double value);
uint64_t chain_apply_changes(Chain& chain, const ChainParamBatch& batch);
void chain_reset(Chain& chain);
bool chain_is_quiet(const Chain& chain);
uint64_t chain_latency(const Chain& chain);
std::optional<std::array<float, 9>> chain_drawbar_levels(const Chain& chain);
std::optional<MotorState> chain_motor_state(const Chain& chain);

}  // namespace vorn
