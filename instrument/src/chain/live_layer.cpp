/*
 * Turns a compiled instrument into a layer ready to play, or into one tagged error. The checks run
 * in order: slot index, tonewheel refusal, voice stage, effect chain; the first failure returns at
 * once. The instrument is moved into the layer only at the end, because the stage and the chain
 * are both built from it first.
 */
#include "instrument/src/chain/live_layer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "instrument/src/compile/realize.h"

namespace vorn {
namespace {

constexpr std::string_view tonewheel_cabinets_refused =
    "a custom tonewheel (Organ-family) definition cannot use the bus blocks scanner_chorus and "
    "rotary_cabinet: those cabinets are prepared once per engine for the built-in Organ. Put a "
    "rotary block in the attitude instead";

LayerError layer_error(LayerErrorTag tag) {
  LayerError e;
  e.tag = tag;
  return e;
}

}  // namespace

std::uint64_t layer_tail(std::uint64_t total_tail, double sample_rate) {
  const double samples = 60.0 * sample_rate;
  std::uint64_t cap = 0;
  // This bound is 2^64. Converting a double that large to a 64-bit integer is undefined, so it is
  // caught before the cast. At 48000 Hz the cap is 60 * 48000 = 2880000 samples; a NaN rate fails
  // both tests and leaves 0.
  if (samples >= 18446744073709551616.0) {
    cap = std::numeric_limits<std::uint64_t>::max();
  } else if (samples > 0) {
    cap = static_cast<std::uint64_t>(samples);
  }
  return std::min(total_tail, cap);
}

Result<LiveLayer, LayerError> layer_prepare(std::uint64_t index, std::uint64_t generation,
                                            CompiledInstrument instrument, double sample_rate,
                                            std::span<const double> host_noise,
                                            const std::optional<std::vector<double>>& values,
                                            const ImpulseLoader& loader) {
  if (index >= live_layer_slots) {
    LayerError e = layer_error(LayerErrorTag::SlotOutOfRange);
    e.index = index;
    return e;
  }
  // The tonewheel voice takes the bus's cabinet pair as the document compiler
  // attaches it; the bus head still holds it, so that is what is asked.
  if (instrument.voice.family == VoiceFamily::Tonewheel && instrument.bus.organ) {
    LayerError e = layer_error(LayerErrorTag::Refused);
    e.text = tonewheel_cabinets_refused;
    return e;
  }
  auto stage = voice_prepare_stage(instrument, sample_rate, host_noise);
  if (!stage.ok()) {
    LayerError e = layer_error(LayerErrorTag::StageFailed);
    e.code = stage.error();
    return e;
  }

  LiveLayer layer;
  if (instrument.chains) {
    const CompiledChains& chains = *instrument.chains;
    // Given values are used as they stand and must cover every block's slice, or chain_spec_build
    // aborts the process.
    auto chain = values ? chain_instantiate(chains, sample_rate, *values, loader)
                        : chain_instantiate_evaluated(chains, sample_rate,
                                                      chain_inputs_default(chains), loader);
    if (!chain) {
      const ChainInstantiateError& failure = chain.error();
      LayerError e = layer_error(LayerErrorTag::ChainFailed);
      // The tag decides which half of the failure is filled in, so only that half is read.
      if (failure.tag == ChainInstantiateErrorTag::ImpulseLoad) {
        e.text = "impulse '" + failure.impulse.path + "': " + failure.impulse.message;
      } else {
        e.text = chain_build_error_message(failure.build);
      }
      return e;
    }
    // The tail is read before the next line moves the chain out of its result.
    layer.tail = layer_tail(chain->total_tail, sample_rate);
    layer.chain = std::move(chain).value();
  }
  // The reference chains points into instrument, so this move has to come after its last use.
  layer.instrument = std::move(instrument);
  layer.stage = std::move(stage.value);
  layer.index = index;
  layer.generation = generation;
  layer.sample_rate = sample_rate;
  return layer;
}

Result<LiveLayer, LayerError> layer_prepare_default(std::uint64_t index, std::uint64_t generation,
                                                    CompiledInstrument instrument,
                                                    double sample_rate,
                                                    std::span<const double> host_noise) {
  // With this loader a block that names an impulse file fails as ChainFailed; inline impulses
  // still work.
  return layer_prepare(index, generation, std::move(instrument), sample_rate, host_noise,
                       std::nullopt, ImpulseLoader(impulse_file_unavailable));
}

}  // namespace vorn
