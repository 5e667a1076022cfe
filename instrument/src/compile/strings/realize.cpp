/*
 * Evaluates a compiled strings spec for one note and fills the record that the source slots and
 * the ice stage play from. strings_realize checks the note, builds the variable frame, then
 * evaluates the spec's slots through one evaluator, whose failed flag is tested after each group
 * of reads. The cutoff has to come before the sweep, whose expressions may use it. Constants and
 * modulator data are copied last. strings_cost works from the spec alone, with no note.
 */
#include "instrument/src/compile/strings/realize.h"

#include "instrument/src/compile/blocks/evaluator.h"

#include <cmath>

#include "dsp/src/engine_error.h"

namespace vorn {
namespace {

using Evaluator = SlotEvaluator;

// A tone slot at its ratio and detune; the stage's mix applies the level.
ModeSlot tone_slot(double ratio, double detune, std::uint8_t waveform) noexcept {
  ModeSlot s;
  s.ratio = ratio;
  s.level = 1.0;
  s.attack = 0.0;
  // An infinite decay means the slot does not fade on its own, so loudness over time is left to
  // the envelope and the stage's levels.
  s.decay = INFINITY;
  s.detune = detune;
  s.waveform = waveform;
  s.kind = kSlotStartsAtOnset;
  return s;
}

}  // namespace

Realized<StringsNoteParams> strings_realize(const StringsVoiceSpec& spec,
                                            const RealizeInstrument& instrument,
                                            double sample_rate, const NoteContext& note,
                                            const PlayerValues& player, bool strict) noexcept {
  double hz = 0.0;
  if (RealizeError failure; !realize_note_check(sample_rate, note, hz, failure)) return failure;

  VariableFrame frame = note_frame_build(instrument.velocity_min, instrument.velocity_max,
                                         sample_rate, note, hz, player);
  Evaluator e{instrument.table, frame, sample_rate, strict};
  StringsNoteParams out;
  LayeredNoteParams& l = out.layered;
  IceStageParams& st = out.stage;

  for (std::size_t i = 0; i < 3; ++i) {
    const StringSourceSpec& s = spec.strings[i];
    const double ratio = e.get(s.ratio);
    const double detune = e.get(s.detune);
    // String i fills the pair 2i and 2i + 1 in both string_mix and slots, triangle first: i = 1
    // gives 2 and 3. The two arrays must keep the same order, since every slot carries level 1 and
    // the mix holds the real levels.
    st.string_mix[2 * i] = e.get_f32(s.level);
    st.string_mix[2 * i + 1] = e.get_f32(s.saw);
    l.slots[2 * i] = tone_slot(ratio, detune, strings_wave_triangle);
    l.slots[2 * i + 1] = tone_slot(ratio, detune, strings_wave_sawtooth);
  }
  const double body_ratio = e.get(spec.body.ratio);
  const double body_detune = e.get(spec.body.detune);
  const double partial_ratio = e.get(spec.partial.ratio);
  const double partial_detune = e.get(spec.partial.detune);
  l.slots[6] = tone_slot(body_ratio, body_detune, spec.body.waveform);
  l.slots[7] = tone_slot(partial_ratio, partial_detune, spec.partial.waveform);
  l.slots[8] = tone_slot(0.0, 0.0, kWaveformDirectSine);  // the stage plays the noise
  l.slots[9] = tone_slot(1.0, 0.0, kWaveformDirectSine);
  l.slots[10] = tone_slot(1.0, 0.0, kWaveformDirectSine);

  l.cutoff = e.get(spec.cutoff);
  l.q = e.get(spec.q);
  if (e.failed) return e.error;
  if (spec.sweep_present) {
    // The frame gets the cutoff before the sweep's expressions are evaluated, so they can refer to
    // it, and only after the check above has ruled out a failed value.
    frame[var_cutoff] = l.cutoff;
    const float from = e.get_f32(spec.sweep_from);
    const float to = e.get_f32(spec.sweep_to);
    const double duration = e.get(spec.sweep_duration);
    if (e.failed) return e.error;
    l.sweep_present = 1;
    l.sweep_duration = duration;
    l.sweep_q = l.q;
    l.sweep_from = from;
    l.sweep_to = to;
  }

  l.attack = e.get(instrument.attack_slot);
  l.level = e.get(spec.envelope_level);
  l.release = e.get(instrument.release_slot);
  st.body_level = e.get_f32(spec.body_level);
  st.partial_level = e.curve(spec.partial_level);
  e.three(spec.noise.filter, st.noise_filter);
  st.noise_level = e.get_f32(spec.noise.level);
  st.amp = e.curve(spec.amp);
  st.drive = e.get_f32(spec.drive);
  st.gain = e.get_f32(spec.gain);
  e.three(spec.high_shelf, st.high_shelf);
  e.three(spec.highpass, st.highpass);
  if (e.failed) return e.error;

  l.string_loss = 0.0;
  // 0x1FF sets bits 0 to 8: six string slots, body, partial and the noise placeholder. Slots 9 and
  // 10 are filled but stay out of the mask.
  l.active_slots = 0x1FF;
  l.ends_by_max_length = 0;
  l.parameters_at_admission = spec.parameter_start;
  st.burst = noise_source_key(spec.noise);
  st.detune_mod_present = spec.detune_mod_present ? 1 : 0;
  st.detune_mod_index = spec.detune_mod_index;
  st.lfo_table = blocks_lfo_table(spec.modulators);
  return out;
}

VoiceCost strings_cost(const StringsVoiceSpec& spec) {
  static constexpr std::uint32_t prices[] = {151, 303, 71, 45, 41, 29, 29, 305, 697, 0};
  static constexpr const char* names[] = {
      "envelope", "table oscillator", "modulated detune", "stages",    "noise",
      "biquad",   "lowpass",          "sweep",            "2x shaper", "string graph"};
  VoiceCost out;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i > 0) out.text += ", ";
    out.text += std::string(names[i]) + " " + cost_price_text(prices[i]);
  }
  // The base is one envelope 151, eight oscillators 2424, the amp's stages 45, noise 41, three
  // biquads 87, the lowpass 29 and the shaper 697, together 3474.
  std::uint32_t total = 3474;
  if (spec.detune_mod_present) total += 8 * 71;
  if (spec.partial_level.kind == level_stages) total += 45;
  if (spec.sweep_present) total += 305;
  out.total = total;
  return out;
}

}  // namespace vorn
