// One running block as a chain slot holds it: the kind tag beside the kind's
// own record, and the per-kind operations the runtime calls. Every operation
// is one switch on the tag; a kind joins by adding its record to BlockRecord
// and its cases to mod_dispatch.cpp. block_build runs on the engine-building
// thread; everything else on the audio thread, without allocating.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "dsp/src/chain/chorus.h"
#include "dsp/src/chain/delay.h"
#include "dsp/src/chain/crush.h"
#include "dsp/src/chain/drawbars.h"
#include "dsp/src/chain/dynamics.h"
#include "dsp/src/chain/envelope.h"
#include "dsp/src/chain/eq.h"
#include "dsp/src/chain/gain.h"
#include "dsp/src/chain/limiter.h"
#include "dsp/src/chain/dynamic_eq.h"
#include "dsp/src/chain/amp.h"
#include "dsp/src/chain/noise_floor.h"
#include "dsp/src/chain/flanger.h"
#include "dsp/src/chain/spring.h"
#include "dsp/src/chain/soundboard.h"
#include "dsp/src/chain/string_resonance.h"
#include "dsp/src/chain/impulse.h"
#include "dsp/src/chain/mod_error.h"
#include "dsp/src/chain/mod_kinds.h"
#include "dsp/src/chain/motion.h"
#include "dsp/src/chain/motor.h"
#include "dsp/src/chain/phaser.h"
#include "dsp/src/chain/plate.h"
#include "dsp/src/chain/reverb.h"
#include "dsp/src/chain/rotary.h"
#include "dsp/src/chain/scanner.h"
#include "dsp/src/chain/saturation.h"
#include "dsp/src/chain/tape.h"
#include "dsp/src/chain/tremolo.h"
#include "dsp/src/chain/transient.h"
#include "dsp/src/chain/width.h"

namespace vorn {

struct BlockSpec;

using BlockRecord = std::variant<std::monostate, WidthBlock, GainBlock, DrawbarsBlock,
                                 ReverbBlock,
                                 DelayBlock,
                                 PlateBlock,
                                 ChorusBlock,
                                 RotaryBlock,
                                 ScannerBlock,
                                 MotionBlock,
                                 PhaserBlock,
                                 MotorBlock,
                                 EqBlock, SaturationBlock, TapeBlock, CompressorBlock, EnvelopeFilterBlock,
                                 TremoloBlock, LimiterBlock, CrushBlock, TransientBlock,
                                 DynamicEqBlock, AmpBlock, NoiseFloorBlock, FlangerBlock,
                                 SpringBlock, SoundboardBlock, StringResonanceBlock, ImpulseBlock>;

struct BlockState {
  BlockKind kind = BlockKind::Gain;
  BlockRecord record;
};

// LFO state of a motor block that drives the organ per bar.
struct MotorState {
  double phase = 0.0;  // cycles, 0 <= phase < 1
  double rate = 0.0;   // Hz, current smoothed rate
  double depth = 0.0;  // current smoothed depth, 0..1
};

// Runs the kind's constructor on checked values. Fails only for the impulse
// kind's own refusals and for a kind whose block is not part of this build.
std::optional<ChainBuildError> block_build(const BlockSpec& spec, double rate, uint64_t seed,
                                           BlockState& out);

// Whether this build holds a block module for the kind.
bool block_kind_available(BlockKind kind);

SamplePair block_process(BlockState& block, SamplePair in, const KeySignals& keys);
void block_idle_tick(BlockState& block);
uint64_t block_tail_length(const BlockState& block);
void block_reset(BlockState& block);
bool block_at_rest(const BlockState& block);
// Parameter j of the block's values (never mix), already clamped.
void block_set_param(BlockState& block, uint32_t j, double value);
std::optional<std::array<float, 9>> block_drawbar_levels(const BlockState& block);
std::optional<MotorState> block_motor_state(const BlockState& block);

}  // namespace vorn
