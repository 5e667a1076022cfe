/*
 * Applies release, damp, level and bend commands by rewriting a voice's fades, end times and ramp
 * targets. A release goes to the tine model, the resonator, the percussion or the shared envelope,
 * in an order where the first match wins. Damping reuses that envelope with an 8 ms length. Level
 * and bend changes bring the ramp up to date before retargeting it.
 */
#include <algorithm>
#include <cmath>

#include "dsp/src/voice.h"

namespace vorn {
namespace {

double later_of(double a, double b) noexcept { return b > a ? b : a; }  // NaN b keeps a

bool has_own_ending(const Voice& v) noexcept {
  return v.percussion.hold != kPercussionNone || v.resonator.clear_event != kResonatorNone ||
         v.organ.tag != kOrganAbsent || v.piano_samples.tag != kPianoVoiceNone;
}

void schedule_slots(Voice& v, double time) noexcept {
  // Time and sample index are stored together for all slots, present or not, so they must change
  // together.
  const uint64_t index = sample_index_at(time, v.sample_rate);
  for (SourceSlot& s : v.slots) {
    s.release_time = time;
    s.release_index = index;
  }
}

// Brings a ramp up to sample `now` and rewinds its last index by one, so
// that sample `now` is computed again under the new target.
void catch_up(Ramp& r, uint64_t now, double sr) noexcept {
  if (r.has_last && (r.pending || r.active)) {
    const double at = static_cast<double>(now);
    // Dividing by the rate and multiplying back can round to just below the sample; the ramp is
    // then read one sample earlier.
    const uint64_t k = (at / sr * sr < at) ? now - 1 : now;
    ramp_value_at(r, k, sr);
  }
  // Sample 0 has no predecessor, so the wrapped index below is marked as not valid.
  r.has_last = now != 0;
  r.last_index = now - 1;
}

}  // namespace

void voice_release_envelope(Voice& v, double at, double length, double not_before) noexcept {
  if (v.state == kVoiceFinished) return;
  const double r = later_of(at, v.onset);
  double fraction, base;
  const ReleaseFade& trace = v.release_trace;
  // A second release continues from the level the first has reached: halfway through a fade from
  // 0.4, it starts at 0.2.
  if (trace.present && r >= trace.start) {
    // A release that has already run out leaves nothing to fade from (and a
    // zero-length one would otherwise divide 0 by 0).
    fraction = r >= trace.end ? 0.0 : (trace.end - r) / (trace.end - trace.start);
    base = trace.from;
  } else {
    // The equality test avoids 0/0. Later times with zero attack give infinity, which the clamp
    // turns into 1.
    fraction = (v.attack == 0.0 && r == v.onset) ? 1.0 : (r - v.onset) / v.attack;
    base = v.note_level;
  }
  fraction = std::clamp(fraction, 0.0, 1.0);
  const double from = fraction * base;

  const double since_onset = std::max(r - v.onset, 0.0);
  // Only an infinite delay is replaced, so a later damp keeps the delay set by the first release.
  for (SourceSlot& s : v.slots)
    if (s.starts_at_release && std::isinf(s.delay) && s.delay > 0.0) s.delay = since_onset;

  // The trace starts at r and ignores not_before, while the audible fade waits for it. With r 1.0,
  // length 0.5 and not_before 1.2, the trace spans 1.0 to 1.5 and the fade 1.2 to 1.5.
  v.release_trace = {1, r, r + length, from};
  const double end = std::isnan(not_before) ? r + length : std::max(r + length, not_before);
  v.release_fade = {1, later_of(r, not_before), end, from};

  // Slots outlast the nominal release by 20 ms and the voice by 80 ms, so slots stop first.
  schedule_slots(v, r + length + 0.02);
  v.end_time = has_own_ending(v) ? kInf : r + length + 0.08;
}

void voice_release(Voice& v, double at, double not_before) noexcept {
  if (v.state != kVoicePlaying) return;
  v.state = kVoiceReleasing;
  if (v.tine.tag != kPartAbsent) {
    TineVoice& tine = v.tine.voice;
    const TineRelease r = tine_voice_release(tine, at, not_before, v.release);
    v.release_start = r.start;
    double end = r.start + v.release;
    // The damper model may ring longer than the nominal release; the later end wins.
    if (tine_voice_in_damper_model(tine))
      end = later_of(end, tine_voice_time_to_silence(tine, r.start, v.release));
    schedule_slots(v, end + 0.1);
    v.end_time = end + 0.1;
    return;
  }
  v.release_start = later_of(at, v.onset);
  const double e = later_of(at, not_before);
  if (v.piano_samples.tag != kPianoVoiceNone && v.piano_samples.release == 0 && std::isfinite(e)) {
    v.piano_samples.release = 1;
    v.piano_samples.release_time = e;
  }
  // A resonator gets a damper sample instead of an envelope fade, and its end stays open.
  if (v.resonator.clear_event != kResonatorNone) {
    v.resonator.damper_index = sample_index_at(e, v.sample_rate);
    v.end_time = kInf;
  } else if (v.percussion.hold != kPercussionNone) {
    v.end_time = kInf;
  } else {
    voice_release_envelope(v, at, v.release, not_before);
  }
}

void voice_damp(Voice& v, double at) noexcept {
  PercussionHandle& h = v.percussion;
  if (h.hold != kPercussionNone && !h.choke_checked && sample_index_at(at, v.sample_rate) < v.onset_index)
    h.cancelled = 1;  // the strike never sounds

  if (v.tine.tag != kPartAbsent) {
    TineVoice& tine = v.tine.voice;
    if (tine.damped || v.state == kVoiceFinished) return;
    v.state = kVoiceReleasing;
    tine_voice_quick_stop(tine, at);
    schedule_slots(v, at + 0.008);
    v.end_time = at + 0.008;
    return;
  }
  // The maximum lifts playing to releasing but leaves finished as it is.
  v.state = std::max<uint8_t>(v.state, kVoiceReleasing);
  // An earlier release start is kept; the initial infinity gives way to this one.
  v.release_start = std::min(v.release_start, later_of(at, v.onset));
  if (v.state != kVoiceFinished) voice_release_envelope(v, at, 0.008, at);
}

void voice_set_level(Voice& v, float level, uint64_t now, double sr) noexcept {
  if (v.state == kVoiceFinished) return;
  catch_up(v.level, now, sr);
  ramp_retarget(v.level, level, static_cast<double>(now) / sr, kLevelTau, sr);
}

void voice_set_bend(Voice& v, double bend, uint64_t now, double sr) noexcept {
  const bool tine = v.tine.tag != kPartAbsent;
  // A released tine voice still follows the bend until it is damped.
  const bool applies = v.state == kVoicePlaying ||
                       (v.state == kVoiceReleasing && tine && !v.tine.voice.damped);
  if (!applies) return;
  v.bend = std::clamp(bend, -2.0, 2.0);
  const bool ice = v.ice.tag != kPartAbsent;
  const bool click = v.organ.tag != kOrganAbsent && v.organ.click_key.kind != kNoiseKindAbsent;
  const double start = static_cast<double>(now) / sr;
  for (int i = 0; i < kVoiceSlots; ++i) {
    SourceSlot& s = v.slots[i];
    if (!s.present || (tine && i == 4)) continue;
    const float target = static_cast<float>(v.bend * 100.0 + s.base_cents);
    // The ice-bank and click players read their pitch once per block.
    if ((ice && i == 8) || (click && static_cast<uint64_t>(i) == v.organ.click_slot)) {
      // Clearing the low seven bits finds the start of the 128-sample block: 300 becomes 256.
      if (s.pitch.has_last) ramp_value_block(s.pitch, now & ~uint64_t{127}, sr);
      s.pitch.has_last = 0;
    } else {
      catch_up(s.pitch, now, sr);
      s.gliding = 1;
    }
    ramp_retarget(s.pitch, target, start, kBendTau, sr);
  }
}

}  // namespace vorn
