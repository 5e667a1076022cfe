/*
 * Turns a voice's state into stereo samples in stages: a source sum from the slots, knock,
 * partials and bowed section, then an optional ladder, then low-pass, tremolo, envelope, pan and
 * level. voice_render_frame does this one frame at a time, and hands a tine voice to its own
 * renderer instead. Where voice_run_ready agrees, voice_frame_run and the finish_run functions do
 * the same work for a stretch of frames. Both routes advance the same phases, filter memories,
 * countdowns and ramp marks in the Voice, so frames must come in rising order and be rendered once
 * each. VoiceSource carries the level, time and side signal from the source stage to the finish.
 */
#include "dsp/src/voice_render.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "dsp/src/rounded_math.h"
#include "dsp/src/simd/lowpass_lanes.h"
#include "dsp/src/voice_ladder.h"

namespace vorn {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;
// Clears the low seven bits, giving the first frame of the 128-frame block that holds an index:
// 300 becomes 256.
constexpr uint64_t kBlockMask = ~uint64_t{127};

// A broken admission guarantee: a bank the voice needs was never prepared.
[[noreturn]] void invariant_failed(const char* what) {
  (void)what;
  std::abort();
}

// An idle ramp has nothing waiting and nothing running, so its value holds still. The fast paths
// rely on this to read value directly.
bool ramp_idle(const Ramp& r) { return !r.pending && !r.active; }

// Reads a ramp at index k. An idle ramp skips the evaluation but still records k as its last read,
// so the read marks advance on either path. Code that bypasses this function writes the same two
// marks itself.
float ramp_read(Ramp& r, uint64_t k, double sr) {
  if (ramp_idle(r)) {
    r.has_last = 1;
    r.last_index = k;
    return r.value;
  }
  return ramp_value_at(r, k, sr);
}

// Direct form I in double precision; state is x1, x2, y1, y2.
double biquad_run(VoiceBiquad& f, double x) {
  double* st = f.state;
  // The output is computed before the history moves. In the shifts below, each older sample takes
  // the newer one's place first, or both would end up equal.
  const double y = f.b0 * x + f.b1 * st[0] + f.b2 * st[1] - f.a1 * st[2] - f.a2 * st[3];
  st[1] = st[0];
  st[0] = x;
  st[3] = st[2];
  st[2] = y;
  return y;
}

// Level of one source slot's own envelope at h seconds after its start,
// rounded to single precision. The geometric decay is the f32 of
// level * (f32(1e-5) / |level|)^x, taken through the guarded fast power.
float slot_envelope(SourceSlot& slot, double h) {
  // A slot that starts at release subtracts its delay from the time, so h is negative until that
  // delay has passed; the slot is silent till then.
  if (h < 0.0) return 0.0f;
  const double level = slot.level;
  // Tested before the attack, so a slot with an infinite decay stands at its full level from h = 0
  // whatever its attack says.
  if (slot.decay == kInf) return slot.level;
  // A zero level must leave here, because the decay below divides by its magnitude.
  if (level == 0.0) return 0.0f;
  // The attack is linear: h = 0.005 in an attack of 0.01 gives half the level.
  if (slot.attack > 0.0 && h < slot.attack) return static_cast<float>(std::clamp(h / slot.attack, 0.0, 1.0) * level);
  // Once the decay is over the slot holds a floor of 1e-5 with the sign of its level. It does not
  // reach zero by itself; the release ends it.
  if (h >= slot.decay) return static_cast<float>(std::copysign(1e-5, level));
  // The base, its logarithm and the power's anchor depend on the level alone, so they are kept
  // until it changes. The anchor belongs to the old base and must be reset with it. Written as a
  // negated equality, the test also refills when either value is NaN.
  if (!(slot.env_level == slot.level)) {
    slot.env_level = slot.level;
    slot.env_base = 9.999999747378752e-6 / std::fabs(level);
    slot.env_log_base = std::log(slot.env_base);
    slot.env_anchor = PowAnchor{};
  }
  // The exponent runs from 0 at the end of the attack to 1 at the end of the decay. With level 0.5
  // the base is 2e-5, so halfway gives 0.5 * sqrt(2e-5), about 0.0022, the geometric mean of 0.5
  // and 1e-5.
  return anchored_scaled_pow_f32(slot.env_anchor, level, slot.env_base, slot.env_log_base,
                                 (h - slot.attack) / (slot.decay - slot.attack));
}

// Copies the organ part's click fields into the struct the player works on and afterwards copies
// back what it may advance: filter memory, position, step and started flag. Without the copy back,
// each frame would start again from the old state.
float play_click(OrganPart& o, std::span<const float> table, uint64_t n, double offset, float cents, bool enabled) {
  OrganClickVoice st;
  st.level = o.click_level;
  st.has_filter = o.click_filter_present;
  st.b0 = o.click_filter.b0;
  st.b1 = o.click_filter.b1;
  st.b2 = o.click_filter.b2;
  st.a1 = o.click_filter.a1;
  st.a2 = o.click_filter.a2;
  st.x1 = o.click_state[0];
  st.x2 = o.click_state[1];
  st.y1 = o.click_state[2];
  st.y2 = o.click_state[3];
  st.position = o.click_position;
  st.step = o.click_step;
  st.started = o.click_started;
  const OrganClickSample s = organ_click_play(st, table.data(), table.size(), n, offset, cents, enabled);
  o.click_state[0] = st.x1;
  o.click_state[1] = st.x2;
  o.click_state[2] = st.y1;
  o.click_state[3] = st.y2;
  o.click_position = st.position;
  o.click_step = st.step;
  o.click_started = st.started;
  return s.value;
}

// The slots render through the lanes when every present one is a direct sine
// and no organ or ice part reads them (and the slot-by-slot path was not
// chosen for the note).
void lanes_start(Voice& v, double sr) {
  SlotLanes& l = v.lanes;
  const bool general = l.mode == kLanesGeneral;  // chosen before the first frame
  // This clears the whole lane state, which is why the mode chosen for the note is read out first.
  l = SlotLanes{};
  const bool parts = v.organ.tag != kOrganAbsent || v.ice.tag != kPartAbsent;
  l.mode = general || parts ? kLanesGeneral : kLanesSines;
  for (int i = 0; i < kVoiceSlots; ++i) {
    const SourceSlot& slot = v.slots[i];
    // One present slot with another waveform sends the whole voice to the slot-by-slot path; the
    // two are not mixed within a voice.
    if (slot.present && slot.waveform != kWaveformDirectSine) l.mode = kLanesGeneral;
    if (slot.present) l.present |= uint32_t{1} << i;
    l.here[i] = slot.present ? 1.0f : 0.0f;
    l.base_hz[i] = slot.present ? slot.base_hz : 0.0f;
    l.tube[i] = slot.present ? slot.tube : 0.0f;
    const double level = slot.level;
    if (slot.present && level != 0.0 && slot.decay != kInf) {
      const double base = 9.999999747378752e-6 / std::fabs(level);
      // The factor for one sample: multiplied once per sample over the whole decay span it yields
      // the base. At 48000 Hz, level 1 and a span of one second it is about 0.99976.
      l.decay_step[i] = std::pow(base, 1.0 / (sr * (slot.decay - slot.attack)));
      l.decay_octaves[i] = std::log2(base);
      // A slot that starts at release counts time from its own delay, not from the onset, so it
      // cannot join the decays evaluated at one common time.
      if (!slot.starts_at_release) l.plain_decay |= uint32_t{1} << i;
    }
    l.attack[i] = slot.attack;
    l.decay[i] = slot.decay;
    l.level[i] = level;
  }
  // NaN equals nothing, itself included, so an equality test against a real step cannot succeed on
  // these starting values.
  for (double& step : l.turn_step) step = std::numeric_limits<double>::quiet_NaN();
}

// The gains of the sounding slots whose envelope is set per sample; true if
// there is one, so this sample cannot share a run with the next.
bool lanes_scalar_gains(Voice& v, double since_onset) {
  SlotLanes& l = v.lanes;
  bool any = false;
  // Clearing the lowest set bit on each turn visits just the marked lanes: a mask of 1010 in
  // binary gives lane 1, then lane 3.
  for (uint32_t bits = l.scalar_gain; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    SourceSlot& slot = v.slots[i];
    // An ended slot does not count as needing per-sample gains, so long stretches become possible
    // again once such slots have been released.
    if (slot.ended) continue;
    double h = since_onset;
    if (slot.starts_at_release) h -= slot.delay;
    l.gain[i] = slot_envelope(slot, h);
    any = true;
  }
  return any;
}

// The envelope of lane i over the 32 samples from h0 to h1 seconds after the
// slot's start: a constant or the geometric decay taken from the power at h0
// (recur), or else set per sample by slot_envelope.
void lanes_envelope_window(SlotLanes& l, int i, SourceSlot& slot, double h0, double h1) {
  const uint32_t bit = uint32_t{1} << i;
  // Start from a held value: the recurrence is on and multiplies by 1. The branches below change
  // what differs, and the old per-sample mark is dropped because the window may have moved past
  // the reason for it.
  l.recur[i] = 1.0f;
  l.env_step[i] = 1.0;
  l.scalar_gain &= ~bit;
  const double level = slot.level;
  const bool decays = slot.decay != kInf && level != 0.0;
  // One formula must fit the whole window. A window that straddles the slot's start, touches its
  // attack or straddles the end of its decay does not have one. With an attack of 0.01 at 48000
  // Hz, 32 samples from h0 = 0.0095 reach about 0.0102, so that window is set per sample.
  bool per_sample = slot.starts_at_release || (h0 < 0.0 && h1 >= 0.0);
  if (!per_sample && h1 >= 0.0 && decays) {
    per_sample = (slot.attack > 0.0 && h0 < slot.attack) || (h0 < slot.decay && h1 >= slot.decay);
  }
  if (per_sample) {
    l.recur[i] = 0.0f;
    l.scalar_gain |= bit;
  } else if (h1 < 0.0) {
    l.env[i] = 0.0;
  } else if (slot.decay == kInf) {
    l.env[i] = level;
  } else if (level == 0.0) {
    l.env[i] = 0.0;
  } else if (h0 >= slot.decay) {
    l.env[i] = std::copysign(1e-5, level);
  } else {
    const double span = slot.decay - slot.attack;
    // The power is evaluated afresh at each window's start and multiplied by a fixed step after
    // that, so the rounding of the repeated products does not build up beyond one window.
    l.env[i] = decay_lane(level, l.decay_octaves[i], (h0 - slot.attack) / span);
    l.env_step[i] = l.decay_step[i];
  }
}

// lanes_envelope_window for every present slot: a plain decay wholly within
// the window's reach (past its attack and before its end) is taken side by
// side with the others, one past its end holds its floor, the rest slot by
// slot.
void lanes_envelope_windows(Voice& v, double h0, double h1) {
  SlotLanes& l = v.lanes;
  uint32_t quick = 0, floor = 0;
  for (uint32_t bits = l.present; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    const uint32_t bit = uint32_t{1} << i;
    // The stored attack and decay are read here instead of the slot. The bit in plain_decay
    // already guarantees a non-zero level, a finite decay and a start at the onset.
    const bool past_attack = (l.plain_decay & bit) && h0 >= 0.0 && h0 >= l.attack[i];
    // The far end is part of the window, so it must lie strictly before the decay's end. A window
    // that straddles that end falls through to the slot-by-slot case.
    if (past_attack && h1 < l.decay[i]) {
      quick |= bit;
    } else if (past_attack && h0 >= l.decay[i]) {
      floor |= bit;
      l.env[i] = std::copysign(1e-5, l.level[i]);
      l.recur[i] = 1.0f;
      l.env_step[i] = 1.0;
    } else {
      lanes_envelope_window(l, i, v.slots[i], h0, h1);
    }
  }
  // These marks may be left from an earlier window. They are cleared before the early return, or a
  // slot resting on its floor would go on being set sample by sample.
  l.scalar_gain &= ~floor;
  if (quick == 0) return;
  double env[kSlotLanes];
  // The result goes to a local array so that just the quick lanes take it; the others keep the
  // values set for them in the loop above.
  lanes_decays_at(l, h0, env);
  for (uint32_t bits = quick; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    l.env[i] = env[i];
    l.recur[i] = 1.0f;
    l.env_step[i] = l.decay_step[i];
  }
  l.scalar_gain &= ~quick;
}

// The slot sum of one sample through the lanes: the same steps as the slot
// loop of voice_render_frame for direct sines, with the per-sample values
// evaluated side by side.
float lanes_frame(Voice& v, uint64_t n, double t, double sr, float motor, bool uses_admission,
                  bool admitted_first_block, double delta) {
  SlotLanes& l = v.lanes;
  const uint64_t block = n & kBlockMask;
  const double block_end_time = static_cast<double>(block + 128) / sr;
  // The first rendered frame counts as a block start wherever it falls, so the per-block flags are
  // set before they are used.
  const bool block_start = n % 128 == 0 || !v.started;
  const bool first_block = block == (v.first_index & kBlockMask);
  bool retune = block_start;
  // Within a block and with every pitch ramp at rest, only drift and glide
  // move a slot's pitch; the ramps' read marks and the ends change.
  bool quiet = v.started && !block_start && !(l.latched && first_block);
  const bool drifts = v.drift.present;
  const bool moving = drifts || v.glide_coeff > 0.0f;
  for (uint32_t bits = quiet ? l.present : 0; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    SourceSlot& slot = v.slots[i];
    Ramp& r = slot.pitch;
    if (!ramp_idle(r)) {
      quiet = false;
      break;
    }
    // A moving pitch follows the value the full pass saw; one set while the
    // ramp rests is taken up by the full pass.
    if (moving && std::bit_cast<uint32_t>(r.value) != std::bit_cast<uint32_t>(l.pitch[i])) {
      // Leaving this loop early is harmless. The full pass below visits every present slot again,
      // and setting the read marks or ending a slot twice changes nothing.
      quiet = false;
      break;
    }
    r.has_last = 1;
    r.last_index = n;
    // The release is tested on every frame, even a quiet one, because a slot may end in the middle
    // of a block.
    if (n >= slot.release_index && !slot.ended) {
      slot.ended = 1;
      l.on[i] = 0.0f;
      l.live[i] = 0.0;
    }
  }
  if (quiet && moving)
    lanes_follow(l, drifts ? v.drift.offsets : nullptr, v.glide_cents, sr / 2.0,
                 static_cast<float>(1.0 / sr));
  for (uint32_t bits = quiet ? 0 : l.present; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    SourceSlot& slot = v.slots[i];
    // The gliding and admission flags are fixed for a whole block: a retargeted ramp that starts
    // anywhere up to the block's end makes the slot glide from its first frame.
    if (block_start) {
      slot.admitted_in_block =
          uses_admission && v.admission_time >= static_cast<double>(block) / sr;
      slot.gliding =
          (slot.pitch.retargeted && slot.pitch.start <= block_end_time) || slot.admitted_in_block;
      // Latched on the first frame and kept from then on. It tells later frames of the first block
      // whether to use the shifted ramp index below, even if gliding itself has changed.
      if (!v.started) slot.gliding_latched = slot.gliding;
      l.multiply[i] = slot.gliding ? 1.0f : 0.0f;
      l.unclamped[i] = slot.gliding && !slot.admitted_in_block ? 1.0f : 0.0f;
    }
    uint64_t k = n;
    // In the first block a latched slot reads its pitch ramp as if the note had begun at the
    // block's start. With first_index 300 and an onset offset of 0, frame 300 reads the ramp at
    // 256 and frame 310 at 266.
    if (slot.gliding_latched && first_block)
      k = n - ((v.first_index + (v.onset_offset > 0.0 ? 1 : 0)) % 128);
    float cents = ramp_read(slot.pitch, k, sr);
    if (v.drift.present) cents += v.drift.offsets[i];
    cents += v.glide_cents;
    // Remembers the bare ramp value, without drift or glide. Quiet frames and voice_run_ready
    // compare against it to see whether the pitch was set anew while the ramp rested.
    l.pitch[i] = slot.pitch.value;
    // The gliding flag takes part in the test because it changes how the pitch is turned into a
    // frequency, even where the cents stay the same.
    if (!(cents == l.cents[i]) || slot.gliding != slot.last_free) {
      slot.last_free = slot.gliding;
      l.cents[i] = cents;
      retune = true;
    }
    if (n >= slot.release_index) slot.ended = 1;
    l.on[i] = slot.ended ? 0.0f : 1.0f;
    l.live[i] = slot.ended ? 0.0 : 1.0;
  }
  if (retune) lanes_retune(l, sr / 2.0, static_cast<float>(1.0 / sr));

  // This must follow the retune above, which a first frame always triggers, since the starting
  // phase is computed from the ratios it fills in.
  if (!v.started) {
    for (int i = 0; i < kVoiceSlots; ++i) {
      SourceSlot& slot = v.slots[i];
      l.latched |= slot.present && slot.gliding_latched;
      if (!slot.present || slot.phase_ready) continue;
      const double f =
          std::clamp(static_cast<double>(l.ratio[i] * slot.base_hz), -sr / 2.0, sr / 2.0);
      // delta is the part of a sample between the onset and this frame. At 480 Hz and 48000 Hz
      // with a delta of 0.75, the sine starts 0.0075 of a cycle in.
      double phase = slot.gliding || admitted_first_block ? 0.0 : f * delta / sr;
      if (slot.start_phase != 0.0) {
        // fmod keeps the sign of its argument, so a sum of -0.25 stays negative and needs the
        // added 1 to become 0.75.
        phase = std::fmod(phase + slot.start_phase, 1.0);
        if (phase < 0.0) phase += 1.0;
      }
      l.phase[i] = phase;
      slot.phase_ready = 1;
    }
    l.left = 0;
  }

  const double since_onset = t - v.onset;
  const bool anchor = l.left == 0;
  if (anchor) {
    // The anchor frame does not count itself down, so the window includes its far end. With a run
    // of 32, an anchor at frame n serves n to n + 32 and the next falls at n + 33.
    const double end = static_cast<double>(n + kLaneAnchorRun) / sr - v.onset;
    lanes_envelope_windows(v, since_onset, end);
    l.left = kLaneAnchorRun;
  } else {
    --l.left;
  }
  // Runs after the windows, which decide the lanes that need a gain on this sample.
  lanes_scalar_gains(v, since_onset);

  const float s = lanes_step(l, motor, anchor);
  // The lanes own the phases while they run; the slots get a copy after each step so that their
  // own phase fields stay current.
  for (uint32_t bits = l.present; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    v.slots[i].phase = l.phase[i];
  }
  return s;
}

}  // namespace

// Gain of one organ stop's key contact, from a seconds since the onset and r seconds since the
// release. It rises as the contact closes, dips while it bounces and falls as it opens. With a
// contact at 0.002 and a ramp of 0.001, a = 0.0025 gives a close of 0.5. Before a release, an
// infinite release_start makes r minus infinity, which leaves open at 0.
float organ_stop_gate(const ContactTiming& gate, uint64_t i, float a, float r) {
  // The index also selects the contact, bounce and release entries below, so one past the last
  // stop ends the process instead of being used.
  if (i > 10) invariant_failed("organ stop index");
  if (!((gate.mask >> i) & 1u)) return 1.0f;
  // Because x >= T is tested first, a ramp of zero length works as a plain step: x = 0 gives 1
  // with no division of zero by zero.
  const float T = gate.ramp;
  // Past its ramp a contact is simply closed: no division for the settled stops.
  auto ramp = [T](float x) { return x >= T ? 1.0f : std::clamp(x / T, 0.0f, 1.0f); };
  const float close = ramp(a - gate.contact[i]);
  const float bounce_open = ramp(a - gate.contact[i] - gate.bounce_at[i]);
  const float bounce_close = ramp(a - gate.contact[i] - gate.bounce_at[i] - gate.bounce_length);
  const float open = ramp(r - gate.release[i]);
  return close * (1.0f + bounce_close - bounce_open) * (1.0f - open);
}

// Produces the voice's dry sum for frame n, or nothing before its onset and from its end on. It
// advances drift, glide, phases and envelopes by one frame, so calling it twice for a frame would
// move the voice twice.
std::optional<VoiceSource> voice_frame_source(Voice& v, uint64_t n, double sr,
                                             const VoiceBanks& banks, float motor,
                                             const float* drawbars, const Tonewheels* wheels,
                                             PartialsState* partials, BowedSection* bowed) {
  if (v.state == kVoiceFinished) return std::nullopt;
  const bool uses_admission = v.admission_start != 0;

  // Read before the onset test, so the level ramp's marks keep advancing while the voice is still
  // waiting to start.
  const float L = ramp_read(v.level, n, sr);
  if (n < v.onset_index) return std::nullopt;
  const double t = static_cast<double>(n) / sr;
  if (t >= v.end_time) {
    v.state = kVoiceFinished;
    return std::nullopt;
  }
  if (v.max_length && n >= v.slots[0].release_index) v.silent = 1;

  // The first frame that really sounds is recorded once. The first-block tests and the shifted
  // ramp index are measured from it.
  if (!v.first_index_present) {
    v.first_index_present = 1;
    v.first_index = n;
  }
  // Taken now because started is set further down, while the finish stage still has to know.
  const bool first_frame = v.started == 0;
  // An offset of zero or less gives its magnitude, a positive one the rest of the sample: -0.25
  // gives 0.25, while 0.25 gives 0.75.
  const double delta = -v.onset_offset >= v.onset_offset ? -v.onset_offset : 1.0 - v.onset_offset;
  const uint64_t block = n & kBlockMask;
  const double block_end_time = static_cast<double>(block + 128) / sr;
  const bool admitted_first_block =
      uses_admission && v.admission_time >= static_cast<double>(v.first_index & kBlockMask) / sr;

  if (v.drift.present) {
    // The steps are added on each frame, including the one that draws new targets. voice_frame_run
    // follows the same countdown, so both must change together.
    if (v.drift.countdown == 0) {
      drift_update(v.drift);
    } else {
      --v.drift.countdown;
    }
    for (int i = 0; i < kSlotLanes; ++i) v.drift.offsets[i] += v.drift.steps[i];
  }

  // Each frame closes a fixed share of the remaining distance: with a coefficient of 0.01, -100
  // cents and a target of 0, the next value is -99.
  if (v.glide_coeff > 0.0f) v.glide_cents += v.glide_coeff * (v.glide_target - v.glide_cents);

  const bool has_organ = v.organ.tag != kOrganAbsent;
  const bool has_click = has_organ && v.organ.click_key.kind != kNoiseKindAbsent;
  const bool has_ice = v.ice.tag != kPartAbsent;
  const double inv_sr = 1.0 / sr;
  const float inv_sr32 = static_cast<float>(inv_sr);
  float ice_inputs[kIceInputs] = {};
  const int tape_channel =
      has_ice && v.ice.stage.params.detune_mod_present
          ? static_cast<int>(std::min<uint64_t>(v.ice.stage.params.detune_mod_index, 1))
          : -1;
  float s = 0.0f;

  // Sets up the lanes and picks the path on the first frame. It has to come before any slot work,
  // since the choice below reads the mode.
  if (!v.started) lanes_start(v, sr);
  // A voice without slots (a bowed or partials voice alone) adds the +0 of no lanes.
  if (v.lanes.mode == kLanesSines)
    s = v.lanes.present != 0
            ? lanes_frame(v, n, t, sr, motor, uses_admission, admitted_first_block, delta)
            : 0.0f;
  else
  for (int i = 0; i < kVoiceSlots; ++i) {
    SourceSlot& slot = v.slots[i];
    if (!slot.present) continue;

    // In an ice voice, slot 8 is played from the stage noise and fed to the ice mix as its own
    // input. It takes none of the oscillator and envelope steps below.
    if (has_ice && i == 8) {
      slot.ended |= n >= slot.release_index;
      const float cents = ramp_value_block(slot.pitch, block, sr);
      if (banks.ice == nullptr) invariant_failed("prepared Ice bank");
      ice_inputs[8] = ice_bank_play(v.ice.stage, banks.stage_noise, n, v.onset_offset, cents,
                                    !slot.ended);
      continue;
    }

    // The click slot is played from its table straight into the sum, past the drawbars and contact
    // gates. It is still called after its release, with the enabled argument false.
    if (has_click && static_cast<uint64_t>(i) == v.organ.click_slot) {
      slot.ended |= n >= slot.release_index;
      const float cents = ramp_value_block(slot.pitch, block, sr);
      if (!banks.click) invariant_failed("prepared Organ click");
      s += play_click(v.organ, *banks.click, n, v.onset_offset, cents, !slot.ended);
      continue;
    }

    if (n % 128 == 0 || !v.started) {
      slot.admitted_in_block = uses_admission && v.admission_time >= static_cast<double>(block) / sr;
      // The first eight slots of an ice voice count as gliding in every block, so they take the
      // unclamped step and restart at phase zero.
      slot.gliding = (slot.pitch.retargeted && slot.pitch.start <= block_end_time) || slot.admitted_in_block ||
                     (has_ice && i < 8);
      if (!v.started) slot.gliding_latched = slot.gliding;
    }
    uint64_t k = n;
    if (slot.gliding_latched && (n & kBlockMask) == (v.first_index & kBlockMask))
      k = n - ((v.first_index + (v.onset_offset > 0.0 ? 1 : 0)) % 128);
    float cents = ramp_read(slot.pitch, k, sr);
    if (v.drift.present) cents += v.drift.offsets[i];
    cents += v.glide_cents;
    if (tape_channel >= 0 && i < 8) {
      if (banks.tape_motion[tape_channel] == nullptr) invariant_failed("prepared tape motion");
      cents += banks.tape_motion[tape_channel][k & 127];
    }
    // The exponential is costly, so the ratio is kept until its inputs change. The flag belongs to
    // the test because the two forms of cents / 1200 below may round differently.
    if (cents != slot.last_cents || slot.gliding != slot.last_free) {
      slot.ratio = slot.gliding ? std::exp2(cents * 0.0008333333535119891f) : std::exp2(cents / 1200.0f);
      slot.last_cents = cents;
      slot.last_free = slot.gliding;
    }
    const float unclamped = slot.ratio * slot.base_hz;
    // The clamp keeps the frequency within half the sample rate on either side of zero. The
    // unclamped value stays alongside because gliding slots step by it.
    const double f = std::clamp(static_cast<double>(unclamped), -sr / 2.0, sr / 2.0);
    const bool sine = slot.waveform == kWaveformDirectSine;

    const Wavetable* table = nullptr;
    if (!sine) {
      if (banks.waveforms == nullptr) invariant_failed("prepared waveform bank");
      table = &banks.waveforms[slot.waveform];
    }

    if (!slot.phase_ready) {
      const bool from_zero = slot.gliding || admitted_first_block;
      if (sine) {
        double phase = from_zero ? 0.0 : f * delta / sr;
        if (slot.start_phase != 0.0) {
          phase = std::fmod(phase + slot.start_phase, 1.0);
          if (phase < 0.0) phase += 1.0;
        }
        slot.phase = phase;
      } else {
        const double size = static_cast<double>(table->size);
        // The same starting offset as for a sine, but counted in table points instead of cycles,
        // so start_phase is scaled by the table's size.
        double position = from_zero ? 0.0 : f * delta * table->points_per_hz;
        if (slot.start_phase != 0.0) {
          position = std::fmod(position + slot.start_phase * size, size);
          if (position < 0.0) position += size;
        }
        slot.table_phase = WavetableOsc{};
        slot.table_phase.position = position;
      }
      slot.phase_ready = 1;
    }

    // An ended slot stops adding to the sum, but its oscillator is still read and stepped.
    if (n >= slot.release_index) slot.ended = 1;

    float value;
    if (sine) {
      value = rotor_sine_f32(slot.rotor, slot.phase);
    } else if (wheels != nullptr && slot.wheel != kNoWheel) {
      // A wheel-fed stop plays the shared tonewheel; its own table position is
      // never read, so it is not stepped either.
      value = wheels->out[slot.wheel] + v.wheel_scale * wheels->leak[slot.wheel];
    } else {
      float step;
      bool retrigger;
      // A slot admitted in this block steps by the clamped frequency even though it is marked as
      // gliding; a plain glide uses the unclamped one. The sine increment further down makes the
      // same choice.
      if (!slot.gliding) {
        step = table->points_per_hz * static_cast<float>(f);
        retrigger = slot.admitted_in_block;
      } else if (slot.admitted_in_block) {
        step = table->points_per_hz * static_cast<float>(f);
        retrigger = true;
      } else {
        step = unclamped * table->points_per_hz;
        retrigger = true;
      }
      value = wavetable_oscillator_tick(slot.table_phase, *table, n, static_cast<float>(f), step, retrigger);
      slot.phase = slot.table_phase.position / static_cast<double>(table->size);
    }

    if (!slot.ended) {
      double h = t - v.onset;
      if (slot.starts_at_release) h -= slot.delay;
      float out = value * slot_envelope(slot, h);
      // The motor takes away a share set by the tube: with motor 0.5 and tube 0.4 the slot keeps
      // 0.8 of its output.
      if (slot.tube > 0.0f) out *= 1.0f - motor * slot.tube;
      if (has_organ) {
        const bool percussion_slot = v.organ.tag == kOrganStopsWithPercussion && i == v.organ.percussion_slot;
        // The percussion slot may have an index below 9 but is not one of the drawbar stops, so no
        // drawbar scales it.
        if (drawbars != nullptr && i < 9 && !percussion_slot) out *= drawbars[i];
        if (v.organ.gate_flags & 1u)
          out *= organ_stop_gate(v.organ.gate, static_cast<uint64_t>(i), static_cast<float>(t - v.onset),
                                 static_cast<float>(t - v.release_start));
      }
      if (sine || !has_ice || i >= kIceInputs) {
        s += out;
      } else {
        ice_inputs[i] = out;
      }
    }

    // The phase moves after the value was taken, so the first frame sounds the starting phase
    // itself. trunc keeps the sign, which leaves a negative frequency with a phase between -1 and
    // 0.
    if (sine) {
      const float inc = (!slot.gliding || slot.admitted_in_block) ? static_cast<float>(f) * inv_sr32
                                                                  : unclamped * inv_sr32;
      slot.phase += inc;
      slot.phase -= std::trunc(slot.phase);
      rotor_advance(slot.rotor, inc, slot.phase);
    }
  }

  if (has_ice) s = ice_stage_mix(v.ice.stage, ice_inputs, t - v.onset);
  // Set once the slots are done, because their first-frame steps above test it within this same
  // frame.
  v.started = 1;

  // The cutoff moves by equal ratios in equal times: from 200 to 3200 Hz, half the time gives 800
  // Hz. From the sweep's time on it is exactly the end value, which voice_run_ready compares
  // against.
  if (v.sweep.kind == kSweepCurve) {
    const double elapsed = t - v.onset;
    const float cutoff =
        elapsed >= v.sweep.time
            ? v.sweep.to
            : static_cast<float>(v.sweep.from * std::pow(static_cast<double>(v.sweep.to) / v.sweep.from,
                                                          std::clamp(elapsed / v.sweep.time, 0.0, 1.0)));
    // The filter is designed again just when the rounded cutoff changes. lp_q and lp_q_gain go
    // into the design and come back, so they carry over from one design to the next.
    if (cutoff != v.sweep.cutoff) {
      VoiceBiquad design;
      design.q = v.lp_q;
      design.q_gain = v.lp_q_gain;
      voice_lowpass_design(design, cutoff, v.sweep.q, sr);
      v.lp_q = design.q;
      v.lp_q_gain = design.q_gain;
      voice_set_lowpass(v, design);
      v.sweep.cutoff = cutoff;
    }
  }

  if (v.knock.present & 1u) {
    Knock& kn = v.knock;
    // Below this amplitude the knock is over: the noise generator and both filters stop, and
    // voice_run_ready may let the voice run in stretches.
    if (kn.amplitude >= 1e-7f) {
      kn.state = xorshift32(kn.state);
      // Maps the 32-bit state onto -1 to 1: 2147483648 gives 0.
      const float u = static_cast<float>(kn.state * (1.0 / 4294967296.0) * 2.0 - 1.0);
      // Two one-pole low-passes in a row, the second fed by the first's new value. Their
      // difference, taken below, leaves the band between the two cutoffs.
      kn.x1 += (u - kn.x1) * kn.c1;
      kn.x2 += (kn.x1 - kn.x2) * kn.c2;
      s += (kn.x1 - kn.x2) * kn.amplitude;
      kn.amplitude *= kn.decay;
    }
  }

  if (v.has_partials && partials != nullptr) {
    // A release is passed on once, when release_start first becomes finite; the flag keeps later
    // frames from writing the time again.
    if (std::isfinite(v.release_start) && !partials->release_set) {
      partials->release_set = 1;
      partials->release_time = v.release_start;
    }
    partials->bend = static_cast<float>(v.bend);
    s += partials_step(*partials, t);
  }

  float side = 0.0f;
  if (v.has_bowed && bowed != nullptr) {
    if (std::isfinite(v.release_start) && !bowed->released) {
      bowed->released = true;
      bowed->release_time = v.release_start;
    }
    bowed->bend = static_cast<float>(v.bend);
    const BowedFrame b = bowed_render(*bowed, t);
    s += b.mid;
    side = b.side;
  }

  VoiceSource out;
  out.s = s;
  out.side = side;
  out.level = L;
  out.t = t;
  out.delta = delta;
  out.ice = banks.ice;
  out.first_frame = first_frame ? 1 : 0;
  out.admitted_first_block = admitted_first_block ? 1 : 0;
  return out;
}

// Tells whether voice_frame_run may take over from frame n, by ruling out what it does not
// compute. It tests the state at n alone, so the caller must end the run before the next multiple
// of 128: from 130 that leaves at most 126 frames. Ladder and bowed voices may pass, as those
// signals are added between the source and the finish.
bool voice_run_ready(const Voice& v, uint64_t n, double sr, bool motor_moves) noexcept {
  if (v.state == kVoiceFinished || !v.started || v.lanes.mode != kLanesSines) return false;
  // A block's first frame sets the slots' gliding flags again, which needs the full frame path.
  if (n < v.onset_index || n % 128 == 0 || !ramp_idle(v.level)) return false;
  // Latched slots read a shifted ramp index during the first block, and the run does not compute
  // one.
  if (v.lanes.latched && (n & kBlockMask) == (v.first_index & kBlockMask)) return false;
  if (v.glide_coeff > 0.0f || v.has_partials) return false;
  if ((v.knock.present & 1u) && v.knock.amplitude >= 1e-7f) return false;
  // The finish run applies low-pass, envelope, pan and level but no string loss or tremolo, so
  // voices with those go frame by frame.
  if (v.string_loss.present || v.tremolo.tag == kTremoloPresent || v.wheel_scale >= 0.0f)
    return false;
  if (v.tine.tag != kPartAbsent || v.ice.tag != kPartAbsent || v.organ.tag != kOrganAbsent)
    return false;
  if (v.sweep.kind == kSweepCurve) {
    // Past its time the sweep holds its end, and redesigns nothing once there.
    const double elapsed = static_cast<double>(n) / sr - v.onset;
    if (!(elapsed >= v.sweep.time) || v.sweep.cutoff != v.sweep.to) return false;
  }
  // The run reads no pitch ramp and passes a motor value of 0 to the lanes, so the ramps must rest
  // and a slot with a tube needs a still motor.
  for (uint32_t bits = v.lanes.present; bits != 0; bits &= bits - 1) {
    const SourceSlot& slot = v.slots[std::countr_zero(bits)];
    if (!ramp_idle(slot.pitch) || (motor_moves && slot.tube > 0.0f)) return false;
  }
  // A drifting pitch follows the ramp value the last full pass saw (lanes_frame).
  for (uint32_t bits = v.drift.present ? v.lanes.present : 0; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    if (std::bit_cast<uint32_t>(v.slots[i].pitch.value) !=
        std::bit_cast<uint32_t>(v.lanes.pitch[i]))
      return false;
  }
  return true;
}

// The frames of the run in stretches that share one lanes call: a stretch
// starts at a frame that may anchor the sines, end slots or draw the drift's
// next targets, and runs up to the next such frame, slot release or the
// voice's end; a slot whose gain is set per sample takes stretches of one
// frame.
uint32_t voice_frame_run(Voice& v, uint64_t n0, uint32_t frames, double sr, float* out,
                         VoiceSource& src) noexcept {
  SlotLanes& l = v.lanes;
  const bool uses_admission = v.admission_start != 0;
  src = VoiceSource{};
  // Read without evaluating the ramp; voice_run_ready has made sure that it is idle.
  src.level = v.level.value;
  src.t = static_cast<double>(n0) / sr;
  src.delta = -v.onset_offset >= v.onset_offset ? -v.onset_offset : 1.0 - v.onset_offset;
  src.admitted_first_block =
      uses_admission && v.admission_time >= static_cast<double>(v.first_index & kBlockMask) / sr;
  Drift& d = v.drift;
  LanesDrift drift;
  drift.offsets = d.offsets;
  drift.steps = d.steps;
  drift.glide = v.glide_cents;
  drift.half_rate = sr / 2.0;
  drift.inv_rate = static_cast<float>(1.0 / sr);
  uint32_t j = 0;
  uint64_t level_read = n0 + frames - 1;  // the level is read up to the frame that ends the voice
  // Frame times only grow: if the last frame is before the end, every one is.
  const bool may_end = frames > 0 && static_cast<double>(level_read) / sr >= v.end_time;
  // Each turn handles the events of its first frame, finds how long nothing else happens, and
  // renders that stretch in one call.
  while (j < frames) {
    const uint64_t n = n0 + j;
    const double t = static_cast<double>(n) / sr;
    // A voice that ends inside the run leaves the rest of out unwritten; the returned count tells
    // the caller how many frames are valid.
    if (t >= v.end_time) {
      v.state = kVoiceFinished;
      level_read = n;
      break;
    }
    if (v.max_length && n >= v.slots[0].release_index) v.silent = 1;
    if (d.present) {
      if (d.countdown == 0) {
        drift_update(d);
      } else {
        --d.countdown;
      }
    }
    uint64_t next = ~uint64_t{0};  // the first frame after n that ends a slot
    for (uint32_t bits = l.present; bits != 0; bits &= bits - 1) {
      const int i = std::countr_zero(bits);
      SourceSlot& slot = v.slots[i];
      if (slot.ended) continue;
      if (n >= slot.release_index) {
        slot.ended = 1;
        l.on[i] = 0.0f;
        l.live[i] = 0.0;
      } else {
        next = std::min(next, slot.release_index);
      }
    }
    // The silent flag is set at the head of a stretch, so slot 0's release must begin one even if
    // that slot is absent or has already ended.
    if (v.max_length && !v.silent) next = std::min(next, v.slots[0].release_index);
    const double since_onset = t - v.onset;
    const bool anchor = l.left == 0;
    if (anchor) {
      const double end = static_cast<double>(n + kLaneAnchorRun) / sr - v.onset;
      lanes_envelope_windows(v, since_onset, end);
      l.left = kLaneAnchorRun;
    } else {
      --l.left;
    }
    uint32_t c = 1;
    const bool per_sample = lanes_scalar_gains(v, since_onset);
    if (!per_sample) {
      // The current frame plus those left before the next anchor. Right after an anchor with a run
      // of 32 that is 33 frames, cut to what remains of the run; the drift countdown limits it in
      // the same way.
      uint32_t most = std::min(frames - j, l.left + 1);
      if (d.present) most = std::min(most, d.countdown + 1);
      if (!may_end) {
        c = next > n ? static_cast<uint32_t>(std::min<uint64_t>(most, next - n)) : 1;
      } else {
        // Near the end the times are tested one by one with the same expression as above, so
        // rounding cannot place the end on a different frame than the frame-by-frame path.
        while (c < most) {
          const uint64_t m = n + c;
          if (m >= next || static_cast<double>(m) / sr >= v.end_time) break;
          ++c;
        }
      }
      // The stretch's first frame is already accounted for, so the counters drop by the c - 1 that
      // follow.
      l.left -= c - 1;
      if (d.present) d.countdown -= c - 1;
    }
    if (l.present != 0) {
      lanes_run(l, 0.0f, anchor, c, out + j, d.present ? &drift : nullptr);
    } else {
      std::fill(out + j, out + j + c, 0.0f);  // the +0 of no lanes, as frame by frame
      // The drift goes on moving even with no slot to hear it, as it does in voice_frame_source.
      for (uint32_t f = 0; d.present && f < c; ++f)
        for (int i = 0; i < kSlotLanes; ++i) d.offsets[i] += d.steps[i];
    }
    j += c;
  }
  v.level.has_last = 1;
  v.level.last_index = level_read;
  // If the voice ended on the first frame nothing was rendered, so the slots keep their marks and
  // phases.
  if (j > 0) {
    for (uint32_t bits = l.present; bits != 0; bits &= bits - 1) {
      const int i = std::countr_zero(bits);
      SourceSlot& slot = v.slots[i];
      slot.pitch.has_last = 1;
      slot.pitch.last_index = n0 + j - 1;
      slot.phase = l.phase[i];
    }
  }
  return j;
}

// Adds the bowed section to a run already in s. The mid signal is added to what is there, while
// side is overwritten, so s must be filled first and side need not be.
void voice_bowed_run(Voice& v, BowedSection& bowed, uint64_t n, uint32_t frames, double sr,
                     float* s, float* side) noexcept {
  // Release and bend change only between runs: what the first frame writes
  // holds for all of them.
  if (std::isfinite(v.release_start) && !bowed.released) {
    bowed.released = true;
    bowed.release_time = v.release_start;
  }
  bowed.bend = static_cast<float>(v.bend);
  BowedFrame b[kVoiceRunFrames];
  // Rendered in pieces that fit the fixed stack buffer, each starting from its own frame index.
  for (uint32_t from = 0; from < frames; from += kVoiceRunFrames) {
    const uint32_t count = std::min(frames - from, kVoiceRunFrames);
    bowed_render_run(bowed, n + from, sr, count, b);
    for (uint32_t f = 0; f < count; ++f) {
      s[from + f] += b[f].mid;
      side[from + f] = b[f].side;
    }
  }
}

// Second half of a frame: filters the sum, applies the optional effects and the envelope, and
// places it in stereo. It takes s apart from src because the ladder may have changed the sum in
// between.
SamplePair voice_frame_finish(Voice& v, const VoiceSource& src, float s, double sr) {
  const double t = src.t;
  const double delta = src.delta;
  const bool has_ice = v.ice.tag != kPartAbsent;
  double* lp = v.lp_state;
  const double yd = v.lp_b0 * s + v.lp_b1 * lp[0] + v.lp_b2 * lp[1] - v.lp_a1 * lp[2] - v.lp_a2 * lp[3];
  lp[1] = lp[0];
  lp[0] = s;
  lp[3] = lp[2];
  lp[2] = yd;
  float y = static_cast<float>(yd);

  if (v.string_loss.present) {
    StringLoss& sl = v.string_loss;
    // The loss filters are designed on the first frame and every 32nd after it: the countdown is
    // set to 31 and the frame that finds 0 designs again.
    if (sl.countdown == 0) {
      // The cutoff falls with the square root of the note's age, so four times the age halves it.
      // The floor of 1e-4 seconds avoids a division by zero at the onset, and 0.45 of the sample
      // rate caps the very high values of a young note.
      const double fc = static_cast<float>(std::min(
          0.45 * sr, std::sqrt(2.0) / (kTwoPi * std::sqrt(std::max(t - v.onset, 1e-4) * sl.loss))));
      voice_lowpass_design(sl.first, fc, -6.020599913279624, sr);
      voice_lowpass_design(sl.second, fc, -6.020599913279624, sr);
      sl.countdown = 31;
    } else {
      --sl.countdown;
    }
    // Both sections share one design but keep separate memories, as the second filters the output
    // of the first.
    const float once = static_cast<float>(biquad_run(sl.first, y));
    y = static_cast<float>(biquad_run(sl.second, once));
  }

  if (has_ice) y = ice_stage_drive(v.ice.stage, y, t - v.onset, *src.ice);

  if (v.tremolo.tag == kTremoloPresent) {
    SourceSlot& lfo = v.tremolo.lfo;
    const double rate = lfo.base_hz;
    // The tremolo oscillator starts by the same rule as a slot: at zero for a voice admitted in
    // its first block, otherwise advanced by the fraction of a sample since the onset.
    if (src.first_frame && !lfo.phase_ready) {
      lfo.phase = src.admitted_first_block ? 0.0 : rate * delta / sr;
      lfo.phase_ready = 1;
    }
    y *= static_cast<float>(v.tremolo.offset + v.tremolo.depth * std::sin(kTwoPi * lfo.phase));
    lfo.phase += rate / sr;
    lfo.phase -= std::floor(lfo.phase);
  }

  const float g = voice_level_at(v, t);
  const float side = src.side;
  const float L = src.level;
  // The side signal is not panned: it is added on the left and taken from the right, so with equal
  // pans it cancels in a mono sum.
  return SamplePair{(v.pan_left * y + side) * g * L, (y * v.pan_right - side) * g * L};
}

namespace {

// The envelope gain of frames n .. n + frames - 1 when it holds for all of
// them: past the attack and before any fade (the attack's share
// (t - onset) / attack only grows with t); else NaN.
float held_level(const Voice& v, uint64_t n, uint32_t frames, double sr) noexcept {
  // NaN stands for a level that moves during the run; callers test for it and read the envelope
  // frame by frame.
  constexpr float kMoving = std::numeric_limits<float>::quiet_NaN();
  if (frames == 0) return kMoving;
  const double first = static_cast<double>(n) / sr;
  const double last = static_cast<double>(n + frames - 1) / sr;
  const ReleaseFade& fade = v.release_fade;
  // The last frame decides for the fade and the first for the attack. The negated comparison also
  // turns away a NaN attack.
  if ((fade.present && last >= fade.start) || !(v.attack >= 0.0)) return kMoving;
  // With no attack, a frame exactly at the onset would divide zero by zero, so it is taken as
  // complete.
  const double x = (v.attack == 0.0 && first == v.onset)
                       ? 1.0
                       : std::clamp((first - v.onset) / v.attack, 0.0, 1.0);
  return x == 1.0 ? voice_level_at(v, first) : kMoving;
}

// One voice's low-pass, pan and level over a run, the level read frame by
// frame; `sides` holds a side signal per frame, or is null where the source's
// side holds for the run.
void finish_frames_each(Voice& v, const VoiceSource& src, uint64_t n, const float* s,
                        const float* sides, uint32_t frames, double sr, SamplePair* out) noexcept {
  // Works on local copies of the filter memory and writes them back after the loop, so the next
  // run or single frame continues from here.
  double* lp = v.lp_state;
  double x1 = lp[0], x2 = lp[1], y1 = lp[2], y2 = lp[3];
  const double b0 = v.lp_b0, b1 = v.lp_b1, b2 = v.lp_b2, a1 = v.lp_a1, a2 = v.lp_a2;
  const float L = src.level;
  // Past the attack and before any release fade the level holds for the run.
  const float held = held_level(v, n, frames, sr);
  for (uint32_t f = 0; f < frames; ++f) {
    const double x = s[f];
    const double yd = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = yd;
    const float y = static_cast<float>(yd);
    const float g = std::isnan(held) ? voice_level_at(v, static_cast<double>(n + f) / sr) : held;
    const float side = sides != nullptr ? sides[f] : src.side;
    out[f] = SamplePair{(v.pan_left * y + side) * g * L, (y * v.pan_right - side) * g * L};
  }
  lp[0] = x1;
  lp[1] = x2;
  lp[2] = y1;
  lp[3] = y2;
}

}  // namespace

void voice_frame_finish_run(Voice& v, const VoiceSource& src, uint64_t n, const float* s,
                            const float* sides, uint32_t frames, double sr,
                            SamplePair* out) noexcept {
  // With no side signal per frame the lane version can do the work, even for a single voice. A
  // varying side cannot go there, since a lane holds one side value for the run.
  if (sides == nullptr) {
    Voice* voices[1] = {&v};
    const VoiceSource* sources[1] = {&src};
    voice_frame_finish_runs(voices, sources, n, &s, frames, sr, &out, 1);
    return;
  }
  finish_frames_each(v, src, n, s, sides, frames, sr, out);
}

// Finishes the same frames for several voices, collecting those with a steady level into lanes and
// doing the others one by one. The voices must be distinct: a filter memory is copied when its
// voice joins the lanes and written back when they run, so a repeated voice would lose one of the
// updates.
void voice_frame_finish_runs(Voice* const* voices, const VoiceSource* const* sources, uint64_t n,
                             const float* const* s, uint32_t frames, double sr,
                             SamplePair* const* out, size_t count) noexcept {
  LowpassLanes lanes;
  Voice* held[kLowpassLanes];
  const float* in[kLowpassLanes];
  SamplePair* to[kLowpassLanes];
  // Filters the collected voices, returns each one's memory and empties the lanes for the next
  // group. The held pointers remember which voice sits in which lane.
  auto run = [&] {
    lowpass_lanes_run(lanes, in, to, frames);
    for (size_t i = 0; i < lanes.count; ++i) {
      double* lp = held[i]->lp_state;
      lp[0] = lanes.x1[i];
      lp[1] = lanes.x2[i];
      lp[2] = lanes.y1[i];
      lp[3] = lanes.y2[i];
    }
    lanes = LowpassLanes{};
  };
  for (size_t i = 0; i < count; ++i) {
    Voice& v = *voices[i];
    const VoiceSource& src = *sources[i];
    // A run longer than the lanes can take is treated as if its level moved, which sends it to the
    // frame-by-frame loop.
    const float level = frames <= kLowpassFrames ? held_level(v, n, frames, sr)
                                                 : std::numeric_limits<float>::quiet_NaN();
    if (!std::isnan(level)) {
      const size_t k = lanes.count++;
      lanes.b0[k] = v.lp_b0;
      lanes.b1[k] = v.lp_b1;
      lanes.b2[k] = v.lp_b2;
      lanes.a1[k] = v.lp_a1;
      lanes.a2[k] = v.lp_a2;
      lanes.x1[k] = v.lp_state[0];
      lanes.x2[k] = v.lp_state[1];
      lanes.y1[k] = v.lp_state[2];
      lanes.y2[k] = v.lp_state[3];
      lanes.left[k] = v.pan_left;
      lanes.right[k] = v.pan_right;
      lanes.side[k] = src.side;
      lanes.held[k] = level;
      lanes.level[k] = src.level;
      held[k] = &v;
      in[k] = s[i];
      to[k] = out[i];
      if (lanes.count == kLowpassLanes) run();
      continue;
    }
    // This voice may finish before others collected earlier. The order does not matter, because
    // each has its own filter memory and output.
    finish_frames_each(v, src, n, s[i], nullptr, frames, sr, out[i]);
  }
  // The last group is usually not full, and without this call its voices would get neither output
  // nor updated memory.
  if (lanes.count > 0) run();
}

// Renders one complete frame, or nothing if the voice is silent before its onset or finished. The
// ladder sits between source and finish, so it hears the summed sources before the low-pass,
// tremolo and envelope act on them.
std::optional<SamplePair> voice_render_frame(Voice& v, uint64_t n, double sr, const VoiceBanks& banks, float motor,
                                             const float* drawbars, const Tonewheels* wheels,
                                             PartialsState* partials, BowedSection* bowed) {
  if (v.state == kVoiceFinished) return std::nullopt;
  // A tine voice is rendered whole by its own function and shares none of the stages below.
  if (v.tine.tag != kPartAbsent) {
    if (banks.tine == nullptr) invariant_failed("prepared tine bank");
    return voice_render_tine(v, n, sr, *banks.tine);
  }
  const auto src = voice_frame_source(v, n, sr, banks, motor, drawbars, wheels, partials, bowed);
  if (!src) return std::nullopt;
  float s = src->s;
  if (v.ladder.tag != kLadderNone) s = static_cast<float>(ladder_run(v, s, src->t, sr));
  return voice_frame_finish(v, *src, s, sr);
}

}  // namespace vorn
