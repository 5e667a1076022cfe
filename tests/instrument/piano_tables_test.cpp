/*
 * Checks how piano-table JSON becomes a PianoModel with a role per key, how a slot loads that
 * model once and shares it, and what numbers the bundled set holds. The reader tests change a
 * small valid document and compare the values or the exact refusal text. The load tests give text
 * to slots of their own, apart from one that goes through the process-wide slot. The VornGrand
 * tests take the bundled set from that shared slot, or as raw JSON, and hold it against expected
 * counts and the physics of strings, dampers and hammer knock.
 */
#include "instrument/src/piano_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "data/embedded.h"

namespace vorn {
namespace {

using json = nlohmann::json;
using namespace nlohmann::literals;

// The builder answers with this one text for each refusal tested here, also for duplicate keys and
// pan counts where every number is finite. The text alone does not tell which rule was broken.
constexpr const char* kRefused = "tables refused: voice parameters must be finite";

// The base that the cases modify: one key with a one-mode partial and a two-mode partial. Its
// modes have three numbers, a form valid in both versions, so just the format string depends on
// the argument.
json document(int version) {
  json d = R"({
    "reference_velocity": 0.5625,
    "keys": [{
      "midi": 60,
      "partials": [[261.6, -10, 0, [0, 5, 1]], [523.3, -12, 0, [0.2, 4, 1], [-0.2, 9, 0.2]]],
      "rise_s": 0.001,
      "velocity_curve_db": -13.7
    }]
  })"_json;
  d["format"] = version == 1 ? "vorn.piano-tables/1" : "vorn.piano-tables/2";
  return d;
}

// Returns a reference into d, so a change writes straight into the document. It needs "keys" to be
// an array with at least one element.
json& key(json& d) { return d["keys"][0]; }

// The reader wants one row of 16 gains per partial, so the base document needs two rows.
json hammer_rows(std::size_t rows) { return json(std::vector<std::vector<double>>(rows, std::vector<double>(16, 1))); }

// The first mode carries a polarity and the second leaves it out, which covers both accepted
// forms. A noise entry has three numbers and no polarity.
json knock() {
  return R"({"pulse_s": 0.002, "pulse_exponent": 0.3, "slope_db": 20,
             "modes": [[200, -30, 0.5, -1], [300, -30, 0.5]], "noise": [[1000, -40, 0.05]]})"_json;
}

// Here "body" is an empty list on purpose: the list may be empty but must be present, as the
// "damper body missing" case shows.
json damper() {
  return R"({"damped": true, "delay_s": 0.02, "landing_s": 0.01, "partials": [20, 30], "body": [],
             "buzz": 0, "thump_db": -30, "thump_pulse_s": 0.01})"_json;
}

PianoParsed<PianoTablesRead> read(const json& d) { return piano_tables_read(d); }

TEST(PianoTablesRead, Messages) {
  struct Case {
    const char* what;
    int version;
    // Edits a fresh document in place before it is read. It may replace the whole root, as the
    // case with an array root does.
    std::function<void(json&)> change;
    std::string error;  // empty: the read succeeds
  };
  // Each case departs from a valid document in one place, or puts two faults in one row to pin the
  // order of reading: modes are read before hz, and rolloff before slope. In version 1 a null
  // group counts as absent, while any other value, even [] or 0, is refused. In version 2 a plain
  // number for "image" or "velocity_law" is ignored, but for "knock", "arrival" or "damper" it
  // fails at the first field looked up.
  const Case cases[] = {
      // Top level.
      {"base v2", 2, [](json&) {}, ""},
      {"base v1", 1, [](json&) {}, ""},
      {"no format", 2, [](json& d) { d.erase("format"); }, "not vorn.piano-tables/2 (or vorn.piano-tables/1)"},
      {"other format", 2, [](json& d) { d["format"] = "vorn.piano-tables/3"; },
       "not vorn.piano-tables/2 (or vorn.piano-tables/1)"},
      {"root not an object", 2, [](json& d) { d = json::array(); }, "not vorn.piano-tables/2 (or vorn.piano-tables/1)"},
      {"reference velocity text", 2, [](json& d) { d["reference_velocity"] = "0.5"; },
       "reference_velocity: not a number"},
      {"no keys", 2, [](json& d) { d.erase("keys"); }, "no keys"},
      {"keys an object", 2, [](json& d) { d["keys"] = json::object(); }, "no keys"},
      {"empty keys", 2, [](json& d) { d["keys"] = json::array(); }, ""},
      // midi.
      {"midi 60.0", 2, [](json& d) { key(d)["midi"] = 60.0; }, "key without midi"},
      {"midi -1", 2, [](json& d) { key(d)["midi"] = -1; }, "key without midi"},
      {"midi 128", 2, [](json& d) { key(d)["midi"] = 128; }, "key without midi"},
      {"midi text", 2, [](json& d) { key(d)["midi"] = "60"; }, "key without midi"},
      {"key not an object", 2, [](json& d) { d["keys"][0] = 60; }, "key without midi"},
      {"midi 127", 2, [](json& d) { key(d)["midi"] = 127; }, ""},
      // Partial rows.
      {"no partials", 2, [](json& d) { key(d).erase("partials"); }, "key without partials"},
      {"partials null", 2, [](json& d) { key(d)["partials"] = nullptr; }, "key without partials"},
      {"partial not a list", 2, [](json& d) { key(d)["partials"][1] = 5; }, "partial is not a list"},
      {"partial of 3 fields", 2, [](json& d) { key(d)["partials"][0] = "[1, 2, 3]"_json; },
       "key 60: a partial has 3 fields"},
      {"partial of 7 fields", 2,
       [](json& d) { key(d)["partials"][0] = "[1, 2, 3, [0,1,1], [0,1,1], [0,1,1], [0,1,1]]"_json; },
       "key 60: a partial has 7 fields"},
      {"mode of 2", 2, [](json& d) { key(d)["partials"][0][3] = "[0, 2]"_json; },
       "mode is not [detune, t60, gain] (version 2: and phase)"},
      {"phase in v1", 1, [](json& d) { key(d)["partials"][0][3] = "[0, 2, 1, 0]"_json; },
       "mode is not [detune, t60, gain] (version 2: and phase)"},
      {"phase in v2", 2, [](json& d) { key(d)["partials"][0][3] = "[0, 2, 1, 0]"_json; }, ""},
      {"modes read before hz", 2,
       [](json& d) { key(d)["partials"][0] = R"(["x", 0, 0, [0, "y", 1]])"_json; }, "t60: not a number"},
      {"hz text", 2, [](json& d) { key(d)["partials"][0][0] = "261"; }, "hz: not a number"},
      {"velocity_db null", 2, [](json& d) { key(d)["partials"][0][2] = nullptr; }, "velocity_db: not a number"},
      {"phase text", 2, [](json& d) { key(d)["partials"][0][3] = R"([0, 2, 1, "0"])"_json; },
       "phase: not a number"},
      {"body not a list", 2, [](json& d) { key(d)["body"] = 5; }, "body is not a list"},
      {"body row bad", 2, [](json& d) { key(d)["body"] = "[[100, 0, 0]]"_json; }, "key 60: a partial has 3 fields"},
      // Version-2 groups in a version-1 file.
      {"v1 excitation null", 1, [](json& d) { key(d)["excitation"] = nullptr; }, ""},
      {"v1 excitation []", 1, [](json& d) { key(d)["excitation"] = json::array(); },
       "key 60: an excitation in a version 1 file"},
      {"v1 knock", 1, [](json& d) { key(d)["knock"] = knock(); }, "key 60: a knock in a version 1 file"},
      {"v1 image", 1, [](json& d) { key(d)["image"] = 5; }, "key 60: an image in a version 1 file"},
      {"v1 longitudinal", 1, [](json& d) { key(d)["longitudinal"] = json::object(); },
       "key 60: a longitudinal motion in a version 1 file"},
      {"v1 arrival", 1, [](json& d) { key(d)["arrival"] = 0; }, "key 60: an arrival in a version 1 file"},
      {"v1 damper", 1, [](json& d) { key(d)["damper"] = damper(); }, "key 60: a damper in a version 1 file"},
      {"v1 delay_s", 1, [](json& d) { key(d)["delay_s"] = 0.001; }, "key 60: a string delay in a version 1 file"},
      // Excitation.
      {"excitation of 2", 2, [](json& d) { key(d)["excitation"] = "[1, 2]"_json; },
       "excitation is not [slope, bright, power] or [slope, bright, power, contact_s, contact_exponent, rolloff]"},
      {"excitation an object", 2, [](json& d) { key(d)["excitation"] = json::object(); },
       "excitation is not [slope, bright, power] or [slope, bright, power, contact_s, contact_exponent, rolloff]"},
      {"excitation tail read first", 2, [](json& d) { key(d)["excitation"] = R"(["a", 0, 0, 0, 0, "b"])"_json; },
       "rolloff: not a number"},
      {"excitation of 3", 2, [](json& d) { key(d)["excitation"] = R"([1, "b", 0])"_json; },
       "bright_db: not a number"},
      // Knock.
      {"knock a number", 2, [](json& d) { key(d)["knock"] = 5; }, "pulse_s: not a number"},
      {"knock slope", 2, [](json& d) { key(d)["knock"] = R"({"pulse_s": 1, "pulse_exponent": 1})"_json; },
       "knock slope_db: not a number"},
      {"knock without modes", 2, [](json& d) { key(d)["knock"] = knock(); key(d)["knock"].erase("modes"); },
       "key 60: knock modes is not a list"},
      {"knock noise an object", 2, [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["noise"] = json::object(); },
       "key 60: knock noise is not a list"},
      {"knock noise of 4", 2,
       [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["noise"][0] = "[1000, -40, 0.05, 1]"_json; },
       "key 60: a knock noise entry is not [hz, level_db, t60_s] (a mode: and polarity)"},
      {"knock mode of 2", 2, [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["modes"][1] = "[1, 2]"_json; },
       "key 60: a knock modes entry is not [hz, level_db, t60_s] (a mode: and polarity)"},
      {"knock polarity text", 2,
       [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["modes"][0][3] = "-1"; }, "knock polarity: not a number"},
      {"knock law not a list", 2,
       [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["velocity_law"] = R"({"modes": 5})"_json; },
       "key 60: knock velocity_law modes is not a list"},
      {"knock law entry", 2,
       [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["velocity_law"] = R"({"noise": [[1]]})"_json; },
       "key 60: a knock velocity_law noise entry is not [s, q]"},
      {"knock law q", 2,
       [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["velocity_law"] = R"({"modes": [[1, 2], [1, "q"]]})"_json; },
       "knock law q: not a number"},
      {"knock law not an object", 2,
       [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["velocity_law"] = 5; }, ""},
      // Image.
      {"image a number", 2, [](json& d) { key(d)["image"] = 5; }, ""},
      {"image partials a number", 2, [](json& d) { key(d)["image"] = R"({"partials": 5})"_json; },
       "key 60: image partials is not a list"},
      {"image knock_noise a number", 2, [](json& d) { key(d)["image"] = R"({"knock_noise": 5})"_json; },
       "key 60: image knock_noise is not a list"},
      {"image row of no pans", 2, [](json& d) { key(d)["image"] = R"({"partials": [[]]})"_json; },
       "key 60: an image partials entry is not 1-3 pans"},
      {"image row of four pans", 2,
       [](json& d) { key(d)["image"] = R"({"body": [[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]]})"_json; },
       "key 60: an image body entry is not 1-3 pans"},
      {"image pan of 3", 2, [](json& d) { key(d)["image"] = R"({"body": [[[0, 0, 0]]]})"_json; },
       "key 60: an image body entry is not 4 numbers"},
      {"image pan text", 2, [](json& d) { key(d)["image"] = R"({"partials": [[[0, 0, "a", 0]]]})"_json; },
       "partials: not a number"},
      {"image knock mode of 5", 2, [](json& d) { key(d)["image"] = R"({"knock_modes": [[0, 0, 0, 0, 0]]})"_json; },
       "key 60: an image knock_modes entry is not 4 numbers"},
      {"image knock noise of 4", 2, [](json& d) { key(d)["image"] = R"({"knock_noise": [[0, 0, 0, 0]]})"_json; },
       "key 60: an image knock_noise entry is not 3 numbers"},
      {"image knock noise text", 2, [](json& d) { key(d)["image"] = R"({"knock_noise": [[0, 0, true]]})"_json; },
       "knock_noise: not a number"},
      {"image lag text", 2, [](json& d) { key(d)["image"] = R"({"knock_lag_s": "0"})"_json; },
       "knock_lag_s: not a number"},
      {"image lag null", 2, [](json& d) { key(d)["image"] = R"({"knock_lag_s": null})"_json; }, ""},
      // Longitudinal, arrival, damper.
      {"longitudinal a number", 2, [](json& d) { key(d)["longitudinal"] = 5; },
       "key 60: longitudinal modes is not a list"},
      {"longitudinal mode of 2", 2, [](json& d) { key(d)["longitudinal"] = R"({"modes": [[1, 2]]})"_json; },
       "key 60: a longitudinal mode is not 3 numbers"},
      {"longitudinal t60 text", 2, [](json& d) { key(d)["longitudinal"] = R"({"modes": [[1, 2, "3"]]})"_json; },
       "longitudinal t60_s: not a number"},
      {"longitudinal without spread", 2, [](json& d) { key(d)["longitudinal"] = R"({"modes": []})"_json; },
       "longitudinal spread_hz: not a number"},
      {"longitudinal right", 2,
       [](json& d) { key(d)["longitudinal"] = R"({"modes": [], "spread_hz": 1, "left_db": 0})"_json; },
       "longitudinal right_db: not a number"},
      {"arrival a number", 2, [](json& d) { key(d)["arrival"] = 5; }, "arrival f0: not a number"},
      {"arrival board", 2, [](json& d) { key(d)["arrival"] = R"({"f0": 0, "b": 0})"_json; },
       "arrival board: not a number"},
      {"damper a number", 2, [](json& d) { key(d)["damper"] = 5; }, "key 60: damper damped is not true or false"},
      {"damper damped 1", 2, [](json& d) { key(d)["damper"] = damper(); key(d)["damper"]["damped"] = 1; },
       "key 60: damper damped is not true or false"},
      {"damper landing", 2, [](json& d) { key(d)["damper"] = damper(); key(d)["damper"].erase("landing_s"); },
       "damper landing_s: not a number"},
      {"damper body missing", 2, [](json& d) { key(d)["damper"] = damper(); key(d)["damper"].erase("body"); },
       "key 60: damper body is not a list"},
      {"damper rate text", 2, [](json& d) { key(d)["damper"] = damper(); key(d)["damper"]["partials"][1] = "3"; },
       "damper rate: not a number"},
      {"damper thump pulse", 2,
       [](json& d) { key(d)["damper"] = damper(); key(d)["damper"]["thump_pulse_s"] = nullptr; },
       "damper thump_pulse_s: not a number"},
      {"damper buzz", 2, [](json& d) { key(d)["damper"] = damper(); key(d)["damper"]["buzz"] = false; },
       "damper buzz: not a number"},
      // Hammer and voicing.
      {"hammer a number", 2, [](json& d) { key(d)["hammer"] = 5; }, "key 60: hammer is not a list"},
      {"hammer 1 row for 2 partials", 2, [](json& d) { key(d)["hammer"] = hammer_rows(1); },
       "key 60: hammer has 1 rows for 2 partials"},
      {"hammer row of 15", 2,
       [](json& d) { key(d)["hammer"] = hammer_rows(2); key(d)["hammer"][1].erase(0); },
       "key 60: a hammer row is not 16 gains"},
      {"hammer gain text", 2, [](json& d) { key(d)["hammer"] = hammer_rows(2); key(d)["hammer"][0][15] = "1"; },
       "hammer gain: not a number"},
      {"hammer 2 rows", 2, [](json& d) { key(d)["hammer"] = hammer_rows(2); }, ""},
      {"voicing a number", 2, [](json& d) { key(d)["voicing"] = 5; }, "key 60: voicing is not a list"},
      {"voicing row of 1", 2, [](json& d) { key(d)["voicing"] = "[[1]]"_json; },
       "key 60: a voicing row is not [softer, harder]"},
      {"voicing harder text", 2, [](json& d) { key(d)["voicing"] = R"([[1, "2"]])"_json; },
       "voicing harder: not a number"},
      // Number lists.
      {"strip a number", 2, [](json& d) { key(d)["strip"] = 5; }, "key 60: strip is not a list"},
      {"strip nested twice", 2, [](json& d) { key(d)["strip"] = "[[1, [2]]]"_json; }, "strip: not a number"},
      {"strip contact text", 2, [](json& d) { key(d)["strip_contact"] = R"(["1"])"_json; },
       "strip_contact: not a number"},
      {"voicing contact an object", 2, [](json& d) { key(d)["voicing_contact"] = json::object(); },
       "key 60: voicing_contact is not a list"},
      // Scalars.
      {"no rise", 2, [](json& d) { key(d).erase("rise_s"); }, "rise_s: not a number"},
      {"delay text", 2, [](json& d) { key(d)["delay_s"] = "0"; }, "delay_s: not a number"},
      {"velocity curve null", 2, [](json& d) { key(d)["velocity_curve_db"] = nullptr; },
       "velocity_curve_db: not a number"},
      {"decay velocity text", 2, [](json& d) { key(d)["decay_velocity_oct"] = "1"; },
       "decay_velocity_oct: not a number"},
      // The builder's refusal.
      {"two keys on one midi", 2, [](json& d) { d["keys"].push_back(key(d)); }, kRefused},
      {"reference velocity 1.5", 2, [](json& d) { d["reference_velocity"] = 1.5; }, kRefused},
      {"beyond single range", 2, [](json& d) { key(d)["rise_s"] = 1e39; }, kRefused},
      // Rounding to single precision: just under half an ulp above the
      // largest f32 stays finite, the tie itself becomes infinite.
      {"rounds down to the largest f32", 2, [](json& d) { key(d)["velocity_curve_db"] = 3.4028235677973362e38; }, ""},
      {"rounds up to infinity", 2, [](json& d) { key(d)["velocity_curve_db"] = -3.4028235677973366e38; }, kRefused},
      {"one pan for two modes", 2, [](json& d) { key(d)["image"] = R"({"partials": [[[0,0,0,0]], [[0,0,0,0]]]})"_json; },
       ""},
      {"three pans for two modes", 2,
       [](json& d) {
         // The second partial has two modes. One pan for both passes in the case before, and two
         // pans for two modes pass in the values test below; three match neither rule.
         key(d)["image"] = R"({"partials": [[[0,0,0,0]], [[0,0,0,0],[0,0,0,0],[0,0,0,0]]]})"_json;
       },
       kRefused},
      {"empty knock, pulse 0", 2,
       [](json& d) { key(d)["knock"] = R"({"pulse_s": 0, "pulse_exponent": 0, "slope_db": 0, "modes": [], "noise": []})"_json; },
       ""},
      {"one knock mode, pulse 0", 2, [](json& d) { key(d)["knock"] = knock(); key(d)["knock"]["pulse_s"] = 0; }, kRefused},
      {"arrival f0 0", 2, [](json& d) { key(d)["arrival"] = R"({"f0": 0, "b": 9, "board": 9})"_json; }, ""},
      {"arrival f0 3", 2, [](json& d) { key(d)["arrival"] = R"({"f0": 3, "b": 0, "board": 0})"_json; }, kRefused},
  };
  // The document is rebuilt for each case, so changes do not add up and the order of the table
  // does not matter. The checks are EXPECT, so one failing row does not hide the rows after it.
  for (const Case& c : cases) {
    json d = document(c.version);
    c.change(d);
    PianoParsed<PianoTablesRead> r = read(d);
    if (c.error.empty()) {
      EXPECT_TRUE(r.value.has_value()) << c.what << ": " << r.error;
    } else {
      EXPECT_FALSE(r.value.has_value()) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
    }
  }
}

TEST(PianoTablesRead, ValuesAndDefaults) {
  json d = document(2);
  json& k = key(d);
  k["partials"][0][3] = "[0.5, 3, 1]"_json;  // version 2 without phase
  k["partials"][1][4] = "[-0.25, 9, 0.2, 1.5]"_json;
  k["excitation"] = "[15, 3, 0.75, 0.0006, 0.3, 2]"_json;
  k["knock"] = knock();
  // The rows follow the lists they belong to: two partials, two knock modes and one knock noise
  // entry. The second partial gets one pan per mode.
  k["image"] = R"({"partials": [[[0,0,0,0]], [[-1,0.1,-2,0.2],[-3,0.3,-4,0.4]]],
                   "knock_modes": [[0,0,0,0],[0,0,0,0]], "knock_noise": [[0, 0, 0.5]], "knock_lag_s": 3})"_json;
  k["damper"] = damper();
  // Lists nested one level are flattened in order: these give 1, 2, 3, 4, and the 28 fives bring
  // the total to 32, which is 16 for each of the two partials.
  k["strip"] = "[[1, 2], 3, [4]]"_json;
  for (int i = 0; i < 28; ++i) k["strip"].push_back(5);
  k["voicing"] = "[[0, 0], [1, 2]]"_json;
  k["role"] = 5;
  k["delay_s"] = 3e-3;
  k["image"]["knock_lag_s"] = 0.001;
  // Appending can move the array's storage, so the reference k must not be used from here on. The
  // new key is reached through d instead.
  d["keys"].push_back(R"({"midi": 61, "partials": [], "rise_s": 3, "velocity_curve_db": 0, "role": "fitted"})"_json);
  d["keys"][1]["rise_s"] = 0;
  PianoParsed<PianoTablesRead> r = read(d);
  // A failed read holds no value, so this must stop the test before the model is dereferenced.
  ASSERT_TRUE(r.value) << r.error;
  const PianoModel& m = r.value->model;
  ASSERT_EQ(m.keys.size(), 2u);
  const PianoKey& a = m.keys[0];
  EXPECT_EQ(a.midi, 60);
  ASSERT_EQ(a.partials.size(), 2u);
  // The count follows the mode lists written in the row: one here, two for the second partial.
  EXPECT_EQ(a.partials[0].mode_count, 1);
  EXPECT_EQ(a.partials[0].modes[0].phase, 0.0f);
  EXPECT_EQ(a.partials[0].modes[0].detune, 0.5f);
  EXPECT_EQ(a.partials[0].modes[1].t60, 0.0f);  // unused slots stay zero
  EXPECT_EQ(a.partials[1].mode_count, 2);
  EXPECT_EQ(a.partials[1].modes[1].phase, 1.5f);
  // The f suffix is needed. The reader stores single precision, and comparing with 523.3 as a
  // double would fail on the rounding difference.
  EXPECT_EQ(a.partials[1].hz, 523.3f);
  EXPECT_EQ(a.excitation.contact_s, 0.0006f);
  EXPECT_EQ(a.excitation.rolloff, 2.0f);
  ASSERT_EQ(a.knock.modes.size(), 2u);
  EXPECT_EQ(a.knock.modes[0].polarity, -1.0f);
  EXPECT_EQ(a.knock.modes[1].polarity, 1.0f);  // three numbers: polarity 1
  EXPECT_EQ(a.knock.noise[0].polarity, 1.0f);
  // The knock was given no velocity law, and a missing law reads as empty lists.
  EXPECT_TRUE(a.knock.law_modes.empty());
  ASSERT_EQ(a.image.partials.size(), 2u);
  EXPECT_EQ(a.image.partials[0].pan_count, 1);
  EXPECT_EQ(a.image.partials[1].pan_count, 2);
  // The last number of a pan lands in angle_b, here 0.4 from [-3, 0.3, -4, 0.4].
  EXPECT_EQ(a.image.partials[1].pans[1].angle_b, 0.4f);
  EXPECT_EQ(a.image.knock_lag_s, 0.001f);
  ASSERT_EQ(a.strip.size(), 32u);
  EXPECT_EQ(std::vector<float>(a.strip.begin(), a.strip.begin() + 5), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(a.damper.partials, (std::vector<float>{20, 30}));
  EXPECT_TRUE(a.damper.damped);
  EXPECT_EQ(a.delay_s, 3e-3f);
  // This optional field was not written and reads as zero, unlike rise_s, whose absence is
  // refused.
  EXPECT_EQ(a.decay_velocity_oct, 0.0f);

  // An absent group takes its defaults.
  const PianoKey& b = m.keys[1];
  // An empty partial list is accepted. Only a missing or non-list "partials" makes the key fail.
  EXPECT_TRUE(b.partials.empty());
  EXPECT_TRUE(b.knock.modes.empty());
  EXPECT_FALSE(b.damper.damped);
  EXPECT_EQ(b.arrival.f0, 0.0f);
  EXPECT_EQ(b.excitation.slope_db, 0.0f);
  EXPECT_EQ(b.delay_s, 0.0f);
  EXPECT_EQ(b.velocity_curve_db, 0.0f);  // an integer reads as a number

  // Roles are returned beside the model and not inside its keys, one entry per key in the order of
  // the keys.
  ASSERT_EQ(r.value->roles.size(), 2u);
  EXPECT_EQ(r.value->roles[0].midi, 60);
  EXPECT_EQ(r.value->roles[0].role, "law");  // a number gives "law"
  EXPECT_EQ(r.value->roles[1].role, "fitted");
}

TEST(PianoTablesRead, IntegersAndExcitationOfThree) {
  json d = document(2);
  // With three numbers the contact and rolloff fields keep their zero defaults. The values are
  // written as integers here to show that these are read as numbers too.
  key(d)["excitation"] = "[3, 2, 1]"_json;
  key(d)["longitudinal"] = R"({"modes": [[3800, -20, 1]], "spread_hz": 700, "left_db": 0, "right_db": -1})"_json;
  PianoParsed<PianoTablesRead> r = read(d);
  ASSERT_TRUE(r.value) << r.error;
  const PianoKey& k = r.value->model.keys[0];
  EXPECT_EQ(k.excitation.slope_db, 3.0f);
  EXPECT_EQ(k.excitation.bright_power, 1.0f);
  EXPECT_EQ(k.excitation.contact_s, 0.0f);
  ASSERT_EQ(k.longitudinal.modes.size(), 1u);
  EXPECT_EQ(k.longitudinal.modes[0].t60_s, 1.0f);
  EXPECT_EQ(k.longitudinal.right_db, -1.0f);
}

// ---- The one-time load.

std::string good_text() { return document(2).dump(); }

TEST(PianoTablesLoad, TrailingCharacters) {
  // JSON allows four white space characters after the value: space, tab, carriage return and
  // newline. A form feed is white space to C but not to JSON, and a second document is refused
  // like any other trailing text.
  struct Case { std::string tail; bool ok; };
  const Case cases[] = {{" \t\r\n", true}, {"", true}, {"x", false}, {" {}", false}, {"\f", false}};
  for (const Case& c : cases) {
    // Each case needs its own slot, because a slot keeps the outcome of its first load.
    PianoTablesSlot slot;
    piano_tables_load_text(slot, good_text() + c.tail);
    EXPECT_EQ(slot.model.has_value(), c.ok) << c.tail;
    if (!c.ok) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // What follows the prefix is the parser's text, where the word "line" shows that the
      // position was kept.
      EXPECT_EQ(slot.error.rfind("the bundled piano tables are not JSON: ", 0), 0u) << slot.error;
      EXPECT_NE(slot.error.find("line"), std::string::npos) << slot.error;
    }
  }
}

TEST(PianoTablesLoad, NumberBeyondDoubleRangeIsNotJson) {
  PianoTablesSlot slot;
  std::string text = good_text();
  // The replaced text is the value of rise_s, and 5 is the length of "0.001". In the base document
  // that value must stay the first place where these characters occur. Here the overflow fails the
  // parse, whereas json_parse lets such a number through as an infinity.
  text.replace(text.find("0.001"), 5, "1e400");
  piano_tables_load_text(slot, text);
  EXPECT_FALSE(slot.model);
  EXPECT_EQ(slot.error.rfind("the bundled piano tables are not JSON: ", 0), 0u) << slot.error;
}

TEST(PianoTablesLoad, FailedLoadIsKeptAndCopied) {
  PianoTablesSlot slot;
  // Looking up a model that was not loaded returns null and starts no load, so the call after it
  // is the first one to use the slot.
  EXPECT_EQ(piano_tables_find_in(slot, "vorn-grand"), nullptr);
  PianoTablesLookup first = piano_tables_get_from(slot, "vorn-grand", R"({"format": "other"})");
  EXPECT_EQ(first.model, nullptr);
  EXPECT_EQ(first.error, "not vorn.piano-tables/2 (or vorn.piano-tables/1)");
  // Never tried again, even when a later caller could offer a good text.
  PianoTablesLookup second = piano_tables_get_from(slot, "vorn-grand", good_text());
  EXPECT_EQ(second.model, nullptr);
  EXPECT_EQ(second.error, first.error);
  EXPECT_EQ(piano_tables_find_in(slot, "vorn-grand"), nullptr);
}

TEST(PianoTablesLoad, FindAnswersOnlyAfterASuccessfulLoad) {
  PianoTablesSlot slot;
  EXPECT_EQ(piano_tables_find_in(slot, "vorn-grand"), nullptr);
  PianoTablesLookup unknown = piano_tables_get_from(slot, "grand", good_text());
  EXPECT_EQ(unknown.error, "unknown piano tables 'grand' (tables: vorn-grand)");
  EXPECT_EQ(piano_tables_find_in(slot, "vorn-grand"), nullptr);  // an unknown name runs no load
  PianoTablesLookup got = piano_tables_get_from(slot, "vorn-grand", good_text());
  ASSERT_NE(got.model, nullptr) << got.error;
  // Addresses are compared, not contents: both lookups must hand out the one model kept in the
  // slot. Names are matched whole, so a trailing space on the next line finds nothing.
  EXPECT_EQ(piano_tables_find_in(slot, "vorn-grand"), got.model);
  EXPECT_EQ(piano_tables_find_in(slot, "vorn-grand "), nullptr);
  // Once the slot is loaded the text argument is no longer read, so even an empty one returns the
  // model.
  EXPECT_EQ(piano_tables_get_from(slot, "vorn-grand", "").model, got.model);
}

TEST(PianoTablesLoad, ConcurrentCallersShareOneLoad) {
  PianoTablesSlot slot;
  const std::string text = good_text();
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  // The joins below order those writes before the reads.
  std::vector<const PianoModel*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = piano_tables_get_from(slot, "vorn-grand", text).model; });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  // Had two callers loaded separately, they would have seen models at different addresses.
  for (const PianoModel* m : seen) EXPECT_EQ(m, seen[0]);
}

TEST(PianoTablesLoad, CompiledInSet) {
  // Needs a process in which nothing has loaded the bundled set yet. The tests further down load
  // it through grand(), and gtest runs them later because it keeps the order of definition unless
  // told to shuffle.
  EXPECT_EQ(piano_tables_find("vorn-grand"), nullptr);
  PianoTablesLookup got = piano_tables_get("vorn-grand");
  ASSERT_NE(got.model, nullptr) << got.error;
  EXPECT_EQ(piano_tables_find("vorn-grand"), got.model);
  EXPECT_EQ(piano_tables_get("vorn-grand").model, got.model);
  EXPECT_EQ(piano_tables_get("grand").error, "unknown piano tables 'grand' (tables: vorn-grand)");
  EXPECT_EQ(piano_tables_find("grand"), nullptr);
}

// ---- The compiled-in set "vorn-grand".

const PianoModel& grand() {
  // The model belongs to the shared slot and not to this local lookup, so the returned reference
  // stays good after the function ends.
  PianoTablesLookup got = piano_tables_get("vorn-grand");
  EXPECT_NE(got.model, nullptr) << got.error;
  return *got.model;
}

// Parses the embedded text anew on each call and bypasses the slot. It serves what the records no
// longer show, such as how many numbers a row was written with.
json grand_json() { return json::parse(std::string(*embedded_file(kPianoTablesPath))); }

TEST(VornGrand, Shape) {
  const PianoModel& m = grand();
  EXPECT_EQ(m.reference_velocity, 0.5625f);
  ASSERT_EQ(m.keys.size(), 88u);
  for (std::size_t i = 0; i < m.keys.size(); ++i) {
    const PianoKey& k = m.keys[i];
    // A plain unsigned prints as a number in the trace, whatever integer type the record uses.
    const unsigned midi = k.midi;
    // The keys run from 21 to 108 in order and without gaps, 88 in all. Later tests rely on it
    // when they reach a key as midi - 21, so the test stops here if it does not hold.
    ASSERT_EQ(midi, 21 + i);
    SCOPED_TRACE(midi);
    const std::size_t rows = k.partials.size();
    EXPECT_GE(rows, 3u);
    EXPECT_LE(rows, 96u);
    for (const PianoPartial& p : k.partials) {
      EXPECT_GE(p.mode_count, 1);
      EXPECT_LE(p.mode_count, 3);
    }
    EXPECT_GE(k.body.size(), 12u);
    EXPECT_LE(k.body.size(), 68u);
    for (const PianoPartial& p : k.body) EXPECT_EQ(p.mode_count, 2);
    EXPECT_GT(k.excitation.contact_s, 0.0f);
    EXPECT_GE(k.knock.modes.size(), 4u);
    EXPECT_LE(k.knock.modes.size(), 33u);
    EXPECT_GE(k.knock.noise.size(), 3u);
    EXPECT_LE(k.knock.noise.size(), 14u);
    EXPECT_TRUE(k.knock.law_modes.empty() && k.knock.law_noise.empty());
    // The image lists run parallel to the lists they place, entry by entry, so the four sizes must
    // match their counterparts.
    EXPECT_EQ(k.image.partials.size(), rows);
    EXPECT_EQ(k.image.body.size(), k.body.size());
    EXPECT_EQ(k.image.knock_modes.size(), k.knock.modes.size());
    EXPECT_EQ(k.image.knock_noise.size(), k.knock.noise.size());
    // Keys 21 to 89 are damped, 69 of them, and the 19 keys from 90 to 108 are not.
    EXPECT_EQ(k.damper.damped, midi <= 89);
    if (!k.damper.damped) {
      // A group of all zeros would read as "no damper data" and be damped like
      // any string; an undamped key says it has no felt, and arms no thump.
      const PianoDamper& d = k.damper;
      EXPECT_TRUE(d.partials.empty() && d.body.empty());
      EXPECT_EQ(d.thump_pulse_s, 0.0f);
      EXPECT_FALSE(d.delay_s == 0 && d.landing_s == 0 && d.buzz == 0 && d.thump_db == 0);
    }
    EXPECT_EQ(k.voicing.size(), rows);
    // The strip is one flat list with 16 values per partial: a key with 40 partials has 640.
    EXPECT_EQ(k.strip.size(), 16 * rows);
    EXPECT_EQ(k.strip_contact.size(), 16u);
    EXPECT_EQ(k.voicing_contact.size(), 2u);
    EXPECT_TRUE(k.hammer.empty());
    // Key 69 is the one exception up to 72: it has no longitudinal modes, which leaves 51 keys
    // that do.
    const bool longitudinal = midi <= 72 && midi != 69;
    EXPECT_EQ(!k.longitudinal.modes.empty(), longitudinal);
    EXPECT_LE(k.longitudinal.modes.size(), 2u);
    // An f0 of zero stands for no arrival data. The keys from 21 to 47 carry it, and the test of
    // the string law compares it with the partials.
    EXPECT_EQ(k.arrival.f0 != 0, midi <= 47);
  }
}

TEST(VornGrand, WrittenForm) {
  // What the records cannot show: every mode carries its phase, every knock
  // mode its polarity, every excitation six numbers; roles on 30 keys.
  json d = grand_json();
  EXPECT_EQ(d["format"], "vorn.piano-tables/2");
  for (const json& k : d["keys"]) {
    SCOPED_TRACE(k["midi"].dump());
    EXPECT_EQ(k["excitation"].size(), 6u);
    // The first three fields of a row are hz, level and velocity_db, so modes start at index 3.
    // Four numbers in a mode mean that its phase is written out and not left to the default.
    for (const char* list : {"partials", "body"})
      for (const json& row : k[list])
        for (std::size_t i = 3; i < row.size(); ++i) EXPECT_EQ(row[i].size(), 4u);
    for (const json& e : k["knock"]["modes"]) EXPECT_EQ(e.size(), 4u);
    EXPECT_FALSE(k["knock"].contains("velocity_law"));
  }
  PianoParsed<PianoTablesRead> r = piano_tables_read(d);
  ASSERT_TRUE(r.value) << r.error;
  int fitted = 0, held_out = 0, excluded = 0, law = 0;
  // A comparison adds 0 or 1, so each role raises at most one counter.
  for (const PianoKeyRole& role : r.value->roles) {
    fitted += role.role == "fitted";
    held_out += role.role == "held-out";
    excluded += role.role == "excluded";
    law += role.role == "law";
  }
  EXPECT_EQ(fitted + held_out + excluded, 30);
  EXPECT_GT(fitted, 0);
  EXPECT_GT(held_out, 0);
  EXPECT_GT(excluded, 0);
  // The reader answers "law" for a role that is not text, so this also counts keys without a
  // written role: 88 - 30 = 58.
  EXPECT_EQ(law, 58);
}

TEST(VornGrand, OpenStringModesFillWholeGroupsOfEight) {
  // The sympathetic strings take up to six low partials per key below 5 kHz
  // (the limit at every engine rate from 22050 Hz up).
  std::size_t modes = 0;
  // The loop ends at the first partial at or above 5 kHz and does not skip it. That counts
  // correctly because partials rise in frequency within a key.
  for (const PianoKey& k : grand().keys)
    for (std::size_t i = 0; i < k.partials.size() && i < 6 && k.partials[i].hz < 5000; ++i) ++modes;
  EXPECT_EQ(modes % 8, 0u) << modes;
  // The upper bound is 88 keys with 6 partials each, 528 modes, itself a multiple of 8.
  EXPECT_LE(modes, 528u);
}

// Inharmonicity fitted from the first and last partial of a key.
double fitted_b(const PianoKey& k) {
  // A stiff string has partials at n f0 sqrt(1 + B n^2). With r the last partial over n times the
  // first, r^2 = (1 + B n^2) / (1 + B), which solved for B gives the returned expression. For n =
  // 10 and r = 1.05 that is 0.1025 / 98.8975, about 0.00104. A key with a single partial would
  // give 0 / 0, so at least two are needed.
  const double n = double(k.partials.size());
  const double r = k.partials.back().hz / (n * k.partials.front().hz);
  return (r * r - 1) / (n * n - r * r);
}

TEST(VornGrand, PartialsFollowStiffStringLaw) {
  double previous_b = 0;
  for (const PianoKey& k : grand().keys) {
    SCOPED_TRACE(int(k.midi));
    const double b = fitted_b(k);
    // The first partial is already raised by sqrt(1 + b), so its hz is not f0 itself and has to be
    // divided down.
    const double f0 = k.partials.front().hz / std::sqrt(1 + b);
    for (std::size_t i = 0; i < k.partials.size(); ++i) {
      const double n = double(i + 1);
      // B was fitted from the first and last partial, so those two agree by construction and the
      // ones between them carry the test. The tolerance leaves room for hz being stored in single
      // precision.
      EXPECT_NEAR(k.partials[i].hz / (n * f0 * std::sqrt(1 + b * n * n)), 1.0, 2e-6) << "partial " << n;
    }
    if (k.arrival.f0 != 0) {
      // The arrival data must describe the same string as the partials. The bound on b is looser
      // because the fit takes it from the small difference r^2 - 1, which magnifies the rounding
      // of hz.
      EXPECT_NEAR(k.arrival.f0 / f0, 1.0, 1e-6);
      EXPECT_NEAR(k.arrival.b / b, 1.0, 1e-3);
    }
    // B rises towards the treble from its minimum in the low tenor.
    if (k.midi > 45) {
      // The previous value is kept for every key, also below the limit, so key 46 is compared with
      // key 45 and the rise has no gap.
      EXPECT_GT(b, previous_b);
    }
    previous_b = b;
  }
  const PianoModel& m = grand();
  // The offset 21 is the lowest key, so these expressions pick keys 60 and 40 by their midi
  // number.
  EXPECT_GT(fitted_b(m.keys.back()), 20 * fitted_b(m.keys[60 - 21]));
  EXPECT_GT(fitted_b(m.keys.front()), fitted_b(m.keys[40 - 21]));  // wound bass strings
}

// A partial has room for more modes than it may use, and only the first mode_count entries count.
// The longest decay is the one still heard at the end.
float longest_t60(const PianoPartial& p) {
  float t = 0;
  for (std::size_t i = 0; i < p.mode_count; ++i) t = std::max(t, p.modes[i].t60);
  return t;
}

TEST(VornGrand, DecayFallsWithFrequency) {
  // Starts above any real decay time, so the first key passes its comparison.
  float previous_key = 1e9f;
  for (const PianoKey& k : grand().keys) {
    SCOPED_TRACE(int(k.midi));
    for (std::size_t i = 1; i < k.partials.size(); ++i)
      EXPECT_LT(longest_t60(k.partials[i]), longest_t60(k.partials[i - 1])) << "partial " << i + 1;
    const float fundamental = longest_t60(k.partials[0]);
    // Decay must fall in two directions: from partial to partial within a key, tested above, and
    // from one key's fundamental to the next, tested here.
    EXPECT_LT(fundamental, previous_key);
    previous_key = fundamental;
    // Prompt sound decays faster than the aftersound of the unison.
    if (k.partials[0].mode_count > 1) {
      // The order of modes carries meaning: the first is the prompt sound and the second the
      // aftersound. Partials with a single mode have nothing to compare.
      EXPECT_LT(k.partials[0].modes[0].t60, k.partials[0].modes[1].t60);
    }
  }
}

TEST(VornGrand, DampersShortenTheFundamental) {
  // Damped T60 of the fundamental: the string's own loss plus the felt's.
  struct Band { unsigned from, to; double shortest, longest; };
  // The bands cover keys 21 to 89 without gap or overlap, the same keys that have dampers, so each
  // damped key is held to one pair of limits.
  const Band bands[] = {{21, 40, 0.5, 1.4}, {41, 72, 0.14, 0.35}, {73, 89, 0.07, 0.17}};
  // T60 is the time to fall by 60 dB, an amplitude factor of 1000, so a decay rate per second is
  // ln(1000) / T60.
  const double ln1000 = std::log(1000.0);
  double previous = 1e9;
  for (const PianoKey& k : grand().keys) {
    // Undamped keys have an empty rate list, so they must be skipped before its first element is
    // read.
    if (!k.damper.damped) continue;
    ASSERT_FALSE(k.damper.partials.empty());
    // Rates add where times do not. A string with a T60 of 10 s loses 0.691 per second; with a
    // felt rate of 20 the sum is 20.691, and 6.908 / 20.691 gives a damped T60 of about 0.33 s.
    const double t60 = ln1000 / (ln1000 / k.partials[0].modes[0].t60 + k.damper.partials[0]);
    for (const Band& b : bands)
      if (k.midi >= b.from && k.midi <= b.to) {
        EXPECT_GE(t60, b.shortest) << int(k.midi);
        EXPECT_LE(t60, b.longest) << int(k.midi);
      }
    EXPECT_LT(t60, previous) << int(k.midi);
    previous = t60;
  }
}

double power_db(const std::vector<PianoPartial>& rows) {
  double p = 0;
  for (const PianoPartial& r : rows)
    for (std::size_t i = 0; i < r.mode_count; ++i)
      p += std::pow(10.0, r.level_db / 10.0) * double(r.modes[i].gain) * double(r.modes[i].gain);
  return 10 * std::log10(p);
}

TEST(VornGrand, KnockSitsUnderTheTone) {
  // 20-35 dB under the tone in bass and middle, 10-20 dB in the top octave.
  for (const PianoKey& k : grand().keys) {
    double knock = 0;
    // Polarity is left out because a sign does not change power. The knock noise is not part of
    // the sum either, so the limits apply to the modes alone.
    for (const PianoKnockEntry& e : k.knock.modes) knock += std::pow(10.0, e.level_db / 10.0);
    const double under = power_db(k.partials) - 10 * std::log10(knock);
    // Keys 96 to 108 use the lower band. Both bands meet at 20 dB, which is the upper limit here
    // and the lower limit for the other keys.
    const bool top_octave = k.midi >= 96;
    EXPECT_GE(under, top_octave ? 10.0 : 20.0) << int(k.midi);
    EXPECT_LE(under, top_octave ? 20.0 : 35.0) << int(k.midi);
  }
}

TEST(VornGrand, BoardModesSitUnderThePartials) {
  // The bridge couples the strongest board mode 10-30 dB under the strongest
  // partial of the key.
  auto loudest = [](const std::vector<PianoPartial>& rows) {
    // Compares row levels alone, without the mode gains that power_db takes in. The start value
    // lies far below any level, so the first row replaces it.
    float l = -1e9f;
    for (const PianoPartial& p : rows) l = std::max(l, p.level_db);
    return l;
  };
  for (const PianoKey& k : grand().keys) {
    const float under = loudest(k.partials) - loudest(k.body);
    EXPECT_GE(under, 10.0f) << int(k.midi);
    EXPECT_LE(under, 30.0f) << int(k.midi);
  }
}

TEST(VornGrand, StrikePositionNotch) {
  int checked = 0;
  for (const PianoKey& k : grand().keys) {
    SCOPED_TRACE(int(k.midi));
    // The first wave needs (1 - beta) / (2 f0) to reach the bridge.
    const double f0 = k.partials.front().hz / std::sqrt(1 + fitted_b(k));
    // Solves the delay (1 - beta) / (2 f0) for beta. With f0 = 250 Hz and a delay of 0.00175 s
    // this is 1 - 0.875 = 0.125, a strike at one eighth of the string.
    const double beta = 1 - 2 * f0 * k.delay_s;
    // These bounds also protect the code below: beta is divided by, and below 1/7 it makes the
    // search start at partial 4 or higher, so subtracting 1 for the index cannot wrap.
    ASSERT_GT(beta, 1.0 / 17);
    ASSERT_LT(beta, 1.0 / 7);
    // Searches from half to one and a half times the expected notch. For beta = 0.125 the notch is
    // due at partial 8 and the search runs from 4 to 12.
    const std::size_t from = std::size_t(std::lround(0.5 / beta)), to = std::size_t(std::lround(1.5 / beta));
    // Short treble keys do not reach past the notch and are skipped. For the others each index up
    // to to - 1 exists, including those used for the phase test.
    if (k.partials.size() < to) continue;
    std::size_t lowest = from;
    // A strict comparison keeps the lower partial on equal levels. Partial numbers start at 1,
    // hence the - 1 in each index.
    for (std::size_t n = from; n <= to; ++n)
      if (k.partials[n - 1].level_db < k.partials[lowest - 1].level_db) lowest = n;
    EXPECT_LT(std::fabs(double(lowest) - 1 / beta), 1.0) << "notch at " << lowest << ", 1/beta " << 1 / beta;
    // The drive changes sign across the notch.
    const std::size_t before = std::size_t(std::floor(1 / beta)), after = before + 1;
    // A change of sign shows as a phase step of about pi, so the phase is near 0 on the lower side
    // and well away from it on the upper. With 1 / beta = 8.4 the two partials compared are 8 and
    // 9.
    EXPECT_LT(std::fabs(k.partials[before - 1].modes[0].phase), 1.0f);
    EXPECT_GT(std::fabs(k.partials[after - 1].modes[0].phase), 2.0f);
    ++checked;
  }
  // Guards against a test that passes because every key was skipped: more than 50 of the 88 must
  // have been measured.
  EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace vorn
