#include <string>

#include "dsp/src/chain/mod.h"

namespace vorn {

// Each switch lists the kinds whose block module is part of this build.
// Kinds without a case cannot reach it: block_build refuses them, so no
// BlockState of such a kind ever exists.

bool block_kind_available(BlockKind kind) {
  switch (kind) {
    case BlockKind::Width:
    case BlockKind::Gain:
    case BlockKind::Drawbars: return true;
    default: return false;
  }
}

std::optional<ChainBuildError> block_build(const BlockSpec& spec, double rate, uint64_t /*seed*/, BlockState& out) {
  out.kind = spec.kind;
  switch (spec.kind) {
    case BlockKind::Width: out.record = width_new(rate, spec.values); return std::nullopt;
    case BlockKind::Gain: out.record = gain_new(rate, spec.values); return std::nullopt;
    case BlockKind::Drawbars: out.record = drawbars_new(spec.values); return std::nullopt;
    default: break;
  }
  out.record = std::monostate{};
  return chain_error_text(ChainBuildErrorCode::BlockOptionRejected,
                          "the " + std::string(block_kind_info(spec.kind).name) +
                              " block is not available in this build");
}

SamplePair block_process(BlockState& b, SamplePair in, const KeySignals& /*keys*/) {
  switch (b.kind) {
    case BlockKind::Width: return width_process(std::get<WidthBlock>(b.record), in);
    case BlockKind::Gain: return gain_process(std::get<GainBlock>(b.record), in);
    case BlockKind::Drawbars: return drawbars_process(std::get<DrawbarsBlock>(b.record), in);
    default: return in;
  }
}

void block_idle_tick(BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: width_idle_tick(std::get<WidthBlock>(b.record)); return;
    case BlockKind::Gain: gain_idle_tick(std::get<GainBlock>(b.record)); return;
    case BlockKind::Drawbars: return;  // nothing moves
    default: return;
  }
}

uint64_t block_tail_length(const BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width:
    case BlockKind::Gain:
    case BlockKind::Drawbars: return 512;
    default: return 0;
  }
}

void block_reset(BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: width_reset(std::get<WidthBlock>(b.record)); return;
    case BlockKind::Gain:
    case BlockKind::Drawbars: return;  // no signal memory
    default: return;
  }
}

bool block_at_rest(const BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: return width_at_rest(std::get<WidthBlock>(b.record));
    case BlockKind::Gain:
    case BlockKind::Drawbars: return true;
    default: return false;
  }
}

void block_set_param(BlockState& b, uint32_t j, double value) {
  switch (b.kind) {
    case BlockKind::Width: width_set_param(std::get<WidthBlock>(b.record), j, value); return;
    case BlockKind::Gain: gain_set_param(std::get<GainBlock>(b.record), j, value); return;
    case BlockKind::Drawbars: drawbars_set_param(std::get<DrawbarsBlock>(b.record), j, value); return;
    default: return;
  }
}

std::optional<std::array<float, 9>> block_drawbar_levels(const BlockState& b) {
  if (b.kind != BlockKind::Drawbars) return std::nullopt;
  return drawbars_levels(std::get<DrawbarsBlock>(b.record));
}

// The first motor whose per_bar is on answers; no motor module is built yet,
// so no block answers.
std::optional<MotorState> block_motor_state(const BlockState& /*b*/) { return std::nullopt; }

}  // namespace vorn
