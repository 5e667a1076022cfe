/*
 * Runs piano voices through optional stereo filters, working ahead in blocks of up to 32 frames. A
 * note's parameters are checked, turned into filters and then struck on a slot. Rendering a block
 * moves the piano past the engine clock, and takes then hand out the stored frames while the clock
 * keeps step. Operations that change how a voice sounds empty its block first, so the next take
 * fails and a new block has to be rendered from the changed state. Activity is answered from bits
 * stored with the block, because the piano itself is already ahead.
 */
#include "dsp/src/resonator_voice.h"

#include <cmath>

namespace vorn {
namespace {

// The second test catches values such as 1e39, which are finite as a double but not as a float.
bool finite_f32(double x) noexcept {
  return std::isfinite(x) && std::isfinite(static_cast<float>(x));
}

// With both at zero a take fails for any clock and the activity test asks the piano. sounding_bits
// may stay stale, since it is read only below block_len.
void empty_block(ResonatorVoice& slot) noexcept {
  slot.block_len = 0;
  slot.block_pos = 0;
}

double stage_run(ResonatorFilterStage& s, double x) noexcept {
  const BiquadCoeffs& c = s.coeffs;
  const double y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

// Exact comparison; a NaN coefficient never matches, not even itself.
bool same_coeffs(const BiquadCoeffs& a, const BiquadCoeffs& b) noexcept {
  return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

}  // namespace

EngineResult<ResonatorVoices> resonator_voices_new(double sample_rate, std::size_t count) {
  auto design = voice_biquad_design(FilterShape::Lowpass, sample_rate, sample_rate / 2, 0.707, 0);
  if (!design.ok()) return EngineResult<ResonatorVoices>{{}, design.status};
  ResonatorVoices out;
  out.slots.resize(count);
  // 10^-5.5 is about 3.16e-6 and the threshold is its square, about 1e-11.
  const float threshold =
      static_cast<float>(std::pow(10.0f, -5.5f)) * static_cast<float>(std::pow(10.0f, -5.5f));
  for (ResonatorVoice& slot : out.slots) {
    auto piano = resonator_piano_new(static_cast<float>(sample_rate));
    if (!piano.ok()) return EngineResult<ResonatorVoices>{{}, piano.status};
    slot.piano_state = std::move(piano.value);
    slot.piano_state->prune_threshold = threshold;
    // Placeholder coefficients with zero history. The has_ flags stay false until a strike brings
    // a real filter, so these stages do not run.
    ResonatorFilterStage stage{design.value};
    slot.lowpass_left = slot.lowpass_right = slot.low_shelf_left = slot.low_shelf_right = stage;
  }
  return engine_ok(std::move(out));
}

void resonator_voice_clear(ResonatorVoice& slot) noexcept {
  empty_block(slot);
  resonator_piano_silence(*slot.piano_state);
}

void resonator_voices_strike(ResonatorVoices& voices, std::size_t index, const PianoModel* model,
                             bool strike, std::uint8_t key, double velocity, double hardness,
                             double felt, double centre, std::uint32_t seed,
                             const ResonatorVoiceFilters& filters) noexcept {
  // The index is not checked; the caller must keep it below slots.size().
  ResonatorVoice& slot = voices.slots[index];
  empty_block(slot);
  // Copying a stage copies its history too, which is zero when it comes from
  // resonator_voice_filter_new. Without a new filter the old coefficients stay in the slot, and
  // the false flag keeps them out of rendering and merging.
  if (filters.lowpass) slot.lowpass_left = slot.lowpass_right = *filters.lowpass;
  if (filters.low_shelf) slot.low_shelf_left = slot.low_shelf_right = *filters.low_shelf;
  slot.has_lowpass = filters.lowpass.has_value();
  slot.has_low_shelf = filters.low_shelf.has_value();
  if (strike && model) {
    resonator_piano_strike(
        *slot.piano_state, *model, key, static_cast<float>(velocity),
        {static_cast<float>(hardness), static_cast<float>(felt), static_cast<float>(centre)}, seed);
  } else {
    resonator_piano_silence(*slot.piano_state);
  }
}

void resonator_voices_land_damper(ResonatorVoices& voices, std::size_t index, float damper_t60,
                                  float lift) noexcept {
  resonator_voice_set_pedal(voices.slots[index], damper_t60, lift);
}

void resonator_voices_lift_damper(ResonatorVoices& voices, std::size_t index) noexcept {
  ResonatorVoice& slot = voices.slots[index];
  empty_block(slot);
  resonator_piano_lift_damper(*slot.piano_state);
}

bool resonator_voice_is_active(const ResonatorVoice& slot) noexcept {
  // block_pos names the next frame, so the current one is just before it. For an empty block 0 - 1
  // wraps to 255, which is beyond any block length, and the piano is asked instead.
  const std::uint8_t last = static_cast<std::uint8_t>(slot.block_pos - 1);
  if (last < slot.block_len) return ((slot.sounding_bits >> last) & 1u) != 0;
  return resonator_piano_is_sounding(*slot.piano_state);
}

bool resonator_voices_is_active(const ResonatorVoices& voices, std::size_t index) noexcept {
  return resonator_voice_is_active(voices.slots[index]);
}

bool resonator_voice_merge_from(ResonatorVoice& into, ResonatorVoice& from, float value) noexcept {
  // Both blocks go before the tests, so even after a refusal the next frames of both slots come
  // from new renders.
  empty_block(into);
  empty_block(from);
  const ResonatorPiano& d = *into.piano_state;
  if (d.next_start < d.scheduled || d.first_rising < d.scheduled) return false;
  if (into.has_lowpass != from.has_lowpass || into.has_low_shelf != from.has_low_shelf)
    return false;
  // Comparing the left stage is enough, because a strike gives both channels the same one. The
  // filters must match since the merged modes are heard through those of `into`.
  if (into.has_lowpass && !same_coeffs(into.lowpass_left.coeffs, from.lowpass_left.coeffs))
    return false;
  if (into.has_low_shelf && !same_coeffs(into.low_shelf_left.coeffs, from.low_shelf_left.coeffs)) {
    return false;
  }
  resonator_piano_merge_modes(*into.piano_state, *from.piano_state, value);
  return true;
}

bool resonator_voices_merge(ResonatorVoices& voices, std::size_t into, std::size_t from,
                            float value) noexcept {
  // Merging a slot into itself would pass the same piano as source and target.
  if (into == from) return false;
  return resonator_voice_merge_from(voices.slots[into], voices.slots[from], value);
}

void resonator_voice_set_pitch(ResonatorVoice& slot, float semitones) noexcept {
  empty_block(slot);
  resonator_piano_set_pitch(*slot.piano_state, semitones);
}

void resonator_voice_set_pedal(ResonatorVoice& slot, float first, float second) noexcept {
  empty_block(slot);
  resonator_piano_set_pedal(*slot.piano_state, first, second);
}

void resonator_voice_reset(ResonatorHandle& part, ResonatorVoice& slot,
                           std::uint8_t kind) noexcept {
  if (kind != 0) {
    resonator_voice_clear(slot);
    part.retired = 1;
    part.clear_event = 1;
    return;
  }
  // damper_set is a latch: a second damper event leaves the pedal, the block and the event flag
  // alone.
  if (part.damper_set) return;
  empty_block(slot);
  resonator_piano_set_pedal(*slot.piano_state, part.damper_values[0], part.damper_values[1]);
  part.damper_set = 1;
  part.damper_event = 1;
}

void resonator_voice_render_block(ResonatorVoice& slot, std::uint64_t first_index,
                                  std::size_t n) noexcept {
  // The clamp keeps writes inside the block and the shift counts below within 0..31.
  if (n == 0) n = 1;
  if (n > kResonatorBlock) n = kResonatorBlock;
  ResonatorPiano& piano = *slot.piano_state;
  // Must be read before the render, which moves the piano to the end of the block.
  const bool before = resonator_piano_is_sounding(piano);
  float left[kResonatorBlock], right[kResonatorBlock];
  resonator_piano_render(piano, left, n, right, n);
  for (std::size_t i = 0; i < n; ++i) {
    double l = left[i], r = right[i];
    if (slot.has_lowpass) {
      l = stage_run(slot.lowpass_left, l);
      r = stage_run(slot.lowpass_right, r);
    }
    if (slot.has_low_shelf) {
      l = stage_run(slot.low_shelf_left, l);
      r = stage_run(slot.low_shelf_right, r);
    }
    slot.block[i][0] = static_cast<float>(l);
    slot.block[i][1] = static_cast<float>(r);
  }
  const bool after = resonator_piano_is_sounding(piano);
  // Frames before the last take the state from before the render, the last one the state after it.
  // With n = 4, a voice that stops inside the block gives 0b0111, and one that sounds on gives
  // 0b1111.
  std::uint32_t bits = before ? ((std::uint32_t{1} << (n - 1)) - 1u) : 0u;
  if (after) bits |= std::uint32_t{1} << (n - 1);
  slot.sounding_bits = bits;
  slot.block_start = first_index;
  slot.block_len = static_cast<std::uint8_t>(n);
  // Frame 0 counts as handed out, so the next take must ask for first_index + 1.
  slot.block_pos = 1;
}

bool resonator_voice_take(ResonatorVoice& slot, std::uint64_t clock, float& left,
                          float& right) noexcept {
  // With block_start 1000 and block_pos 5, only clock 1005 succeeds. A skipped or repeated clock
  // fails without moving the position.
  if (slot.block_pos >= slot.block_len || slot.block_start + slot.block_pos != clock) return false;
  left = slot.block[slot.block_pos][0];
  right = slot.block[slot.block_pos][1];
  ++slot.block_pos;
  return true;
}

EngineResult<ResonatorVoiceFilters> resonator_voice_filter_new(
    double sample_rate, const ResonatorNoteParams& p) noexcept {
  ResonatorVoiceFilters out;
  if (p.has_lowpass == 1) {
    auto c = voice_biquad_design(FilterShape::Lowpass, sample_rate, p.cutoff, p.q, 0);
    if (!c.ok()) return EngineResult<ResonatorVoiceFilters>{{}, c.status};
    out.lowpass = ResonatorFilterStage{c.value};
  }
  // The shelf flag is tested by its lowest bit, the lowpass flag for exactly 1.
  // resonator_voice_params_is_valid uses the same tests, so the two agree on which filters are in
  // use.
  if (p.has_low_shelf & 1u) {
    auto c =
        voice_biquad_design(FilterShape::LowShelf, sample_rate, p.frequency, p.shelf_q, p.gain_db);
    if (!c.ok()) return EngineResult<ResonatorVoiceFilters>{{}, c.status};
    out.low_shelf = ResonatorFilterStage{c.value};
  }
  return engine_ok(out);
}

std::optional<std::uint8_t> midi_key_round(double x) noexcept {
  if (!std::isfinite(x)) return std::nullopt;
  // Halves round away from zero: 59.5 gives 60, and 127.5 gives 128 and is refused. The range test
  // must precede the cast, which is undefined for values that do not fit.
  const double r = std::round(x);
  if (r < 0 || r > 127) return std::nullopt;
  return static_cast<std::uint8_t>(r);
}

bool voice_param_triple_check(double a, double b, double c) noexcept {
  return finite_f32(a) && finite_f32(b) && finite_f32(c) && b > 0;
}

bool resonator_voice_params_is_valid(const ResonatorNoteParams& p) noexcept {
  // These must be finite as floats too, because a strike narrows several of them. Hardness has no
  // range beyond that.
  const double values[] = {p.attack, p.level,    p.release, p.velocity, p.damper,
                           p.lift,   p.hardness, p.felt,    p.centre,   p.sympathy};
  for (double x : values) {
    if (!finite_f32(x)) return false;
  }
  if (!(p.attack > 0) || !(p.release > 0) || !(p.level >= 0)) return false;
  if (!(p.velocity >= 0 && p.velocity <= 1)) return false;
  if (!(p.damper > 0) || !(p.lift >= 0 && p.lift <= 1)) return false;
  if (!(p.felt >= 0 && p.felt <= 1) || !(p.centre >= 0 && p.centre <= 500)) return false;
  if (!(p.sympathy >= 0 && p.sympathy <= 1)) return false;
  if (p.has_lowpass == 1) {
    if (!finite_f32(p.cutoff) || !finite_f32(p.q) || !(p.q > 0)) return false;
  }
  if ((p.has_low_shelf & 1u) && !voice_param_triple_check(p.frequency, p.shelf_q, p.gain_db)) {
    return false;
  }
  return true;
}

bool tonewheel_limit_scan(std::span<const std::pair<double, double>> entries, double limit,
                          float base) noexcept {
  const bool limit_ok =
      std::isfinite(limit) && limit > 0 && limit <= 1 && std::isfinite(static_cast<float>(limit));
  const bool base_ok = base == 0.0f || (base > 0 && std::isfinite(base));
  // An unusable limit or base counts as exceeded as soon as there is an entry.
  if (!limit_ok || !base_ok) return !entries.empty();
  for (const auto& e : entries) {
    // With limit 1 and base 0.25, 0.75 passes and -0.8 exceeds. The negated form makes a NaN entry
    // count as exceeding.
    if (!(limit >= std::fabs(e.second) + double(base))) return true;
  }
  return false;
}

}  // namespace vorn
