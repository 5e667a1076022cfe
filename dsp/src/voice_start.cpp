/*
 * Turns a note and its layer's parameters into the starting state of one voice; no sample is
 * rendered here. voice_start first refuses notes it cannot place, then resets the voice's filters,
 * ramps, optional parts and slots, so those carry nothing over from an earlier note. Source slots
 * are filled near the end, because the tine and organ steps override what the general slot list
 * wrote. Drift and knock draw their random state from a seed made of onset, key and a constant, so
 * the same note at the same sample rate starts with the same noise.
 */
#include <algorithm>
#include <cassert>
#include <cmath>

#include "dsp/src/voice.h"

namespace vorn {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kWheelZeroHz = 32.70319566257483;  // C1, tonewheel 0
constexpr double kStringLossQ = -6.020599913279624;  // gain 0.5 in decibel form

// One NaN or infinity among these seven values is enough to refuse the note.
bool finite_note(const NoteRecord& n) noexcept {
  const double v[] = {n.key, n.velocity, n.onset, n.release, n.b, n.level, n.attack};
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// The slot is rebuilt from the template first, so fields not set here hold the template's values.
// Its frequency is the note's times the slot's ratio: ratio 2 on a 440 Hz note gives 880 Hz. Pitch
// value and target both start at the detune, so the pitch is at rest until something moves the
// target.
void start_slot(SourceSlot& s, const ModeSlot& e, double hz, double onset, bool max_length,
                double sample_rate) noexcept {
  s = source_slot_template();
  s.base_hz = static_cast<float>(e.ratio * hz);
  s.level = static_cast<float>(e.level);
  s.attack = e.attack;
  s.decay = e.decay;
  s.base_cents = e.detune;
  s.pitch.value = static_cast<float>(e.detune);
  s.pitch.target = s.pitch.value;
  s.start_phase = e.phase;
  s.tube = e.tube;
  s.waveform = e.waveform;
  s.starts_at_release = e.kind == kSlotStartsAtRelease;
  s.present = 1;
  // With a maximum length the release is fixed at the start, 9 seconds after the onset. The index
  // comes from that same time, so the two agree.
  if (max_length) {
    s.release_time = onset + 9.0;
    s.release_index = sample_index_at(s.release_time, sample_rate);
  }
}

// The smoothers run once per 64 samples, hence the 64 in the coefficient. At 48000 Hz and a rate
// of 0.5 the coefficient is about 0.00418 and the pre-roll takes 956 updates. The lower clamp
// keeps a zero rate from dividing by zero below, and the cap of 20000 bounds the pre-roll's cost.
void start_drift(Drift& d, double cents, double rate, uint32_t seed, double sample_rate) noexcept {
  d = Drift{};
  d.present = 1;
  const double c = std::clamp(1.0 - std::exp(-kTwoPi * rate * 64.0 / sample_rate), 1e-6, 1.0);
  d.coeff = static_cast<float>(c);
  d.state = seed;
  // Pre-roll so the smoothers start in their steady state rather than at 0.
  const uint64_t rolls = static_cast<uint64_t>(std::trunc(std::min(4.0 / c, 20000.0)));
  for (uint64_t i = 0; i < rolls; ++i) drift_update(d);
  // Variance of uniform noise on -1 to 1 (one third) after two equal one-pole smoothers. Dividing
  // by its root makes `cents` the RMS size of the drift at any rate. With a coefficient of 1
  // nothing is smoothed, the variance is 1/3 and the scale is 1.732 times `cents`.
  const double a = 1.0 - c;
  const double variance = c * c * c * c * (1.0 + a * a) / std::pow(1.0 - a * a, 3.0) / 3.0;
  d.scale = static_cast<float>(cents / std::sqrt(variance));
  // The pre-roll ran before the scale was known, so the offsets are taken again from the smoothed
  // values and its steps are dropped.
  for (int i = 0; i < kVoiceSlots; ++i) {
    d.offsets[i] = d.smooth_y[i] * d.scale;
    d.steps[i] = 0.0f;
  }
  d.countdown = 0;
}

// The tine render reads slots 0 tone, 1 carrier, 2 modulator, 3 bell and 5
// tonebar on the sine table, and slot 4 for the hammer noise's presence and
// end; they come from the tine record whatever the general parameters say.
void start_tine_slots(Voice& v, const TineNoteParams& p, double hz) noexcept {
  const double ratios[kTineSlots] = {p.tone_ratio, p.fm_ratio, p.modulator_ratio, p.bell_ratio, 0.0,
                                     p.tonebar_ratio};
  for (int i = 0; i < kTineSlots; ++i) {
    SourceSlot& s = v.slots[i];
    s = source_slot_template();
    // Without a tonebar the slot stays as the template, which also wipes whatever the general slot
    // list put there.
    if (i == 5 && !p.tonebar_present) continue;
    s.present = 1;
    s.base_hz = static_cast<float>(ratios[i] * hz);
    s.level = 1.0f;
    s.decay = kInf;
    s.waveform = i == 4 ? kWaveformDirectSine : kWaveSine;
  }
}

}  // namespace

// Zero maps to zero, so a zero seed would stay stuck; any other state never reaches zero. From 1
// the next state is 270369.
uint32_t xorshift32(uint32_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// One generator feeds all slots in turn, so the slot order is part of the result. Each draw passes
// through two smoothers, and the distance from the current offset to the new target is split into
// 64 equal steps.
void drift_update(Drift& d) noexcept {
  for (int i = 0; i < kVoiceSlots; ++i) {
    d.state = xorshift32(d.state);
    const float u = static_cast<float>(static_cast<double>(d.state) * 0x1p-32 * 2.0 - 1.0);
    d.smooth_x[i] += (u - d.smooth_x[i]) * d.coeff;
    d.smooth_y[i] += (d.smooth_x[i] - d.smooth_y[i]) * d.coeff;
    d.steps[i] = (d.smooth_y[i] * d.scale - d.offsets[i]) / 64.0f;
  }
  d.countdown = 63;
}

// The key counts in steps of 1/64 semitone: key 60 gives 3840, and 60.01 gives the same. The
// constant separates the streams of one note, and a zero result becomes 1 because xorshift32
// cannot leave zero.
uint32_t voice_note_seed(double onset, double key, double sample_rate, uint32_t constant) noexcept {
  const uint32_t at = static_cast<uint32_t>(saturate_cast<uint64_t>(onset * sample_rate));
  const uint32_t k = static_cast<uint32_t>(std::clamp(key * 64.0, 0.0, 4294967295.0));
  uint32_t s = (at * 0x9E3779B9u) ^ (k * 0x85EBCA6Bu) ^ constant;
  return s == 0 ? 1 : s;
}

uint8_t voice_start(Voice& v, const NoteRecord& note, uint64_t layer, double sr, double now,
                    const LayeredNoteParams& p, const VoiceStartPart& part) noexcept {
  // These checks come before the first write to the voice, so a note refused here leaves it
  // untouched. An onset equal to `now` is accepted.
  if (!finite_note(note)) return engine_status(EngineError::InvalidParameter);
  if (now > note.onset) return engine_status(EngineError::StartInPast);
  // Key 69 gives 440 Hz and key 81 gives 880 Hz. A finite but huge key can still overflow to
  // infinity, hence the check after it.
  const double hz = 440.0 * std::pow(2.0, (note.key - 69.0) / 12.0);
  if (std::isinf(hz)) return engine_status(EngineError::InvalidParameter);
  const float level = static_cast<float>(note.level);
  if (!std::isfinite(level)) return engine_status(EngineError::InvalidParameter);

  // Without a pan both gains are 1. With one they follow a quarter circle, keeping the power
  // constant: pan 0 gives 0.707 on each side, pan -1 gives left 1 and right 0. Any other tag means
  // centre, also at 0.707.
  if (p.pan_present == 0) {
    v.pan_left = v.pan_right = 1.0f;
  } else {
    const double angle = p.pan_present == 1
                             ? static_cast<double>(static_cast<float>(p.pan) + 1.0f) * (kPi / 4.0)
                             : kPi / 4.0;
    v.pan_left = static_cast<float>(std::cos(angle));
    v.pan_right = static_cast<float>(std::sin(angle));
  }

  v.layer = layer;
  v.group = 0;
  v.onset = note.onset;
  v.onset_index = sample_index_at(note.onset, sr);
  v.onset_offset = note.onset * sr - static_cast<double>(v.onset_index);
  v.sample_rate = sr;

  v.note_level = p.level;
  v.attack = p.attack;
  v.release = p.release;

  VoiceBiquad lp;
  voice_lowpass_design(lp, static_cast<float>(p.cutoff), static_cast<float>(p.q), sr);
  // The design took Q in single precision; the stored Q goes back to the full double before the
  // filter is installed.
  lp.q = p.q;
  voice_set_lowpass(v, lp);
  for (double& s : v.lp_state) s = 0.0;

  v.level = Ramp{};
  // Value equals target, so the voice starts at the note's level without a ramp.
  v.level.value = v.level.target = level;
  v.release_trace = ReleaseFade{};
  v.release_fade = ReleaseFade{};
  v.state = kVoicePlaying;
  v.bend = 0.0;
  v.release_start = kInf;
  v.end_time = kInf;
  v.started = 0;
  v.lanes = SlotLanes{};  // the slots' render path is chosen again at the first frame
  v.first_index_present = 0;
  v.first_index = 0;
  v.cabinet = CabinetRoute{};
  v.piano_samples = PianoVoice{};

  v.tremolo = Tremolo{};
  if (p.tremolo_present) {
    v.tremolo.tag = kTremoloPresent;
    v.tremolo.lfo = source_slot_template();
    v.tremolo.lfo.base_hz = static_cast<float>(p.tremolo_rate);
    v.tremolo.offset = static_cast<float>(p.tremolo_base);
    v.tremolo.depth = static_cast<float>(p.tremolo_depth);
  }

  v.max_length = p.ends_by_max_length;
  v.silent = 0;
  v.admission_start = p.parameters_at_admission;
  v.admission_time = now;

  v.sweep = Sweep{};
  if (p.sweep_present) {
    v.sweep.kind = kSweepCurve;
    v.sweep.time = p.sweep_duration;
    v.sweep.q = p.sweep_q;
    v.sweep.from = p.sweep_from;
    v.sweep.to = p.sweep_to;
    v.sweep.cutoff = p.sweep_from;
  }

  v.string_loss = StringLoss{};
  // Both filters get the same design at 0.45 of the sample rate, 21600 Hz at 48000, which stays
  // below half the rate.
  if (p.string_loss > 0.0) {
    v.string_loss.present = 1;
    const double fc = static_cast<float>(0.45 * sr);
    voice_lowpass_design(v.string_loss.first, fc, kStringLossQ, sr);
    voice_lowpass_design(v.string_loss.second, fc, kStringLossQ, sr);
    v.string_loss.loss = p.string_loss;
  }

  v.has_partials = p.partials.pickup_tag != kPartialsAbsent;
  v.has_bowed = p.bowed_present != 0;

  v.ladder = VoiceLadder{};
  if (p.ladder_mono != kLadderAbsent) {
    VoiceLadder& l = v.ladder;
    l.tag = kLadderPresent;
    // Each ladder control starts with its current value on its target, so nothing slides at the
    // onset.
    l.cutoff = l.target_cutoff = p.ladder.cutoff;
    l.env_octaves = l.target_env_octaves = p.ladder.env_octaves;
    l.resonance = l.target_resonance = p.ladder.resonance;
    l.drive = l.target_drive = p.ladder.drive;
    l.output = l.target_output = p.ladder.output;
    l.filter_env = p.ladder.filter_env;
    l.amp_env = p.ladder.amp_env;
    l.glide = p.ladder.glide;
    l.flags[0] = p.ladder_mono;
  }

  v.glide_cents = v.glide_target = v.glide_coeff = 0.0f;

  v.knock = Knock{};
  if (p.knock_present & 1u) {
    Knock& k = v.knock;
    k.present = 1;
    k.amplitude = p.knock_level;
    // One-pole coefficients, one at the knock's own frequency and one fixed at 400 Hz (about 0.051
    // at 48000 Hz). The decay factor brings the level to 1/e after `knock_decay` seconds: 0.01 s
    // gives 0.9979 per sample. The floor of 0.0001 s prevents a division by zero.
    k.c1 = static_cast<float>(1.0 - std::exp(-kTwoPi * static_cast<double>(p.knock_hz) / sr));
    k.c2 = static_cast<float>(1.0 - std::exp(-kTwoPi * 400.0 / sr));
    k.decay = static_cast<float>(std::exp(-1.0 / (sr * std::max(static_cast<double>(p.knock_decay), 0.0001))));
    k.state = voice_note_seed(note.onset, note.key, sr, kKnockSeed);
  }

  v.drift = Drift{};
  if (p.drift_present)
    start_drift(v.drift, p.drift_cents, p.drift_rate, voice_note_seed(note.onset, note.key, sr, kDriftSeed), sr);

  // All four parts are cleared before the switch, which then fills the one that `part.kind` names.
  v.tine = TinePart{};
  v.ice = IcePart{};
  v.resonator = ResonatorHandle{};
  v.percussion = PercussionHandle{};
  switch (part.kind) {
    case kPartNone: break;
    case kPartResonator: {
      ResonatorHandle& r = v.resonator;
      r.damper_index = kNeverIndex;
      r.damper_values[0] = static_cast<float>(part.damper_values[0]);
      r.damper_values[1] = static_cast<float>(part.damper_values[1]);
      r.bank = 255;
      r.bank_key = 0;
      r.clear_event = 0;
      break;
    }
    case kPartPercussion: {
      PercussionHandle& h = v.percussion;
      h.choke_index = kNeverIndex;
      h.hold = 0;
      h.pad = part.pad;
      h.choke_group = part.choke_group;
      break;
    }
    case kPartTine:
    case kPartTineAlt: {
      if (part.tine == nullptr) return engine_status(EngineError::InvalidParameter);
      const uint8_t status = tine_voice_init(v.tine.voice, sr, note, now, *part.tine);
      if (status != kEngineOk) return status;
      // Set only after a successful init with a non-null record; start_tine_slots below
      // dereferences that record on the strength of this tag.
      v.tine.tag = kTinePresent;
      break;
    }
    case kPartIce: {
      if (part.ice == nullptr) return engine_status(EngineError::InvalidParameter);
      const uint8_t status = ice_stage_init(v.ice.stage, sr, *part.ice);
      if (status != kEngineOk) return status;
      v.ice.tag = 0;
      break;
    }
    default: return engine_status(EngineError::InvalidParameter);
  }

  v.organ = OrganPart{};
  if (p.organ.tag != kOrganAbsent) {
    OrganPart& o = v.organ;
    const OrganNoteParams& src = p.organ;
    o.tag = src.tag;
    if (src.click_key.kind != kNoiseKindAbsent) {
      const EngineResult<BiquadCoeffs> d =
          voice_biquad_design(FilterShape::Highpass, sr, src.click_hz, src.click_q, 0.0);
      if (!d.ok()) return d.status;
      o.click_filter_present = 1;
      o.click_filter_status = d.status;
      o.click_filter = d.value;
    }
    o.percussion_slot = static_cast<uint8_t>(src.percussion_slot);
    o.click_key = src.click_key;
    o.click_slot = src.click_slot;
    o.click_hz = src.click_hz;
    o.click_q = src.click_q;
    o.click_level = src.click_level;
    o.tonewheel_flags = src.tonewheel_flags;
    o.tonewheel_scale = src.tonewheel_scale;
    o.gate_flags = p.contact_timing_present & 1u;
    o.gate = p.contact_timing;
  }

  for (SourceSlot& s : v.slots) s = source_slot_template();
  // The list stops at its first end mark, while an inactive entry is skipped without closing the
  // gap, so entry i stays in slot i. A mask of 5 starts slots 0 and 2.
  for (int i = 0; i < kVoiceSlots; ++i) {
    const ModeSlot& e = p.slots[i];
    if (e.kind == kSlotListEnd) break;
    if (((p.active_slots >> i) & 1u) == 0) continue;
    start_slot(v.slots[i], e, hz, note.onset, p.ends_by_max_length != 0, sr);
  }

  if (v.tine.tag == kTinePresent) start_tine_slots(v, *part.tine, hz);

  if (v.organ.tag == kOrganStopsWithPercussion) {
    // The family compiler never produces a percussion slot past the last one.
    assert(p.organ.percussion_slot < kVoiceSlots);
    SourceSlot& s = v.slots[std::min<uint64_t>(p.organ.percussion_slot, kVoiceSlots - 1)];
    // Replaces any release that start_slot set, so the percussion ends at its own time.
    s.release_time = note.onset + p.organ.percussion_time;
    s.release_index = sample_index_at(s.release_time, sr);
  }

  v.wheel_scale = -1.0f;
  if (v.organ.tag != kOrganAbsent && (v.organ.tonewheel_flags & 1u)) {
    v.wheel_scale = v.organ.tonewheel_scale;
    const bool has_click = v.organ.click_key.kind != kNoiseKindAbsent;
    for (int i = 0; i < kVoiceSlots; ++i) {
      SourceSlot& s = v.slots[i];
      // The click slot is left out, and a frequency of zero or less has no logarithm.
      if (!s.present || (has_click && static_cast<uint64_t>(i) == v.organ.click_slot) || !(s.base_hz > 0.0f))
        continue;
      // Nearest semitone above wheel 0: 440 Hz gives wheel 45. A slot outside wheels 0 to 90 keeps
      // the template's wheel value.
      const double w = std::round(12.0 * std::log2(static_cast<double>(s.base_hz) / kWheelZeroHz));
      if (w >= 0.0 && w <= 90.0) s.wheel = static_cast<uint16_t>(w);
    }
  }
  return kEngineOk;
}

}  // namespace vorn
