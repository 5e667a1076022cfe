/*
 * Turns a list of piano key descriptions into a checked model with per-mode tables worked out in
 * advance. piano_model_new tests the reference velocity and then each key, and refuses the whole
 * list at the first failure. The tables are computed after the checks, because they index arrays
 * by counts the checks have bounded. Keys and rows stay in the same order, so one index per MIDI
 * note finds both in piano_model_lookup.
 */
#include "dsp/src/resonator_piano.h"

#include <algorithm>
#include <cmath>

namespace vorn {
namespace {

// Every range includes its ends; a NaN fails every test.
bool finite(float x) { return std::isfinite(x); }
bool within(float x, float lo, float hi) { return x >= lo && x <= hi; }
bool magnitude_at_most(float x, float limit) { return std::fabs(x) <= limit; }
bool positive(float x) { return std::isfinite(x) && x > 0; }
bool positive_at_most(float x, float limit) { return x > 0 && x <= limit; }

bool all_magnitude_at_most(const std::vector<float>& values, float limit) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return magnitude_at_most(v, limit); });
}

// Used for optional tables: either absent or exactly the wanted length. With 40 partials, a hammer
// table has 0 or 640 values.
bool empty_or(std::size_t size, std::size_t wanted) { return size == 0 || size == wanted; }

// The angles go into sin and cos in pan_quad, so they are radians; 8 is a little over one full
// turn.
bool pan_ok(const PianoPan& p) {
  return within(p.gain_a_db, -60, 12) && within(p.gain_b_db, -60, 12) && magnitude_at_most(p.angle_a, 8) &&
         finite(p.angle_b) && magnitude_at_most(p.angle_b, 8);
}

bool row_ok(const PianoPartial& row) {
  if (!positive(row.hz) || !finite(row.level_db) || !finite(row.velocity_db)) return false;
  // Comes before the loop because mode_count bounds the index into modes.
  if (row.mode_count < 1 || row.mode_count > 3) return false;
  for (std::size_t i = 0; i < row.mode_count; ++i) {
    const PianoMode& m = row.modes[i];
    if (!finite(m.detune) || !positive(m.t60) || !(finite(m.gain) && m.gain >= 0) || !magnitude_at_most(m.phase, 8))
      return false;
  }
  return true;
}

bool knock_entry_ok(const PianoKnockEntry& e) {
  return positive(e.hz) && finite(e.level_db) && e.level_db <= 40 && positive_at_most(e.t60_s, 60) &&
         (e.polarity == 1.0f || e.polarity == -1.0f);
}

bool knock_ok(const PianoKnock& k) {
  if (k.modes.size() > 64 || k.noise.size() > 32) return false;
  // With neither modes nor noise the knock is accepted here, and its pulse, exponent, slope and
  // law values are not examined.
  if (k.modes.empty() && k.noise.empty()) return true;
  if (!positive_at_most(k.pulse_s, 0.02f) || !within(k.pulse_exponent, 0, 2) || !magnitude_at_most(k.slope_db, 120))
    return false;
  if (!empty_or(k.law_modes.size(), k.modes.size()) || !empty_or(k.law_noise.size(), k.noise.size())) return false;
  for (const auto* law : {&k.law_modes, &k.law_noise})
    for (const PianoKnockLaw& l : *law)
      if (!magnitude_at_most(l.s, 200) || !magnitude_at_most(l.q, 200)) return false;
  for (const auto* list : {&k.modes, &k.noise})
    for (const PianoKnockEntry& e : *list)
      if (!knock_entry_ok(e)) return false;
  return true;
}

bool image_ok(const PianoKey& key) {
  const PianoImage& im = key.image;
  // Lengths are compared first because piano_keys_check walks just the part two lists have in
  // common. An empty image list is allowed and means default panning.
  if (!empty_or(im.partials.size(), key.partials.size()) || !empty_or(im.body.size(), key.body.size()) ||
      !empty_or(im.knock_modes.size(), key.knock.modes.size()) ||
      !empty_or(im.knock_noise.size(), key.knock.noise.size()))
    return false;
  if (!magnitude_at_most(im.knock_lag_s, 0.005f)) return false;
  if (piano_keys_check(im.partials, key.partials, im.body, key.body)) return false;
  for (const PianoPan& p : im.knock_modes)
    if (!pan_ok(p)) return false;
  for (const PianoNoiseImage& n : im.knock_noise)
    if (!within(n.gain_a_db, -60, 12) || !within(n.gain_b_db, -60, 12) || !within(n.blend, 0, 1)) return false;
  return true;
}

bool longitudinal_ok(const PianoLongitudinal& l) {
  if (l.modes.size() > 4) return false;
  // Without modes the levels and spread go unchecked, which is why piano_model_banks puts its own
  // floor under spread_hz.
  if (l.modes.empty()) return true;
  if (!within(l.left_db, -60, 12) || !within(l.right_db, -60, 12) || !positive_at_most(l.spread_hz, 4000))
    return false;
  for (const PianoLongitudinalMode& m : l.modes)
    if (!positive(m.hz) || !within(m.level_db, -60, 80) || !positive_at_most(m.t60_s, 10)) return false;
  return true;
}

bool arrival_ok(const PianoArrival& a) {
  // An f0 of zero means no arrival data; piano_model_banks then uses a factor of 1.
  if (a.f0 == 0) return true;
  return within(a.f0, 4, 10000) && within(a.b, 0, 0.1f) && within(a.board, 0, 1);
}

bool damper_ok(const PianoKey& key) {
  const PianoDamper& d = key.damper;
  // A damped key needs one value per partial and body row and a landing time above zero; an
  // undamped key must leave both lists empty. The range checks at the end apply to both kinds.
  if (d.damped) {
    if (d.partials.size() != key.partials.size() || d.body.size() != key.body.size()) return false;
    if (values_outside_0_10000(d.partials, d.body) || !(d.landing_s > 0)) return false;
  } else if (!d.partials.empty() || !d.body.empty()) {
    return false;
  }
  return within(d.delay_s, 0, 0.1f) && within(d.landing_s, 0, 0.1f) && within(d.buzz, 0, 100) &&
         within(d.thump_db, -120, 40) && within(d.thump_pulse_s, 0, 0.02f);
}

bool key_ok(const PianoKey& k) {
  if (!within(k.rise_s, 0, 0.5f) || !within(k.delay_s, 0, 0.05f) || !finite(k.velocity_curve_db) ||
      !magnitude_at_most(k.decay_velocity_oct, 4))
    return false;
  const PianoExcitation& e = k.excitation;
  if (!magnitude_at_most(e.slope_db, 120) || !magnitude_at_most(e.bright_db, 60) || !within(e.bright_power, 0, 4) ||
      !within(e.contact_s, 0, 0.01f) || !within(e.contact_exponent, 0, 4) || !within(e.rolloff, 0, 16))
    return false;
  const std::size_t rows = k.partials.size();
  if (rows > 96 || k.body.size() > 72) return false;
  if (!empty_or(k.hammer.size(), 16 * rows) || !all_magnitude_at_most(k.hammer, 160)) return false;
  if (!empty_or(k.voicing.size(), rows)) return false;
  for (const PianoVoicing& v : k.voicing)
    if (!magnitude_at_most(v.softer, 80) || !magnitude_at_most(v.harder, 80)) return false;
  if (!empty_or(k.strip.size(), 16 * rows) || !all_magnitude_at_most(k.strip, 160)) return false;
  if (!empty_or(k.strip_contact.size(), 16) || !all_magnitude_at_most(k.strip_contact, 8)) return false;
  if (!empty_or(k.voicing_contact.size(), 2) || !all_magnitude_at_most(k.voicing_contact, 4)) return false;
  for (const auto* list : {&k.partials, &k.body})
    for (const PianoPartial& row : *list)
      if (!row_ok(row)) return false;
  return knock_ok(k.knock) && image_ok(k) && longitudinal_ok(k.longitudinal) && arrival_ok(k.arrival) &&
         damper_ok(k);
}

// Equals pan_quad at 0 dB and angle 0: sine 0 and cosine 1 for both halves.
constexpr PianoQuad kCentrePan{0, 1, 0, 1};
// Equals noise_quad at 0 dB with blend 1, where the second blend weight is 0.
constexpr PianoQuad kPlainNoise{1, 1, 1, 0};

double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

// Returns true when an entry breaks the rules, the reverse of the ok functions above. An entry has
// one pan shared by the row's modes or one pan per mode; the limit of 3 comes before the loop that
// indexes pans.
bool piano_keys_check(const std::vector<PianoImageEntry>& image_partials, const std::vector<PianoPartial>& partials,
                      const std::vector<PianoImageEntry>& image_body, const std::vector<PianoPartial>& body) {
  auto breaks = [](const std::vector<PianoImageEntry>& image, const std::vector<PianoPartial>& rows) {
    const std::size_t n = std::min(image.size(), rows.size());
    for (std::size_t i = 0; i < n; ++i) {
      const PianoImageEntry& e = image[i];
      if (e.pan_count != 1 && e.pan_count != rows[i].mode_count) return true;
      if (e.pan_count > 3) return true;
      for (std::size_t p = 0; p < e.pan_count; ++p)
        if (!pan_ok(e.pans[p])) return true;
    }
    return false;
  };
  return breaks(image_partials, partials) || breaks(image_body, body);
}

bool values_outside_0_10000(const std::vector<float>& first, const std::vector<float>& second) {
  // Written as a negated range so that a NaN counts as outside.
  auto outside = [](float v) { return !(v >= 0 && v <= 10000); };
  return std::any_of(first.begin(), first.end(), outside) || std::any_of(second.begin(), second.end(), outside);
}

// Packs gain a times sine and cosine of its angle, then the same for b. At -6 dB and angle 0 the
// first pair is 0 and about 0.501.
PianoQuad pan_quad(const PianoPan& pan) {
  const double a = db_to_gain(pan.gain_a_db), b = db_to_gain(pan.gain_b_db);
  return {static_cast<float>(a * std::sin(double(pan.angle_a))), static_cast<float>(a * std::cos(double(pan.angle_a))),
          static_cast<float>(b * std::sin(double(pan.angle_b))), static_cast<float>(b * std::cos(double(pan.angle_b)))};
}

PianoQuad noise_quad(const PianoNoiseImage& entry) {
  const double c = std::clamp(double(entry.blend), 0.0, 1.0);
  // The two blend weights have squares that add up to 1: blend 0.6 gives 0.6 and 0.8. Clamping c
  // keeps the square root's argument from going negative.
  return {static_cast<float>(db_to_gain(entry.gain_a_db)), static_cast<float>(db_to_gain(entry.gain_b_db)),
          static_cast<float>(c), static_cast<float>(std::sqrt(1.0 - c * c))};
}

std::vector<PianoQuad> mode_gain_angle(const PianoImage& image, std::size_t count) {
  std::vector<PianoQuad> out(count, kCentrePan);
  for (std::size_t i = 0; i < count && i < image.knock_modes.size(); ++i) out[i] = pan_quad(image.knock_modes[i]);
  return out;
}

std::vector<PianoQuad> mode_gain_pair(const PianoImage& image, std::size_t count) {
  std::vector<PianoQuad> out(count, kPlainNoise);
  for (std::size_t i = 0; i < count && i < image.knock_noise.size(); ++i) out[i] = noise_quad(image.knock_noise[i]);
  return out;
}

// Writes one entry per mode to five parallel lists, partials first and then body rows, so a mode
// has the same position in each of them. Also sums the key's energy and prepares the knock and
// noise images.
PianoModelRow piano_model_banks(const PianoKey& key) {
  PianoModelRow row;
  std::size_t modes = 0;
  for (const auto* list : {&key.partials, &key.body})
    for (const PianoPartial& r : *list) modes += std::min<std::size_t>(r.mode_count, 3);
  row.longitudinal_weight.reserve(modes);
  row.arrival_factor.reserve(modes);
  row.treble_factor.reserve(modes);
  row.phase.reserve(modes);
  row.image.reserve(modes);

  const PianoLongitudinal& lon = key.longitudinal;
  // The floor prevents a division by zero when spread_hz is 0, which longitudinal_ok lets through
  // if there are no modes.
  const double spread = std::max(double(lon.spread_hz), 0.001);
  const PianoArrival& arr = key.arrival;
  const bool arrival = arr.b > 0 && arr.f0 > 0;
  bool first_row = true;

  for (int pass = 0; pass < 2; ++pass) {
    const bool partial = pass == 0;
    const std::vector<PianoPartial>& rows = partial ? key.partials : key.body;
    const std::vector<PianoImageEntry>& image = partial ? key.image.partials : key.image.body;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const PianoPartial& p = rows[r];
      const std::size_t count = std::min<std::size_t>(p.mode_count, 3);
      for (std::size_t m = 0; m < count; ++m) {
        const double f = double(p.hz) + double(p.modes[m].detune);

        double weight = 0;
        if (partial)
          for (const PianoLongitudinalMode& lm : lon.modes) {
            // Bell curve around half the longitudinal mode's frequency: a partial exactly there
            // adds 1, one a full spread away adds about 0.607. Body rows keep weight 0.
            const double t = (f - 0.5 * double(lm.hz)) / spread;
            weight += std::exp(-t * t / 2);
          }
        row.longitudinal_weight.push_back(static_cast<float>(weight));

        // Group delay of a stiff string relative to the ideal one: high
        // partials reach the bridge early.
        double factor = 1;
        if (partial && arrival) {
          const double ratio = f / double(arr.f0);
          const double x = double(arr.b) * (ratio * ratio);
          // Solves s * (1 + s) = x, which recovers b times the squared partial number from the
          // stretched frequency. With b 0.0004 and ratio 20, x is 0.16, s about 0.140 and the
          // factor about 0.834.
          const double s = (std::sqrt(1 + 4 * x) - 1) / 2;
          factor = std::clamp(std::sqrt(1 + s) / (1 + 2 * s), 0.0, 1.0);
        }
        row.arrival_factor.push_back(factor);

        // The first row keeps 1. Others stay at 1 up to 700 Hz and then fall: 1400 Hz gives
        // 2^-1.5, about 0.354, and the floor of 0.2 is reached near 2050 Hz. The inner max keeps a
        // large negative detune from giving pow a zero or negative base.
        row.treble_factor.push_back(first_row ? 1.0 : std::clamp(std::pow(std::max(f, 1.0) / 700, -1.5), 0.2, 1.0));

        const double phi = p.modes[m].phase;
        row.phase.emplace_back(std::cos(phi), std::sin(phi));

        PianoQuad pan = kCentrePan;
        if (!image.empty() && r < image.size()) {
          const PianoImageEntry& e = image[r];
          // A single pan serves all modes of the row; otherwise mode m takes its own.
          const std::size_t k = e.pan_count >= 2 ? std::min<std::size_t>(m, 2) : 0;
          pan = pan_quad(e.pans[k]);
        }
        row.image.push_back(pan);
      }
      // Cleared after the whole row, so the treble exemption covers each of the first row's modes.
      first_row = false;
    }
  }

  double energy = 0;
  for (const auto* list : {&key.partials, &key.body})
    for (const PianoPartial& r : *list) {
      double g2 = 0;
      for (std::size_t m = 0; m < std::min<std::size_t>(r.mode_count, 3); ++m)
        g2 += double(r.modes[m].gain) * double(r.modes[m].gain);
      // Adds power rather than amplitude: a row at -20 dB with mode gains 1 and 0.5 contributes
      // 0.01 * 1.25 = 0.0125.
      energy += std::pow(10.0, double(r.level_db) / 10) * g2;
    }
  row.energy = energy;
  row.knock_image = mode_gain_angle(key.image, key.knock.modes.size());
  row.noise_image = mode_gain_pair(key.image, key.knock.noise.size());
  return row;
}

std::vector<PianoModelRow> piano_model_rows_collect(const std::vector<PianoKey>& keys) {
  std::vector<PianoModelRow> rows;
  rows.reserve(keys.size());
  for (const PianoKey& k : keys) rows.push_back(piano_model_banks(k));
  return rows;
}

EngineResult<PianoModel> piano_model_new(std::vector<PianoKey> keys, float reference_velocity) {
  auto refused = [] { return engine_fail<PianoModel>(EngineError::InvalidParameter); };
  if (!within(reference_velocity, 0, 1)) return refused();
  std::array<std::uint16_t, 128> index;
  index.fill(kPianoNoKey);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PianoKey& k = keys[i];
    // The range test has to come first, since midi then indexes the table. A second key for the
    // same note is refused, which also limits the list to 128 keys and lets i fit in 16 bits.
    if (k.midi >= 128 || index[k.midi] != kPianoNoKey) return refused();
    if (!key_ok(k)) return refused();
    index[k.midi] = static_cast<std::uint16_t>(i);
  }
  PianoModel model;
  // Has to run before the move on the next line, which hands the key list over to the model.
  model.rows = piano_model_rows_collect(keys);
  model.keys = std::move(keys);
  model.key_index = index;
  model.reference_velocity = reference_velocity;
  return engine_ok(std::move(model));
}

// The returned pointers refer to the model's own vectors, so they last no longer than the model
// and its unchanged lists. A note of 128 or more, or one without a key, gives an empty entry.
PianoModelEntry piano_model_lookup(const PianoModel& model, unsigned note) {
  if (note >= 128) return {};
  const std::uint16_t at = model.key_index[note];
  if (at == kPianoNoKey) return {};
  return {&model.keys[at], &model.rows[at]};
}

}  // namespace vorn
