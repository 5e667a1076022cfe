#include <cstdlib>
#include <string>

#include "dsp/src/chain/mod.h"

namespace vorn {
namespace {

// The record matching the block's kind. std::get would check the same and
// throw on a mismatch; on the audio path a mismatch (which no build makes) stops
// the program instead.
template <class T, class State>
auto& record_of(State& b) noexcept {
  auto* r = std::get_if<T>(&b.record);
  if (r == nullptr) std::abort();
  return *r;
}

}  // namespace

// Each switch lists the kinds whose block module is part of this build.
// Kinds without a case cannot reach it: block_build refuses them, so no
// BlockState of such a kind ever exists.

bool block_kind_available(BlockKind kind) {
  switch (kind) {
    case BlockKind::Width:
    case BlockKind::Gain:
    case BlockKind::Drawbars:
    case BlockKind::Reverb: return true;
    case BlockKind::Delay: return true;
    case BlockKind::Plate: return true;
    case BlockKind::Chorus: return true;
    case BlockKind::Rotary: return true;
    case BlockKind::Scanner: return true;
    case BlockKind::Motion: return true;
    case BlockKind::Phaser: return true;
    case BlockKind::Motor: return true;
    default: return false;
  }
}

std::optional<ChainBuildError> block_build(const BlockSpec& spec, double rate, uint64_t seed, BlockState& out) {
  out.kind = spec.kind;
  switch (spec.kind) {
    case BlockKind::Width: out.record = width_new(rate, spec.values); return std::nullopt;
    case BlockKind::Gain: out.record = gain_new(rate, spec.values); return std::nullopt;
    case BlockKind::Drawbars: out.record = drawbars_new(spec.values); return std::nullopt;
    case BlockKind::Reverb: out.record = reverb_new(rate, spec.values, seed); return std::nullopt;
    case BlockKind::Delay: out.record = delay_new(rate, spec.values, seed); return std::nullopt;
    case BlockKind::Plate: out.record = plate_new(rate, spec.values); return std::nullopt;
    case BlockKind::Chorus: out.record = chorus_new(rate, spec.options.chorus_mode, spec.values); return std::nullopt;
    case BlockKind::Rotary: out.record = rotary_new(rate, spec.values, seed); return std::nullopt;
    case BlockKind::Scanner: out.record = scanner_new(rate, spec.values); return std::nullopt;
    case BlockKind::Motion: out.record = motion_new(rate, spec.values, seed); return std::nullopt;
    case BlockKind::Phaser: out.record = phaser_new(rate, spec.options.stages, spec.values); return std::nullopt;
    case BlockKind::Motor: out.record = motor_new(rate, spec.values); return std::nullopt;
    default: break;
  }
  out.record = std::monostate{};
  return chain_error_text(ChainBuildErrorCode::BlockOptionRejected,
                          "the " + std::string(block_kind_info(spec.kind).name) +
                              " block is not available in this build");
}

SamplePair block_process(BlockState& b, SamplePair in, const KeySignals& /*keys*/) {
  switch (b.kind) {
    case BlockKind::Width: return width_process(record_of<WidthBlock>(b), in);
    case BlockKind::Gain: return gain_process(record_of<GainBlock>(b), in);
    case BlockKind::Drawbars: return drawbars_process(record_of<DrawbarsBlock>(b), in);
    case BlockKind::Reverb: return reverb_process(record_of<ReverbBlock>(b), in);
    case BlockKind::Delay: return delay_process(record_of<DelayBlock>(b), in);
    case BlockKind::Plate: return plate_process(record_of<PlateBlock>(b), in);
    case BlockKind::Chorus: return chorus_process(record_of<ChorusBlock>(b), in);
    case BlockKind::Rotary: return rotary_process(record_of<RotaryBlock>(b), in);
    case BlockKind::Scanner: return scanner_process(record_of<ScannerBlock>(b), in);
    case BlockKind::Motion: return motion_process(record_of<MotionBlock>(b), in);
    case BlockKind::Phaser: return phaser_process(record_of<PhaserBlock>(b), in);
    case BlockKind::Motor: return motor_process(record_of<MotorBlock>(b), in);
    default: return in;
  }
}

void block_idle_tick(BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: width_idle_tick(record_of<WidthBlock>(b)); return;
    case BlockKind::Gain: gain_idle_tick(record_of<GainBlock>(b)); return;
    case BlockKind::Drawbars: return;  // nothing moves
    case BlockKind::Reverb: reverb_idle_tick(record_of<ReverbBlock>(b)); return;
    case BlockKind::Delay: delay_idle_tick(record_of<DelayBlock>(b)); return;
    case BlockKind::Plate: plate_idle_tick(record_of<PlateBlock>(b)); return;
    case BlockKind::Chorus: chorus_idle_tick(record_of<ChorusBlock>(b)); return;
    case BlockKind::Rotary: rotary_idle_tick(record_of<RotaryBlock>(b)); return;
    case BlockKind::Scanner: scanner_idle_tick(record_of<ScannerBlock>(b)); return;
    case BlockKind::Motion: motion_idle_tick(record_of<MotionBlock>(b)); return;
    case BlockKind::Phaser: phaser_idle_tick(record_of<PhaserBlock>(b)); return;
    case BlockKind::Motor: motor_idle_tick(record_of<MotorBlock>(b)); return;
    default: return;
  }
}

uint64_t block_tail_length(const BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width:
    case BlockKind::Gain:
    case BlockKind::Drawbars: return 512;
    case BlockKind::Reverb: return reverb_tail_length(record_of<ReverbBlock>(b));
    case BlockKind::Delay: return delay_tail_length(record_of<DelayBlock>(b));
    case BlockKind::Plate: return plate_tail_length(record_of<PlateBlock>(b));
    case BlockKind::Chorus: return chorus_tail_length(record_of<ChorusBlock>(b));
    case BlockKind::Rotary: return rotary_tail_length(record_of<RotaryBlock>(b));
    case BlockKind::Scanner: return scanner_tail_length(record_of<ScannerBlock>(b));
    case BlockKind::Motion: return motion_tail_length(record_of<MotionBlock>(b));
    case BlockKind::Phaser: return phaser_tail_length(record_of<PhaserBlock>(b));
    case BlockKind::Motor: return motor_tail_length(record_of<MotorBlock>(b));
    default: return 0;
  }
}

void block_reset(BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: width_reset(record_of<WidthBlock>(b)); return;
    case BlockKind::Gain:
    case BlockKind::Drawbars: return;  // no signal memory
    case BlockKind::Reverb: reverb_reset(record_of<ReverbBlock>(b)); return;
    case BlockKind::Delay: delay_reset(record_of<DelayBlock>(b)); return;
    case BlockKind::Plate: plate_reset(record_of<PlateBlock>(b)); return;
    case BlockKind::Chorus: chorus_reset(record_of<ChorusBlock>(b)); return;
    case BlockKind::Rotary: rotary_reset(record_of<RotaryBlock>(b)); return;
    case BlockKind::Scanner: scanner_reset(record_of<ScannerBlock>(b)); return;
    case BlockKind::Motion: motion_reset(record_of<MotionBlock>(b)); return;
    case BlockKind::Phaser: phaser_reset(record_of<PhaserBlock>(b)); return;
    case BlockKind::Motor: motor_reset(record_of<MotorBlock>(b)); return;
    default: return;
  }
}

bool block_at_rest(const BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: return width_at_rest(record_of<WidthBlock>(b));
    case BlockKind::Gain:
    case BlockKind::Drawbars: return true;
    case BlockKind::Reverb: return reverb_at_rest(record_of<ReverbBlock>(b));
    case BlockKind::Delay: return delay_at_rest(record_of<DelayBlock>(b));
    case BlockKind::Plate: return plate_at_rest(record_of<PlateBlock>(b));
    case BlockKind::Chorus: return chorus_at_rest(record_of<ChorusBlock>(b));
    case BlockKind::Rotary: return rotary_at_rest(record_of<RotaryBlock>(b));
    case BlockKind::Scanner: return scanner_at_rest(record_of<ScannerBlock>(b));
    case BlockKind::Motion: return motion_at_rest(record_of<MotionBlock>(b));
    case BlockKind::Phaser: return phaser_at_rest(record_of<PhaserBlock>(b));
    case BlockKind::Motor: return motor_at_rest(record_of<MotorBlock>(b));
    default: return false;
  }
}

void block_set_param(BlockState& b, uint32_t j, double value) {
  switch (b.kind) {
    case BlockKind::Width: width_set_param(record_of<WidthBlock>(b), j, value); return;
    case BlockKind::Gain: gain_set_param(record_of<GainBlock>(b), j, value); return;
    case BlockKind::Drawbars: drawbars_set_param(record_of<DrawbarsBlock>(b), j, value); return;
    case BlockKind::Reverb: reverb_set_param(record_of<ReverbBlock>(b), j, value); return;
    case BlockKind::Delay: delay_set_param(record_of<DelayBlock>(b), j, value); return;
    case BlockKind::Plate: plate_set_param(record_of<PlateBlock>(b), j, value); return;
    case BlockKind::Chorus: chorus_set_param(record_of<ChorusBlock>(b), j, value); return;
    case BlockKind::Rotary: rotary_set_param(record_of<RotaryBlock>(b), j, value); return;
    case BlockKind::Scanner: scanner_set_param(record_of<ScannerBlock>(b), j, value); return;
    case BlockKind::Motion: motion_set_param(record_of<MotionBlock>(b), j, value); return;
    case BlockKind::Phaser: phaser_set_param(record_of<PhaserBlock>(b), j, value); return;
    case BlockKind::Motor: motor_set_param(record_of<MotorBlock>(b), j, value); return;
    default: return;
  }
}

std::optional<std::array<float, 9>> block_drawbar_levels(const BlockState& b) {
  if (b.kind != BlockKind::Drawbars) return std::nullopt;
  return drawbars_levels(record_of<DrawbarsBlock>(b));
}

// A motor whose per_bar is on answers; chain_motor_state asks the first.
std::optional<MotorState> block_motor_state(const BlockState& b) {
  if (b.kind != BlockKind::Motor) return std::nullopt;
  const MotorBlock& m = record_of<MotorBlock>(b);
  if (!m.per_bar) return std::nullopt;
  return MotorState{m.phase, m.exported_rate, m.exported_depth};
}

}  // namespace vorn
