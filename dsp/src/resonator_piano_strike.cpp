// State, silence and strike of the resonator piano.
#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/src/resonator_piano_state.h"

namespace vorn {
namespace {

constexpr double kLn1000 = 6.907755278982138;
constexpr double kTwoPi = 6.283185307179586;

// Rounds to nearest and saturates at both ends; NaN and negative values give 0.
std::uint32_t round_u32(double x) noexcept {
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

double finite_or(double x, double fallback) noexcept { return std::isfinite(x) ? x : fallback; }

// Does not return 0 for a nonzero k: equal inputs, whose XOR would vanish, return k. For the rest
// the odd multiplier and the shifted XOR are both reversible, so a nonzero value stays nonzero.
std::uint32_t seed_mix(std::uint32_t s, std::uint32_t k) noexcept {
  if (s == k) return k;
  const std::uint32_t x = (s ^ k) * 0x9E3779B9u;
  return x ^ (x >> 16);
}

// Clears counts, clocks and lengths but not the arrays. The noise states stay too, so without a
// seed the next strike does not start them over.
void bank_silence(ResonatorBank& b) noexcept {
  b.pole_count = 0;
  b.band_count = 0;
  b.pulse_clock = 0;
  b.pulse_length = 0;
  b.bank_stereo = false;
  b.pre_length = 0;
  b.pre_weight = 1.0f;
  b.pre_clock = 0;
  b.bank_wait = 0;
}

void zero_mode_tail(ResonatorPiano& p) noexcept {
  const std::size_t end = std::min(kPianoModes, (p.mode_count + 7) / 8 * 8);
  for (std::size_t i = p.mode_count; i < end; ++i) {
    p.a_re[i] = p.a_im[i] = p.b_re[i] = p.b_im[i] = 0;
    p.coef_re[i] = p.coef_im[i] = 0;
    p.long_weight[i] = 0;
  }
}

// Column and fraction of a velocity on the 16-column hammer grid.
void hammer_column(double v, std::size_t& column, double& t) noexcept {
  // Column 0 stands for velocity 1/16 and column 15 for 1. The column stops at 14 so that c + 1
  // exists: v = 1 gives column 14 with t = 1. Below 1/16, t is negative and extends the line of
  // the first two columns, down to t = -1 at v = 0.
  const double x = std::clamp(16.0 * v - 1.0, -1.0, 15.0);
  const double c = std::min(std::max(std::floor(x), 0.0), 14.0);
  column = static_cast<std::size_t>(c);
  t = x - c;
}

double hammer_at(const PianoKey& key, std::size_t row, std::size_t c, double t) noexcept {
  const std::size_t i = 16 * row + c;
  if (i + 1 >= key.hammer.size()) return 0.0;
  const double a = key.hammer[i], b = key.hammer[i + 1];
  return a + (b - a) * t;
}

bool has_damper_data(const PianoDamper& d) noexcept {
  return d.damped || d.delay_s != 0 || d.landing_s != 0 || d.buzz != 0 || d.thump_db != 0 ||
         d.thump_pulse_s != 0 || !d.partials.empty() || !d.body.empty();
}

// Pulls an image towards the middle at low frequencies. phi is 1 up to centre and 0 from twice
// centre on; with centre 200 and f = 300 it is 1 - log2(1.5) = 0.415. At 1 both channels share the
// power mean level and the mean angle. centre must be above 0.
PianoQuad centre_image(const PianoImageEntry& entry, std::size_t j, double f,
                       double centre) noexcept {
  const PianoPan& pan = entry.pans[entry.pan_count >= 2 ? std::min<std::size_t>(j, 2) : 0];
  const double phi = 1.0 - std::clamp(std::log2(std::max(f, 0.001) / centre), 0.0, 1.0);
  const double la = pan.gain_a_db, lb = pan.gain_b_db;
  const double mid =
      20.0 * std::log10(std::max(std::sqrt((std::pow(10.0, la / 10) + std::pow(10.0, lb / 10)) / 2),
                                 1e-9));
  const double la2 = la + phi * (mid - la), lb2 = lb + phi * (mid - lb);
  const double mean = 0.5 * (double(pan.angle_a) + double(pan.angle_b));
  const double a2 = pan.angle_a + phi * (mean - pan.angle_a);
  const double b2 = pan.angle_b + phi * (mean - pan.angle_b);
  const double ga = std::pow(10.0, la2 / 20), gb = std::pow(10.0, lb2 / 20);
  return {float(ga * std::sin(a2)), float(ga * std::cos(a2)), float(gb * std::sin(b2)),
          float(gb * std::cos(b2))};
}

}  // namespace

void piano_coef_cap(float& re, float& im, float radius) noexcept {
  const double cap = std::min(double(radius), double(kRadiusCap));
  double len = std::hypot(double(re), double(im));
  if (!(len > cap)) return;
  const double k = cap / len;
  re = static_cast<float>(re * k);
  im = static_cast<float>(im * k);
  // Rounding to float can push the length back over the cap, so both parts step towards zero until
  // it fits. A length above 1 would make a mode grow.
  while (std::hypot(double(re), double(im)) > cap) {
    re = std::nextafter(re, 0.0f);
    im = std::nextafter(im, 0.0f);
  }
}

EngineResult<std::unique_ptr<ResonatorPiano>> resonator_piano_new(float sample_rate) {
  if (!std::isfinite(sample_rate) || sample_rate < 8000.0f || sample_rate > 384000.0f) {
    return engine_fail<std::unique_ptr<ResonatorPiano>>(EngineError::InvalidSampleRate);
  }
  auto p = std::make_unique<ResonatorPiano>();
  p->sample_rate = sample_rate;
  // Starting a mode divides by rise, so its neutral value is 1.
  p->rise.fill(1);
  p->damp_step.fill(1.0f);
  p->angle_cos.fill(1.0f);
  p->knock.noise_a = 0x9E3779B9u;
  p->knock.noise_b = 0x3C6EF372u;
  p->thump.noise_a = 0x6A09E667u;
  p->thump.noise_b = 0xBB67AE85u;
  return engine_ok(std::move(p));
}

// Zero counts are what mutes the voice; the mode arrays keep their old values. elapsed,
// start_countdown, long_count and pitch_factor are left alone, and a strike that finds a key sets
// them again.
void resonator_piano_silence(ResonatorPiano& p) noexcept {
  p.since_maintenance = 0;
  bank_silence(p.knock);
  bank_silence(p.thump);
  p.mode_count = p.scheduled = p.next_start = p.first_rising = 0;
  p.damper_delay = p.landing_steps = p.landing_wait = p.steps_left = p.landing_clock = 0;
  p.buzz = 0;
  p.keyup_amp[0] = p.keyup_amp[1] = p.keyup_inv[0] = p.keyup_inv[1] = 0;
  p.buzz_state[0] = p.buzz_state[1] = 0;
  p.damp_amount = p.lift = p.thump_scale = p.amp_scale = 0;
  p.tick = 0;
  p.damper_model = p.key_damped = p.key_up = p.landing = p.tracking = false;
}

bool resonator_bank_has_content(const ResonatorBank& bank) noexcept {
  return bank.pole_count > 0 || bank.band_count > 0;
}

bool resonator_piano_is_sounding(const ResonatorPiano& p) noexcept {
  // Modes still waiting for their start count as sounding; an armed bank does not.
  return p.mode_count > 0 ||
         (resonator_bank_has_content(p.knock) && p.knock.bank_wait != kBankArmed) ||
         (resonator_bank_has_content(p.thump) && p.thump.bank_wait != kBankArmed);
}

// Ties go by index, which makes the order repeatable although std::sort is not stable. The render
// relies on ascending starts, as it stops at the first mode not yet due.
void piano_mode_sort(std::uint16_t* order, std::size_t count, const std::uint32_t* start) noexcept {
  std::sort(order, order + count, [start](std::uint16_t a, std::uint16_t b) {
    return start[a] != start[b] ? start[a] < start[b] : a < b;
  });
}

double felt_table_lookup(const float* table, std::size_t size, double felt,
                         double velocity) noexcept {
  if (size < 16 || !(felt > 0.0)) return 0.0;
  felt = std::min(felt, 1.0);
  static constexpr double grid[4] = {0.3125, 0.5625, 0.8125, 1.0};
  auto row_value = [&](std::size_t r) {
    const float* x = table + 4 * r;
    if (!(velocity > grid[0])) return double(x[0]);
    if (velocity > grid[3]) return double(x[3]);
    for (std::size_t c = 0; c < 3; ++c) {
      if (velocity <= grid[c + 1]) {
        const double t = (velocity - grid[c]) / (grid[c + 1] - grid[c]);
        return x[c] + (double(x[c + 1]) - x[c]) * t;
      }
    }
    return double(x[3]);
  };
  // Below the first row the value fades linearly to 0 dB at no felt: 0.1 gives 0.4 of row 0.
  if (felt <= 0.25) return felt * 4.0 * row_value(0);
  const double pos = felt / 0.25 - 1.0;  // 0..3 between rows
  // Capped at 2 so that r + 1 exists: felt 1 gives r = 2 with t = 1, while felt 0.6 gives pos 1.4,
  // so r = 1 and t = 0.4.
  const std::size_t r = std::min<std::size_t>(static_cast<std::size_t>(pos), 2);
  const double t = pos - double(r);
  const double a = row_value(r), b = row_value(r + 1);
  return a + (b - a) * t;
}

// Starts no string mode itself: initial states go to pending and the render brings them in when
// due. Non-finite velocity and params fall back to 0.
bool resonator_piano_strike(ResonatorPiano& p, const PianoModel& model, std::uint8_t note,
                            float velocity, const std::array<float, 3>& params,
                            std::optional<std::uint32_t> seed) noexcept {
  p.pitch_factor = 1.0f;
  p.since_maintenance = 0;
  if (seed) {
    p.knock.noise_a = seed_mix(*seed, 0x9E3779B9u);
    p.knock.noise_b = seed_mix(*seed, 0x3C6EF372u);
    p.thump.noise_a = seed_mix(*seed, 0x6A09E667u);
    p.thump.noise_b = seed_mix(*seed, 0xBB67AE85u);
  }
  const double centre = std::clamp(finite_or(params[2], 0.0), 0.0, 500.0);
  const double h = std::clamp(finite_or(params[0], 0.0), -4.0, 4.0);
  // Comes before the key check, so a note without a key also ends what the state was playing.
  resonator_piano_silence(p);
  p.elapsed = 0;
  if (note >= 128 || model.key_index[note] == kPianoNoKey) return false;
  const PianoKey& key = model.keys[model.key_index[note]];
  const PianoModelRow& row = model.rows[model.key_index[note]];
  const double sr = p.sample_rate;

  const double v = std::clamp(finite_or(velocity, 0.0), 0.0, 1.0);
  const double vr = model.reference_velocity;
  const double d = v - vr;
  // Velocity terms use the distance d from the reference velocity and vanish there. tau scales
  // t60: 0.5 octaves with d = 0.4 gives 2^0.2, about 1.15.
  const double tau = std::exp2(double(key.decay_velocity_oct) * d);
  const double v1 = std::max(v, 1.0 / 128), vr1 = std::max(vr, 1.0 / 128);
  const double ov = std::log2(v1 / vr1);
  const double felt = std::clamp(finite_or(params[1], 0.0), 0.0, 1.0);
  const double hv = h;
  // Keys with voicing rows get their hardness through those rows, so the general term is switched
  // off to avoid counting it twice.
  const double hx = key.voicing.empty() ? h : 0.0;
  const PianoExcitation& ex = key.excitation;
  double te = 0.0;
  if (ex.contact_s > 0) {
    // 6.02 dB is a doubling: with exponent 1 and hx = 1 at the reference velocity, te is half of
    // contact_s.
    te = ex.contact_s * std::pow(10.0, -double(ex.contact_exponent) *
                                           (6.020599913279624 * hx + ex.slope_db * d) / 20);
  }
  p.stereo_image = !key.image.partials.empty() || !key.image.body.empty();
  std::uint32_t landing_steps = 1;
  // Counts the landing in units of 16 samples, so 0.02 s at 48000 Hz make 60. At least 1, as it
  // divides the damping rate below.
  if (key.damper.damped)
    landing_steps = std::max<std::uint32_t>(1, round_u32(key.damper.landing_s * sr / 16));

  std::size_t col = 0, col_h = 0;
  double t = 0, t_h = 0;
  hammer_column(v, col, t);
  hammer_column(std::clamp(v + hx / 3.9, 0.0, 1.0), col_h, t_h);
  const bool no_excitation = ex.slope_db == 0 && ex.bright_db == 0 && ex.bright_power == 0 &&
                             ex.contact_s == 0 && ex.contact_exponent == 0 && ex.rolloff == 0;
  const bool has_hammer = !key.hammer.empty();
  const bool has_strip = !key.strip.empty();
  const double first_hz = key.partials.empty() ? 1.0 : std::max(double(key.partials[0].hz), 1.0);
  const std::size_t partial_rows = key.partials.size();
  const std::size_t rows = partial_rows + key.body.size();
  const double limit = 0.47 * sr;

  // s0 sums the mode energy before panning, sa and sb after it per channel, for the damper scale.
  // m numbers the modes across all rows and moves on for skipped ones too, since the tables of the
  // model row are indexed by it.
  double s0 = 0, sa = 0, sb = 0;
  std::size_t m = 0;
  for (std::size_t q = 0; q < rows && p.mode_count < kPianoModes; ++q) {
    const bool partial = q < partial_rows;
    const PianoPartial& r = partial ? key.partials[q] : key.body[q - partial_rows];
    const PianoImageEntry* image = nullptr;
    if (partial && q < key.image.partials.size()) image = &key.image.partials[q];
    if (!partial && q - partial_rows < key.image.body.size())
      image = &key.image.body[q - partial_rows];

    double level = r.level_db + r.velocity_db * d + key.velocity_curve_db * d * d;
    if (partial && has_hammer) {
      level += hammer_at(key, q, col, t);
      if (hx != 0) {
        // Adds the change relative to the first partial, so hardness shifts the balance of the
        // partials here while the first keeps its level.
        level += (hammer_at(key, q, col_h, t_h) - hammer_at(key, 0, col_h, t_h)) -
                 (hammer_at(key, q, col, t) - hammer_at(key, 0, col, t));
      }
    } else if (partial && ex.contact_s > 0) {
      // Two rolloff curves are subtracted, one for the actual contact time te and one for the
      // stored contact_s. When the times are equal, just slope_db * d remains.
      const double w = kTwoPi * r.hz;
      level += -10.0 * ex.rolloff * std::log10(1.0 + (w * te) * (w * te)) + ex.slope_db * d +
               10.0 * ex.rolloff * std::log10(1.0 + (w * ex.contact_s) * (w * ex.contact_s));
    } else if (!partial || no_excitation) {
      // 3 dB per octave above the first partial: two octaves up with hx = 1 adds 6 dB.
      if (partial && hx != 0) level += 3.0 * hx * std::log2(r.hz / first_hz);
    } else {
      const double x = std::pow(r.hz / 1000.0, double(ex.bright_power));
      level += ex.bright_db * x * ov + ex.slope_db * d;
      if (hx != 0) level += ex.bright_db * x * hx;
    }
    if (partial) {
      if (q < key.voicing.size()) {
        level += (hv < 0 ? key.voicing[q].softer : key.voicing[q].harder) * hv;
      }
      if (has_strip && key.strip.size() >= 16 * (q + 1)) {
        level += felt_table_lookup(key.strip.data() + 16 * q, 16, felt, v);
      }
    }
    const double amp = std::pow(10.0, level / 20);

    float damp_step = 1.0f, damp_rate = 0.0f;
    if (key.damper.damped) {
      const std::vector<float>& list = partial ? key.damper.partials : key.damper.body;
      const std::size_t k = partial ? q : q - partial_rows;
      const double rate = k < list.size() ? double(list[k]) : 0.0;
      // landing_steps factors of damp_step multiply to exp(-rate / sr), the same as
      // exp(damp_rate), so a full run of steps equals the whole damping per sample. A missing rate
      // counts as 0 and leaves the mode undamped.
      damp_step = static_cast<float>(std::exp(-rate / (double(landing_steps) * sr)));
      damp_rate = static_cast<float>(-rate / sr);
    }

    for (std::size_t j = 0; j < r.mode_count; ++j, ++m) {
      if (p.mode_count >= kPianoModes) break;
      const PianoMode& mode = r.modes[j];
      const double f = double(r.hz) + double(mode.detune);
      const double o = double(mode.gain) * amp;
      // Drops modes too near half the rate, at or below 0 Hz, or weaker than -140 dB. The negated
      // tests also catch NaN.
      if (!(f < limit) || !(f > 0) || !(o >= 1e-7)) continue;
      const std::size_t i = p.mode_count;
      p.long_weight[i] = m < row.longitudinal_weight.size() ? row.longitudinal_weight[m] : 0.0f;
      const double radius = std::exp(-kLn1000 / (double(mode.t60) * tau * sr));
      // With arrival data the modes differ in start and share a rise set after the loop; otherwise
      // they share the start and differ in rise.
      if (key.arrival.f0 != 0) {
        const double factor = m < row.arrival_factor.size() ? row.arrival_factor[m] : 1.0;
        p.start[i] = round_u32(key.delay_s * factor * sr);
      } else {
        const double factor = m < row.treble_factor.size() ? row.treble_factor[m] : 1.0;
        p.start[i] = 0;
        p.rise[i] = std::max<std::uint32_t>(1, round_u32(key.rise_s * factor * sr));
      }
      const double angle = kTwoPi * f / sr;
      const float rad = static_cast<float>(std::min(radius, double(kRadiusCap)));
      float cr = static_cast<float>(radius * std::cos(angle));
      float ci = static_cast<float>(radius * std::sin(angle));
      piano_coef_cap(cr, ci, static_cast<float>(radius));
      p.coef_re[i] = cr;
      p.coef_im[i] = ci;
      // The angle with its cosine and sine is kept beside the coefficients because
      // resonator_piano_set_pitch rebuilds those from it.
      p.angle[i] = static_cast<float>(angle);
      p.angle_cos[i] = static_cast<float>(std::cos(angle));
      p.angle_sin[i] = static_cast<float>(std::sin(angle));
      p.base_radius[i] = p.radius[i] = rad;
      p.damp_step[i] = damp_step;
      p.damp_rate[i] = damp_rate;

      double pr = o, pg = 0;
      if (mode.phase != 0 && m < row.phase.size()) {
        pr = o * row.phase[m].first;
        pg = o * row.phase[m].second;
      }
      std::array<float, 4>& pend = p.pending[i];
      if (p.stereo_image) {
        // The quad holds a sine and cosine part per channel, which turn and scale the state as a
        // complex product. 0, 1, 0, 1 leaves it unchanged in both channels.
        PianoQuad quad{0, 1, 0, 1};
        if (image) {
          // From twice the centre on, phi would be 0 and nothing is pulled in, so the quad stored
          // in the row is used there.
          if (centre > 0 && f < 2 * centre) {
            quad = centre_image(*image, j, f, centre);
          } else if (m < row.image.size()) {
            quad = row.image[m];
          }
        }
        const double qs_a = quad[0], qc_a = quad[1], qs_b = quad[2], qc_b = quad[3];
        pend = {float(pr * qc_a - pg * qs_a), float(pr * qs_a + pg * qc_a),
                float(pr * qc_b - pg * qs_b), float(pr * qs_b + pg * qc_b)};
      } else {
        pend = {float(pr), float(pg), 0.0f, 0.0f};
      }
      s0 += o * o;
      sa += double(pend[0]) * pend[0] + double(pend[1]) * pend[1];
      sb += double(pend[2]) * pend[2] + double(pend[3]) * pend[3];
      p.mode_count += 1;
    }
  }
  zero_mode_tail(p);

  p.start_countdown = round_u32(key.delay_s * sr);
  if (p.mode_count > 0) {
    if (key.arrival.f0 != 0) {
      const std::uint32_t rise = std::max<std::uint32_t>(1, round_u32(key.rise_s * sr));
      for (std::size_t i = 0; i < p.mode_count; ++i) p.rise[i] = rise;
    } else {
      for (std::size_t i = 0; i < p.mode_count; ++i) p.start[i] = p.start_countdown;
    }
    // The wait common to all modes moves to start_countdown, so the earliest mode is due at
    // elapsed 0: starts of 480, 500 and 530 become 0, 20 and 50 after a countdown of 480.
    std::uint32_t first = p.start[0];
    for (std::size_t i = 1; i < p.mode_count; ++i) first = std::min(first, p.start[i]);
    for (std::size_t i = 0; i < p.mode_count; ++i) p.start[i] -= first;
    p.start_countdown = first;
    for (std::size_t i = 0; i < p.mode_count; ++i) {
      // States stay zero until starts_and_rises copies pending in. Turning a zero state keeps it
      // zero, so waiting modes are silent.
      p.a_re[i] = p.a_im[i] = p.b_re[i] = p.b_im[i] = 0;
      p.order[i] = static_cast<std::uint16_t>(i);
    }
    p.scheduled = p.mode_count;
    if (p.scheduled > 1) piano_mode_sort(p.order.data(), p.scheduled, p.start.data());
  }

  // Knock bank.
  const double pulse_exp = std::max(double(key.knock.pulse_exponent), 0.05);
  double vc = 0;
  if (key.voicing_contact.size() == 2) vc = key.voicing_contact[hv >= 0 ? 1 : 0] * hv;
  const bool strip_knock = has_strip && key.strip_contact.size() == 16;
  const double kk = strip_knock
                        ? felt_table_lookup(key.strip_contact.data(), 16, felt, v) / pulse_exp
                        : 1.5 * felt;
  const double s_shift = vc / pulse_exp + kk;
  BankContact contact;
  double ve = v;
  // With contact data velocity already acts through te, so the pulse starts from the reference
  // velocity and takes just the shift. Otherwise velocity and hardness act on the pulse directly,
  // in octaves.
  if (ex.contact_s > 0) {
    ve = vr1 * std::exp2(-s_shift);
    contact = BankContact{true, te, ex.contact_s, ex.rolloff};
  } else if (hx != 0 || s_shift != 0) {
    ve = v1 * std::exp2(hx - s_shift);
  }
  const double pulse = std::clamp(key.knock.pulse_s * std::pow(std::max(ve, 1.0 / 128) / vr1,
                                                               -double(key.knock.pulse_exponent)),
                                  1e-4, 0.02);
  resonator_piano_set_modes(p.knock, key, row, pulse, key.knock.slope_db * d, sr, note, contact,
                            true, d);
  // Felt damps the knock, by 4.5 dB at 0.5 without strip data. This has to follow
  // resonator_piano_set_modes, since the pole and band counts are zero until then.
  if (felt > 0) {
    const double g =
        strip_knock ? felt_table_lookup(key.strip.data(), key.strip.size(), felt, v) : -9.0 * felt;
    const float k = static_cast<float>(std::pow(10.0, g / 20));
    for (std::size_t i = 0; i < p.knock.pole_count; ++i) p.knock.pole_gain[i] *= k;
    for (std::size_t i = 0; i < p.knock.band_count; ++i) p.knock.band_gain[i] *= k;
  }
  // The pre_length matches the delay of the key, and excitation_over waits for it before the knock
  // may be pruned.
  if (key.arrival.f0 != 0) {
    p.knock.pre_length = round_u32(key.delay_s * sr);
    p.knock.pre_weight = key.arrival.board;
  } else {
    p.knock.pre_length = 0;
    p.knock.pre_weight = 1.0f;
  }

  // Longitudinal filters.
  p.long_count = 0;
  p.prev_drive[0] = p.prev_drive[1] = 0;
  for (const PianoLongitudinalMode& lm : key.longitudinal.modes) {
    if (p.long_count >= kLongFilters) break;
    // A mode at or above the limit takes up no filter slot.
    if (!(lm.hz < limit)) continue;
    const double radius = std::exp(-kLn1000 / (double(lm.t60_s) * sr));
    const double angle = kTwoPi * lm.hz / sr;
    PianoLongFilter& lf = p.longs[p.long_count++];
    lf.coef_re = static_cast<float>(radius * std::cos(angle));
    lf.coef_im = static_cast<float>(radius * std::sin(angle));
    piano_coef_cap(lf.coef_re, lf.coef_im, static_cast<float>(radius));
    // The filters are driven by a first difference, whose gain is 2 sin(angle / 2), and such a
    // resonator gains about 1 / (2 (1 - radius)) at its own frequency. Dividing both out leaves
    // level_db.
    lf.gain =
        static_cast<float>((1 - radius) * std::pow(10.0, lm.level_db / 20.0) / std::sin(angle / 2));
    lf.a_re = lf.a_im = lf.b_re = lf.b_im = 0;
  }
  if (!key.longitudinal.modes.empty()) {
    p.long_gain[0] = static_cast<float>(std::pow(10.0, key.longitudinal.left_db / 20.0));
    p.long_gain[1] = static_cast<float>(std::pow(10.0, key.longitudinal.right_db / 20.0));
  }

  // Dampers.
  if (has_damper_data(key.damper)) {
    // With the strings at full level, piano_string_amplitude times amp_scale comes to sqrt(s0 /
    // row.energy) times 0.6 per octave above note 60, so note 72 gets 0.6. A silent strike or zero
    // energy gives a scale of 0 instead of a division by zero.
    const double x = std::max(sa, sb);
    double ar = 0;
    if (std::sqrt(2 * x) > 0 && s0 > 0)
      ar = std::sqrt(2 * x) * std::sqrt(2 * row.energy) / std::sqrt(2 * s0);
    p.amp_scale =
        ar > 1e-7 ? static_cast<float>(std::pow(0.6, (double(note) - 60) / 12) / ar) : 0.0f;
    p.damper_delay = round_u32(key.damper.delay_s * sr);
    p.landing_steps = landing_steps;
    p.landing_wait = p.steps_left = p.landing_clock = 0;
    p.buzz = key.damper.buzz;
    p.keyup_amp[0] = p.keyup_amp[1] = p.keyup_inv[0] = p.keyup_inv[1] = 0;
    p.buzz_state[0] = p.buzz_state[1] = 0;
    // key_up and tracking start false, so resonator_piano_track_level changes no damping until
    // both are set.
    p.damp_amount = 1.0f;
    p.lift = 0;
    p.thump_scale = 1.0f;
    p.tick = 0;
    p.damper_model = true;
    p.key_damped = key.damper.damped;
    p.key_up = p.landing = p.tracking = false;
    if (key.damper.thump_pulse_s > 0) {
      // The thump is built now but armed, so the render skips it until bank_wait changes.
      resonator_piano_set_modes(p.thump, key, row, key.damper.thump_pulse_s, key.damper.thump_db,
                                sr, note, BankContact{}, false, d);
      if (resonator_bank_has_content(p.thump)) p.thump.bank_wait = kBankArmed;
    }
  }
  if (p.mode_count > 0) return true;
  return resonator_bank_has_content(p.knock);
}

}  // namespace vorn
