/*
 * Parses the bundled piano tables from JSON into a PianoModel and makes it available to other
 * threads. The text goes through piano_tables_load_text to piano_tables_read, which checks the
 * format and has key_read fill one PianoKey per entry; smaller readers handle the rows and numbers
 * and stop at the first error with a message. One bad key refuses the whole file. piano_tables_get
 * loads on first use and reports a failure, while piano_tables_find only looks and gives null
 * until a load has finished with a model.
 */
#include "instrument/src/piano_tables.h"

#include <cmath>
#include <limits>
#include <utility>

#include "data/embedded.h"

namespace vorn {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFormat2 = "vorn.piano-tables/2";
constexpr std::string_view kFormat1 = "vorn.piano-tables/1";

// The member `key` of an object; null for a missing key or a non-object.
const json* member(const json& object, const char* key) {
  // The pointer leads into the parsed tree and holds only while that tree lives. Null for a
  // non-object spares callers an object check of their own: an arrival that is the number 5 fails
  // as "arrival f0: not a number".
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON null counts as absent wherever this test is used, which is what separates optional fields
// from required ones.
bool present(const json* value) { return value != nullptr && !value->is_null(); }

std::string key_text(std::uint8_t midi, std::string_view rest) {
  std::string s = "key ";
  s += std::to_string(midi);
  s += ": ";
  s += rest;
  return s;
}

bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

// Nearest single-precision value; beyond the f32 range it becomes infinite
// (the builder's limits refuse it). Written out because a plain cast of an
// out-of-range double is undefined.
float narrow(double d) {
  // The largest float is 2^128 - 2^104, so this is the midpoint between it and 2^128. A tie rounds
  // to even, here upwards, hence >= in the test. NaN would match neither test and reach the cast;
  // the one caller excludes it first.
  constexpr double half_ulp_above_max = 3.4028235677973366e38;  // 2^128 - 2^103
  if (d >= half_ulp_above_max) return std::numeric_limits<float>::infinity();
  if (d <= -half_ulp_above_max) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool number_at(const json& array, std::size_t i, std::string_view label, float& out, std::string& error) {
  // The caller must have checked the length, because indexing a const JSON array past its end is
  // undefined.
  return piano_tables_number(&array[i], label, out, error);
}

bool number_member(const json& object, const char* key, std::string_view label, float& out, std::string& error) {
  return piano_tables_number(member(object, key), label, out, error);
}

// A number that may be missing or null (then 0).
bool optional_number(const json& object, const char* key, float& out, std::string& error) {
  const json* v = member(object, key);
  // Cleared before the test, so a missing or null member reads as 0 whatever out held. The key
  // itself serves as the label in errors.
  out = 0;
  return !present(v) || piano_tables_number(v, key, out, error);
}

// strip, strip_contact, voicing_contact: numbers or one-level arrays of
// numbers, appended in order.
bool number_list(const json& key_object, std::uint8_t midi, const char* name, std::vector<float>& out,
                 std::string& error) {
  const json* v = member(key_object, name);
  if (!present(v)) return true;
  if (!v->is_array()) return fail(error, key_text(midi, std::string(name) + " is not a list"));
  // Nesting is flattened: [1, [2, 3], 4] gives 1, 2, 3, 4, and the row boundaries are lost. A list
  // two levels down is refused, since piano_tables_number takes numbers only.
  for (const json& e : *v) {
    if (e.is_array()) {
      for (const json& inner : e) {
        float x;
        if (!piano_tables_number(&inner, name, x, error)) return false;
        out.push_back(x);
      }
    } else {
      float x;
      if (!piano_tables_number(&e, name, x, error)) return false;
      out.push_back(x);
    }
  }
  return true;
}

bool excitation_read(const json& v, PianoExcitation& out, std::string& error) {
  if (!v.is_array() || (v.size() != 3 && v.size() != 6))
    return fail(error,
                "excitation is not [slope, bright, power] or [slope, bright, power, contact_s, contact_exponent, "
                "rolloff]");
  // With three numbers, contact_s, contact_exponent and rolloff keep the values PianoExcitation
  // starts with. The length check above is what allows the reads at 3 to 5.
  if (v.size() == 6) {
    if (!number_at(v, 3, "contact_s", out.contact_s, error) ||
        !number_at(v, 4, "contact_exponent", out.contact_exponent, error) ||
        !number_at(v, 5, "rolloff", out.rolloff, error))
      return false;
  }
  return number_at(v, 0, "slope_db", out.slope_db, error) && number_at(v, 1, "bright_db", out.bright_db, error) &&
         number_at(v, 2, "bright_power", out.bright_power, error);
}

bool knock_list(const json& knock, std::uint8_t midi, const char* name, std::vector<PianoKnockEntry>& out,
                std::string& error) {
  // Unlike the velocity-law lists, modes and noise are required once a knock is given: missing or
  // null is refused, while an empty list passes.
  const json* list = member(knock, name);
  if (list == nullptr || !list->is_array())
    return fail(error, key_text(midi, "knock " + std::string(name) + " is not a list"));
  out.reserve(list->size());
  for (const json& e : *list) {
    PianoKnockEntry entry;
    if (!knock_entry_read(e, midi, name, entry, error)) return false;
    out.push_back(entry);
  }
  return true;
}

bool knock_law_list(const json& law, std::uint8_t midi, const char* name, std::vector<PianoKnockLaw>& out,
                    std::string& error) {
  const json* list = member(law, name);
  if (!present(list)) return true;
  if (!list->is_array())
    return fail(error, key_text(midi, "knock velocity_law " + std::string(name) + " is not a list"));
  for (const json& e : *list) {
    PianoKnockLaw entry;
    if (!knock_law_read(e, midi, name, entry, error)) return false;
    out.push_back(entry);
  }
  return true;
}

bool knock_read(const json& v, std::uint8_t midi, PianoKnock& out, std::string& error) {
  if (!number_member(v, "pulse_s", "pulse_s", out.pulse_s, error) ||
      !number_member(v, "pulse_exponent", "pulse_exponent", out.pulse_exponent, error) ||
      !number_member(v, "slope_db", "knock slope_db", out.slope_db, error))
    return false;
  if (!knock_list(v, midi, "modes", out.modes, error) || !knock_list(v, midi, "noise", out.noise, error))
    return false;
  const json* law = member(v, "velocity_law");
  // A velocity_law that is missing, null or not an object is passed over without an error, and
  // nothing is added to the two law lists.
  if (law == nullptr || !law->is_object()) return true;
  return knock_law_list(*law, midi, "modes", out.law_modes, error) &&
         knock_law_list(*law, midi, "noise", out.law_noise, error);
}

bool longitudinal_read(const json& v, std::uint8_t midi, PianoLongitudinal& out, std::string& error) {
  const json* modes = member(v, "modes");
  if (modes == nullptr || !modes->is_array()) return fail(error, key_text(midi, "longitudinal modes is not a list"));
  for (const json& e : *modes) {
    PianoLongitudinalMode m;
    if (!longitudinal_mode_read(e, midi, m, error)) return false;
    out.modes.push_back(m);
  }
  // The && chain stops at the first failure, so error names the first bad field in this order and
  // the later ones stay unread.
  return number_member(v, "spread_hz", "longitudinal spread_hz", out.spread_hz, error) &&
         number_member(v, "left_db", "longitudinal left_db", out.left_db, error) &&
         number_member(v, "right_db", "longitudinal right_db", out.right_db, error);
}

bool arrival_read(const json& v, PianoArrival& out, std::string& error) {
  return number_member(v, "f0", "arrival f0", out.f0, error) && number_member(v, "b", "arrival b", out.b, error) &&
         number_member(v, "board", "arrival board", out.board, error);
}

bool damper_rates(const json& v, std::uint8_t midi, const char* name, std::vector<float>& out, std::string& error) {
  const json* list = member(v, name);
  if (list == nullptr || !list->is_array())
    return fail(error, key_text(midi, "damper " + std::string(name) + " is not a list"));
  out.reserve(list->size());
  for (const json& e : *list) {
    float rate;
    if (!damper_rate_read(e, rate, error)) return false;
    out.push_back(rate);
  }
  return true;
}

bool damper_read(const json& v, std::uint8_t midi, PianoDamper& out, std::string& error) {
  const json* damped = member(v, "damped");
  if (damped == nullptr || !damped->is_boolean())
    return fail(error, key_text(midi, "damper damped is not true or false"));
  out.damped = damped->get<bool>();
  // The fields below are required even when damped is false, though the two rate lists may be
  // empty.
  return number_member(v, "delay_s", "damper delay_s", out.delay_s, error) &&
         number_member(v, "landing_s", "damper landing_s", out.landing_s, error) &&
         damper_rates(v, midi, "partials", out.partials, error) && damper_rates(v, midi, "body", out.body, error) &&
         number_member(v, "buzz", "damper buzz", out.buzz, error) &&
         number_member(v, "thump_db", "damper thump_db", out.thump_db, error) &&
         number_member(v, "thump_pulse_s", "damper thump_pulse_s", out.thump_pulse_s, error);
}

bool hammer_read(const json& v, std::uint8_t midi, std::size_t partial_rows, std::vector<float>& out,
                 std::string& error) {
  if (!v.is_array()) return fail(error, key_text(midi, "hammer is not a list"));
  // Rows pair with partials by position, so key_read has to read the partials before it can pass
  // their count.
  if (v.size() != partial_rows)
    return fail(error, key_text(midi, "hammer has " + std::to_string(v.size()) + " rows for " +
                                          std::to_string(partial_rows) + " partials"));
  // Gains are stored row after row, 16 to a partial: 3 partials give 48 gains, and gain 5 of
  // partial 2, both counted from 0, sits at 2 * 16 + 5 = 37.
  out.reserve(16 * partial_rows);
  for (const json& row : v) {
    if (!row.is_array() || row.size() != 16) return fail(error, key_text(midi, "a hammer row is not 16 gains"));
    for (std::size_t i = 0; i < 16; ++i) {
      float g;
      if (!number_at(row, i, "hammer gain", g, error)) return false;
      out.push_back(g);
    }
  }
  return true;
}

bool voicing_read(const json& v, std::uint8_t midi, std::vector<PianoVoicing>& out, std::string& error) {
  if (!v.is_array()) return fail(error, key_text(midi, "voicing is not a list"));
  out.reserve(v.size());
  for (const json& row : v) {
    if (!row.is_array() || row.size() != 2)
      return fail(error, key_text(midi, "a voicing row is not [softer, harder]"));
    PianoVoicing p;
    if (!number_at(row, 0, "voicing softer", p.softer, error) || !number_at(row, 1, "voicing harder", p.harder, error))
      return false;
    out.push_back(p);
  }
  return true;
}

// A version-2 field in a version-1 file: present and not null is refused.
bool version1_refuses(bool version2, const json* v, std::uint8_t midi, const char* what, std::string& error) {
  // True means refused, the reverse of the readers, so callers answer it by returning false. For
  // the same reason the result of fail is dropped below.
  if (version2 || !present(v)) return false;
  fail(error, key_text(midi, std::string(what) + " in a version 1 file"));
  return true;
}

bool key_read(const json& k, bool version2, PianoKey& key, std::string& role, std::string& error) {
  const json* midi = member(k, "midi");
  // Written without fraction or exponent; a tree built in code may hold a
  // non-negative value as a signed integer.
  if (midi == nullptr || !midi->is_number_integer() || midi->get<std::int64_t>() < 0 ||
      midi->get<std::uint64_t>() > 127)
    return fail(error, "key without midi");
  // The test above limits the value to 0..127, so the cast keeps it exactly. A midi written as
  // 60.0 is a float to the parser and has been refused.
  const std::uint8_t m = static_cast<std::uint8_t>(midi->get<std::uint64_t>());
  key.midi = m;

  const json* partials = member(k, "partials");
  if (partials == nullptr || !partials->is_array()) return fail(error, "key without partials");
  if (!piano_partials_read(m, *partials, version2, key.partials, error)) return false;

  const json* body = member(k, "body");
  if (present(body)) {
    if (!body->is_array()) return fail(error, "body is not a list");
    if (!piano_partials_read(m, *body, version2, key.body, error)) return false;
  }

  // The blocks from here to damper follow one pattern: refuse in a version 1 file, then read if
  // present. Null is absent in both steps, so a version 1 file may carry these keys with null.
  const json* v = member(k, "excitation");
  if (version1_refuses(version2, v, m, "an excitation", error)) return false;
  if (present(v) && !excitation_read(*v, key.excitation, error)) return false;

  v = member(k, "knock");
  if (version1_refuses(version2, v, m, "a knock", error)) return false;
  if (present(v) && !knock_read(*v, m, key.knock, error)) return false;

  v = member(k, "image");
  if (version1_refuses(version2, v, m, "an image", error)) return false;
  if (present(v) && !piano_image_read(m, *v, key.image, error)) return false;

  v = member(k, "longitudinal");
  if (version1_refuses(version2, v, m, "a longitudinal motion", error)) return false;
  if (present(v) && !longitudinal_read(*v, m, key.longitudinal, error)) return false;

  v = member(k, "arrival");
  if (version1_refuses(version2, v, m, "an arrival", error)) return false;
  if (present(v) && !arrival_read(*v, key.arrival, error)) return false;

  v = member(k, "damper");
  if (version1_refuses(version2, v, m, "a damper", error)) return false;
  if (present(v) && !damper_read(*v, m, key.damper, error)) return false;

  // Hammer, voicing and the strip lists are accepted in both versions, so they have no version
  // test.
  v = member(k, "hammer");
  if (present(v) && !hammer_read(*v, m, key.partials.size(), key.hammer, error)) return false;
  v = member(k, "voicing");
  if (present(v) && !voicing_read(*v, m, key.voicing, error)) return false;

  if (!number_list(k, m, "strip", key.strip, error) || !number_list(k, m, "strip_contact", key.strip_contact, error) ||
      !number_list(k, m, "voicing_contact", key.voicing_contact, error))
    return false;

  if (!number_member(k, "rise_s", "rise_s", key.rise_s, error)) return false;
  // In a version 1 file only a missing or null delay_s gets past this test, and it then reads as
  // 0.
  v = member(k, "delay_s");
  if (version1_refuses(version2, v, m, "a string delay", error)) return false;
  if (!optional_number(k, "delay_s", key.delay_s, error)) return false;
  if (!number_member(k, "velocity_curve_db", "velocity_curve_db", key.velocity_curve_db, error)) return false;
  if (!optional_number(k, "decay_velocity_oct", key.decay_velocity_oct, error)) return false;

  // A role that is missing or not a string becomes "law" instead of an error.
  const json* r = member(k, "role");
  role = r != nullptr && r->is_string() ? r->get<std::string>() : std::string("law");
  return true;
}

}  // namespace

bool piano_tables_number(const json* value, std::string_view label, float& out, std::string& error) {
  // Every float of the tables is read through here, and out is written only on success. The finite
  // test looks at the double: 1e39 is finite there, passes, and is stored by narrow as infinity
  // with true returned.
  if (value == nullptr || !value->is_number()) return fail(error, std::string(label) + ": not a number");
  const double d = value->get<double>();
  if (!std::isfinite(d)) return fail(error, std::string(label) + ": not a number");
  out = narrow(d);
  return true;
}

bool piano_partials_read(std::uint8_t midi, const json& rows, bool version2, std::vector<PianoPartial>& out,
                         std::string& error) {
  out.reserve(rows.size());
  for (const json& e : rows) {
    if (!e.is_array()) return fail(error, "partial is not a list");
    if (e.size() < 4 || e.size() > 6)
      return fail(error, key_text(midi, "a partial has " + std::to_string(e.size()) + " fields"));
    PianoPartial p;
    // Three numbers come first and one to three modes after them, so the mode count is the size
    // less 3: a row of five elements has two modes.
    p.mode_count = static_cast<std::uint8_t>(e.size() - 3);
    for (std::size_t i = 0; i < p.mode_count; ++i) {
      const json& mode = e[3 + i];
      // A fourth number, the phase, is let in only for version 2, which is why the later size test
      // needs no version check.
      if (!mode.is_array() || (mode.size() != 3 && !(version2 && mode.size() == 4)))
        return fail(error, "mode is not [detune, t60, gain] (version 2: and phase)");
      PianoMode& pm = p.modes[i];
      if (!number_at(mode, 0, "detune", pm.detune, error) || !number_at(mode, 1, "t60", pm.t60, error) ||
          !number_at(mode, 2, "gain", pm.gain, error))
        return false;
      if (mode.size() == 4 && !number_at(mode, 3, "phase", pm.phase, error)) return false;
    }
    if (!number_at(e, 0, "hz", p.hz, error) || !number_at(e, 1, "level_db", p.level_db, error) ||
        !number_at(e, 2, "velocity_db", p.velocity_db, error))
      return false;
    // Rows read before a bad one stay in out, so a caller must discard it when this returns false,
    // as piano_tables_read does by returning no value.
    out.push_back(p);
  }
  return true;
}

bool piano_numbers_read(const json& element, std::uint8_t midi, std::string_view list, std::size_t n, float* out,
                        std::string& error) {
  // out must have room for n floats. On failure the first ones may already be written, so the pan
  // and noise readers pass a local array and leave their own output unchanged.
  if (!element.is_array() || element.size() != n)
    return fail(error, key_text(midi, "an image " + std::string(list) + " entry is not " + std::to_string(n) +
                                          " numbers"));
  for (std::size_t i = 0; i < n; ++i)
    if (!number_at(element, i, list, out[i], error)) return false;
  return true;
}

bool image_pan_read(const json& element, std::uint8_t midi, std::string_view list, PianoPan& out,
                    std::string& error) {
  float v[4];
  if (!piano_numbers_read(element, midi, list, 4, v, error)) return false;
  out = {v[0], v[1], v[2], v[3]};
  return true;
}

bool image_row_read(const json& element, std::uint8_t midi, std::string_view list, PianoImageEntry& out,
                    std::string& error) {
  if (!element.is_array() || element.empty() || element.size() > 3)
    return fail(error, key_text(midi, "an image " + std::string(list) + " entry is not 1-3 pans"));
  // The entry is cleared first and pan_count set last, so pans beyond the count hold their
  // starting values, and a failed read leaves the count at its starting value too.
  out = PianoImageEntry{};
  for (std::size_t i = 0; i < element.size(); ++i)
    if (!image_pan_read(element[i], midi, list, out.pans[i], error)) return false;
  out.pan_count = static_cast<std::uint8_t>(element.size());
  return true;
}

bool image_noise_read(const json& element, std::uint8_t midi, PianoNoiseImage& out, std::string& error) {
  float v[3];
  if (!piano_numbers_read(element, midi, "knock_noise", 3, v, error)) return false;
  out = {v[0], v[1], v[2]};
  return true;
}

bool knock_entry_read(const json& element, std::uint8_t midi, std::string_view list, PianoKnockEntry& out,
                      std::string& error) {
  // The list name decides the format: only a "modes" entry may carry a fourth number. A noise
  // entry with four numbers is refused here and never reaches the polarity read.
  if (!element.is_array() || (element.size() != 3 && !(list == "modes" && element.size() == 4)))
    return fail(error, key_text(midi, "a knock " + std::string(list) +
                                          " entry is not [hz, level_db, t60_s] (a mode: and polarity)"));
  out = PianoKnockEntry{};
  if (!number_at(element, 0, "knock hz", out.hz, error) || !number_at(element, 1, "knock level_db", out.level_db, error) ||
      !number_at(element, 2, "knock t60_s", out.t60_s, error))
    return false;
  return element.size() == 3 || number_at(element, 3, "knock polarity", out.polarity, error);
}

bool knock_law_read(const json& element, std::uint8_t midi, std::string_view list, PianoKnockLaw& out,
                    std::string& error) {
  if (!element.is_array() || element.size() != 2)
    return fail(error, key_text(midi, "a knock velocity_law " + std::string(list) + " entry is not [s, q]"));
  return number_at(element, 0, "knock law s", out.s, error) && number_at(element, 1, "knock law q", out.q, error);
}

bool damper_rate_read(const json& element, float& out, std::string& error) {
  return piano_tables_number(&element, "damper rate", out, error);
}

bool longitudinal_mode_read(const json& element, std::uint8_t midi, PianoLongitudinalMode& out, std::string& error) {
  if (!element.is_array() || element.size() != 3)
    return fail(error, key_text(midi, "a longitudinal mode is not 3 numbers"));
  return number_at(element, 0, "longitudinal hz", out.hz, error) &&
         number_at(element, 1, "longitudinal level_db", out.level_db, error) &&
         number_at(element, 2, "longitudinal t60_s", out.t60_s, error);
}

bool piano_image_read(std::uint8_t midi, const json& image, PianoImage& out, std::string& error) {
  out = PianoImage{};
  // An image that is not an object is accepted and read as an empty one.
  if (!image.is_object()) return true;
  // Each list may be missing or null; anything else but an array is refused.
  auto list = [&](const char* name, const json*& v) {
    // On true, v is either a list or nullptr for nothing to read, so callers test the result and
    // then v. A JSON null is turned into nullptr first, which keeps it from being refused as a
    // non-list.
    v = member(image, name);
    if (!present(v)) v = nullptr;
    return v == nullptr || v->is_array() || fail(error, key_text(midi, "image " + std::string(name) + " is not a list"));
  };
  const json* v;
  for (const char* name : {"partials", "body"}) {
    if (!list(name, v)) return false;
    if (v == nullptr) continue;
    // Compared as a string_view so that the characters decide, not the pointers.
    auto& rows = std::string_view(name) == "partials" ? out.partials : out.body;
    rows.reserve(v->size());
    for (const json& e : *v) {
      PianoImageEntry entry;
      if (!image_row_read(e, midi, name, entry, error)) return false;
      rows.push_back(entry);
    }
  }
  if (!list("knock_modes", v)) return false;
  if (v != nullptr)
    for (const json& e : *v) {
      PianoPan pan;
      if (!image_pan_read(e, midi, "knock_modes", pan, error)) return false;
      out.knock_modes.push_back(pan);
    }
  if (!list("knock_noise", v)) return false;
  if (v != nullptr)
    for (const json& e : *v) {
      PianoNoiseImage n;
      if (!image_noise_read(e, midi, n, error)) return false;
      out.knock_noise.push_back(n);
    }
  const json* lag = member(image, "knock_lag_s");
  return !present(lag) || piano_tables_number(lag, "knock_lag_s", out.knock_lag_s, error);
}

PianoParsed<PianoTablesRead> piano_tables_read(const json& root) {
  PianoParsed<PianoTablesRead> result;
  const json* format = member(root, "format");
  // The view points into the string held by root, so root must stay alive while f is in use. A
  // missing or non-string format gives an empty view, which matches neither accepted name.
  const std::string_view f = format != nullptr && format->is_string()
                                 ? std::string_view(format->get_ref<const std::string&>())
                                 : std::string_view();
  if (f != kFormat2 && f != kFormat1) {
    result.error = "not " + std::string(kFormat2) + " (or " + std::string(kFormat1) + ")";
    return result;
  }
  const bool version2 = f == kFormat2;
  float reference_velocity;
  if (!number_member(root, "reference_velocity", "reference_velocity", reference_velocity, result.error))
    return result;
  const json* keys = member(root, "keys");
  if (keys == nullptr || !keys->is_array()) {
    result.error = "no keys";
    return result;
  }
  std::vector<PianoKey> list;
  std::vector<PianoKeyRole> roles;
  list.reserve(keys->size());
  roles.reserve(keys->size());
  // The result's value is filled only after the last check, so each early return carries just the
  // error.
  for (const json& k : *keys) {
    PianoKey key;
    std::string role;
    if (!key_read(k, version2, key, role, result.error)) return result;
    // Each role carries its own midi number, so it can be matched to a key without relying on the
    // order inside the model.
    roles.push_back({key.midi, std::move(role)});
    list.push_back(std::move(key));
  }
  EngineResult<PianoModel> built = piano_model_new(std::move(list), reference_velocity);
  if (!built.ok()) {
    result.error = "tables refused: " + std::string(engine_error_message(built.error()));
    return result;
  }
  result.value.emplace(PianoTablesRead{std::move(built.value), std::move(roles)});
  return result;
}

void piano_tables_load_text(PianoTablesSlot& slot, std::string_view text) {
  PianoParsed<PianoTablesRead> read;
  {
    // The tree lives only in this block and is freed once the tables are read, before the model is
    // stored.
    json root;
    try {
      // Trailing bytes other than whitespace are a parse error here.
      root = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {  // also numbers beyond the double range
      slot.error = std::string("the bundled piano tables are not JSON: ") + e.what();
      return;
    }
    read = piano_tables_read(root);
  }
  if (read.value)
    slot.model.emplace(std::move(read.value->model));
  else
    slot.error = std::move(read.error);
}

PianoTablesLookup piano_tables_get_from(PianoTablesSlot& slot, std::string_view name, std::string_view text) {
  PianoTablesLookup out;
  // Tested before the load, so an unknown name neither starts it nor waits for it.
  if (name != kPianoTablesName) {
    out.error = "unknown piano tables '" + std::string(name) + "' (tables: " + std::string(kPianoTablesName) + ")";
    return out;
  }
  // Concurrent first callers wait here until the one load is done. Only that call's text is used;
  // later calls get the same model or the same error whatever text they pass. An exception leaving
  // the lambda does not count as a completed call, so the next caller tries again.
  std::call_once(slot.once, [&] {
    piano_tables_load_text(slot, text);
    // This release store comes after the slot is filled and pairs with the acquire load in
    // piano_tables_find_in, so a thread that sees true also sees the finished model. It is set
    // after a refused file too.
    slot.finished.store(true, std::memory_order_release);
  });
  if (slot.model)
    out.model = &*slot.model;
  else
    out.error = slot.error;
  return out;
}

const PianoModel* piano_tables_find_in(const PianoTablesSlot& slot, std::string_view name) {
  // Neither waits nor loads. The flag is tested before the model is touched, because the loading
  // thread may still be writing it. Null therefore covers an unknown name, a load not yet finished
  // and a load that failed.
  if (name != kPianoTablesName || !slot.finished.load(std::memory_order_acquire)) return nullptr;
  return slot.model ? &*slot.model : nullptr;
}

namespace {

// Constant-initialised, so no guard runs when the audio thread first looks.
constinit PianoTablesSlot process_slot;

std::string_view compiled_in_text() { return embedded_file(kPianoTablesPath).value_or(std::string_view()); }

}  // namespace

PianoTablesLookup piano_tables_get(std::string_view name) {
  return piano_tables_get_from(process_slot, name, compiled_in_text());
}

// layer_note_dispatch calls this for resonator notes and answers null with NotPrepared, so
// piano_tables_get has to run before such notes can sound.
const PianoModel* piano_tables_find(std::string_view name) { return piano_tables_find_in(process_slot, name); }

}  // namespace vorn
