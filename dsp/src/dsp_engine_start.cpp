// One start per voice family: check the family's record, build what the
// admission expects, admit, then wire the voice into the family's pools.
// Audio thread; allocates nothing (every record is built on the stack).
#include <algorithm>
#include <cmath>

#include "dsp/src/dsp_engine.h"
#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/sample_time.h"
#include "dsp/src/voice_checks.h"

namespace vorn {
namespace {

// Codes run from 0 to 8, so a failure can never be mistaken for kEngineOk, which is 255.
uint8_t fail(EngineError e) noexcept { return engine_status(e); }

// Guards every start runs first, after the held samples of finished voices
// are let go; 255 when they pass.
uint8_t preamble(DspEngine& e, uint64_t group, uint64_t slot) noexcept {
  // Runs before the range checks, so even a start that is then refused lets go of the finished
  // voices' samples.
  dsp_release_finished_samples(e);
  if (slot >= kLayerSlots) return fail(EngineError::InvalidParameter);
  if (group >= e.group_count) return fail(EngineError::InvalidParameter);
  return kEngineOk;
}

// The general parameters of a voice whose sound comes from an engine pool:
// slot 0 alone, idle, under the record's envelope and an open low-pass.
LayeredNoteParams pool_voice_params(double attack, double level, double release) noexcept {
  LayeredNoteParams p;
  // All slots get the same values, but only slot 0 plays: active_slots is a bit mask in which bit
  // i stands for slot i, and 1 sets bit 0 alone.
  for (ModeSlot& s : p.slots) s = ModeSlot{1.0, 1.0, 0.0, kInf, 0.0, 0.0, 0.0f, 255, 0};
  p.active_slots = 1;
  p.attack = attack;
  p.level = level;
  p.release = release;
  p.cutoff = 20000.0;
  p.q = 0.707;
  return p;
}

// A per-note seed from a family constant and the note's start sample.
uint32_t note_seed(uint64_t m, double onset, double sample_rate) noexcept {
  // The same m and start sample always give the same seed, so a render can be repeated exactly.
  // The added constant keeps m = 0 at sample 0 from staying zero, since the shifts and
  // multiplications below turn 0 into 0. Unsigned overflow wraps by design, and the low 32 bits
  // are returned.
  uint64_t z = (m ^ sample_index_at(onset, sample_rate)) + 0x9E3779B97F4A7C15ull;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  return static_cast<uint32_t>(z ^ (z >> 31));
}

// Equal temperament around key 69 at 440 Hz: key 81 gives 440 * 2^(12/12) = 880 Hz and key 57
// gives 220 Hz. Fractional keys fall in between.
double note_hz(const NoteRecord& note) noexcept {
  return 440.0 * std::pow(2.0, (note.key - 69.0) / 12.0);
}

// Forwards to dsp_admit_voice with an empty PianoTone, for the families that carry no
// sampled-piano tone. On success the result's value is the voice's index in e.voices.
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
  // Organ records are refused here because dsp_start_tonewheel is the start that checks them.
  if (p.organ.tag != kOrganAbsent) return fail(EngineError::InvalidParameter);
  // Only slots whose bit is set are examined, so an inactive slot may hold any waveform. Every
  // waveform but the direct sine needs the engine's tables.
  for (int i = 0; i < kVoiceSlots; ++i)
    if (((p.active_slots >> i) & 1u) && p.slots[i].waveform != kWaveformDirectSine &&
        !e.waveforms)
      return fail(EngineError::NotPrepared);

  // Partials are tried before bowed, so a record with both starts only the partials pool here.
  // Record and pool are checked before admission, so a refusal at this point leaves no admitted
  // voice behind.
  if (p.partials.pickup_tag != kPartialsAbsent) {
    if (!partials_params_ok(p.partials)) return fail(EngineError::InvalidParameter);
    if (!e.partials) return fail(EngineError::NotPrepared);
    const auto k = admit(e, id, note, group, slot, p);
    if (!k.ok()) return k.status;
    // The index that admission returned also selects the pool entry, so voice k plays from
    // partials entry k. The bowed branch follows the same rule.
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
  // Written after admission, because the ladder belongs to the admitted voice and not to the
  // caller's record.
  if (v.ladder.tag != kLadderNone) v.ladder.base_key = note.key;
  return kEngineOk;
}

uint8_t dsp_start_tonewheel(DspEngine& e, uint32_t id, const NoteRecord& note,
                            const LayeredNoteParams& p, bool route_to_cabinet, uint64_t cabinet,
                            uint64_t group, uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  // The opposite of the layered start: an organ record is required, and it is checked together
  // with the mask of active slots.
  if (p.organ.tag == kOrganAbsent || !tonewheel_part_ok(p.organ, p.active_slots))
    return fail(EngineError::InvalidParameter);
  if (p.contact_timing_present && !tonewheel_params_block_ok(p.contact_timing))
    return fail(EngineError::InvalidParameter);
  const auto k = admit(e, id, note, group, slot, p, VoiceStartPart{}, route_to_cabinet, cabinet);
  // Admission is the last step here, so its status is already the answer: 255 on success,
  // otherwise the error code.
  return k.status;
}

uint8_t dsp_start_strings(DspEngine& e, uint32_t id, const NoteRecord& note,
                          const LayeredNoteParams& p, const IceStageParams& stage,
                          uint64_t group, uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  // 0x1FF sets bits 0 to 8, so exactly nine slots must be active. The checks below then want slots
  // 0 to 7 on something other than the direct sine and slot 8 on the direct sine.
  if (p.organ.tag != kOrganAbsent || p.active_slots != 0x1FF)
    return fail(EngineError::InvalidParameter);
  for (int i = 0; i < 8; ++i)
    if (p.slots[i].waveform == kWaveformDirectSine) return fail(EngineError::InvalidParameter);
  if (p.slots[8].waveform != kWaveformDirectSine) return fail(EngineError::InvalidParameter);
  if (!blocks_params_is_valid(stage)) return fail(EngineError::InvalidParameter);
  VoiceStartPart part;
  part.kind = kPartIce;
  // Points at the caller's record without copying it, so stage has to outlive the admission call.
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
  // A note struck while the pedal is already down must start with it down, so the engine's current
  // sustain state is applied at the note's own onset.
  if (v.tine.tag != kPartAbsent) tine_voice_set_pedal(v.tine.voice, e.sustain != 0, note.onset);
  // An earlier note of exactly this key on this layer gives way to the new one.
  for (uint64_t j = 0; j < kEngineVoices; ++j) {
    // The new voice matches its own key, layer and group, so it has to be skipped or it would
    // restrike itself.
    if (j == k.value || !e.voices[j].voice) continue;
    Voice& w = *e.voices[j].voice;
    // Keys are compared exactly, without rounding: a note on key 60.5 leaves one on key 60 alone.
    // Finished voices, other layers or groups and voices without a tine part are passed over too.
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
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  if (!sampled_note_is_valid(params)) return fail(EngineError::InvalidParameter);
  if (tone_only && !e.piano_samples) return fail(EngineError::NotPrepared);
  // One source entry per sample that sounds; the sound itself is the
  // sampled-piano part's.
  LayeredNoteParams general;
  // There are two gains, so the loop below relies on sample_count being at most 2.
  const double gains[2] = {params.first_gain, params.second_gain};
  uint32_t sounding = 0;
  for (uint64_t k = 0; k < params.sample_count; ++k) sounding += gains[k] >= 0.001 ? 1 : 0;
  for (ModeSlot& s : general.slots) s = ModeSlot{0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0f, 255, 0};
  // Sets the lowest bits, one per counted sample: gains 0.8 and 0.0005 count one and give mask 1,
  // two audible gains give 3, and none gives 0. Only the number matters, so a lone audible second
  // sample also occupies slot 0.
  general.active_slots = (uint32_t{1} << sounding) - 1;
  general.attack = params.attack;
  general.level = params.level;
  general.release = params.release;
  general.cutoff = params.cutoff;
  general.q = params.q;
  // Holds a pointer to the caller's params. This start calls dsp_admit_voice directly because
  // admit always passes an empty tone.
  const PianoTone tone{&params, static_cast<uint8_t>(tone_only ? 1 : 0)};
  const auto admitted =
      dsp_admit_voice(e, id, note, group, slot, general, tone, VoiceStartPart{}, false, 0);
  return admitted.status;
}

uint8_t dsp_start_resonator(DspEngine& e, uint32_t id, const NoteRecord& note,
                            const ResonatorNoteParams& params, const PianoModel& model,
                            uint64_t group, uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  if (!resonator_voice_params_is_valid(params)) return fail(EngineError::InvalidParameter);
  if (!e.resonators) return fail(EngineError::NotPrepared);
  // Built before admission, so that a filter failure returns without having taken a voice. The
  // result is used by the strike at the end.
  const auto filters = resonator_voice_filter_new(e.sample_rate, params);
  if (!filters.ok()) return filters.status;

  LayeredNoteParams general = pool_voice_params(params.attack, params.level, params.release);
  // Without this bit the voice keeps the 20000 Hz cutoff and q of 0.707 from pool_voice_params.
  if (params.has_lowpass & 1u) {
    general.cutoff = params.cutoff;
    general.q = params.q;
  }
  VoiceStartPart part;
  part.kind = kPartResonator;
  part.damper_values[0] = params.damper;
  part.damper_values[1] = params.lift;
  const auto admitted = admit(e, id, note, group, slot, general, part);
  if (!admitted.ok()) return admitted.status;
  const uint64_t k = admitted.value;
  Voice& v = *e.voices[k].voice;
  const bool has_part = v.resonator.clear_event != kResonatorNone;

  const std::optional<uint8_t> key = midi_key_round(note.key);
  // 255 marks a voice whose key has no MIDI number. Such a note also links to no earlier voice,
  // since the loop below requires a key.
  if (has_part) v.resonator.bank_key = key ? *key : 255;

  // An earlier, still sounding voice of the key follows the new one: its
  // strings are handed over once the two can merge. Its damper is raised
  // again, as a re-strike lifts it.
  bool linked = false;
  for (uint64_t j = 0; j < kEngineVoices; ++j) {
    if (j == k || !e.voices[j].voice) continue;
    Voice& w = *e.voices[j].voice;
    ResonatorHandle& r = w.resonator;
    if (w.state == kVoiceFinished || r.clear_event == kResonatorNone) continue;
    // Done before the key and layer tests: a voice still linked to an earlier use of this id must
    // not end up tied to the new note.
    if (r.link_id == id) r.link_id = 0;
    if (!key || r.retired || w.group != group || w.layer != slot || r.bank_key != *key) continue;
    if (!resonator_voices_is_active(*e.resonators, j)) continue;
    if (r.damper_set == 1) {
      resonator_voices_lift_damper(*e.resonators, j);
      r.damper_set = 0;
    }
    // The link is the new note's id, not its index. Several earlier voices can get the same link,
    // as the loop does not stop at the first match.
    r.link_id = id;
    linked = true;
  }
  if (linked && has_part) v.resonator.single_step = 1;

  if (params.sympathy > 0.0 && e.open_strings && !e.open_strings->empty()) {
    std::vector<OpenStrings>& banks = *e.open_strings;
    // The first pass looks for the bank this group and slot already own, so that the notes of one
    // layer share its strings.
    uint64_t b = 0;
    while (b < banks.size() && !(banks[b].owner_assigned == 1 && banks[b].owner_group == group &&
                                 banks[b].owner_slot == slot))
      ++b;
    if (b == banks.size()) {
      // Otherwise the first bank that has no owner or is not ringing is taken. If bank 0 rings for
      // another layer and bank 1 is unassigned, b becomes 1; if all are owned and ringing, b
      // reaches the size and the note goes without a bank.
      b = 0;
      while (b < banks.size() && banks[b].owner_assigned != 0 && (banks[b].ringing & 1u)) ++b;
    }
    if (b < banks.size() && has_part) {
      OpenStrings& bank = banks[b];
      // Reset only on a change of owner; resetting for each note would cut off what the layer's
      // earlier notes left ringing.
      if (!(bank.owner_assigned == 1 && bank.owner_group == group && bank.owner_slot == slot)) {
        open_strings_reset(bank);
        bank.owner_assigned = 1;
        bank.owner_group = group;
        bank.owner_slot = slot;
      }
      // Compares the model's address, not its contents, so the bank is tuned again only when a
      // different model object comes in.
      if (bank.tuned_for != &model) open_strings_tune(bank, model);
      // The bank is shared, so the latest note's sympathy and lift replace those of earlier notes.
      bank.sympathy = static_cast<float>(params.sympathy);
      bank.base_pedal = static_cast<float>(params.lift);
      v.resonator.bank = static_cast<uint8_t>(b);
    }
  }

  // Spreads neighbouring keys far apart, so notes of a chord that start on the same sample get
  // different seeds.
  const uint64_t m = key ? uint64_t{*key} * 0x9E3779B97F4A7C15ull : 0;
  resonator_voices_strike(*e.resonators, k, &model, key.has_value(), key.value_or(0),
                          params.velocity, params.hardness, params.felt, params.centre,
                          note_seed(m, note.onset, e.sample_rate), filters.value);
  return kEngineOk;
}

uint8_t dsp_start_percussion(DspEngine& e, uint32_t id, const NoteRecord& note,
                             const PercussionNoteParams& params, uint64_t group,
                             uint64_t slot) noexcept {
  if (const uint8_t s = preamble(e, group, slot); s != kEngineOk) return s;
  if (!percussion_note_params_ok(params)) return fail(EngineError::InvalidParameter);
  // A key no pad answers would hold a voice place that plays nothing.
  if (!params.sounding) return fail(EngineError::InvalidParameter);
  if (!e.percussion) return fail(EngineError::NotPrepared);
  PercussionSampleStart sample;
  if (params.has_sample && e.piano_samples) {
    const PianoResourceSlot* found = piano_resources_find_ready(
        *e.piano_samples, params.sample.generation, params.sample.index);
    if (found != nullptr) {
      sample.ref = params.sample;
      // The length is taken from the left channel; the presence of a right one decides between
      // stereo and mono.
      sample.frames = found->left.size();
      sample.layout = found->right ? kSampleStereo : kSampleMono;
    }
  }

  VoiceStartPart part;
  part.kind = kPartPercussion;
  part.pad = params.note;
  part.choke_group = params.choke;
  const auto k = admit(e, id, note, group, slot,
                       pool_voice_params(params.attack, params.level, params.release), part);
  if (!k.ok()) return k.status;

  // A sample that cannot be held is left out; the hit still plays.
  const bool held = sample.layout != kSampleNone &&
                    piano_resources_hold(*e.piano_samples, params.sample.generation,
                                         params.sample.index) == kEngineOk;
  // The hold is attempted only after admission, so a refused start holds nothing. Clearing the
  // layout before the trigger keeps the pad from reading a sample that could be taken away.
  if (!held) sample.layout = kSampleNone;
  const uint64_t m = uint64_t{params.note} * 0xD1B54A32D192ED03ull;
  percussion_voices_trigger(*e.percussion, k.value, &params.pad, sample, params.velocity,
                            note_seed(m, note.onset, e.sample_rate));
  e.strike_count += 1;
  // Taking the minimum can only bring the check forward: with one due at sample 48000, a hit at
  // 24000 moves it to 24000, while a hit at 60000 leaves it.
  e.next_choke_check = std::min(e.next_choke_check, sample_index_at(note.onset, e.sample_rate));
  if (e.voices[k.value].voice) {
    PercussionHandle& h = e.voices[k.value].voice->percussion;
    if (h.hold != kPercussionNone) {
      h.serial = e.strike_count;
      // The generation and index below are stored either way; this flag says whether they name a
      // sample the voice really holds.
      h.hold = held ? 1 : 0;
      h.sample_generation = params.sample.generation;
      h.sample_index = params.sample.index;
    }
  }
  return kEngineOk;
}

}  // namespace vorn
