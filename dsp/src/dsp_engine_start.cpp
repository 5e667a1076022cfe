// One start per voice family: check the family's record, build what the
// admission expects, admit, then wire the voice into the family's pools.
// Audio thread; allocates nothing (every record is built on the stack).
#include <cmath>

#include "dsp/src/dsp_engine.h"
#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/voice_checks.h"

namespace vorn {
namespace {

uint8_t fail(EngineError e) noexcept { return engine_status(e); }

// Guards every start runs first; 255 when they pass. Held samples of finished
// voices would be released before them, but no sample arena exists here.
uint8_t preamble(const DspEngine& e, uint64_t group, uint64_t slot) noexcept {
  if (slot >= kLayerSlots) return fail(EngineError::InvalidParameter);
  if (group >= e.group_count) return fail(EngineError::InvalidParameter);
  return kEngineOk;
}

double note_hz(const NoteRecord& note) noexcept {
  return 440.0 * std::pow(2.0, (note.key - 69.0) / 12.0);
}

EngineResult<uint64_t> admit(DspEngine& e, uint32_t id, const NoteRecord& note, uint64_t group,
                             uint64_t slot, const LayeredNoteParams& p,
                             const VoiceStartPart& part = VoiceStartPart{},
                             bool route_to_cabinet = false, uint64_t cabinet = 0) {
  return dsp_admit_voice(e, id, note, group, slot, p, PianoTone{}, part, route_to_cabinet,
                         cabinet);
}

}  // namespace

uint8_t dsp_start_layered(DspEngine& e, uint32_t id, const NoteRecord& note,
                          const LayeredNoteParams& p, uint64_t group, uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  if (p.organ.tag != kOrganAbsent) return fail(EngineError::InvalidParameter);
  for (int i = 0; i < kVoiceSlots; ++i)
    if (((p.active_slots >> i) & 1u) && p.slots[i].waveform != kWaveformDirectSine &&
        !e.waveforms)
      return fail(EngineError::NotPrepared);

  if (p.partials.pickup_tag != kPartialsAbsent) {
    if (!partials_params_ok(p.partials)) return fail(EngineError::InvalidParameter);
    if (!e.partials) return fail(EngineError::NotPrepared);
    const auto k = admit(e, id, note, group, slot, p);
    if (!k.ok()) return k.status;
    if (k.value < e.partials->size())
      partials_start((*e.partials)[k.value], p.partials, note_hz(note), note.onset);
    return kEngineOk;
  }
  if (p.bowed_present) {
    if (!bowed_params_ok(p.bowed)) return fail(EngineError::InvalidParameter);
    if (!e.bowed) return fail(EngineError::NotPrepared);
    const auto k = admit(e, id, note, group, slot, p);
    if (!k.ok()) return k.status;
    if (k.value < e.bowed->size())
      bowed_section_start((*e.bowed)[k.value], p.bowed, note_hz(note), note.onset);
    return kEngineOk;
  }
  const auto k = admit(e, id, note, group, slot, p);
  if (!k.ok()) return k.status;
  // Retarget glides are measured from the key the note started on.
  Voice& v = *e.voices[k.value].voice;
  if (v.ladder.tag != kLadderNone) v.ladder.base_key = note.key;
  return kEngineOk;
}

uint8_t dsp_start_tonewheel(DspEngine& e, uint32_t id, const NoteRecord& note,
                            const LayeredNoteParams& p, bool route_to_cabinet, uint64_t cabinet,
                            uint64_t group, uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  if (p.organ.tag == kOrganAbsent || !tonewheel_part_ok(p.organ, p.active_slots))
    return fail(EngineError::InvalidParameter);
  if (p.contact_timing_present && !tonewheel_params_block_ok(p.contact_timing))
    return fail(EngineError::InvalidParameter);
  const auto k = admit(e, id, note, group, slot, p, VoiceStartPart{}, route_to_cabinet, cabinet);
  return k.status;
}

uint8_t dsp_start_strings(DspEngine& e, uint32_t id, const NoteRecord& note,
                          const LayeredNoteParams& p, const IceStageParams& stage,
                          uint64_t group, uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  if (p.organ.tag != kOrganAbsent || p.active_slots != 0x1FF)
    return fail(EngineError::InvalidParameter);
  for (int i = 0; i < 8; ++i)
    if (p.slots[i].waveform == kWaveformDirectSine) return fail(EngineError::InvalidParameter);
  if (p.slots[8].waveform != kWaveformDirectSine) return fail(EngineError::InvalidParameter);
  if (!blocks_params_is_valid(stage)) return fail(EngineError::InvalidParameter);
  VoiceStartPart part;
  part.kind = kPartIce;
  part.ice = &stage;
  return admit(e, id, note, group, slot, p, part).status;
}

uint8_t dsp_start_tine(DspEngine& e, uint32_t id, const NoteRecord& note,
                       const TineNoteParams& params, uint64_t group, uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  if (!tine_params_is_valid(params)) return fail(EngineError::InvalidParameter);
  VoiceStartPart part;
  part.kind = kPartTine;
  part.tine = &params;
  const auto k = admit(e, id, note, group, slot, tine_layered_params(params), part);
  if (!k.ok()) return k.status;
  Voice& v = *e.voices[k.value].voice;
  if (v.tine.tag != kPartAbsent) tine_voice_set_pedal(v.tine.voice, e.sustain != 0, note.onset);
  // An earlier note of exactly this key on this layer gives way to the new one.
  for (uint64_t j = 0; j < kEngineVoices; ++j) {
    if (j == k.value || !e.voices[j].voice) continue;
    Voice& w = *e.voices[j].voice;
    if (w.state == kVoiceFinished || w.layer != v.layer || w.group != v.group ||
        w.tine.tag == kPartAbsent || !(w.tine.voice.key == note.key))
      continue;
    tine_voice_restrike(w.tine.voice, note.onset);
  }
  return kEngineOk;
}

uint8_t dsp_start_sampled(DspEngine& e, uint32_t id, const NoteRecord& note,
                          const SampledNoteParams& params, bool tone_only, uint64_t group,
                          uint64_t slot) noexcept {
  (void)id, (void)note, (void)params, (void)tone_only;
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  // Sampled playback and its resource arena are not part of this build.
  return fail(EngineError::NotPrepared);
}

uint8_t dsp_start_resonator(DspEngine& e, uint32_t id, const NoteRecord& note,
                            const ResonatorNoteParams& params, const PianoModel& model,
                            uint64_t group, uint64_t slot) noexcept {
  (void)id, (void)note, (void)params, (void)model;
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  // The resonator voices come with the resonator piano generator.
  return fail(EngineError::NotPrepared);
}

uint8_t dsp_start_percussion(DspEngine& e, uint32_t id, const NoteRecord& note,
                             const PercussionNoteParams& params, uint64_t group,
                             uint64_t slot) noexcept {
  (void)id, (void)note, (void)params;
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  // Drum pads and their voice pool come with the drum-kit family.
  return fail(EngineError::NotPrepared);
}

}  // namespace vorn
