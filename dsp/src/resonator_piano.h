// The resonator piano's model: the per-key table records as the piano-table
// reader hands them over, the checks that admit them, and the per-mode values
// derived once so that a strike only reads precomputed lists.
//
// Threads: piano_model_new and its helpers run once per process inside the
// one-time table load (any thread, allocates). A built PianoModel is read-only
// and may be read from every thread, the audio thread included, without locks.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dsp/src/engine_error.h"

namespace vorn {

// ---- Per-key table records (all numbers single precision) ----

struct PianoMode {
  float detune = 0, t60 = 0, gain = 0, phase = 0;
};

// One partial row or body row.
struct PianoPartial {
  std::array<PianoMode, 3> modes{};  // slots beyond mode_count are zero
  float hz = 0, level_db = 0, velocity_db = 0;
  std::uint8_t mode_count = 0;  // 1..3
};

struct PianoExcitation {
  float slope_db = 0, bright_db = 0, bright_power = 0, contact_s = 0, contact_exponent = 0, rolloff = 0;
};

// A knock mode or noise band; polarity is 1 for three-number entries.
struct PianoKnockEntry {
  float hz = 0, level_db = 0, t60_s = 0, polarity = 1;
};

struct PianoKnockLaw {
  float s = 0, q = 0;
};

struct PianoKnock {
  std::vector<PianoKnockEntry> modes;
  std::vector<PianoKnockEntry> noise;
  std::vector<PianoKnockLaw> law_modes, law_noise;
  float pulse_s = 0, pulse_exponent = 0, slope_db = 0;
};

// Two stereo phasors: gains in dB, angles in radians.
struct PianoPan {
  float gain_a_db = 0, angle_a = 0, gain_b_db = 0, angle_b = 0;
};

struct PianoImageEntry {
  std::array<PianoPan, 3> pans{};  // only the first pan_count are meaningful
  std::uint8_t pan_count = 0;      // 1..3
};

struct PianoNoiseImage {
  float gain_a_db = 0, gain_b_db = 0, blend = 0;
};

struct PianoImage {
  std::vector<PianoImageEntry> partials, body;
  std::vector<PianoPan> knock_modes;
  std::vector<PianoNoiseImage> knock_noise;
  float knock_lag_s = 0;
};

struct PianoLongitudinalMode {
  float hz = 0, level_db = 0, t60_s = 0;
};

struct PianoLongitudinal {
  std::vector<PianoLongitudinalMode> modes;
  float spread_hz = 0, left_db = 0, right_db = 0;
};

struct PianoArrival {
  float f0 = 0, b = 0, board = 0;  // f0 == 0: no arrival record
};

struct PianoDamper {
  std::vector<float> partials, body;  // damping rate per partial row and body row
  float delay_s = 0, landing_s = 0, buzz = 0, thump_db = 0, thump_pulse_s = 0;
  bool damped = false;
};

struct PianoVoicing {
  float softer = 0, harder = 0;
};

struct PianoKey {
  std::uint8_t midi = 0;
  std::vector<PianoPartial> partials, body;
  PianoExcitation excitation;
  PianoKnock knock;
  PianoImage image;
  PianoLongitudinal longitudinal;
  PianoArrival arrival;
  PianoDamper damper;
  std::vector<float> hammer;  // 16 per partial row, row after row
  std::vector<PianoVoicing> voicing;
  std::vector<float> strip, strip_contact, voicing_contact;
  float rise_s = 0, delay_s = 0, velocity_curve_db = 0, decay_velocity_oct = 0;
};

// ---- The model ----

using PianoQuad = std::array<float, 4>;

// Values of one key that a strike would otherwise recompute. Per-mode lists
// hold every mode of every partial row in order, then every mode of every body
// row.
struct PianoModelRow {
  std::vector<float> longitudinal_weight;
  std::vector<double> arrival_factor;
  std::vector<double> treble_factor;
  std::vector<std::pair<double, double>> phase;  // (cos, sin)
  std::vector<PianoQuad> image;
  std::vector<PianoQuad> knock_image;  // per knock mode
  std::vector<PianoQuad> noise_image;  // per knock noise band
  double energy = 0;
};

inline constexpr std::uint16_t kPianoNoKey = 0xFFFF;

struct PianoModel {
  std::vector<PianoKey> keys;      // table order
  std::vector<PianoModelRow> rows;  // one per key
  std::array<std::uint16_t, 128> key_index{};  // kPianoNoKey: no such key
  float reference_velocity = 0;
};

// Refuses the whole set with InvalidParameter at the first value outside the
// limits; nothing is clamped or repaired.
EngineResult<PianoModel> piano_model_new(std::vector<PianoKey> keys, float reference_velocity);
PianoModelRow piano_model_banks(const PianoKey& key);
std::vector<PianoModelRow> piano_model_rows_collect(const std::vector<PianoKey>& keys);

// Key and row of a MIDI note, or none.
struct PianoModelEntry {
  const PianoKey* key = nullptr;
  const PianoModelRow* row = nullptr;
};
PianoModelEntry piano_model_lookup(const PianoModel& model, unsigned note);

// Services of the checks and the row derivation.
bool piano_keys_check(const std::vector<PianoImageEntry>& image_partials, const std::vector<PianoPartial>& partials,
                      const std::vector<PianoImageEntry>& image_body, const std::vector<PianoPartial>& body);
bool values_outside_0_10000(const std::vector<float>& first, const std::vector<float>& second);
PianoQuad pan_quad(const PianoPan& pan);
PianoQuad noise_quad(const PianoNoiseImage& entry);
std::vector<PianoQuad> mode_gain_angle(const PianoImage& image, std::size_t count);
std::vector<PianoQuad> mode_gain_pair(const PianoImage& image, std::size_t count);

}  // namespace vorn
