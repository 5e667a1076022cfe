// Construction, layer installation, admission, commands and the sustain pedal.
#include "dsp/src/dsp_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "dsp/src/sample_time.h"

namespace vorn {
namespace {

// A broken internal guarantee (an index inside a fixed table, a bank that
// admission made sure of): a programming error, not a reported status.
[[noreturn]] void invariant_failed() { std::abort(); }

bool is_live(const VoiceEntry& e) noexcept {
  return e.voice.has_value() && e.voice->state != kVoiceFinished;
}

// Compared with ==, so a NaN rate or gain makes a spec unequal even to itself, while -0 equals 0.
bool groups_eq(float r0, float g0, float r1, float g1, uint64_t n, float s0, float h0, float s1,
               float h1, uint64_t m) noexcept {
  return r0 == s0 && g0 == h0 && r1 == s1 && g1 == h1 && n == m;
}

uint8_t fail(EngineError e) noexcept { return engine_status(e); }

// The place of the first occupied entry with this id, or kEngineVoices.
uint64_t find_voice(const DspEngine& e, uint32_t id) noexcept {
  // The lowest match is the live one when an id is reused: a new voice takes the lowest free
  // place, which is at or below the place of any finished voice still carrying that id.
  for (uint64_t k = 0; k < kEngineVoices; ++k)
    if (e.voices[k].voice && e.voices[k].id == id) return k;
  return kEngineVoices;
}

bool needs_table_waveform(const Voice& v) noexcept {
  for (const SourceSlot& s : v.slots)
    if (s.present && s.waveform != kWaveformDirectSine) return true;
  return false;
}

// Moves place k to the newest end: 0, 1, 2 with k = 1 becomes 0, 2, 1. Dropping the old entry
// before appending keeps each place once, so the count cannot pass kEngineVoices.
void admission_order_push(DspEngine& e, uint64_t k) noexcept {
  uint64_t w = 0;
  for (uint64_t i = 0; i < e.admission_count; ++i)
    if (e.admission_order[i] != k) e.admission_order[w++] = e.admission_order[i];
  e.admission_order[w++] = static_cast<uint8_t>(k);
  e.admission_count = w;
}

// Restarts a layer's capture from nothing: oscillators and rings are cleared so that no sample of
// an earlier capture can be read.
void scope_create(DspEngine& e, uint64_t slot, uint8_t kind, const ScopeSpec& spec) noexcept {
  Scope& sc = (*e.scopes)[slot];
  sc.kind = kind;
  sc.capture = kScopePresent;
  for (WavetableOsc& o : sc.osc) o = WavetableOsc{};
  sc.spec = spec;
  // Whole blocks of 128 frames: a clock of 300 gives block 2.
  sc.start_block = e.clock / kScopeRing;
  for (auto& ring : sc.ring)
    for (float& x : ring) x = 0.0f;
}

}  // namespace

bool scope_spec_eq(const ScopeSpec& a, const ScopeSpec& b) noexcept {
  return groups_eq(a.osc0_rate, a.osc0_gain, a.osc1_rate, a.osc1_gain, a.count0, b.osc0_rate,
                   b.osc0_gain, b.osc1_rate, b.osc1_gain, b.count0) &&
         groups_eq(a.osc2_rate, a.osc2_gain, a.osc3_rate, a.osc3_gain, a.count1, b.osc2_rate,
                   b.osc2_gain, b.osc3_rate, b.osc3_gain, b.count1) &&
         a.channels == b.channels;
}

bool dsp_any_live(const DspEngine& e) noexcept {
  for (const VoiceEntry& v : e.voices)
    if (is_live(v)) return true;
  return false;
}

EngineResult<std::unique_ptr<DspEngine>> dsp_engine_new(double sample_rate) {
  if (!std::isfinite(sample_rate) || !(sample_rate > 0.0))
    return engine_fail<std::unique_ptr<DspEngine>>(EngineError::InvalidSampleRate);
  auto e = std::make_unique<DspEngine>();
  e->sample_rate = sample_rate;
  // Admission builds each note in this voice and aborts if it is missing.
  e->staging.voice = voice_new(sample_rate);
  return engine_ok(std::move(e));
}

const NoiseBurst* dsp_layer_noise_get(
    const std::optional<std::array<std::optional<NoiseBurst>, kLayerSlots>>& table,
    uint64_t slot) {
  if (slot >= kLayerSlots) invariant_failed();
  if (!table || !(*table)[slot]) return nullptr;
  return &*(*table)[slot];
}

LayerInstall dsp_install_layer(DspEngine& e, uint64_t slot, std::optional<NoiseBurst> noise) {
  auto refuse = [&](EngineError code) { return LayerInstall{fail(code), std::move(noise)}; };
  // The checks run before any change, so a refusal leaves the layer as it was and can hand the
  // caller's table back.
  if (slot >= kLayerSlots || (e.organ && slot == e.organ_layer))
    return refuse(EngineError::InvalidParameter);
  if (noise && !(noise->sample_rate == e.sample_rate))
    return refuse(EngineError::InvalidSampleRate);
  // Only live voices on this very layer block the change; other layers may go on playing.
  for (const VoiceEntry& v : e.voices)
    if (is_live(v) && v.voice->layer == slot) return refuse(EngineError::PreparationAfterStart);
  if (noise && !e.layer_noise) return refuse(EngineError::NotPrepared);

  // Forgetting the scope lets the next voice on the layer bring a different kind or spec, which
  // admission refuses while one is present.
  if (e.scopes) (*e.scopes)[slot].capture = kScopeAbsent;
  if (e.drawbars) (*e.drawbars)[slot] = DrawbarEntry{};
  LayerInstall done;
  if (e.layer_noise) {
    done.noise = std::move((*e.layer_noise)[slot]);
    (*e.layer_noise)[slot] = std::move(noise);
  }
  return done;
}

EngineResult<uint64_t> dsp_admit_voice(DspEngine& e, uint32_t id, const NoteRecord& note,
                                       uint64_t group, uint64_t slot,
                                       const LayeredNoteParams& params, PianoTone piano_tone,
                                       const VoiceStartPart& extra, bool route_to_cabinet,
                                       uint64_t cabinet) {
  using R = EngineResult<uint64_t>;
  // Only live voices count, so the id of a finished voice can be used again at once.
  for (const VoiceEntry& v : e.voices)
    if (is_live(v) && v.id == id) return engine_fail<uint64_t>(EngineError::DuplicateVoice);

  if (!e.staging.voice) invariant_failed();
  // The note is built and checked here, and a place is written only after the last step that can
  // fail, so a refusal leaves the sounding voices untouched.
  Voice& s = *e.staging.voice;
  e.staging.id = id;
  const double now = static_cast<double>(e.clock) / e.sample_rate;
  const uint8_t started = voice_start(s, note, slot, e.sample_rate, now, params, extra);
  if (started != kEngineOk) return R{0, started};
  s.group = group;

  const bool wants_samples = piano_tone.params != nullptr && (piano_tone.tone_only & 1u) == 0;
  if (piano_tone.params != nullptr) {
    EngineResult<PianoVoice> part;
    if (piano_tone.tone_only & 1u) {
      // The tone part alone needs no loaded samples, so it is built even when the arena is absent.
      part = piano_voice_tone_new(e.sample_rate, note.onset, *piano_tone.params);
    } else {
      if (!e.piano_samples) return engine_fail<uint64_t>(EngineError::NotPrepared);
      part = piano_voice_new(*e.piano_samples, e.sample_rate, e.clock, note.onset,
                             *piano_tone.params);
    }
    if (!part.ok()) return R{0, part.status};
    s.piano_samples = part.value;
  }

  const bool has_ice = s.ice.tag != kPartAbsent;
  const bool has_tine = s.tine.tag != kPartAbsent;
  const bool has_organ = s.organ.tag != kOrganAbsent;
  if (slot >= kLayerSlots) invariant_failed();
  // A layer's own noise table takes precedence over the shared one in the checks below.
  const NoiseBurst* own = dsp_layer_noise_get(e.layer_noise, slot);

  if (has_ice && !e.stage_noise) return engine_fail<uint64_t>(EngineError::NotPrepared);
  if (s.percussion.hold != kPercussionNone && !e.percussion)
    return engine_fail<uint64_t>(EngineError::NotPrepared);
  if (has_tine && !e.rhodes) return engine_fail<uint64_t>(EngineError::NotPrepared);
  if (has_organ && !e.organ_click && own == nullptr)
    return engine_fail<uint64_t>(EngineError::NotPrepared);
  // A layered voice reads its table waveforms from the engine's bank (a tine
  // part reads the stage's own); without one the render would have nothing
  // to read.
  if (!has_tine && (has_ice || needs_table_waveform(s)) && !e.waveforms)
    return engine_fail<uint64_t>(EngineError::NotPrepared);

  // The scope the voice needs of its layer: the tine stage's table for a
  // tine part, the waveform bank for an ice stage.
  const bool wants_scope = has_tine || has_ice;
  const uint8_t scope_kind = has_tine ? kScopeRhodes : kScopeWaveforms;
  // With neither part this refers to the ice stage's scope, which is then not read.
  const ScopeSpec& scope_spec = has_tine ? s.tine.voice.scope : s.ice.stage.scope;
  if (has_tine) {
    // The voice was set up for one particular noise burst, so its key has to equal that of the
    // table chosen for this layer.
    const NoiseBurstKey key =
        own != nullptr ? own->key : rhodes_bank_noise_key(e.rhodes->params);
    if (!noise_key_eq(s.tine.voice.noise_key, key))
      return engine_fail<uint64_t>(EngineError::NotPrepared);
  } else if (has_ice) {
    const NoiseBurstKey& key = own != nullptr ? own->key : e.stage_noise->request;
    if (!noise_key_eq(s.ice.stage.params.burst, key))
      return engine_fail<uint64_t>(EngineError::NotPrepared);
  }
  if (wants_scope) {
    if (!e.scopes) invariant_failed();
    // The layer's voices share one capture, so a voice may join an existing one only if kind and
    // spec both match.
    const Scope& sc = (*e.scopes)[slot];
    if (sc.capture == kScopePresent &&
        (sc.kind != scope_kind || !scope_spec_eq(sc.spec, scope_spec)))
      return engine_fail<uint64_t>(EngineError::InvalidParameter);
  }
  // A voice with a click needs a matching table. An organ prepared without click settings leaves
  // the key null and refuses it, unless the layer has its own.
  if (has_organ && s.organ.click_key.kind != kNoiseKindAbsent) {
    const NoiseBurstKey* key = nullptr;
    if (own != nullptr)
      key = &own->key;
    else if (e.organ_click && e.organ_click->settings)
      key = &*e.organ_click->settings;
    if (key == nullptr || !noise_key_eq(s.organ.click_key, *key))
      return engine_fail<uint64_t>(EngineError::InvalidParameter);
  }

  // A finished voice's place counts as free. Capacity is reported only when all 32 are live.
  uint64_t k = 0;
  while (k < kEngineVoices && is_live(e.voices[k])) ++k;
  if (k == kEngineVoices) return engine_fail<uint64_t>(EngineError::Capacity);

  if (has_tine) {
    if (k >= e.rhodes->lines.size()) invariant_failed();
    // Delay lines belong to places, so what the previous voice left in this one is cleared before
    // the new note uses it.
    tine_delay_line_clear(e.rhodes->lines[k]);
    if ((*e.scopes)[slot].capture != kScopePresent) scope_create(e, slot, scope_kind, scope_spec);
  }

  if (route_to_cabinet) {
    if (!e.organ) return engine_fail<uint64_t>(EngineError::NotPrepared);
    const uint8_t on = organ_destinations_activate(*e.organ, cabinet, e.clock);
    if (on != kEngineOk) return R{0, on};
    s.cabinet = CabinetRoute{1, cabinet};
  }

  // The hold comes last among the steps that can fail, so no later refusal has to give it back.
  if (wants_samples) {
    if (!e.piano_samples) invariant_failed();
    const uint8_t held = piano_voice_hold_samples(s.piano_samples, *e.piano_samples);
    if (held != kEngineOk) return R{0, held};
  }

  VoiceEntry& place = e.voices[k];
  place.id = id;
  // Copied rather than moved, since the staging voice must still be there for the next admission.
  place.voice = s;
  // One bit per place, so 32 places fill the mask exactly; place 5 sets 0x20.
  e.sounding_places |= uint32_t{1} << k;
  // The order decides for a voice with several parts: percussion comes before samples, then the
  // resonator, then the tine.
  e.place_family[k] = s.percussion.hold != kPercussionNone        ? kPlacePercussion
                      : s.piano_samples.tag != kPianoVoiceNone ? kPlaceSampled
                      : s.resonator.clear_event != kResonatorNone ? kPlaceResonator
                      : has_tine                                  ? kPlaceTine
                                                                  : kPlaceLayered;
  admission_order_push(e, k);
  // A tine voice has its scope by now, so only an ice voice can create one here.
  if (wants_scope && (*e.scopes)[slot].capture != kScopePresent)
    scope_create(e, slot, scope_kind, scope_spec);
  return engine_ok(k);
}

uint8_t voice_live_update(VoiceLadder& l, const LadderUpdate& u) noexcept {
  float* targets[5] = {&l.target_cutoff, &l.target_env_octaves, &l.target_resonance,
                       &l.target_drive, &l.target_output};
  for (int i = 0; i < 5; ++i)
    if ((u.flags >> i) & 1u) *targets[i] = u.values[i];
  // Flags are ORed so that a second update does not lose the first: 1 (cutoff) followed by 4
  // (resonance) leaves 5 pending.
  l.glide_flags |= u.flags;
  return u.flags;
}

void dsp_release_finished_samples(DspEngine& e) noexcept {
  if (!e.piano_samples) return;
  for (VoiceEntry& entry : e.voices) {
    if (!entry.voice || entry.voice->state != kVoiceFinished) continue;
    Voice& v = *entry.voice;
    if (v.piano_samples.tag != kPianoVoiceNone)
      piano_voice_release_samples(v.piano_samples, *e.piano_samples);
    if (v.percussion.hold != kPercussionNone) {
      if (v.percussion.hold == 1)
        piano_resources_release(*e.piano_samples, v.percussion.sample_generation,
                                v.percussion.sample_index);
      // Only the value 1 gives a sample back, so zeroing the field keeps a second pass from
      // releasing it again.
      v.percussion.hold = 0;
    }
  }
}

uint8_t dsp_command(DspEngine& e, const EngineCommand& c) noexcept {
  dsp_release_finished_samples(e);
  // These two address the organ and carry a setting in voice_id, so they have to be handled before
  // the voice lookup.
  if (c.code == kCommandScannerSetting || c.code == kCommandRotarySpeed) {
    if (!e.organ) return fail(EngineError::NotPrepared);
    return c.code == kCommandScannerSetting
               ? organ_destinations_set_scanner(*e.organ, c.voice_id)
               : organ_destinations_set_rotary_speed(*e.organ, c.voice_id);
  }

  const uint64_t k = find_voice(e, c.voice_id);
  if (k == kEngineVoices) return fail(EngineError::UnknownVoice);
  Voice& v = *e.voices[k].voice;
  const double now = static_cast<double>(e.clock) / e.sample_rate;

  switch (c.code) {
    case kCommandRelease: {
      // Without a time of its own the release happens at the engine clock, in seconds.
      const double t = c.has_time ? c.value : now;
      if (!std::isfinite(t)) return fail(EngineError::InvalidParameter);
      voice_release(v, t, t);
      break;
    }
    case kCommandDamp:
      voice_damp(v, now);
      break;
    case kCommandPitchBend: {
      if (!std::isfinite(c.value)) return fail(EngineError::InvalidParameter);
      if (v.piano_samples.tag == kPianoVoiceNone) {
        voice_set_bend(v, c.value, e.clock, e.sample_rate);
        break;
      }
      // A sampled voice bends only while it plays.
      if (v.state != kVoicePlaying) break;
      // Sampled voices bend by at most two semitones either way: 5 becomes 2. Other voices are
      // handed the value unclamped.
      const double bend = std::clamp(c.value, -2.0, 2.0);
      const uint8_t s = piano_voice_apply(v.piano_samples, bend);
      if (s != kEngineOk) return s;
      // Recorded only once the sampled part has accepted the bend, so the two stay in agreement.
      v.bend = bend;
      break;
    }
    case kCommandLevel: {
      const float level = static_cast<float>(c.value);
      // Tested after narrowing to float, so a double beyond its range, such as 1e300, is refused
      // as well.
      if (!std::isfinite(level)) return fail(EngineError::InvalidParameter);
      voice_set_level(v, level, e.clock, e.sample_rate);
      break;
    }
    case kCommandKill:
      // Only marks the voice: its sample holds are given back by a later
      // dsp_release_finished_samples.
      v.state = kVoiceFinished;
      break;
    case kCommandRetarget: {
      if (!std::isfinite(c.value) || v.ladder.tag == kLadderNone)
        return fail(EngineError::InvalidParameter);
      const double g = static_cast<double>(v.ladder.glide);
      // A glide that is NaN or under 1 ms counts as 1 ms, which keeps the division below away from
      // zero.
      const double time = std::isnan(g) || g < 0.001 ? 0.001 : g;
      // In cents from the base key: key 64 over base 60 gives 400.
      v.glide_target = static_cast<float>((c.value - v.ladder.base_key) * 100.0);
      // One-pole step with a time constant of a third of the glide, so about 95% of the way is
      // covered in the glide time. At 48000 Hz and 0.3 s that is 4800 samples, a step of about
      // 0.00021.
      v.glide_coeff = static_cast<float>(1.0 - std::exp(-1.0 / (e.sample_rate * time / 3.0)));
      break;
    }
    case kCommandUpdate:
      if (v.ladder.tag != kLadderNone && c.ladder.flags != 0) voice_live_update(v.ladder, c.ladder);
      // Bowed sections are stored by place, so the voice's index also selects its section.
      if (v.has_bowed == 1 && c.bowed.flags != 0 && e.bowed && k < e.bowed->size())
        bowed_live_update((*e.bowed)[k], c.bowed);
      break;
    default:
      invariant_failed();
  }
  return kEngineOk;
}

void dsp_set_sustain(DspEngine& e, bool down) noexcept {
  const double now = static_cast<double>(e.clock) / e.sample_rate;
  // Acts only on the change from up to down; a repeated down does not lift the dampers again.
  if (down && !e.sustain && e.resonators) {
    // The pedal going down raises the dampers that released voices landed,
    // so their strings ring on.
    for (uint64_t k = 0; k < kEngineVoices; ++k) {
      if (!is_live(e.voices[k])) continue;
      ResonatorHandle& r = e.voices[k].voice->resonator;
      if (r.clear_event == kResonatorNone || !r.damper_set || r.retired) continue;
      if (k >= e.resonators->slots.size()) invariant_failed();
      if (!resonator_voices_is_active(*e.resonators, k)) continue;
      resonator_voices_lift_damper(*e.resonators, k);
      r.damper_set = 0;
    }
  }
  for (VoiceEntry& entry : e.voices) {
    if (!is_live(entry) || entry.voice->tine.tag == kPartAbsent) continue;
    Voice& v = *entry.voice;
    // Voices whose tine part reports no caught damper keep their times.
    if (!tine_voice_set_pedal(v.tine.voice, down, now)) continue;
    // The pedal caught a falling damper: the voice lasts until the new fall
    // is silent.
    const double t = tine_voice_time_to_silence(v.tine.voice, now, v.release) + 0.1;
    if (std::isnan(t)) continue;
    for (SourceSlot& s : v.slots) {
      if (!std::isfinite(s.release_time)) continue;
      // Times are only ever extended, and the sample index is recomputed with them so that both
      // name the same moment.
      s.release_time = std::max(s.release_time, t);
      s.release_index = sample_index_at(s.release_time, v.sample_rate);
    }
    if (std::isfinite(v.end_time)) v.end_time = std::max(v.end_time, t);
  }
  // Stored last, because the resonator step above compares the new position with the old one.
  e.sustain = down ? 1 : 0;
}

}  // namespace vorn
