/*
 * Builds a sampled note and mixes it one stereo frame per render call. Sample layers are scaled by
 * the damper factor, joined by the noise bursts, then pass through lowpass, shelf, width and pan.
 * Building has two stages: piano_voice_tone_new makes a voice that renders silence, and
 * piano_voice_choose_samples fills its layers and marks it built, after which the sample slots can
 * be held and later released. The layers' frame counter clocks filters and mechanics, while the
 * caller passes release and end times in through the voice and the envelope slots.
 */
#include "dsp/src/piano/voice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace vorn {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// Tests the value after narrowing too: 1e39 is finite as a double but becomes infinity as a float.
bool finite32(double x) noexcept {
  return std::isfinite(x) && std::isfinite(static_cast<float>(x));
}

bool mechanics_default(const MechanicsValues& m) noexcept {
  return m.level == 0.0 && m.hz == 1000.0 && m.q == 0.7 && m.decay == 0.01;
}

// Root 0 accepts any number, because piano_voice_new then uses it as a zone index rather than a
// velocity layer.
bool layer_ok(uint8_t root, uint8_t layer) noexcept {
  return root == 0 || layer == 3 || layer == 7 || layer == 11 || layer == 15;
}

uint8_t burst_new(PianoNoiseBurst& b, const MechanicsValues& m, double sr) noexcept {
  const double f = std::min(m.hz, 0.45 * sr);
  const auto band = voice_biquad_design(FilterShape::Bandpass, sr, f, m.q, 0.0);
  if (!band.ok()) return band.status;
  b = PianoNoiseBurst{};
  b.band = band.value;
  b.coeff = static_cast<float>(std::exp(-2.0 * kPi * f / sr));
  // Per-sample multiplier that takes the envelope to 1/e after m.decay seconds: 0.01 s at 48 kHz
  // is 480 samples, giving exp(-1/480), about 0.9979.
  b.decay = static_cast<float>(std::exp(-1.0 / (m.decay * sr)));
  b.level = static_cast<float>(m.level);
  return kEngineOk;
}

StereoLanes stereo_step(PianoFilter& f, StereoLanes x) noexcept {
  const BiquadCoeffs& c = f.c;
  const StereoLanes y = c.b0 * x + c.b1 * f.x1 + c.b2 * f.x2 - c.a1 * f.y1 - c.a2 * f.y2;
  // Older values are moved before newer ones replace them; in the other order both delays would
  // hold x.
  f.x2 = f.x1;
  f.x1 = x;
  f.y2 = f.y1;
  f.y1 = y;
  return y;
}

double biquad_step(const BiquadCoeffs& c, double (&s)[4], double x) noexcept {
  const double y = c.b0 * x + c.b1 * s[0] + c.b2 * s[1] - c.a1 * s[2] - c.a2 * s[3];
  s[1] = s[0];
  s[0] = x;
  s[3] = s[2];
  s[2] = y;
  return y;
}

float burst_step(PianoNoiseBurst& b, float w) noexcept {
  // Flushes a faded envelope to exact zero, which piano_voice_is_finished compares against. An
  // unfired burst also stops here, leaving its filter state untouched.
  if (b.envelope < 1e-7f) {
    b.envelope = 0.0f;
    return 0.0f;
  }
  // One-pole lowpass: with smoothed 0, w 1 and coeff 0.9 the new value is 0.1.
  b.smoothed = (b.smoothed - w) * b.coeff + w;
  const double y = biquad_step(b.band, b.state, b.smoothed);
  const float out = static_cast<float>(y) * b.envelope;
  b.envelope *= b.decay;
  return out;
}

// Starts a burst at most once, so render can call it on each frame past the trigger time. A zero
// level starts nothing.
void fire(PianoNoiseBurst& b) noexcept {
  if (b.fired || !(b.level > 0.0f)) return;
  b.fired = 1;
  b.envelope = b.level;
}

bool slot_ended_before(const SamplePlayback& p, uint64_t frame) noexcept {
  return p.finished && frame >= p.finish_frame;
}

}  // namespace

// The functions below do not call this, so the caller has to run it before building a voice; a
// decay of 0, for example, would reach a division in burst_new.
bool sampled_note_is_valid(const SampledNoteParams& p) noexcept {
  if (p.sample_count != 1 && p.sample_count != 2) return false;
  const bool two = p.sample_count == 2;
  // Sampled roots lie three semitones apart: 21, 24 and 108 pass, 25 fails. Root 0 selects zones
  // instead.
  if (p.root_key != 0 && (p.root_key < 21 || p.root_key > 108 || (p.root_key - 21) % 3 != 0)) {
    return false;
  }
  if (!layer_ok(p.root_key, p.first_index) || (two && !layer_ok(p.root_key, p.second_index))) {
    return false;
  }
  if (!finite32(p.first_gain) || (two && !finite32(p.second_gain))) return false;
  if (!std::isfinite(p.rate) || !(p.rate > 0.0f)) return false;
  const double values[] = {p.attack,         p.level,           p.release,         p.cutoff,
                           p.shelf_gain_db,  p.q,               p.shelf_frequency, p.shelf_q,
                           p.offset,         p.hammer.level,    p.hammer.hz,       p.hammer.q,
                           p.hammer.decay,   p.damper_noise.level, p.damper_noise.hz,
                           p.damper_noise.q, p.damper_noise.decay, p.damper,      p.width,
                           p.pan,            p.align};
  for (double x : values) {
    if (!finite32(x)) return false;
  }
  const auto burst_ok = [](const MechanicsValues& m) {
    return m.level >= 0.0 && m.hz > 0.0 && m.q > 0.0 && m.decay > 0.0;
  };
  return p.attack > 0.0 && p.release >= 0.0 && p.offset >= 0.0 && burst_ok(p.hammer) &&
         burst_ok(p.damper_noise) && p.damper >= 0.0 && p.width >= 0.0 && p.width <= 2.0 &&
         std::fabs(p.pan) <= 1.0 && p.align >= 0.0 && p.align <= 0.05;
}

EngineResult<PianoVoice> piano_voice_tone_new(double sr, double onset,
                                              const SampledNoteParams& p) noexcept {
  PianoVoice v;
  v.tag = kPianoVoicePresent;
  const auto lowpass = voice_biquad_design(FilterShape::Lowpass, sr, p.cutoff, p.q, 0.0);
  if (!lowpass.ok()) return EngineResult<PianoVoice>{{}, lowpass.status};
  const auto shelf =
      voice_biquad_design(FilterShape::LowShelf, sr, p.shelf_frequency, p.shelf_q, p.shelf_gain_db);
  if (!shelf.ok()) return EngineResult<PianoVoice>{{}, shelf.status};
  v.lowpass.c = lowpass.value;
  v.shelf.c = shelf.value;
  v.lowpass_activity.ring = biquad_ring_time(lowpass.value, 30.0 * sr);
  v.shelf_activity.ring = biquad_ring_time(shelf.value, 30.0 * sr);

  // With neutral settings the mechanics stay absent and render skips noise, damper, width and pan.
  // One differing value, even align alone, turns them on.
  const bool mechanics = !mechanics_default(p.hammer) || !mechanics_default(p.damper_noise) ||
                         p.damper != 0.0 || p.width != 1.0 || p.pan != 0.0 || p.align != 0.0;
  if (mechanics) {
    v.mechanics = kMechanicsPresent;
    if (const uint8_t s = burst_new(v.hammer, p.hammer, sr); s != kEngineOk) {
      return EngineResult<PianoVoice>{{}, s};
    }
    if (const uint8_t s = burst_new(v.damper_noise, p.damper_noise, sr); s != kEngineOk) {
      return EngineResult<PianoVoice>{{}, s};
    }
    // A damper time of 0 gives a multiplier of exactly 1, so the damper factor stays at 1 after
    // the release.
    v.damper_decay = p.damper > 0.0 ? static_cast<float>(std::exp(-1.0 / (sr * p.damper))) : 1.0f;
    // Maps pan -1..1 to an angle of 0..pi/2. Centre gives a gain of 1 on both sides, hard left
    // about 1.414 and 0; the squares add up to 2 throughout, which keeps the power constant.
    const double theta = (1.0 + p.pan) * kPi / 4.0;
    v.pan_gains[0] = static_cast<float>(std::sqrt(2.0) * std::cos(theta));
    v.pan_gains[1] = static_cast<float>(std::sqrt(2.0) * std::sin(theta));
    // The low bit keeps the state nonzero; the xorshift in render would stay at zero forever.
    v.noise_state = (p.seed * 0x9E3779B1u + 0x9E3779B9u) | 1u;
    v.width = static_cast<float>(p.width);
  }
  v.sample_rate = sr;
  v.note = p;
  v.onset = onset;
  v.align = p.align;
  return engine_ok(v);
}

EngineResult<PianoVoice> piano_voice_new(const PianoResources& arena, double sr, uint64_t clock,
                                         double onset, const SampledNoteParams& p) noexcept {
  auto tone = piano_voice_tone_new(sr, onset, p);
  if (!tone.ok()) return tone;
  std::optional<PianoResourceHandle> handles[2];
  const uint8_t indices[2] = {p.first_index, p.second_index};
  for (uint64_t k = 0; k < p.sample_count && k < 2; ++k) {
    std::optional<std::size_t> entry;
    if (p.root_key != 0) {
      entry = piano_sample_index_of_set(p.root_key, indices[k]);
    } else {
      entry = kPianoZoneIndex0 + indices[k];
    }
    if (!entry || !arena.sample_index[*entry]) {
      return engine_fail<PianoVoice>(EngineError::NotPrepared);
    }
    handles[k] = arena.sample_index[*entry];
  }
  const uint8_t s = piano_voice_choose_samples(tone.value, arena, sr, clock, handles, 0.0);
  if (s != kEngineOk) return EngineResult<PianoVoice>{{}, s};
  return tone;
}

// Checks arguments, finds the slots, then builds playbacks in local copies. The voice is written
// after the last step that can fail, so an error leaves it unchanged. A built voice is refused,
// which keeps handles it may be holding from being overwritten.
uint8_t piano_voice_choose_samples(PianoVoice& v, const PianoResources& arena, double sr,
                                   uint64_t clock,
                                   const std::optional<PianoResourceHandle> (&handles)[2],
                                   double bend) noexcept {
  const SampledNoteParams& p = v.note;
  const uint64_t count = std::min<uint64_t>(p.sample_count, 2);
  if (!std::isfinite(bend) || v.built || (count < 2 && handles[1]) || (count < 1 && handles[0])) {
    return engine_status(EngineError::InvalidParameter);
  }
  const uint8_t indices[2] = {p.first_index, p.second_index};
  const double gains[2] = {p.first_gain, p.second_gain};
  const PianoResourceSlot* slots[2] = {};
  for (uint64_t k = 0; k < count; ++k) {
    if (!handles[k]) return engine_status(EngineError::NotPrepared);
    slots[k] = piano_resources_find_kind(arena, handles[k]->generation, handles[k]->index,
                                         p.root_key, indices[k]);
    if (slots[k] == nullptr) return engine_status(EngineError::NotPrepared);
  }
  const double cents = 100.0 * bend;
  if (!std::isfinite(static_cast<float>(cents))) {
    return engine_status(EngineError::InvalidParameter);
  }
  // A late note starts at the current clock: onset 1.0 s with clock 52800 at 48 kHz starts at 1.1
  // s.
  const double start = std::max(v.onset, static_cast<double>(clock) / sr);
  PianoVoiceLayer chosen[2];
  uint64_t filled = 0;
  uint64_t channels = 1;
  for (uint64_t k = 0; k < count; ++k) {
    // Skipped samples leave no gap, so a layer's index can differ from the sample's: gains 0 and 1
    // put the second sample in layer 0, driven by envelope slot 0. If both are skipped the voice
    // is built without layers and counts as finished.
    if (gains[k] < 0.001) continue;
    double offset = p.offset;
    // Skips the part of the attack beyond align: attack_time 0.03 with align 0.01 adds 0.02 s to
    // the offset. A shorter attack adds nothing.
    if (p.align > 0.0) offset += std::max(slots[k]->attack_time - p.align, 0.0);
    auto playback = sample_playback_new(slots[k]->info, sr, clock, start, offset, p.rate);
    if (!playback.ok()) return playback.status;
    if (const uint8_t s = sample_playback_glide(playback.value, static_cast<float>(cents));
        s != kEngineOk) {
      return s;
    }
    PianoVoiceLayer& layer = chosen[filled++];
    layer.tag = kPianoLayerFilled;
    layer.playback = playback.value;
    layer.handle = *handles[k];
    layer.applied_end = kInfinity;
    layer.gain = static_cast<float>(gains[k]);
    channels = std::max(channels, slots[k]->info.channels);
  }
  v.layers[0] = chosen[0];
  v.layers[1] = chosen[1];
  v.channels_in_use = channels;
  v.built = 1;
  return kEngineOk;
}

uint8_t piano_voice_hold_samples(PianoVoice& v, PianoResources& arena) noexcept {
  if (!v.built || v.holding) return engine_status(EngineError::InvalidParameter);
  PianoResourceHolds holds;
  holds.first_present = v.layers[0].tag == kPianoLayerFilled;
  holds.first = v.layers[0].handle;
  holds.second_present = v.layers[1].tag == kPianoLayerFilled;
  holds.second = v.layers[1].handle;
  const uint8_t s = piano_resources_hold_pair(arena, holds);
  if (s == kEngineOk) v.holding = 1;
  return s;
}

// Rebuilds the pair that piano_voice_hold_samples took. The handles still match because a built
// voice cannot choose samples again. Without a hold, or on a second call, this does nothing.
void piano_voice_release_samples(PianoVoice& v, PianoResources& arena) noexcept {
  if (!v.holding) return;
  PianoResourceHolds holds;
  holds.first_present = v.layers[0].tag == kPianoLayerFilled;
  holds.first = v.layers[0].handle;
  holds.second_present = v.layers[1].tag == kPianoLayerFilled;
  holds.second = v.layers[1].handle;
  piano_resources_release_pair(arena, holds);
  v.holding = 0;
}

// An error returns zero output with a status, possibly after layer 0 has already been read for
// this frame.
PianoFrame piano_voice_render(PianoVoice& v, const PianoResources& arena,
                              PianoEnvelopeSlot (&env)[2]) noexcept {
  PianoFrame out;
  if (!v.built) return out;
  const uint64_t frame =
      v.layers[0].tag == kPianoLayerFilled ? v.layers[0].playback.next_frame
      : v.layers[1].tag == kPianoLayerFilled ? v.layers[1].playback.next_frame
                                             : 0;
  // Once per block, decides whether the filters must run. A layer counts if its slot is active,
  // its playback has not ended by this frame and its sample is still in the arena.
  if (frame % kPitchBlock == 0) {
    bool audible = false;
    uint64_t channels = 0;
    for (int k = 0; k < 2; ++k) {
      const PianoVoiceLayer& l = v.layers[k];
      if (l.tag != kPianoLayerFilled || !env[k].active || slot_ended_before(l.playback, frame)) {
        continue;
      }
      if (piano_resources_get(arena, l.handle.generation, l.handle.index) == nullptr) continue;
      channels = std::max(channels, l.playback.info.channels);
      audible = true;
    }
    if (!audible) channels = 1;
    FilterActivity& lp = v.lowpass_activity;
    FilterActivity& shelf = v.shelf_activity;
    if (audible) {
      lp = {lp.ring, frame + kPitchBlock, 1};
      shelf = {shelf.ring, frame + kPitchBlock, 1};
    } else {
      // Without input the lowpass runs on for its ring time: with keep_alive 1000 and ring 500,
      // frame 1500 is still active and 1501 is not. The shelf is fed by the lowpass, so its own
      // ring time counts from the lowpass's last active block.
      lp.active = double(frame) <= double(lp.keep_alive) + lp.ring;
      if (lp.active) {
        shelf.active = 1;
        shelf.keep_alive = frame + kPitchBlock;
      } else {
        shelf.active = double(frame) <= double(shelf.keep_alive) + shelf.ring;
      }
    }
    if (channels != v.channels_in_use) {
      for (PianoFilter* f : {&v.lowpass, &v.shelf}) *f = PianoFilter{f->c};
      v.channels_in_use = channels;
    }
  }

  double left = 0.0, right = 0.0;
  for (int k = 0; k < 2; ++k) {
    PianoVoiceLayer& l = v.layers[k];
    if (l.tag != kPianoLayerFilled) continue;
    if (env[k].end_time != l.applied_end) {
      if (sample_playback_set_end(l.playback, env[k].end_time) != kEngineOk) {
        out.status = engine_status(EngineError::InvalidParameter);
        return out;
      }
      l.applied_end = env[k].end_time;
    }
    const PianoResourceSlot* slot =
        piano_resources_get(arena, l.handle.generation, l.handle.index);
    if (slot == nullptr) {
      out.status = engine_status(EngineError::NotPrepared);
      return out;
    }
    // A slot changes its sample only under a new generation, so the slot the
    // handle still names holds the sample the playback was made for.
    if (l.playback.next_frame == ~uint64_t{0}) {
      out.status = engine_status(EngineError::InvalidParameter);
      return out;
    }
    float a = 0.0f, b = 0.0f;
    sample_playback_frame(l.playback, piano_resource_sample(*slot), a, b);
    env[k].ended = l.playback.finished;
    if (env[k].active) {
      left += double(l.gain) * a;
      right += double(l.gain) * b;
    }
  }

  // The first render after the release copies its time and arms the damper; later changes to
  // release_time have no effect.
  if (v.mechanics == kMechanicsPresent && v.release) {
    v.mechanics = kMechanicsArmed;
    v.damper_time = v.release_time;
  }
  if (v.mechanics != kMechanicsAbsent) {
    const double t = double(frame) / v.sample_rate;
    if (t >= v.onset) fire(v.hammer);
    if (v.mechanics == kMechanicsArmed && t >= v.damper_time) {
      fire(v.damper_noise);
      // Falls once per frame from the damper time on. The cut to exact zero below 1e-5 (-100 dB)
      // is what piano_voice_is_finished waits for.
      v.damper_factor *= v.damper_decay;
      if (v.damper_factor < 1e-5f) v.damper_factor = 0.0f;
    }
    uint32_t& n = v.noise_state;
    // Xorshift step; the 32-bit result is scaled to roughly -1..1, so 2^31 maps to 0. Both bursts
    // share this one value.
    n ^= n << 13;
    n ^= n >> 17;
    n ^= n << 5;
    const float w = static_cast<float>(double(n) * 0x1.0p-32 * 2.0 - 1.0);
    const double bursts = double(burst_step(v.hammer, w)) + double(burst_step(v.damper_noise, w));
    // The damper scales the samples alone; the bursts join at their own level.
    left = bursts + left * v.damper_factor;
    right = bursts + right * v.damper_factor;
  }

  StereoLanes y = {left, right};
  // An inactive stage outputs silence instead of passing its input through.
  y = v.lowpass_activity.active ? stereo_step(v.lowpass, y) : StereoLanes{0, 0};
  y = v.shelf_activity.active ? stereo_step(v.shelf, y) : StereoLanes{0, 0};
  left = y[0];
  right = y[1];

  if (v.mechanics == kMechanicsAbsent) {
    out.left = static_cast<float>(left);
    out.right = static_cast<float>(right);
  } else {
    // Width scales the difference between the channels. Left 0.6 and right 0.2 give mid 0.4 and
    // side 0.2; width 0 makes both 0.4, width 2 makes them 0.8 and 0.
    const double mid = (left + right) / 2.0;
    const double side = (left - right) / 2.0 * v.width;
    out.left = static_cast<float>((mid + side) * v.pan_gains[0]);
    out.right = static_cast<float>((mid - side) * v.pan_gains[1]);
  }
  return out;
}

// Works on copies and stores them after both glides succeed, so a refused bend cannot leave the
// two layers at different pitches.
uint8_t piano_voice_apply(PianoVoice& v, double bend) noexcept {
  const double cents = 100.0 * bend;
  const bool any = v.layers[0].tag == kPianoLayerFilled || v.layers[1].tag == kPianoLayerFilled;
  if (!finite32(cents)) return any ? engine_status(EngineError::InvalidParameter) : kEngineOk;
  SamplePlayback next[2] = {v.layers[0].playback, v.layers[1].playback};
  for (int k = 0; k < 2; ++k) {
    if (v.layers[k].tag != kPianoLayerFilled || next[k].finished) continue;
    if (sample_playback_glide(next[k], static_cast<float>(cents)) != kEngineOk) {
      return engine_status(EngineError::Capacity);
    }
  }
  v.layers[0].playback = next[0];
  v.layers[1].playback = next[1];
  return kEngineOk;
}

// Two ways to finish: the filled layers have ended, whatever noise or filter tail remains, or the
// mechanics are silent, with both envelopes and the damper factor at zero. An unbuilt voice does
// not count as finished.
bool piano_voice_is_finished(const PianoVoice& v) noexcept {
  if (!v.built) return false;
  bool all = true;
  for (const PianoVoiceLayer& l : v.layers) {
    if (l.tag == kPianoLayerFilled && !l.playback.finished) all = false;
  }
  if (all) return true;
  if (v.mechanics == kMechanicsAbsent) return false;
  return v.hammer.envelope == 0.0f && v.damper_noise.envelope == 0.0f && v.damper_factor == 0.0f;
}

}  // namespace vorn
