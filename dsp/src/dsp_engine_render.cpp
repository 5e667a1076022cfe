// One stereo frame of the whole voice engine: the shared generators in use,
// every voice place by family, then the clock. Audio thread; allocates
// nothing and touches only what is in use.
#include <cmath>
#include <cstdlib>

#include "dsp/src/dsp_engine.h"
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

float motor_value(const DspEngine& e, const Voice& v) noexcept {
  const MotorEntry* m = nullptr;
  if (v.group <= 5 && e.motors[kMotorGroupBase + v.group].active)
    m = &e.motors[kMotorGroupBase + v.group];
  else if (v.layer < kLayerSlots && e.motors[v.layer].active)
    m = &e.motors[v.layer];
  if (m == nullptr) return 0.0f;
  return static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * m->phase)) * m->depth;
}

// Modal, strings and tonewheel voices.
void render_layered(DspEngine& e, uint64_t k, Voice& v, float out[2]) noexcept {
  VoiceBanks banks;
  if (e.waveforms) banks.waveforms = e.waveforms->data();
  const NoiseBurst* own = v.layer < kLayerSlots ? dsp_layer_noise_get(e.layer_noise, v.layer)
                                                : nullptr;
  if (own != nullptr)
    banks.click = std::span<const float>(own->values);
  else if (e.organ_click && e.organ_click->settings)
    banks.click = std::span<const float>(e.organ_click->table);

  const DrawbarEntry* bars = drawbar_entry(e, v);
  PartialsState* partials = e.partials && k < e.partials->size() ? &(*e.partials)[k] : nullptr;
  BowedSection* bowed = e.bowed && k < e.bowed->size() ? &(*e.bowed)[k] : nullptr;
  const Tonewheels* wheels = e.tonewheels ? &*e.tonewheels : nullptr;

  const auto pair = voice_render_frame(v, e.clock, e.sample_rate, banks, motor_value(e, v),
                                       bars != nullptr ? bars->current : nullptr, wheels,
                                       partials, bowed);
  if (v.wheel_scale >= 0.0f && v.state != kVoiceFinished) e.wheels_wanted = 1;
  if (!pair) return;
  // Cabinet routes need organ destinations, which admission never grants here.
  if (v.cabinet.routed) invariant_failed();
  out[0] += pair->left;
  out[1] += pair->right;
}

void render_tine(DspEngine& e, uint64_t k, Voice& v, float out[2]) noexcept {
  if (!e.scopes || !e.rhodes || v.layer >= kLayerSlots) invariant_failed();
  if ((*e.scopes)[v.layer].capture != kScopePresent || k >= e.rhodes->lines.size())
    invariant_failed();
  TineResources res;
  res.bank = &*e.rhodes;
  if (const NoiseBurst* own = dsp_layer_noise_get(e.layer_noise, v.layer))
    res.layer_noise = std::span<const float>(own->values);
  res.line = &e.rhodes->lines[k];
  tine_modulator_values(v.tine.voice.params.modulators, e.clock, e.sample_rate, res.modulators);
  if (const auto pair = voice_render_tine(v, e.clock, e.sample_rate, res)) {
    out[0] += pair->left;
    out[1] += pair->right;
  }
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

uint8_t dsp_render_frame(DspEngine& e, float out[2]) noexcept {
  const double sr = e.sample_rate;
  const uint64_t clock = e.clock;

  if (e.wheels_wanted && e.tonewheels) tonewheels_advance(*e.tonewheels);
  e.wheels_wanted = 0;

  for (MotorEntry& m : e.motors) {
    if (!m.active) continue;
    const double p = m.phase + m.rate / sr;
    m.phase = p - std::floor(p);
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

  for (uint64_t k = 0; k < kEngineVoices; ++k) {
    VoiceEntry& entry = e.voices[k];
    if (!entry.voice) continue;
    Voice& v = *entry.voice;
    // Percussion, resonator and sampled-piano parts are rendered by their own
    // generators; admission refuses them until those exist.
    if (v.percussion.hold != kPercussionNone || v.resonator.clear_event != kResonatorNone ||
        v.piano_samples.tag != kPianoVoiceNone) {
      if (v.state == kVoiceFinished) continue;
      invariant_failed();
    }
    if (v.tine.tag != kPartAbsent) {
      if (v.state != kVoiceFinished) render_tine(e, k, v, out);
      continue;
    }
    render_layered(e, k, v, out);
  }

  e.clock = clock + 1;
  return kEngineOk;
}

}  // namespace vorn
