// One stereo frame of the whole voice engine: the shared generators in use,
// every voice place by family, then the clock. Audio thread; allocates
// nothing and touches only what is in use.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "dsp/src/dsp_engine.h"
#include "dsp/src/voice_ladder.h"
#include "dsp/src/voice_render.h"

namespace vorn {
namespace {

[[noreturn]] void invariant_failed() { std::abort(); }

constexpr double kTwoPi = 6.283185307179586;
constexpr uint64_t kMotorGroupBase = 21;

const DrawbarEntry* drawbar_entry(const DspEngine& e, const Voice& v) noexcept {
  if (!e.drawbars) return nullptr;
  const auto& table = *e.drawbars;
  if (v.group <= 5 && table[kMotorGroupBase + v.group].active)
    return &table[kMotorGroupBase + v.group];
  if (v.layer >= kLayerSlots) invariant_failed();
  return table[v.layer].active ? &table[v.layer] : nullptr;
}

// `values` holds each active motor's output of this frame.
float motor_value(const DspEngine& e, const Voice& v, const float* values) noexcept {
  if (v.group <= 5 && e.motors[kMotorGroupBase + v.group].active)
    return values[kMotorGroupBase + v.group];
  if (v.layer < kLayerSlots && e.motors[v.layer].active) return values[v.layer];
  return 0.0f;
}

// What a layered voice at place k reads of the engine this frame.
struct LayeredInputs {
  VoiceBanks banks;
  const float* drawbars = nullptr;
  const Tonewheels* wheels = nullptr;
  PartialsState* partials = nullptr;
  BowedSection* bowed = nullptr;
  float motor = 0.0f;
};

LayeredInputs layered_inputs(DspEngine& e, uint64_t k, const Voice& v,
                             const float* motors) noexcept {
  LayeredInputs in;
  VoiceBanks& banks = in.banks;
  if (e.waveforms) banks.waveforms = e.waveforms->data();
  const NoiseBurst* own = v.layer < kLayerSlots ? dsp_layer_noise_get(e.layer_noise, v.layer)
                                                : nullptr;
  if (own != nullptr)
    banks.click = std::span<const float>(own->values);
  else if (e.organ_click && e.organ_click->settings)
    banks.click = std::span<const float>(e.organ_click->table);

  if (v.ice.tag != kPartAbsent && e.stage_noise) {
    // Admission made sure of the bank, the layer's scope and that a layer
    // table, when there is one, was built from the stage's own burst.
    banks.ice = &*e.stage_noise;
    banks.stage_noise = own != nullptr ? std::span<const float>(own->values)
                                       : std::span<const float>(e.stage_noise->burst);
    if (e.scopes && v.layer < kLayerSlots) {
      const Scope& scope = (*e.scopes)[v.layer];
      if (scope.capture == kScopePresent) {
        banks.tape_motion[0] = scope.ring[0];
        banks.tape_motion[1] = scope.ring[1];
      }
    }
  }

  const DrawbarEntry* bars = drawbar_entry(e, v);
  in.drawbars = bars != nullptr ? bars->current : nullptr;
  in.partials = e.partials && k < e.partials->size() ? &(*e.partials)[k] : nullptr;
  in.bowed = e.bowed && k < e.bowed->size() ? &(*e.bowed)[k] : nullptr;
  in.wheels = e.tonewheels ? &*e.tonewheels : nullptr;
  in.motor = motor_value(e, v, motors);
  return in;
}

// A layered voice's frame to the output or to its cabinet.
void route_layered(DspEngine& e, const Voice& v, const std::optional<SamplePair>& pair,
                   float out[2]) noexcept {
  if (v.wheel_scale >= 0.0f && v.state != kVoiceFinished) e.wheels_wanted = 1;
  if (!pair) return;
  if (v.cabinet.routed) {
    // The cabinet takes the voice's left sample as its mono input.
    if (!e.organ) invariant_failed();
    if (organ_destinations_feed(*e.organ, v.cabinet.cabinet, pair->left) != kEngineOk)
      invariant_failed();
    return;
  }
  out[0] += pair->left;
  out[1] += pair->right;
}

// Modal, strings and tonewheel voices.
void render_layered(DspEngine& e, uint64_t k, Voice& v, const float* motors,
                    float out[2]) noexcept {
  const LayeredInputs in = layered_inputs(e, k, v, motors);
  route_layered(e, v,
                voice_render_frame(v, e.clock, e.sample_rate, in.banks, in.motor, in.drawbars,
                                   in.wheels, in.partials, in.bowed),
                out);
}

// Every layered voice with a ladder renders up to it, then all their ladders
// run side by side: one voice's ladder is a chain of dependent divisions,
// many fill the vector units. No voice reads another's state, so rendering
// these ahead of the places before them changes nothing they give.
void ladders_ahead(DspEngine& e, const float* motors, uint32_t run) noexcept {
  LadderFrame& f = e.ladders;
  f.places = 0;
  f.sourced = 0;
  f.count = 0;
  if (!e.ladders_side_by_side) return;
  for (uint32_t places = e.sounding_places & ~run; places != 0; places &= places - 1) {
    const uint64_t k = static_cast<uint64_t>(std::countr_zero(places));
    Voice* v = e.voices[k].voice ? &*e.voices[k].voice : nullptr;
    if (v == nullptr || e.place_family[k] != kPlaceLayered || v->state == kVoiceFinished ||
        v->tine.tag != kPartAbsent || v->ladder.tag == kLadderNone)
      continue;
    const uint32_t bit = uint32_t{1} << k;
    f.places |= bit;
    const LayeredInputs in = layered_inputs(e, k, *v, motors);
    const auto source = voice_frame_source(*v, e.clock, e.sample_rate, in.banks, in.motor,
                                           in.drawbars, in.wheels, in.partials, in.bowed);
    if (!source) continue;
    const uint64_t i = f.count++;
    f.index[k] = static_cast<uint8_t>(i);
    f.voices[i] = v;
    f.input[i] = source->s;
    f.sources[i] = *source;
    f.sourced |= bit;
  }
  if (f.count > 0)
    ladder_run_voices(f.voices.data(), f.input.data(), static_cast<double>(e.clock) / e.sample_rate,
                      e.sample_rate, f.output.data(), f.count);
}

// The rest of the frame of a voice whose ladder ran ahead.
void finish_layered(DspEngine& e, uint64_t k, Voice& v, float out[2]) noexcept {
  const LadderFrame& f = e.ladders;
  std::optional<SamplePair> pair;
  if ((f.sourced >> k) & 1u) {
    const uint8_t i = f.index[k];
    pair = voice_frame_finish(v, f.sources[i], static_cast<float>(f.output[i]), e.sample_rate);
  }
  route_layered(e, v, pair, out);
}

bool motor_live(const DspEngine& e, const Voice& v) noexcept {
  return (v.group <= 5 && e.motors[kMotorGroupBase + v.group].active) ||
         (v.layer < kLayerSlots && e.motors[v.layer].active);
}

// A run of `frames` frames from the clock: every layered voice that can
// renders its sources for all of them, then its ladder frame by frame beside
// the others', then its rest of each frame. Each voice's own steps keep their
// order, and no voice reads another's state, so every frame's samples are
// the ones the frames one by one give.
void runs_start(DspEngine& e, uint32_t frames) noexcept {
  VoiceRuns& r = e.runs;
  r.places = 0;
  r.bowed = 0;
  const double sr = e.sample_rate;
  const uint64_t clock = e.clock;
  for (uint32_t places = e.sounding_places; places != 0; places &= places - 1) {
    const uint64_t k = static_cast<uint64_t>(std::countr_zero(places));
    Voice* v = e.voices[k].voice ? &*e.voices[k].voice : nullptr;
    if (v == nullptr || e.place_family[k] != kPlaceLayered ||
        !voice_run_ready(*v, clock, sr, motor_live(e, *v)))
      continue;
    r.places |= uint32_t{1} << k;
    r.sourced[k] = static_cast<uint8_t>(
        voice_frame_run(*v, clock, frames, sr, r.s[k].data(), r.sources[k]));
    if (v->has_bowed && e.bowed && k < e.bowed->size()) {
      r.bowed |= uint32_t{1} << k;
      voice_bowed_run(*v, (*e.bowed)[k], clock, r.sourced[k], sr, r.s[k].data(),
                      r.side[k].data());
    }
  }
  std::array<Voice*, kEngineVoices> voices;
  std::array<double, kEngineVoices> input, output;
  std::array<uint8_t, kEngineVoices> place;
  // The ladders of the voices with a sample in every frame run the whole run
  // side by side; those of voices that end within it, frame by frame.
  uint32_t whole = 0;
  if (e.ladders_side_by_side) {
    std::array<const float*, kEngineVoices> in;
    std::array<float*, kEngineVoices> to;
    uint64_t count = 0;
    for (uint32_t places = r.places; places != 0; places &= places - 1) {
      const auto k = static_cast<uint8_t>(std::countr_zero(places));
      Voice& v = *e.voices[k].voice;
      if (v.ladder.tag == kLadderNone || r.sourced[k] < frames) continue;
      whole |= uint32_t{1} << k;
      voices[count] = &v;
      in[count] = r.s[k].data();
      to[count++] = r.s[k].data();
    }
    if (count > 0)
      ladder_run_voices_frames(voices.data(), in.data(), to.data(), clock, sr, count, frames);
  }
  for (uint32_t f = 0; f < frames; ++f) {
    uint64_t count = 0;
    for (uint32_t places = r.places & ~whole; places != 0; places &= places - 1) {
      const auto k = static_cast<uint8_t>(std::countr_zero(places));
      Voice& v = *e.voices[k].voice;
      if (v.ladder.tag == kLadderNone || f >= r.sourced[k]) continue;
      voices[count] = &v;
      input[count] = r.s[k][f];
      place[count++] = k;
    }
    if (count == 0) continue;
    const double t = static_cast<double>(clock + f) / sr;
    if (e.ladders_side_by_side) {
      ladder_run_voices(voices.data(), input.data(), t, sr, output.data(), count);
    } else {
      for (uint64_t i = 0; i < count; ++i) output[i] = ladder_run(*voices[i], input[i], t, sr);
    }
    for (uint64_t i = 0; i < count; ++i) r.s[place[i]][f] = static_cast<float>(output[i]);
  }
  {
    // The voices with a sample in every frame finish side by side.
    std::array<const VoiceSource*, kEngineVoices> sources;
    std::array<const float*, kEngineVoices> in;
    std::array<SamplePair*, kEngineVoices> to;
    uint64_t count = 0;
    for (uint32_t places = r.places; places != 0; places &= places - 1) {
      const auto k = static_cast<uint64_t>(std::countr_zero(places));
      // A bowed voice's side signal moves from frame to frame: it finishes alone.
      const bool bowed = (r.bowed >> k) & 1u;
      if (r.sourced[k] < frames || bowed) {
        voice_frame_finish_run(*e.voices[k].voice, r.sources[k], clock, r.s[k].data(),
                               bowed ? r.side[k].data() : nullptr, r.sourced[k], sr,
                               r.pairs[k].data());
        continue;
      }
      voices[count] = &*e.voices[k].voice;
      sources[count] = &r.sources[k];
      in[count] = r.s[k].data();
      to[count++] = r.pairs[k].data();
    }
    voice_frame_finish_runs(voices.data(), sources.data(), clock, in.data(), frames, sr,
                            to.data(), count);
  }
  // Where the run's voices are all the frame adds, their sums run across the
  // frames side by side, in place order. A frame without a sample adds +0,
  // which leaves a sum that started at +0 as it was.
  r.mixed = r.places == e.sounding_places ? 1 : 0;
  for (uint32_t places = r.places; places != 0 && r.mixed; places &= places - 1)
    r.mixed = !e.voices[static_cast<uint64_t>(std::countr_zero(places))].voice->cabinet.routed;
  if (!r.mixed) return;
  r.least = static_cast<uint8_t>(frames);
  for (uint32_t places = r.places; places != 0; places &= places - 1)
    r.least = std::min(r.least, r.sourced[static_cast<uint64_t>(std::countr_zero(places))]);
  for (uint32_t f = 0; f < frames; ++f) r.mix[f] = SamplePair{0.0f, 0.0f};
  for (uint32_t places = r.places; places != 0; places &= places - 1) {
    const auto k = static_cast<uint64_t>(std::countr_zero(places));
    for (uint32_t f = r.sourced[k]; f < frames; ++f) r.pairs[k][f] = SamplePair{0.0f, 0.0f};
    const SamplePair* pair = r.pairs[k].data();
    for (uint32_t f = 0; f < frames; ++f) {
      r.mix[f].left += pair[f].left;
      r.mix[f].right += pair[f].right;
    }
  }
}

float ramp_read(Ramp& r, uint64_t k, double sr) noexcept {
  if (!r.pending && !r.active) {
    r.has_last = 1;
    r.last_index = k;
    return r.value;
  }
  return ramp_value_at(r, k, sr);
}

// A sampled voice: its part plays the held samples; the voice's envelope and
// level ramp shape the pair. Sample k stops at source slot k's release time.
uint8_t render_sampled(DspEngine& e, Voice& v, float out[2]) noexcept {
  if (!e.piano_samples) invariant_failed();
  const uint64_t clock = e.clock;
  const double sr = e.sample_rate;
  const double now = static_cast<double>(clock) / sr;
  if (now >= v.end_time) {
    v.state = kVoiceFinished;
    return kEngineOk;
  }
  const float gain = voice_level_at(v, now) * ramp_read(v.level, clock, sr);
  PianoEnvelopeSlot slots[2];
  for (int j = 0; j < 2; ++j)
    slots[j] = PianoEnvelopeSlot{v.slots[j].release_time, v.slots[j].present, v.slots[j].ended};
  const PianoFrame f = piano_voice_render(v.piano_samples, *e.piano_samples, slots);
  if (f.status != kEngineOk) return f.status;
  for (int j = 0; j < 2; ++j) v.slots[j].ended = slots[j].ended;
  v.silent = piano_voice_is_finished(v.piano_samples) ? 1 : 0;
  out[0] += f.left * gain;
  out[1] += f.right * gain;
  return kEngineOk;
}

// Resonator piano voices render ahead in blocks of up to 32 frames that end
// on multiples of 32, at the host block's end and exactly at the voice's
// release and damper samples; single frames come from the block.
void render_resonator(DspEngine& e, uint64_t k, VoiceEntry& entry, float out[2]) noexcept {
  Voice& v = *entry.voice;
  if (!e.resonators || k >= e.resonators->slots.size()) invariant_failed();
  ResonatorVoice& w = e.resonators->slots[k];
  ResonatorHandle& r = v.resonator;
  const uint64_t clock = e.clock;
  const double sr = e.sample_rate;
  const double now = static_cast<double>(clock) / sr;
  if (now >= v.end_time) {
    v.state = kVoiceFinished;
    return;
  }
  float left = 0.0f, right = 0.0f;
  const bool sounding = clock >= v.onset_index;
  if (sounding) {
    const uint64_t release_index = v.slots[0].release_index;
    if (!r.retired && clock >= release_index) {
      resonator_voice_clear(w);
      r.retired = 1;
      r.clear_event = 1;
    }
    if (!r.damper_set && clock >= r.damper_index && r.link_id == 0 && !e.sustain) {
      resonator_voice_set_pedal(w, r.damper_values[0], r.damper_values[1]);
      r.damper_set = 1;
      r.damper_event = 1;
    }
    if (clock % 32 == 0) {
      const float p = ramp_read(v.slots[0].pitch, clock, sr) / 100.0f;
      if (!(p == r.bend_semitones)) {
        r.bend_semitones = p;
        resonator_voice_set_pitch(w, p);
      }
    }
    if (!resonator_voice_take(w, clock, left, right)) {
      uint64_t end = std::min((clock / 32 + 1) * 32, e.horizon);
      if (!r.retired) end = std::min(end, release_index);
      if (r.link_id == 0 && !e.sustain && !r.damper_set && r.damper_index > clock)
        end = std::min(end, r.damper_index);
      if (r.link_id != 0 || ((r.single_step & 1u) && clock % 32 == 0)) end = clock + 1;
      uint64_t n = end > clock ? end - clock : 1;
      n = std::min<uint64_t>(n, 128 - w.piano_state->since_maintenance);
      n = std::clamp<uint64_t>(n, 1, kResonatorBlock);
      resonator_voice_render_block(w, clock, n);
      left = w.block[0][0];
      right = w.block[0][1];
    }
    const float gain = voice_level_at(v, now) * ramp_read(v.level, clock, sr);
    left *= gain;
    right *= gain;
    v.silent = v.release_fade.present && now >= v.release_fade.end
                   ? 1
                   : !resonator_voice_is_active(w);
  }
  const uint8_t kind = r.damper_event ? r.clear_event : 2 - r.clear_event;
  r.damper_event = 0;
  r.clear_event = 0;
  if (kind != 2 && e.event_count < kResonatorEventCap)
    e.events[e.event_count++] = ResonatorEvent{entry.id, kind};
  if (!sounding) return;
  if (e.open_strings && r.bank < e.open_strings->size())
    (*e.open_strings)[r.bank].input += (left + right) * 0.5f;
  out[0] += left;
  out[1] += right;
}

// Linked resonator voices hand their strings over to the voice they follow
// once the two can merge.
void merge_resonators(DspEngine& e, double now) noexcept {
  for (uint64_t i = 0; i < kEngineVoices; ++i) {
    VoiceEntry& a = e.voices[i];
    if (!a.voice || a.voice->state == kVoiceFinished) continue;
    const ResonatorHandle& r = a.voice->resonator;
    if (r.clear_event == kResonatorNone || r.link_id == 0 || r.retired) continue;
    uint64_t j = 0;
    while (j < kEngineVoices && !(e.voices[j].voice && e.voices[j].id == r.link_id)) ++j;
    if (j == kEngineVoices) continue;
    const MergeRatio m = voices_mergeable(*a.voice, *e.voices[j].voice, now);
    if (!m.present) continue;
    if (resonator_voices_merge(*e.resonators, j, i, m.ratio) &&
        a.voice->resonator.clear_event != kResonatorNone)
      a.voice->resonator.retired = 1;
  }
}

void open_strings_frame(DspEngine& e, uint64_t clock, float out[2]) noexcept {
  std::vector<OpenStrings>& banks = *e.open_strings;
  if (clock % 32 == 0) {
    bool active[kOpenStringBanks] = {};
    for (OpenStrings& b : banks) b.held.fill(0);
    for (const VoiceEntry& entry : e.voices) {
      if (!entry.voice || entry.voice->state == kVoiceFinished) continue;
      const ResonatorHandle& r = entry.voice->resonator;
      if (r.clear_event == kResonatorNone || r.bank >= banks.size()) continue;
      if (r.bank >= kOpenStringBanks) invariant_failed();
      if (r.bank_key < 128) banks[r.bank].held[r.bank_key] = 1;
      active[r.bank] = true;
    }
    for (uint64_t b = 0; b < banks.size(); ++b) {
      OpenStrings& bank = banks[b];
      if (!bank.owner_assigned) continue;
      if (b >= kOpenStringBanks) invariant_failed();
      const float pedal = e.sustain ? 1.0f : 0.0f;
      bank.pedal = bank.base_pedal > pedal ? bank.base_pedal : pedal;  // NaN: the pedal's
      if (active[b])
        bank.idle_count = 0;
      else if (bank.idle_count != ~uint32_t{0})
        ++bank.idle_count;
      open_strings_set_pedal(bank);
    }
  }
  for (OpenStrings& bank : banks) {
    if (!bank.owner_assigned) continue;
    const bool was_ringing = bank.ringing & 1u;
    if (!was_ringing && bank.input == 0.0f) continue;
    const float x = bank.input * bank.sympathy;
    bank.input = 0.0f;
    if (x != 0.0f) {
      bank.ringing = 1;
      bank.idle_count = 0;
    } else if (!was_ringing) {
      continue;
    }
    float left = 0.0f, right = 0.0f;
    open_strings_ring(bank, x, left, right);
    out[0] += left;
    out[1] += right;
  }
}

// The instrument modulators of each layer's tine voices, evaluated once per
// layer and frame (every voice of a layer shares its document's table).
struct TineModulators {
  float values[kLayerSlots][2];
  uint32_t ready = 0;  // bit per layer slot
};

void render_tine(DspEngine& e, uint64_t k, Voice& v, TineModulators& mods, float out[2]) noexcept {
  if (!e.scopes || !e.rhodes || v.layer >= kLayerSlots) invariant_failed();
  if ((*e.scopes)[v.layer].capture != kScopePresent || k >= e.rhodes->lines.size())
    invariant_failed();
  TineResources res;
  res.bank = &*e.rhodes;
  if (const NoiseBurst* own = dsp_layer_noise_get(e.layer_noise, v.layer))
    res.layer_noise = std::span<const float>(own->values);
  res.line = &e.rhodes->lines[k];
  const uint32_t bit = uint32_t{1} << v.layer;
  if (!(mods.ready & bit)) {
    tine_modulator_values(v.tine.voice.params.modulators, e.clock, e.sample_rate,
                          mods.values[v.layer]);
    mods.ready |= bit;
  }
  res.modulators[0] = mods.values[v.layer][0];
  res.modulators[1] = mods.values[v.layer][1];
  if (const auto pair = voice_render_tine(v, e.clock, e.sample_rate, res)) {
    out[0] += pair->left;
    out[1] += pair->right;
  }
}

// Each strike, once its start has come, chokes every older strike of the
// same pad or choke group on its layer at its own start sample.
void choke_pass(DspEngine& e) noexcept {
  const uint64_t clock = e.clock;
  uint64_t later = kNeverIndex;
  auto live_strike = [&](uint64_t j) -> Voice* {
    VoiceEntry& entry = e.voices[j];
    if (!entry.voice || entry.voice->state == kVoiceFinished) return nullptr;
    Voice& v = *entry.voice;
    return v.percussion.hold == kPercussionNone || v.percussion.cancelled ? nullptr : &v;
  };
  for (uint64_t k = 0; k < kEngineVoices; ++k) {
    Voice* a = live_strike(k);
    if (a == nullptr || a->percussion.choke_checked) continue;
    const uint64_t start = a->onset_index;
    if (start > clock) {
      later = std::min(later, start);
      continue;
    }
    PercussionHandle& h = a->percussion;
    uint64_t newer = kNeverIndex;
    for (uint64_t j = 0; j < kEngineVoices; ++j) {
      Voice* b = j == k ? nullptr : live_strike(j);
      if (b == nullptr || b->layer != a->layer || b->group != a->group) continue;
      PercussionHandle& o = b->percussion;
      const bool related = o.pad == h.pad || (h.choke_group != 0 && o.choke_group == h.choke_group);
      if (!related) continue;
      const uint64_t other = b->onset_index;
      if (other < start || (other == start && o.serial < h.serial))
        o.choke_index = std::min(o.choke_index, start);
      else if (o.choke_checked)
        newer = std::min(newer, other);
    }
    h.choke_checked = 1;
    h.choke_index = std::min(h.choke_index, newer);
  }
  e.next_choke_check = later;
}

void render_percussion(DspEngine& e, uint64_t k, Voice& v, float out[2]) noexcept {
  if (!e.percussion || k >= e.percussion->size()) invariant_failed();
  PercussionVoice& pad = (*e.percussion)[k];
  PercussionHandle& h = v.percussion;
  const uint64_t clock = e.clock;
  const double sr = e.sample_rate;
  const double now = static_cast<double>(clock) / sr;
  if (now >= v.end_time) {
    v.state = kVoiceFinished;
    return;
  }
  if (h.cancelled) {
    v.state = kVoiceFinished;
    v.silent = 1;
    return;
  }
  if (clock < v.onset_index) return;
  if (!h.release_applied && clock >= v.slots[0].release_index) {
    percussion_pad_stop(pad);
    h.release_applied = 1;
  }
  if (!h.choke_applied && clock >= h.choke_index) {
    percussion_pad_choke(pad);
    h.choke_applied = 1;
  }
  PercussionSample held;
  const PercussionSample* sample = nullptr;
  if (e.piano_samples && h.hold == 1) {
    if (const PianoResourceSlot* slot =
            piano_resources_get(*e.piano_samples, h.sample_generation, h.sample_index)) {
      held.left = slot->left;
      if (slot->right) held.right = *slot->right;
      sample = &held;
    }
  }
  const StereoValue pair = percussion_pad_frame(pad, sample);
  const float gain = voice_level_at(v, now) * ramp_read(v.level, clock, sr);
  v.silent = v.release_fade.present && now >= v.release_fade.end ? 1 : !pad.sounding;
  out[0] += pair.left * gain;
  out[1] += pair.right * gain;
}

}  // namespace

float scope_read(const Scope& scope, uint64_t channel, uint32_t position) noexcept {
  if (channel > 1) invariant_failed();
  return scope.ring[channel][position & (kScopeRing - 1)];
}

void scope_capture(Scope& s, uint64_t index, const Wavetable& bank) noexcept {
  const ScopeSpec& p = s.spec;
  if (p.channels > 2) invariant_failed();
  if (p.channels == 0) return;
  const bool first_block = index / kScopeRing == s.start_block;
  const uint64_t at = index & (kScopeRing - 1);
  auto tick = [&](WavetableOsc& osc, float rate) {
    return wavetable_oscillator_tick(osc, bank, index, rate, rate * bank.points_per_hz,
                                     first_block);
  };
  auto channel = [&](int c, WavetableOsc& a, float ra, float ga, WavetableOsc& b, float rb,
                     float gb, uint64_t count) {
    if (count < 1 || count > 2) invariant_failed();
    float v = tick(a, ra) * ga;
    if (count == 2) v += tick(b, rb) * gb;
    s.ring[c][at] = v;
  };
  channel(0, s.osc[0], p.osc0_rate, p.osc0_gain, s.osc[1], p.osc1_rate, p.osc1_gain, p.count0);
  if (p.channels == 2)
    channel(1, s.osc[2], p.osc2_rate, p.osc2_gain, s.osc[3], p.osc3_rate, p.osc3_gain, p.count1);
}

namespace {

// The motors that turn, a bit per layer slot: nothing starts or stops one
// within a host block, so a block reads them once.
uint32_t live_motors(const DspEngine& e) noexcept {
  static_assert(kLayerSlots <= 32);
  uint32_t live = 0;
  for (uint64_t i = 0; i < kLayerSlots; ++i)
    live |= static_cast<uint32_t>(e.motors[i].active != 0) << i;
  return live;
}

// One frame; with `in_run`, frame `f` of the run runs_start began, whose
// voices give their samples from it. `motors_live` as live_motors gives it.
uint8_t render_frame(DspEngine& e, float out[2], bool in_run, uint32_t f,
                     uint32_t motors_live) noexcept {
  const double sr = e.sample_rate;
  const uint64_t clock = e.clock;

  if (e.wheels_wanted && e.tonewheels) tonewheels_advance(*e.tonewheels);
  e.wheels_wanted = 0;

  float motors[kLayerSlots];
  for (uint32_t bits = motors_live; bits != 0; bits &= bits - 1) {
    const auto i = static_cast<uint64_t>(std::countr_zero(bits));
    MotorEntry& m = e.motors[i];
    const double p = m.phase + m.rate / sr;
    m.phase = p - std::floor(p);
    motors[i] = static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * m.phase)) * m.depth;
  }

  if (e.drawbars) {
    const float k = e.drawbar_coeff;
    for (DrawbarEntry& d : *e.drawbars) {
      if (!d.active) continue;
      for (int i = 0; i < 9; ++i) d.current[i] += (d.target[i] - d.current[i]) * k;
    }
  }

  if (e.scopes) {
    auto& scopes = *e.scopes;
    bool any = false;
    for (const Scope& s : scopes) any |= s.capture == kScopePresent;
    if (any) {
      uint8_t needed[kLayerSlots] = {};
      const uint64_t block = clock / kScopeRing;
      for (uint64_t i = 0; i < e.admission_count; ++i) {
        const VoiceEntry& entry = e.voices[e.admission_order[i]];
        if (!entry.voice || entry.voice->state == kVoiceFinished) continue;
        const Voice& v = *entry.voice;
        if (v.layer >= kLayerSlots) invariant_failed();
        if (needed[v.layer]) continue;
        if (v.tine.tag != kPartAbsent) {
          needed[v.layer] = 1;
        } else if (v.ice.tag != kPartAbsent && block >= v.onset_index / kScopeRing) {
          for (int j = 0; j < 8; ++j) {
            const uint64_t r = v.slots[j].release_index;
            const uint64_t release_block = r / kScopeRing + (r % kScopeRing != 0 ? 1 : 0);
            if (block < release_block || r == kNeverIndex) {
              needed[v.layer] = 1;
              break;
            }
          }
        }
      }
      for (uint64_t j = 0; j < kLayerSlots; ++j) {
        Scope& s = scopes[j];
        if (s.capture != kScopePresent || !needed[j]) continue;
        if (s.kind == kScopeRhodes) {
          if (!e.rhodes) invariant_failed();
          scope_capture(s, clock, e.rhodes->wavetable);
        } else {
          if (!e.waveforms) invariant_failed();
          scope_capture(s, clock, (*e.waveforms)[kWaveSine]);
        }
      }
    }
  }

  if (e.percussion && clock >= e.next_choke_check) choke_pass(e);

  const uint32_t run = in_run ? e.runs.places : 0;
  if (in_run && e.runs.mixed) {
    out[0] += e.runs.mix[f].left;
    out[1] += e.runs.mix[f].right;
  }
  ladders_ahead(e, motors, run);
  TineModulators tine_mods;
  // Where the run's voices are every sounding place and each has a sample in
  // this frame, their sum is all the frame adds: no place needs a visit.
  const bool all_mixed = in_run && e.runs.mixed && run == e.sounding_places && f < e.runs.least;
  for (uint32_t places = all_mixed ? 0 : e.sounding_places; places != 0; places &= places - 1) {
    const uint64_t k = static_cast<uint64_t>(std::countr_zero(places));
    VoiceEntry& entry = e.voices[k];
    if (!entry.voice) invariant_failed();
    Voice& v = *entry.voice;
    if ((run >> k) & 1u) {
      // The voice ended in the frame after its last sample.
      const uint8_t sourced = e.runs.sourced[k];
      if (f < sourced) {
        if (!e.runs.mixed) route_layered(e, v, e.runs.pairs[k][f], out);
      } else if (f > sourced) {
        e.sounding_places &= ~(uint32_t{1} << k);
      }
      continue;
    }
    // A finished voice renders nothing in any family; one whose ladder ran
    // ahead was live when this frame began.
    const bool ahead = (e.ladders.places >> k) & 1u;
    if (v.state == kVoiceFinished && !ahead) {
      e.sounding_places &= ~(uint32_t{1} << k);
      continue;
    }
    switch (e.place_family[k]) {
      case kPlaceLayered:
        if (ahead)
          finish_layered(e, k, v, out);
        else
          render_layered(e, k, v, motors, out);
        break;
      case kPlaceTine: render_tine(e, k, v, tine_mods, out); break;
      case kPlaceResonator: render_resonator(e, k, entry, out); break;
      case kPlacePercussion: render_percussion(e, k, v, out); break;
      case kPlaceSampled:
        if (const uint8_t s = render_sampled(e, v, out); s != kEngineOk) return s;
        break;
      default: invariant_failed();
    }
  }

  if (e.organ) {
    const EngineResult<SamplePair> cab = organ_destinations_flush(*e.organ);
    if (!cab.ok()) return cab.status;
    out[0] += cab.value.left;
    out[1] += cab.value.right;
  }

  if (e.event_count > 0) {
    if (e.resonators) {
      for (uint64_t q = 0; q < e.event_count; ++q) {
        const ResonatorEvent& ev = e.events[q];
        for (uint64_t j = 0; j < kEngineVoices; ++j) {
          VoiceEntry& entry = e.voices[j];
          if (!entry.voice) continue;
          ResonatorHandle& r = entry.voice->resonator;
          if (r.clear_event == kResonatorNone || r.link_id != ev.voice_id) continue;
          if (j >= e.resonators->slots.size()) invariant_failed();
          resonator_voice_reset(r, e.resonators->slots[j], ev.kind);
        }
      }
    }
    e.event_count = 0;
  }

  if (clock % 32 == 0 && e.resonators) merge_resonators(e, static_cast<double>(clock) / sr);
  if (e.open_strings) open_strings_frame(e, clock, out);

  e.clock = clock + 1;
  return kEngineOk;
}

// Whether the run's voices are all a run of `frames` frames adds: nothing
// else in the engine renders or moves then (no shared generator, motor,
// drawbar, scope, organ cabinet, choke check, resonator or open string).
bool run_is_whole(const DspEngine& e, uint32_t frames, uint32_t motors_live) noexcept {
  if (!e.runs.mixed || e.runs.places == 0 || motors_live != 0 || e.tonewheels || e.wheels_wanted)
    return false;
  if (e.drawbars || e.organ || e.resonators || e.open_strings || e.event_count != 0) return false;
  if (e.percussion && e.clock + frames > e.next_choke_check) return false;
  if (e.scopes)
    for (const Scope& scope : *e.scopes)
      if (scope.capture == kScopePresent) return false;
  return true;
}

// Frame `f` of such a run, as render_frame gives it.
void whole_run_frame(DspEngine& e, float out[2], uint32_t f) noexcept {
  out[0] += e.runs.mix[f].left;
  out[1] += e.runs.mix[f].right;
  e.ladders.places = 0;
  e.ladders.sourced = 0;
  e.ladders.count = 0;
  // The voice ended in the frame after its last sample.
  for (uint32_t places = e.runs.places; places != 0; places &= places - 1) {
    const auto k = static_cast<uint64_t>(std::countr_zero(places));
    if (f > e.runs.sourced[k]) e.sounding_places &= ~(uint32_t{1} << k);
  }
  ++e.clock;
}

}  // namespace

uint8_t dsp_render_frame(DspEngine& e, float out[2]) noexcept {
  return render_frame(e, out, false, 0, live_motors(e));
}

uint32_t dsp_render_block(DspEngine& e, float* left, float* right, uint32_t frames) noexcept {
  const uint32_t motors_live = live_motors(e);
  uint32_t j = 0;
  while (j < frames) {
    // The first frame of each 128-frame block re-reads every pitch: it runs
    // alone. Runs end on multiples of their length, where the sines of voices
    // started on one anchor, so such a voice's run is one stretch.
    const uint64_t in_block = e.clock % 128;
    const uint32_t run =
        in_block == 0 ? 1
                      : static_cast<uint32_t>(std::min<uint64_t>(
                            {frames - j, kVoiceRunFrames - in_block % kVoiceRunFrames,
                             128 - in_block}));
    if (run > 1) runs_start(e, run);
    const bool whole = run > 1 && run_is_whole(e, run, motors_live);
    for (uint32_t f = 0; f < run; ++f) {
      float out[2] = {0.0f, 0.0f};
      uint8_t status = kEngineOk;
      if (whole)
        whole_run_frame(e, out, f);
      else
        status = render_frame(e, out, run > 1, f, motors_live);
      left[j] = out[0];
      right[j] = out[1];
      if (status != kEngineOk || !std::isfinite(out[0]) || !std::isfinite(out[1])) return j;
      ++j;
    }
  }
  return frames;
}

}  // namespace vorn
