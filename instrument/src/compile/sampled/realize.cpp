/*
 * Turns one note on a compiled sampled voice into its playing values: which one or two recordings
 * sound, their gains, the playback rate and the evaluated slots. sampled_realize checks the note
 * and the rate first, then builds the variable frame that later slot evaluations read. Recordings
 * come from rounding to the set's grid of keys and layers, or from sampled_pick_zone followed by
 * sampled_nearest_zone. Variation then uses numbers hashed from the note itself, so no state is
 * kept between notes. The first failure ends the work and is returned in place of the values.
 */
#include "instrument/src/compile/sampled/realize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "dsp/src/engine_error.h"

namespace vorn {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr const char* attack_rule = "a sampled voice needs an attack above 0";

// Crossfade weights of the lower and upper neighbour at fraction f.
void weights(double f, bool equal_power, double& low, double& high) noexcept {
  // Equal power keeps the squares summing to 1, so f = 0.5 gives about 0.707 each; the linear pair
  // sums to 1 and gives 0.5 each.
  if (equal_power) {
    low = std::cos(f * kHalfPi);
    high = std::sin(f * kHalfPi);
  } else {
    low = 1.0 - f;
    high = f;
  }
}

double db_gain(double db) noexcept { return std::pow(10.0, db / 20.0); }

// Infinite or NaN products count as sample 0 and finite ones beyond 64 bits saturate, because
// casting such a double to an integer is undefined. The upper test is >= as the bound is 2^63
// itself, one more than the largest int64.
std::int64_t start_sample(double onset, double sample_rate) noexcept {
  const double s = std::floor(onset * sample_rate);
  if (!std::isfinite(s)) return 0;
  if (s >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (s <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(s);
}

}  // namespace

// Hashes the key's exact bits, the start sample and the salt, so the same note gets the same
// number on each call. Each use needs its own salt, since equal salts would tie two variations
// together.
double sampled_note_random(double key, double onset, double sample_rate,
                           std::uint64_t salt) noexcept {
  const auto s = static_cast<std::uint64_t>(start_sample(onset, sample_rate));
  std::uint64_t z = (std::bit_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) ^
                    (salt * 0xD1B54A32D192ED03ull) ^ s;
  z += 0x9E3779B97F4A7C15ull;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

ZoneChoice sampled_pick_zone(std::span<const SampleZone> zones, bool crossfade_on,
                             bool equal_power, double key, double v) noexcept {
  const double k = std::clamp(std::round(key), 0.0, 127.0);
  const double u = std::clamp(v * 127.0, 1.0, 127.0);
  auto candidate = [&](const SampleZone& z) {
    return double(z.keys_lowest) <= k && k <= double(z.keys_highest);
  };
  ZoneChoice out;
  if (crossfade_on) {
    std::size_t below = kZoneNone, above = kZoneNone;
    double below_c = 0, above_c = 0;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (!candidate(zones[i])) continue;
      const double c = (double(zones[i].velocities_lowest) + zones[i].velocities_highest) / 2;
      // Ties in centre go to the later zone below and to the earlier zone above. Since above_c > u
      // >= below_c, the division that follows cannot be by zero.
      if (c <= u && (below == kZoneNone || c >= below_c)) {
        below = i;
        below_c = c;
      }
      if (c > u && (above == kZoneNone || c < above_c)) {
        above = i;
        above_c = c;
      }
    }
    // Example: centres 32 (1..63) and 95.5 (64..127) with v = 0.5 give u = 63.5 and f = 31.5 /
    // 63.5, about 0.496, so the linear weights are 0.504 and 0.496 and the lower zone is main.
    if (below != kZoneNone && above != kZoneNone) {
      const double f = (u - below_c) / (above_c - below_c);
      double wl = 0, wh = 0;
      weights(f, equal_power, wl, wh);
      out.first_gain = db_gain(zones[below].gain_db) * wl;
      out.first = below;
      out.second_gain = db_gain(zones[above].gain_db) * wh;
      out.second = above;
      out.count = 2;
      out.main = f > 0.5 ? above : below;
      return out;
    }
    const std::size_t one = below != kZoneNone ? below : above;
    if (one != kZoneNone) {
      out.first = out.second = out.main = one;
      out.first_gain = out.second_gain = db_gain(zones[one].gain_db);
      out.count = 1;
    }
    return out;
  }
  std::size_t best = kZoneNone;
  double best_d = 0;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    if (!candidate(zones[i])) continue;
    // The distance is 0 inside the velocity range, and the first zone listed wins a tie. For
    // ranges 1..40 and 80..127, u = 70 is nearer the second.
    const double d = std::max({double(zones[i].velocities_lowest) - u,
                               u - double(zones[i].velocities_highest), 0.0});
    if (best == kZoneNone || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  if (best != kZoneNone) {
    out.first = out.second = out.main = best;
    out.first_gain = out.second_gain = db_gain(zones[best].gain_db);
    out.count = 1;
  }
  return out;
}

ZoneChoice sampled_nearest_zone(const ZoneChoice& choice, std::span<const SampleZone> zones,
                                double key, bool strict) noexcept {
  if (choice.count != 0) return choice;
  ZoneChoice out;
  if (!strict) return out;
  // Rounded as in sampled_pick_zone, so both agree on the key. With no zone covering k the
  // distances are positive: k = 30 is 10 away from keys 40..60.
  const double k = std::clamp(std::round(key), 0.0, 127.0);
  std::size_t best = kZoneNone;
  double best_d = 0;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const double d =
        std::max(double(zones[i].keys_lowest) - k, k - double(zones[i].keys_highest));
    if (best == kZoneNone || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  if (best != kZoneNone) {
    out.first = out.second = out.main = best;
    out.count = 1;
  }
  return out;
}

Realized<MechanicsValues> sampled_eval_group(const MechanicsPart* part,
                                             std::span<const ExprSlot> table,
                                             const VariableFrame& frame, double sample_rate,
                                             bool strict) noexcept {
  MechanicsValues out;
  if (part == nullptr) return out;
  // The two arrays pair up by index, so their order must stay the same.
  const std::uint64_t slots[] = {part->level, part->hz, part->q, part->decay};
  double* const values[] = {&out.level, &out.hz, &out.q, &out.decay};
  for (std::size_t i = 0; i < 4; ++i) {
    auto r = blocks_eval_slot(table, slots[i], frame, sample_rate, strict);
    if (!r) return r.error();
    *values[i] = *r;
  }
  return out;
}

Realized<SampledNoteParams> sampled_realize(const SampledVoiceSpec& spec,
                                            const RealizeInstrument& instrument,
                                            double sample_rate, const NoteContext& note,
                                            const PlayerValues& player, bool strict) noexcept {
  const auto bad_rate = engine_status(EngineError::InvalidSampleRate);
  const auto invalid = engine_status(EngineError::InvalidParameter);
  double hz = 0.0;
  if (RealizeError failure; !realize_note_check(sample_rate, note, hz, failure)) return failure;
  if (sample_rate < 8000.0 || sample_rate > 384000.0) return realize_engine_failure(bad_rate);

  const VariableFrame frame = note_frame_build(instrument.velocity_min, instrument.velocity_max,
                                               sample_rate, note, hz, player);
  const double v = frame[var_v];
  const auto random = [&](std::uint64_t salt) {
    return sampled_note_random(note.key, note.onset, sample_rate, salt);
  };

  SampledNoteParams out;
  double semitones = 0;
  if (spec.source.kind == kSampleSourceSet) {
    const SampleSet& set = spec.source.set;
    // Rounds to the nearest recorded key, halves upward: lowest 21, step 3 and key 61 give
    // floor(13.83) = 13, so 13 * 3 + 21 = 60. The clamp covers keys beyond either end of the set.
    double root = std::floor((note.key - set.lowest) / set.step + 0.5) * set.step + set.lowest;
    root = std::clamp(root, set.lowest, set.highest);
    // About half the notes may take the next root on the key's other side, if it is recorded and
    // close enough. For key 61 with root 60 that is 63, so alternate must be at least 2; 1e-9
    // absorbs rounding.
    if (spec.variation && spec.variation->alternate > 0 && random(1) < 0.5) {
      const double other = root > note.key ? root - set.step : root + set.step;
      if (set.lowest <= other && other <= set.highest &&
          std::fabs(note.key - other) <= spec.variation->alternate + 1e-9) {
        root = other;
      }
    }
    const std::size_t count = set.layers.size();
    // Position on the layer grid, which needs even spacing and at least one layer, since count - 1
    // would wrap at 0. Layers 3, 7, 11, 15 with out_of 16 and v = 0.5 give (8 - 3) / 4 = 1.25:
    // layers 7 and 11, weighted 0.75 and 0.25 when linear.
    double m = count > 1 ? (v * set.out_of - double(set.layers[0])) / set.spacing : 0.0;
    m = std::clamp(m, 0.0, double(count - 1));
    if (set.crossfade_on) {
      const auto i = static_cast<std::size_t>(std::floor(m));
      const std::size_t j = std::min(i + 1, count - 1);
      out.first_index = set.layers[i];
      if (i == j) {
        out.second_index = set.layers[i];
        out.sample_count = 1;
      } else {
        double wl = 0, wh = 0;
        weights(m - double(i), set.equal_power, wl, wh);
        out.first_gain = wl;
        out.second_gain = wh;
        out.second_index = set.layers[j];
        out.sample_count = 2;
      }
    } else {
      const std::size_t i =
          std::min(static_cast<std::size_t>(std::floor(m + 0.5)), count - 1);
      out.first_index = out.second_index = set.layers[i];
      out.sample_count = 1;
    }
    out.root_key = static_cast<std::uint8_t>(std::clamp(root, 0.0, 255.0));
    // Measured from the stored integer root, so the rate matches the recording that root_key
    // names.
    semitones = note.key - double(out.root_key);
  } else {
    const std::span<const SampleZone> zones = spec.source.zones;
    ZoneChoice choice = sampled_pick_zone(zones, spec.source.crossfade_on, spec.source.equal_power,
                                          note.key, v);
    choice = sampled_nearest_zone(choice, zones, note.key, strict);
    if (choice.count == 0) return realize_engine_failure(invalid);
    out.first_gain = choice.first_gain;
    out.first_index = static_cast<std::uint8_t>(choice.first);
    out.second_gain = choice.second_gain;
    out.second_index = static_cast<std::uint8_t>(choice.second);
    out.sample_count = choice.count;
    out.root_key = 0;
    const SampleZone& main = zones[choice.main];
    // A recording 20 cents above its root gives -0.2 semitones at that key, which slows it back
    // into tune.
    semitones = note.key - double(main.root_key) - main.cents / 100.0;
  }

  RealizeError error{};
  bool failed = false;
  auto get = [&](std::uint64_t slot) {
    // After the first failure the remaining calls return 0 without evaluating, so a run of reads
    // needs one check of failed at its end and error keeps the first cause.
    if (failed) return 0.0;
    auto r = blocks_eval_slot(instrument.table, slot, frame, sample_rate, strict);
    if (!r) {
      error = r.error();
      failed = true;
      return 0.0;
    }
    return *r;
  };

  double rate = std::pow(2.0, semitones / 12.0);
  // The raw release is evaluated first so that a negative one refuses the note; the value stored
  // comes from the second read, through get.
  const SlotEval plain = expr_slot_eval(instrument.table, instrument.release_slot, frame);
  if (!plain.ok()) {
    RealizeError e{};
    e.code = realize_error_eval;
    e.fault = plain.fault;
    e.slot = instrument.release_slot;
    return e;
  }
  if (plain.value < 0) return realize_engine_failure(invalid);
  out.release = get(instrument.release_slot);
  double cutoff = get(spec.cutoff);
  if (failed) return error;
  if (!std::isfinite(static_cast<float>(rate)) || !std::isfinite(static_cast<float>(cutoff))) {
    return realize_engine_failure(invalid);
  }
  out.attack = get(instrument.attack_slot);
  if (failed) return error;
  if (strict && !(out.attack > 0)) return realize_rule_failure(instrument.attack_slot, attack_rule);
  double offset = get(spec.offset);
  if (failed) return error;

  if (spec.variation) {
    const SampledVariation& var = *spec.variation;
    const double c = get(var.cents);
    const double g = get(var.gain_db);
    const double o = get(var.offset);
    const double t = get(var.tone);
    if (failed) return error;
    // 2r - 1 maps the random number to -1..1: c = 10 and r = 0.75 add 5 cents. The salts differ
    // from line to line, so the deviations are not linked.
    rate *= std::pow(2.0, (2.0 * random(2) - 1.0) * c / 1200.0);
    const double gain = db_gain(g * (2.0 * random(3) - 1.0));
    out.first_gain *= gain;
    out.second_gain *= gain;
    // The offset only moves forward, by up to o, whereas tone swings the cutoff both ways, held
    // between 0 and half the sample rate.
    offset = std::clamp(offset + o * random(4), 0.0, 1.0);
    cutoff = std::clamp(cutoff * (1.0 + (2.0 * random(5) - 1.0) * t), 0.0, sample_rate / 2.0);
  }
  out.rate = static_cast<float>(rate);
  out.cutoff = cutoff;
  out.offset = offset;

  if (spec.mechanics) {
    const SampledMechanics& m = *spec.mechanics;
    auto hammer = sampled_eval_group(m.hammer ? &*m.hammer : nullptr, instrument.table, frame,
                                     sample_rate, strict);
    if (!hammer) return hammer.error();
    out.hammer = *hammer;
    // Members left out take fixed values: damper 0, width 1, pan 0.
    out.damper = m.damper ? get(*m.damper) : 0.0;
    if (failed) return error;
    auto noise = sampled_eval_group(m.damper_noise ? &*m.damper_noise : nullptr,
                                    instrument.table, frame, sample_rate, strict);
    if (!noise) return noise.error();
    out.damper_noise = *noise;
    out.width = m.width ? get(*m.width) : 1.0;
    out.pan = m.pan ? get(*m.pan) : 0.0;
    if (failed) return error;
    out.seed = static_cast<std::uint32_t>(std::clamp(random(6) * 4294967295.0, 0.0, 4294967295.0));
    out.align = m.align;
  }

  out.level = get(spec.level);
  out.shelf_gain_db = get(spec.shelf_gain_db);
  out.q = get(spec.q);
  out.shelf_frequency = get(spec.shelf_frequency);
  out.shelf_q = get(spec.shelf_q);
  if (failed) return error;
  return out;
}

}  // namespace vorn
