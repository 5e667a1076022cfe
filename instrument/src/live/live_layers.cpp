/*
 * Keeps the table of installed layers and turns notes into voice-engine calls. live_install_layer
 * has to place a layer before a note can start on it; notes then name it by table index and
 * generation, and live_layer_at turns away a pair that does not match. Starting a note realizes
 * the compiled instrument at the engine's sample rate and passes the result to the start call of
 * its voice family, while updates and retargets reach sounding voices as commands.
 * dsp_prepare_family belongs before playing, since it creates the pools and waveforms a family
 * plays on.
 */
#include "instrument/src/live/live_layers.h"

#include <utility>

#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/compile/tonewheel/realize.h"
#include "instrument/src/live/commands.h"
#include "instrument/src/piano_tables.h"

namespace vorn {

LiveLayers live_layers_new(double sample_rate) {
  LiveLayers layers;
  // The slot words start out indeterminate, and installation takes only a word equal to
  // kLiveSlotFree, so they have to be filled before use.
  layers.slots.fill(kLiveSlotFree);
  layers.sample_rate = sample_rate;
  return layers;
}

std::optional<InstalledLayer> live_install_layer(LiveLayers& layers, DspEngine& dsp,
                                                 LiveLayer layer) {
  // Written as a negated equality so that a NaN rate is refused along with a different one.
  if (layer.index >= kLiveLayerCount || !(layer.sample_rate == dsp.sample_rate))
    return std::nullopt;
  // The engine slot comes from the first free state word, not from the layer's own index. With
  // entries 0 and 1 taken, a layer of index 5 gets e = 2 and slot 11, and layers[5] remembers the
  // 11.
  std::uint64_t e = 0;
  while (e < kLiveLayerCount && layers.slots[e] != kLiveSlotFree) ++e;
  if (e == kLiveLayerCount) return std::nullopt;
  const std::uint64_t slot = kLiveFirstSlot + e;

  LayerInstall installed = dsp_install_layer(dsp, slot, std::move(layer.stage));
  if (installed.status != kEngineOk) return std::nullopt;  // the layer goes with its table
  // Marked only once the engine has accepted the stage, so a refusal leaves the entry free for the
  // next install.
  layers.slots[e] = kLiveSlotInUse;

  // Moving from an optional leaves it engaged around a moved-from Chain, so the reset drops that
  // before the layer is stored.
  std::optional<Chain> chain = std::move(layer.chain);
  layer.chain.reset();
  const BusHeadSpec bus = layer.instrument.bus;
  const std::uint64_t index = layer.index;
  layers.layers[index].layer = std::make_unique<LiveLayer>(std::move(layer));
  layers.layers[index].slot = slot;
  if (!chain) return std::nullopt;
  return InstalledLayer{bus, slot, std::move(*chain)};
}

const LiveLayer* live_layer_at(const LiveLayers& layers, std::uint64_t index,
                               std::uint64_t generation) noexcept {
  // The index is tested before the array is touched. A layer with another generation counts as
  // absent, so an old pair gets null rather than whichever layer sits there now.
  if (index >= kLiveLayerCount) return nullptr;
  const LiveLayer* layer = layers.layers[index].layer.get();
  if (!layer || layer->generation != generation) return nullptr;
  return layer;
}

std::uint8_t layer_note_dispatch(const LiveLayer& layer, DspEngine& dsp, std::uint32_t voice_id,
                                 const NoteRecord& record, const PlayerValues& player,
                                 std::uint64_t group, std::uint64_t slot) noexcept {
  const CompiledInstrument& doc = layer.instrument;
  switch (doc.voice.family) {
    case VoiceFamily::Modal: {
      // The families here share two steps: a failed realize returns its own status before the
      // start call, so no voice starts on incomplete parameters.
      const auto params = realize_modal_note(doc, dsp.sample_rate, record, player);
      if (!params.ok()) return params.status;
      return dsp_start_layered(dsp, voice_id, record, params.value, group, slot);
    }
    case VoiceFamily::Tine: {
      const auto params = realize_tine_note(doc, dsp.sample_rate, record, player);
      if (!params.ok()) return params.status;
      return dsp_start_tine(dsp, voice_id, record, params.value, group, slot);
    }
    case VoiceFamily::Resonator: {
      // This lookup never loads tables. piano_tables_get must have finished loading them earlier,
      // or the note is answered with NotPrepared.
      const PianoModel* model = piano_tables_find(doc.voice.resonator.tables);
      if (!model) return engine_status(EngineError::NotPrepared);
      const auto params = realize_resonator_note(doc, dsp.sample_rate, record, player);
      if (!params.ok()) return params.status;
      return dsp_start_resonator(dsp, voice_id, record, params.value, *model, group, slot);
    }
    case VoiceFamily::Percussion: {
      const auto params = realize_percussion_note(doc, dsp.sample_rate, record, player);
      if (!params.ok()) return params.status;
      return dsp_start_percussion(dsp, voice_id, record, params.value, group, slot);
    }
    case VoiceFamily::Sampled: {
      const auto params = realize_sampled_note(doc, dsp.sample_rate, record, player);
      if (!params.ok()) return params.status;
      return dsp_start_sampled(dsp, voice_id, record, params.value, false, group, slot);
    }
    case VoiceFamily::Strings: {
      const auto params = realize_strings_note(doc, dsp.sample_rate, record, player);
      if (!params.ok()) return params.status;
      return dsp_start_strings(dsp, voice_id, record, params.value.layered, params.value.stage,
                               group, slot);
    }
    // The other families' realize steps are not in this build; their
    // documents do not compile, so no layer of theirs reaches this point.
    case VoiceFamily::Tonewheel:
      // Tonewheel notes need an OrganKeyContext, so live_note_start realizes and starts them
      // itself. A tonewheel layer passed straight to this function gets NotPrepared.
      break;
  }
  return engine_status(EngineError::NotPrepared);
}

std::uint8_t live_note_start(LiveLayers& layers, DspEngine& dsp, std::uint32_t voice_id,
                             std::uint64_t index, std::uint64_t generation,
                             const NoteRecord& record, const PlayerValues& player) noexcept {
  const LiveLayer* layer = live_layer_at(layers, index, generation);
  if (!layer) return engine_status(EngineError::NotPrepared);
  const std::uint64_t slot = layers.layers[index].slot;
  const CompiledInstrument& doc = layer->instrument;
  if (doc.voice.family == VoiceFamily::Tonewheel) {
    // A key struck while another organ note of the layer is held shares its
    // percussion. The voice keeps no percussion time of its own, so the
    // held note's onset stands for it.
    OrganKeyContext context;
    // Takes the first match in engine order, not the earliest onset. The voice must be an
    // unfinished organ voice of this slot in group 0, and the new onset must fall in its half-open
    // hold: for onset 100 and release start 500, new onsets 100 and 499 match and 500 does not.
    for (const VoiceEntry& entry : dsp.voices) {
      if (!entry.voice) continue;
      const Voice& v = *entry.voice;
      if (v.organ.tag == kOrganAbsent || v.state == kVoiceFinished || v.layer != slot ||
          v.group != 0 || !(v.onset <= record.onset && record.onset < v.release_start))
        continue;
      context.shared_start = v.onset;
      context.first_key = false;
      break;
    }
    const auto params = realize_tonewheel_note(doc, dsp.sample_rate, record, player, context);
    if (!params.ok()) return params.status;
    return dsp_start_tonewheel(dsp, voice_id, record, params.value, false, 0, 0, slot);
  }
  return layer_note_dispatch(*layer, dsp, voice_id, record, player, 0, slot);
}

std::uint8_t live_note_update(LiveLayers& layers, DspEngine& dsp, std::uint32_t voice_id,
                              std::uint64_t index, std::uint64_t generation,
                              const NoteRecord& record, const PlayerValues& player) noexcept {
  const LiveLayer* layer = live_layer_at(layers, index, generation);
  // A missing layer is no error here, unlike at note start: the voice simply gets no new values.
  if (!layer) return kEngineOk;
  const auto live = modal_live_params(layer->instrument, dsp.sample_rate, record, player);
  if (!live.ok()) return live.status;
  if (!live.value) return kEngineOk;
  return command_update(dsp, voice_id, *live.value);
}

std::uint8_t live_note_retarget(LiveLayers& layers, DspEngine& dsp, std::uint32_t voice_id,
                                std::uint64_t index, std::uint64_t generation,
                                const NoteRecord& record, const PlayerValues& player) noexcept {
  // The new key goes out first, and a refusal ends the call before the live values are recomputed
  // from the same record. With no matching layer the key change is still sent and its success
  // returned.
  const std::uint8_t status = command_retarget(dsp, voice_id, record.key);
  if (status != kEngineOk) return status;
  return live_note_update(layers, dsp, voice_id, index, generation, record, player);
}

namespace {

bool dsp_not_started(const DspEngine& dsp) noexcept { return dsp.clock == 0 && !dsp_any_live(dsp); }

std::uint8_t waveforms_if_needed(const CompiledInstrument& document, DspEngine& dsp) {
  if (!voice_needs_waveforms(document) || dsp.waveforms) return kEngineOk;
  return dsp_prepare_waveforms(dsp);
}

}  // namespace

std::uint8_t dsp_prepare_family(const CompiledInstrument& document, DspEngine& dsp,
                                std::span<const double> host_noise) {
  switch (document.voice.family) {
    case VoiceFamily::Modal: {
      const std::uint8_t w = waveforms_if_needed(document, dsp);
      if (w != kEngineOk) return w;
      const ModalVoiceSpec& modal = document.voice.modal;
      // A pool that already exists is kept, so only creating one requires that the clock is still
      // 0 and no voice is live.
      if (modal.partials && !dsp.partials) {
        if (!dsp_not_started(dsp)) return engine_status(EngineError::PreparationAfterStart);
        dsp.partials = partials_pool_new(dsp.sample_rate, 32);
      } else if (modal.bowed && !dsp.bowed) {
        if (!dsp_not_started(dsp)) return engine_status(EngineError::PreparationAfterStart);
        dsp.bowed = bowed_pool_new(dsp.sample_rate, 32);
      }
      return kEngineOk;
    }
    case VoiceFamily::Sampled:
    case VoiceFamily::Tonewheel:
      return waveforms_if_needed(document, dsp);
    case VoiceFamily::Resonator:
      return dsp_prepare_resonator(dsp);
    case VoiceFamily::Tine:
      return dsp_prepare_tine(dsp, host_noise, noise_source_key(document.voice.tine.hammer));
    case VoiceFamily::Strings:
      return dsp_prepare_strings(dsp, noise_source_key(document.voice.strings.noise));
    case VoiceFamily::Percussion:
      return dsp_prepare_percussion(dsp);
  }
  return engine_status(EngineError::NotPrepared);
}

}  // namespace vorn
