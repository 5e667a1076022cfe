/*
 * Turns a compiled tonewheel voice into the numbers for one note. tonewheel_realize evaluates the
 * slots into bars, then an optional percussion, then an optional click, numbering the sources
 * without gaps. tonewheel_contact_timing separately works out when each bar's contact closes,
 * bounces and opens, and tonewheel_layered_params merges both results into the record for the
 * layered voice. tonewheel_cost stands apart and prices the spec without a note.
 */
#include "instrument/src/compile/tonewheel/realize.h"

#include "instrument/src/compile/blocks/evaluator.h"

#include <bit>
#include <cmath>
#include <limits>

#include "dsp/src/engine_error.h"

namespace vorn {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// The level a percussion decays to, as the voice stores it.
constexpr double percussion_floor = static_cast<double>(0.00001f);

using Evaluator = SlotEvaluator;

// Keeps a partial at or below the limit: halves the ratio (an octave down)
// until it fits, or pins the frequency at the limit.
double apply_limit(Evaluator& e, const LimitSpec& limit, double ratio, double hz) noexcept {
  // Leaves before the frequency slot is read, so a voice without a limit needs no valid slot
  // there.
  if (limit.rule == limit_none) return ratio;
  const double top = e.get(limit.hz);
  if (e.failed) return ratio;
  // At 440 Hz a ratio of 16 gives 7040 Hz; with a limit of 6000 Hz it is halved once to 8, or 3520
  // Hz. The clamp rule would give 6000 / 440, about 13.64.
  if (limit.rule == limit_fold_back) {
    // The slot keeps the limit at 10 Hz or more, so this ends.
    while (hz * ratio > top) ratio *= 0.5;
    return ratio;
  }
  return hz * ratio > top ? top / hz : ratio;
}

// Lies in 0..1 only for input that is not negative, because trunc rounds toward zero.
double frac(double x) noexcept { return x - std::trunc(x); }

}  // namespace

Realized<TonewheelNoteParams> tonewheel_realize(const TonewheelVoiceSpec& spec,
                                                const RealizeInstrument& instrument,
                                                double sample_rate, const NoteContext& note,
                                                const PlayerValues& player,
                                                const OrganKeyContext& context,
                                                bool strict) noexcept {
  double hz = 0.0;
  if (RealizeError failure; !realize_note_check(sample_rate, note, hz, failure)) return failure;

  const VariableFrame frame = note_frame_build(instrument.velocity_min, instrument.velocity_max,
                                               sample_rate, note, hz, player);
  Evaluator e{instrument.table, frame, sample_rate, strict};
  TonewheelNoteParams out;  // every slot zero with waveform 255

  // Also the index of the percussion slot, so the slots array needs room for one entry beyond the
  // bars.
  const std::size_t n = spec.bars.size() < tonewheel_max_bars ? spec.bars.size()
                                                               : tonewheel_max_bars;
  for (std::size_t i = 0; i < n; ++i) {
    ModeSlot& slot = out.slots[i];
    slot.ratio = apply_limit(e, spec.limit, e.get(spec.bars[i].ratio), hz);
    slot.level = e.get(spec.bars[i].level);
    slot.phase = e.get(spec.bars[i].phase);
    // Drawbars sound for as long as the key is held; only the percussion gets a finite decay.
    slot.decay = inf;
    slot.waveform = spec.waveform;
    if (e.failed) return e.error;
  }
  std::uint32_t used = static_cast<std::uint32_t>(n);

  if (spec.percussion) {
    const OrganPercussionSpec& p = *spec.percussion;
    const double decay = e.get(p.decay);
    const double stop = e.get(p.stop);
    if (e.failed) return e.error;
    const bool other = context.shared_start.has_value();
    bool sounds = false;
    double elapsed = 0.0;
    switch (p.when) {
      case percussion_always:
        sounds = true;
        break;
      case percussion_first_key:
        sounds = context.first_key;
        break;
      default: {
        // A shared percussion joins the start already running, if there is one. Otherwise only the
        // first key may begin a new one, at its own onset, and any other key stays silent.
        double start = note.onset;
        if (other) {
          start = *context.shared_start;
          elapsed = std::fmax(note.onset - start, 0.0);
        } else if (!context.first_key) {
          break;
        }
        // Recorded before the time and enabled tests, so the shared start is passed on even when
        // this note's percussion is silent.
        out.percussion_shared = 1;
        out.shared_start = start;
        sounds = elapsed < std::fmin(decay, stop);
        break;
      }
    }
    if (sounds) sounds = e.get(p.enabled) > 0.0;
    if (e.failed) return e.error;
    if (sounds) {
      double level = e.get(p.level);
      if (level > percussion_floor) {
        // Picks up an exponential fall already under way. With level 1, decay 0.4 and elapsed 0.2,
        // the level is 0.00001^0.5, about 0.0032, and 0.2 s of decay remain. When elapsed is 0 the
        // level is unchanged.
        level = level * std::pow(percussion_floor / level, elapsed / decay);
      }
      const double ratio = apply_limit(e, p.limit, e.get(p.ratio), hz);
      if (e.failed) return e.error;
      ModeSlot& slot = out.slots[n];
      slot.ratio = ratio;
      slot.level = level;
      slot.decay = decay - elapsed;
      slot.waveform = p.waveform;
      out.percussion_stop = stop - elapsed;
      out.percussion_present = 1;
      ++used;
    }
  }

  if (spec.click) {
    const NoiseSourceSpec& c = *spec.click;
    // The tonewheel rules give every click an enabled slot (default 1).
    const double enabled = c.enabled ? e.get(*c.enabled) : 1.0;
    if (e.failed) return e.error;
    if (enabled > 0.0) {
      TonewheelClick click;
      click.cutoff = e.get(c.filter.frequency);
      click.q = e.get(c.filter.q);
      click.level = static_cast<float>(e.get(c.level));
      if (e.failed) return e.error;
      click.fade = c.fade;
      click.seed = c.seed;
      click.burst_seconds = c.burst_seconds;
      click.round_up = c.round_up;
      click.at_release = c.at_release;
      // Takes the next free index: with nine bars it is 10 after a sounding percussion and 9
      // without one.
      click.index = used;
      out.click = click;
      ++used;
    }
  }

  out.attack = e.get(instrument.attack_slot);
  out.envelope_level = e.get(spec.envelope_level);
  out.release = e.get(instrument.release_slot);
  out.lowpass_cutoff = e.get(spec.lowpass_cutoff);
  out.lowpass_q = e.get(spec.lowpass_q);
  if (e.failed) return e.error;

  // One bit for each source in use, so 11 sources give 2047. Shifting a 32-bit value by 32 is
  // undefined, hence the separate case.
  out.source_mask = used >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << used) - 1;
  out.bar_count = n;
  out.parameter_start = spec.parameter_start;
  out.leakage = spec.leakage;
  return out;
}

std::optional<ContactTiming> tonewheel_contact_timing(const TonewheelVoiceSpec& spec,
                                                      const NoteContext& note,
                                                      double sample_rate) noexcept {
  if (!spec.contacts) return std::nullopt;
  const ContactSpec& c = *spec.contacts;
  // The note's own three draws (rand, rand2, rand3), never the probe's override.
  const auto r = note_random_draws(note.key, note.onset, sample_rate);

  double w = 0.0;
  double ramp = c.ramp;
  if (c.has_press && c.press_below > note.velocity) {
    // Grows from 0 at the threshold to 1 at velocity 0. With press_below 0.5 and velocity 0.2, g
    // is 0.6, so the ramp moves 60 percent of the way to press_ramp.
    const double g = 1.0 - std::fmax(note.velocity, 0.0) / c.press_below;
    w = c.press_spread * g;
    ramp = ramp + (c.press_ramp - ramp) * g;
  }
  // With vary 0.5 and a draw of 0.75 the factor is 1.25, so each note gets a slightly different
  // spread.
  const double spread = c.spread * (1.0 + c.vary * (2.0 * r[0] - 1.0));

  ContactTiming t;
  const std::size_t n = spec.bars.size() < tonewheel_max_bars ? spec.bars.size()
                                                               : tonewheel_max_bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = static_cast<double>(i) * 0.618033988749895;
    // Runs from 0 for the first bar to 1 for the last, so a soft press closes the contacts in
    // sequence. A single bar would divide by zero.
    const double order = n == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(n - 1);
    // The step between bars scatters the contacts: for a draw of 0, the first three take 0, 0.618
    // and 0.236 of the spread.
    t.contact[i] = static_cast<float>(frac(r[0] + a) * spread + order * w);
    t.bounce_at[i] = static_cast<float>((frac((r[1] + a) + 0.41421356) + 1.0) * c.bounce_after);
    t.release[i] = static_cast<float>(frac((a + r[2]) + 0.82842712) * c.release);
  }
  t.mask = (std::uint32_t{1} << n) - 1;
  t.bounce_length = static_cast<float>(c.bounce);
  t.ramp = static_cast<float>(ramp);
  return t;
}

// Prices the dearest note the spec allows: percussion and click count even if a note leaves them
// silent. Nine table bars, a table percussion, a click and contacts come to 3756.
VoiceCost tonewheel_cost(const TonewheelVoiceSpec& spec) {
  constexpr std::uint32_t sine_price = 153;
  constexpr std::uint32_t table_price = 303;
  constexpr std::uint32_t table_voice_price = 147;
  constexpr std::uint32_t decay_price = 79;
  constexpr std::uint32_t noise_price = 41;
  constexpr std::uint32_t biquad_price = 29;
  constexpr std::uint32_t lowpass_price = 29;
  constexpr std::uint32_t envelope_price = 151;
  constexpr std::uint32_t contacts_price = 250;

  const bool sine_bars = spec.waveform == tonewheel_wave_sine;
  const bool table_percussion =
      spec.percussion && spec.percussion->waveform != tonewheel_wave_sine;
  std::uint32_t total =
      static_cast<std::uint32_t>(spec.bars.size()) * (sine_bars ? sine_price : table_price);
  total += lowpass_price + envelope_price;
  // Charged once per voice, however many table oscillators it has.
  if (!sine_bars || table_percussion) total += table_voice_price;
  if (spec.percussion) total += (table_percussion ? table_price : sine_price) + decay_price;
  if (spec.click) total += noise_price + biquad_price;
  if (spec.contacts) total += contacts_price;

  VoiceCost cost;
  cost.total = total;
  cost.text = "sine oscillator " + cost_price_text(sine_price) + ", table oscillator " +
              cost_price_text(table_price) + ", table voice " + cost_price_text(table_voice_price) +
              ", mode decay " + cost_price_text(decay_price) + ", noise " +
              cost_price_text(noise_price) + ", biquad " + cost_price_text(biquad_price) +
              ", lowpass " + cost_price_text(lowpass_price) + ", envelope " +
              cost_price_text(envelope_price);
  return cost;
}

LayeredNoteParams tonewheel_layered_params(const TonewheelNoteParams& note,
                                           const std::optional<ContactTiming>& timing,
                                           const TonewheelVoiceSpec& spec) noexcept {
  (void)spec;
  LayeredNoteParams p;
  for (int i = 0; i < kVoiceSlots; ++i) p.slots[i] = note.slots[i];
  p.attack = note.attack;
  p.level = note.envelope_level;
  p.release = note.release;
  p.cutoff = note.lowpass_cutoff;
  p.q = note.lowpass_q;
  p.active_slots = note.source_mask;
  p.parameters_at_admission = note.parameter_start;

  OrganNoteParams& o = p.organ;
  // The tag says whether percussion_slot and percussion_time apply, since both are filled in
  // either case.
  o.tag = note.percussion_present ? kOrganStopsWithPercussion : kOrganStops;
  o.percussion_slot = note.bar_count;
  o.percussion_time = note.percussion_stop;
  o.shared_present = note.percussion_shared ? 1u : 0u;
  o.shared_start = note.shared_start;
  if (note.click) {
    const TonewheelClick& c = *note.click;
    o.click_key.kind = c.fade.kind == noise_fade_decay ? kNoiseFadeExponential : kNoiseFadePower;
    o.click_key.fade = c.fade.value;
    if (c.seed) o.click_key.seed = static_cast<std::uint32_t>(*c.seed);
    o.click_key.seconds = c.burst_seconds;
    o.click_key.round_up = c.round_up ? 1 : 0;
    o.click_slot = c.index;
    o.click_hz = c.cutoff;
    o.click_q = c.q;
    o.click_level = c.level;
  }
  if (note.leakage) {
    // The stops read the shared tonewheels with this much crosstalk.
    o.tonewheel_flags = 1;
    o.tonewheel_scale = *note.leakage;
  }
  // Absent timing leaves the present flag at its default, so the contact fields are set only for
  // voices with contacts.
  if (timing) {
    p.contact_timing_present = 1;
    p.contact_timing = *timing;
  }
  return p;
}

}  // namespace vorn
