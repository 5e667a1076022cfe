/*
 * Carries each per-kind operation to the module that implements the kind, by a switch on the tag
 * and a checked fetch of the matching record. block_build sets tag and record together, and
 * everything else relies on that pairing. Processing, idle ticks, resets and parameter changes
 * modify the record in place, while the tail, rest, drawbar and motor queries only read it. A kind
 * without a case gets a neutral answer that differs by operation: audio passes through, the tail
 * is 0, and rest is denied.
 */
#include <cstdlib>
#include <string>

#include "dsp/src/chain/mod.h"
#include "dsp/src/numeric.h"

namespace vorn {
namespace {

// The record matching the block's kind. std::get would check the same and
// throw on a mismatch; on the audio path a mismatch (which no build makes) stops
// the program instead.
template <class T, class State>
auto& record_of(State& b) noexcept {
  // get_if gives null on a mismatch instead of throwing. State is deduced as BlockState or const
  // BlockState, so this one template hands the queries a const record and the other operations a
  // mutable one.
  auto* r = std::get_if<T>(&b.record);
  if (r == nullptr) std::abort();
  return *r;
}

}  // namespace

// Each switch lists the kinds whose block module is part of this build.
// Kinds without a case cannot reach it: block_build refuses them, so no
// BlockState of such a kind ever exists.

bool block_kind_available(BlockKind kind) {
  // Names the same kinds as the cases in block_build. The two lists have to change together: a
  // kind added only here would be announced as available and then refused when a chain is built.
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
    case BlockKind::Limiter:
    case BlockKind::Crush:
    case BlockKind::Transient:
    case BlockKind::Eq:
    case BlockKind::Saturation:
    case BlockKind::Tape:
    case BlockKind::Compressor:
    case BlockKind::EnvelopeFilter:
    case BlockKind::Tremolo: return true;
    case BlockKind::DynamicEq: return true;
    case BlockKind::Amp: return true;
    case BlockKind::NoiseFloor: return true;
    case BlockKind::Flanger: return true;
    case BlockKind::Spring: return true;
    case BlockKind::Soundboard: return true;
    case BlockKind::StringResonance: return true;
    case BlockKind::Impulse: return true;
    default: return false;
  }
}

std::optional<ChainBuildError> block_build(const BlockSpec& spec, double rate, uint64_t seed,
                                           BlockState& out) {
  // The tag is written before the outcome is known, so after a refusal out holds the requested
  // kind beside an empty record. Such a state must be dropped, as chain_build does by returning
  // the error; most operations on it would abort in record_of.
  out.kind = spec.kind;
  switch (spec.kind) {
    // Constructors receive the full value list with the mix at its end. The slot keeps its own
    // copy of the mix, and later changes to it do not come through block_set_param. Count, range
    // and finiteness were checked by chain_build and are not checked again here.
    case BlockKind::Width: out.record = width_new(rate, spec.values); return std::nullopt;
    case BlockKind::Gain: out.record = gain_new(rate, spec.values); return std::nullopt;
    case BlockKind::Drawbars: out.record = drawbars_new(spec.values); return std::nullopt;
    // The seed goes to reverb, delay, rotary, motion, tape, crush and noise floor. This set has to
    // agree with block_takes_seed, because chain_build passes 0 for a kind that function leaves
    // out, and every such block would then start from the same seed.
    case BlockKind::Reverb: out.record = reverb_new(rate, spec.values, seed); return std::nullopt;
    case BlockKind::Delay: out.record = delay_new(rate, spec.values, seed); return std::nullopt;
    case BlockKind::Plate: out.record = plate_new(rate, spec.values); return std::nullopt;
    case BlockKind::Chorus: out.record = chorus_new(rate, spec.options.chorus_mode, spec.values); return std::nullopt;
    case BlockKind::Rotary: out.record = rotary_new(rate, spec.values, seed); return std::nullopt;
    case BlockKind::Scanner: out.record = scanner_new(rate, spec.values); return std::nullopt;
    case BlockKind::Motion: out.record = motion_new(rate, spec.values, seed); return std::nullopt;
    // The stage count is already 4, 6 or 8 here, since kind_option_check refuses anything else
    // before construction. The spring count below is limited to 2 or 3 in the same way.
    case BlockKind::Phaser: out.record = phaser_new(rate, spec.options.stages, spec.values); return std::nullopt;
    case BlockKind::Motor: out.record = motor_new(rate, spec.values); return std::nullopt;
    case BlockKind::Eq: out.record = eq_new(rate, spec.options.eq_bands, spec.values); return std::nullopt;
    case BlockKind::Saturation:
      // The option holds the curve in another type, hence the cast. The oversampling factor has
      // been narrowed to 1, 2 or 4 by kind_option_check.
      out.record = saturation_new(rate, static_cast<SaturationCurve>(spec.options.curve), spec.options.oversampling,
                                  spec.values);
      return std::nullopt;
    case BlockKind::Tape: out.record = tape_new(rate, seed, spec.values); return std::nullopt;
    case BlockKind::Compressor:
      out.record = compressor_block_new(rate, spec.options.key, spec.options.detector, spec.values);
      return std::nullopt;
    case BlockKind::EnvelopeFilter:
      out.record = envelope_filter_new(rate, spec.options.envelope_shape, spec.values);
      return std::nullopt;
    case BlockKind::Tremolo: out.record = tremolo_new(rate, spec.values); return std::nullopt;
    case BlockKind::Limiter:
      // At 48000 Hz the look-ahead is ceil(0.0015 * 48000) = 72 samples, and the limiter's latency
      // is 72 + 15 = 87 frames. The slot's dry ring is sized from block_latency, so that function
      // must arrive at the same number or the dry and wet paths drift apart when mixed.
      out.record = limiter_new(rate, spec.values, kLimiterLookAhead);
      return std::nullopt;
    case BlockKind::Crush:
      out.record = crush_new(rate, spec.options.crush_filter, seed, spec.values);
      return std::nullopt;
    case BlockKind::Transient: out.record = transient_new(rate, spec.values); return std::nullopt;
    case BlockKind::DynamicEq:
      out.record = dynamic_eq_new(rate, spec.options.key, spec.options.dynamic_bands, spec.values);
      return std::nullopt;
    case BlockKind::Amp:
      out.record = amp_new(rate, spec.options.cabinet, spec.values);
      return std::nullopt;
    case BlockKind::NoiseFloor:
      out.record = noise_floor_new(spec.values, rate, seed);
      return std::nullopt;
    case BlockKind::Flanger:
      out.record = flanger_new(rate, spec.options.through_zero, spec.values);
      return std::nullopt;
    case BlockKind::Spring:
      out.record = spring_new(rate, spec.options.springs, spec.values);
      return std::nullopt;
    case BlockKind::Soundboard:
      out.record = soundboard_new(spec.values, rate);
      return std::nullopt;
    case BlockKind::StringResonance:
      out.record = string_resonance_new(rate, spec.options.lowest, spec.options.highest,
                                        spec.options.step, spec.values);
      return std::nullopt;
    case BlockKind::Impulse: {
      // The only constructor in this switch that can refuse. It returns either a block or an
      // error, and get() merely lends the impulse, so the options keep their ownership of it.
      auto built = impulse_new(rate, spec.options.impulse.get(), spec.values);
      if (auto* e = std::get_if<ChainBuildError>(&built)) {
        // Empties the record so that nothing held in out from before is left beside the new tag.
        // The error is moved out of the local variant, which ends with this scope.
        out.record = std::monostate{};
        return std::move(*e);
      }
      // Moved rather than copied, so the buffers the block owns are handed over without a second
      // allocation.
      out.record = std::move(std::get<ImpulseBlock>(built));
      return std::nullopt;
    }
    default: break;
  }
  // Reached only by kinds without a case above. Building the message allocates, which is
  // acceptable because this function runs on the engine-building thread.
  out.record = std::monostate{};
  return chain_error_text(ChainBuildErrorCode::BlockOptionRejected,
                          "the " + std::string(block_kind_info(spec.kind).name) +
                              " block is not available in this build");
}

// Runs for single stereo frames on the audio thread, so each call costs one switch and one tag
// check before the kind's own work. The returned frame is the wet signal alone; the mix with the
// delayed dry path belongs to the slot, not to the block.
SamplePair block_process(BlockState& b, SamplePair in, const KeySignals& keys) {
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
    case BlockKind::Eq: return eq_process(record_of<EqBlock>(b), in);
    case BlockKind::Saturation: return saturation_process(record_of<SaturationBlock>(b), in);
    case BlockKind::Tape: return tape_process(record_of<TapeBlock>(b), in);
    // The compressor and the dynamic EQ are the two kinds that receive the key signals, matching
    // keyed_kind in the build step. A new keyed kind has to be added in both places, or its track
    // would go unchecked when the chain is built.
    case BlockKind::Compressor: return compressor_block_process(record_of<CompressorBlock>(b), in, keys);
    case BlockKind::EnvelopeFilter: return envelope_filter_process(record_of<EnvelopeFilterBlock>(b), in);
    case BlockKind::Tremolo: return tremolo_process(record_of<TremoloBlock>(b), in);
    case BlockKind::Limiter: return limiter_process(record_of<LimiterBlock>(b), in);
    case BlockKind::Crush: return crush_process(record_of<CrushBlock>(b), in);
    case BlockKind::Transient: return transient_process(record_of<TransientBlock>(b), in);
    case BlockKind::DynamicEq: return dynamic_eq_process(record_of<DynamicEqBlock>(b), in, keys);
    case BlockKind::Amp: return amp_process(record_of<AmpBlock>(b), in);
    case BlockKind::NoiseFloor: return noise_floor_process(record_of<NoiseFloorBlock>(b), in);
    case BlockKind::Flanger: return flanger_process(record_of<FlangerBlock>(b), in);
    case BlockKind::Spring: return spring_process(record_of<SpringBlock>(b), in);
    case BlockKind::Soundboard: return soundboard_process(record_of<SoundboardBlock>(b), in);
    case BlockKind::StringResonance:
      return string_resonance_process(record_of<StringResonanceBlock>(b), in);
    case BlockKind::Impulse: return impulse_process(record_of<ImpulseBlock>(b), in);
    // Passing the input through makes an unlisted kind inaudible instead of silencing the chain.
    default: return in;
  }
}

// Advances a block's moving state without producing audio. The kinds that fall to the default are
// exactly the ones for which block_at_rest also falls to its default and answers false. A kind
// that gains a rest answer therefore needs a decision here too, or its state would stand still
// while idle.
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
    case BlockKind::Eq: eq_idle_tick(record_of<EqBlock>(b)); return;
    case BlockKind::Saturation: saturation_idle_tick(record_of<SaturationBlock>(b)); return;
    case BlockKind::Tape: tape_idle_tick(record_of<TapeBlock>(b)); return;
    case BlockKind::Compressor: compressor_block_idle_tick(record_of<CompressorBlock>(b)); return;
    case BlockKind::EnvelopeFilter: envelope_filter_idle_tick(record_of<EnvelopeFilterBlock>(b)); return;
    case BlockKind::Tremolo: tremolo_idle_tick(record_of<TremoloBlock>(b)); return;
    // The transient block has no tick of its own. It is stepped with a default frame and the
    // output is discarded, so its state moves just as it would during normal processing, at the
    // full cost of a processed frame.
    case BlockKind::Transient: transient_process(record_of<TransientBlock>(b), {}); return;
    default: return;
  }
}

// Lengths are in frames. chain_build asks once per slot, after construction, and stores the
// answers in chain.tails, so this reads the record as the constructor left it.
uint64_t block_tail_length(const BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width:
    case BlockKind::Gain:
    // A fixed number of frames whatever the rate: 512 is about 10.7 ms at 48000 Hz and about 2.7
    // ms at 192000 Hz.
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
    // These constants leave out latency, which chain_total_tail adds separately for each slot.
    // Including the limiter's look-ahead here would count it twice.
    case BlockKind::Limiter:
    case BlockKind::Transient:
    case BlockKind::Eq:
    case BlockKind::Compressor:
    case BlockKind::Tremolo: return 512;
    case BlockKind::Saturation: return saturation_tail_length(record_of<SaturationBlock>(b));
    case BlockKind::Tape: return tape_tail_length(record_of<TapeBlock>(b));
    // One second of frames, so 44100 at 44100 Hz.
    case BlockKind::EnvelopeFilter: return saturate_cast<uint64_t>(record_of<EnvelopeFilterBlock>(b).sample_rate);
    // One millisecond plus 512 frames, with the fraction cut off before the addition: 44100 Hz
    // gives 44 + 512 = 556, and 48000 Hz gives 48 + 512 = 560.
    case BlockKind::Crush: return uint64_t(record_of<CrushBlock>(b).sample_rate / 1000.0) + 512;
    case BlockKind::DynamicEq: return 512;
    // A fifth of a second plus 256 frames: at 48000 Hz this is 9600 + 256 = 9856.
    case BlockKind::Amp: return uint64_t(record_of<AmpBlock>(b).sample_rate * 0.2) + 256;
    case BlockKind::NoiseFloor: return noise_floor_tail_length(record_of<NoiseFloorBlock>(b));
    case BlockKind::Flanger: return flanger_tail_length(record_of<FlangerBlock>(b));
    case BlockKind::Spring: return spring_tail(record_of<SpringBlock>(b));
    case BlockKind::Soundboard: return soundboard_tail_length(record_of<SoundboardBlock>(b));
    case BlockKind::StringResonance:
      return string_resonance_tail_length(record_of<StringResonanceBlock>(b));
    case BlockKind::Impulse: return impulse_tail_length(record_of<ImpulseBlock>(b));
    // Zero adds nothing to the chain's total, so a kind forgotten here would shorten the tail
    // without any error.
    default: return 0;
  }
}

// Clears signal memory in the existing record. No constructor runs and the variant keeps its
// alternative, so the tag and record stay paired and the audio thread can call this between
// frames. A new kind with memory needs a case: the default returns quietly and old sound would
// survive the reset.
void block_reset(BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: width_reset(record_of<WidthBlock>(b)); return;
    case BlockKind::Limiter: limiter_reset(record_of<LimiterBlock>(b)); return;
    case BlockKind::Crush: crush_reset(record_of<CrushBlock>(b)); return;
    case BlockKind::Transient: transient_reset(record_of<TransientBlock>(b)); return;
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
    case BlockKind::Eq: eq_reset(record_of<EqBlock>(b)); return;
    case BlockKind::Saturation: saturation_reset(record_of<SaturationBlock>(b)); return;
    case BlockKind::Tape: tape_reset(record_of<TapeBlock>(b)); return;
    case BlockKind::Compressor: compressor_block_reset(record_of<CompressorBlock>(b)); return;
    case BlockKind::EnvelopeFilter: envelope_filter_reset(record_of<EnvelopeFilterBlock>(b)); return;
    case BlockKind::Tremolo: tremolo_reset(record_of<TremoloBlock>(b)); return;
    case BlockKind::DynamicEq: dynamic_eq_reset(record_of<DynamicEqBlock>(b)); return;
    case BlockKind::Amp: amp_reset(record_of<AmpBlock>(b)); return;
    case BlockKind::NoiseFloor: return;  // nothing to clear
    case BlockKind::Flanger: flanger_reset(record_of<FlangerBlock>(b)); return;
    case BlockKind::Spring: spring_reset(record_of<SpringBlock>(b)); return;
    case BlockKind::Soundboard: soundboard_reset(record_of<SoundboardBlock>(b)); return;
    case BlockKind::StringResonance:
      string_resonance_reset(record_of<StringResonanceBlock>(b));
      return;
    case BlockKind::Impulse: impulse_reset(record_of<ImpulseBlock>(b)); return;
    default: return;
  }
}

// Tells whether a block's own state has settled, judged by the kind's module where it has a test.
// It changes nothing, so asking repeatedly is harmless.
bool block_at_rest(const BlockState& b) {
  switch (b.kind) {
    case BlockKind::Width: return width_at_rest(record_of<WidthBlock>(b));
    // Neither kind has signal memory to wait for, so both answer without fetching the record. Gain
    // still has an idle tick, so its state keeps moving although it always counts as resting.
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
    // Also answered without a look at the record. Both kinds have a case in block_idle_tick, which
    // is what keeps their state moving while no audio is processed.
    case BlockKind::Transient:
    case BlockKind::Tremolo: return true;
    case BlockKind::Eq: return eq_at_rest(record_of<EqBlock>(b));
    case BlockKind::Saturation: return saturation_at_rest(record_of<SaturationBlock>(b));
    case BlockKind::Tape: return tape_at_rest(record_of<TapeBlock>(b));
    case BlockKind::Compressor: return compressor_block_at_rest(record_of<CompressorBlock>(b));
    case BlockKind::EnvelopeFilter: return envelope_filter_at_rest(record_of<EnvelopeFilterBlock>(b));
    // False is the cautious default: a new kind without a case counts as busy, so its sound is not
    // taken for finished too early.
    default: return false;  // the kinds that never rest
  }
}

// Here j counts within the block, in the order of its values, unlike the flat index that
// chain_set_param takes. If block 0 has 3 values, flat index 5 is block 1 with j = 2. The route
// made at build holds this pair together with the limits used for clamping, so no range is checked
// again here.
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
    case BlockKind::Eq: eq_set_param(record_of<EqBlock>(b), j, value); return;
    case BlockKind::Saturation: saturation_set_param(record_of<SaturationBlock>(b), j, value); return;
    case BlockKind::Tape: tape_set_param(record_of<TapeBlock>(b), j, value); return;
    case BlockKind::Compressor: compressor_block_set_param(record_of<CompressorBlock>(b), j, value); return;
    case BlockKind::EnvelopeFilter: envelope_filter_set_param(record_of<EnvelopeFilterBlock>(b), j, value); return;
    case BlockKind::Tremolo: tremolo_set_param(record_of<TremoloBlock>(b), j, value); return;
    // With j = 2 this sets the target of push_db. The limiter's setters move smoother targets, so
    // the new value is approached over the following frames instead of jumping.
    case BlockKind::Limiter: limiter_set_param(record_of<LimiterBlock>(b), j, value); return;
    case BlockKind::Crush: crush_set_param(record_of<CrushBlock>(b), j, value); return;
    case BlockKind::Transient: transient_set_param(record_of<TransientBlock>(b), j, value); return;
    case BlockKind::DynamicEq: dynamic_eq_set_param(record_of<DynamicEqBlock>(b), j, value); return;
    case BlockKind::Amp: amp_set_param(record_of<AmpBlock>(b), j, value); return;
    case BlockKind::NoiseFloor:
      noise_floor_set_param(record_of<NoiseFloorBlock>(b), j, value);
      return;
    case BlockKind::Flanger: flanger_set_param(record_of<FlangerBlock>(b), j, value); return;
    case BlockKind::Spring: spring_set_param(record_of<SpringBlock>(b), j, value); return;
    case BlockKind::Soundboard:
      soundboard_set_param(record_of<SoundboardBlock>(b), j, value);
      return;
    case BlockKind::StringResonance:
      string_resonance_set_param(record_of<StringResonanceBlock>(b), j, value);
      return;
    case BlockKind::Impulse: impulse_set_param(record_of<ImpulseBlock>(b), j, value); return;
    // A change for an unlisted kind is dropped without a report, since this function has no status
    // to return.
    default: return;
  }
}

std::optional<std::array<float, 9>> block_drawbar_levels(const BlockState& b) {
  // The kind has to be tested first, because record_of would stop the program for any other block.
  // An empty result means there are no drawbars here, which differs from nine levels that are all
  // zero.
  if (b.kind != BlockKind::Drawbars) return std::nullopt;
  return drawbars_levels(record_of<DrawbarsBlock>(b));
}

// A motor whose per_bar is on answers; chain_motor_state asks the first.
std::optional<MotorState> block_motor_state(const BlockState& b) {
  // As with the drawbars, this test protects the record fetch that follows it.
  if (b.kind != BlockKind::Motor) return std::nullopt;
  const MotorBlock& m = record_of<MotorBlock>(b);
  // A motor with per_bar off gives the same empty answer as a block of another kind, so callers
  // cannot tell the two apart and a search over the slots can simply go on to the next one.
  if (!m.per_bar) return std::nullopt;
  // Filled by position in the order phase, rate, depth. All three are doubles, so reordering the
  // fields of MotorState would still compile and silently swap their meaning. The result is a copy
  // and does not follow the motor as it moves on.
  return MotorState{m.phase, m.exported_rate, m.exported_depth};
}

}  // namespace vorn
