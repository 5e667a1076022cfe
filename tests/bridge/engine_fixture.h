// Small engines for the engine's tests, built through the internal build so
// the tests do not wait for the stock set; the tine stage comes from
// "rhodes". Each document has a gain chain in each rack. Instruments:
// 0 "test-bell" (modal), 1 "vorn-synth" (modal, mono ladder with glide),
// 2 "vorn-organ" (tonewheel with percussion), 3 "vorn-phase-77" (modal, no
// macros, axes in its racks), 4 "test-tine" (the "rhodes" voice), 5
// "test-piano" (the stock piano's resonator voice).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/src/engine.h"
#include "instrument/src/compile/builtin.h"

namespace vorn::fixture {

// Serves as the base for the first four fixture documents. The formula "-6 * pad_x" names a macro
// from the list above it, so a patch that removes the macros must also replace that gain.
inline const char* engine_base_document = R"({
  "format": "vorn.instrument/1",
  "id": "test-bell",
  "name": "Bell",
  "gm_program": 8,
  "license": "test",
  "macros": [{"name": "pad_x", "default": 0.5}, {"name": "pad_y", "default": 0.5},
             {"name": "k1", "default": 0.5}, {"name": "k2", "default": 0.5},
             {"name": "k3", "default": 0.5}],
  "voice": {
    "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5, "decay": 60}]}],
    "chain": [{"type": "lowpass", "cutoff": 8000}],
    "envelope": {"level": 1},
    "ends": "release"
  },
  "controls": {
    "attack": {"seconds": 0.002},
    "release": {"seconds": "release", "inverse": "heard"}
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "attitude": {"chain": [{"type": "gain", "gain_db": "-6 * pad_x"}]},
  "environment": {"chain": [{"type": "gain", "gain_db": -1}]}
})";

// A merge patch joins objects member by member, replaces an array as a whole and removes a member
// given as null. A patch that changes one block of a chain therefore restates the full chain.
// Malformed JSON throws from parse.
inline std::string engine_document(const std::string& patch) {
  nlohmann::json doc = nlohmann::json::parse(engine_base_document);
  doc.merge_patch(nlohmann::json::parse(patch));
  return doc.dump();
}

struct EngineFixture {
  std::vector<std::string> texts;
  std::vector<EngineDocument> docs;
  std::string family;

  EngineFixture() {
    texts.push_back(engine_document("{}"));
    // The envelope and "ends" members are left out, so they stay as in the base document; only the
    // sources and the chain are replaced.
    texts.push_back(engine_document(R"({"id": "vorn-synth", "voice": {
        "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 0.5, "decay": 60}]}],
        "chain": [{"type": "ladder", "cutoff": 3000, "mono": 1, "glide": 0.05,
                   "filter_env": {"attack": 0.01, "decay": 0.2, "sustain": 0.5, "release": 0.3},
                   "amp_env": {"attack": 0.01, "decay": 0.2, "sustain": 0.8, "release": 0.3}},
                  {"type": "lowpass", "cutoff": 8000}]}})"));
    // The null removes the base's "ends": "release", and the MIDI table checks the release
    // deadline that this instrument's slots get.
    texts.push_back(engine_document(R"({"id": "vorn-organ", "voice": {
        "sources": [{"type": "drawbars", "bars": [{"ratio": 1, "level": 0.5},
                                                  {"ratio": 2, "level": 0.3}]},
                    {"type": "percussion", "ratio": 3, "level": 0.4, "decay": 0.3, "stop": 1}],
        "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5},
        "ends": null}})"));
    // With the macros removed, the two gains follow the rack axes x and y instead of pad_x.
    texts.push_back(engine_document(R"({"id": "vorn-phase-77", "macros": null,
        "attitude": {"chain": [{"type": "gain", "gain_db": "-6 * x"}]},
        "environment": {"chain": [{"type": "gain", "gain_db": "-6 * y"}]}})"));
    family = std::string(*builtin_family_json("rhodes"));
    nlohmann::json tine = nlohmann::json::parse(family);
    tine.merge_patch(nlohmann::json::parse(R"({"id": "test-tine",
        "attitude": {"chain": [{"type": "gain", "gain_db": -2}]}})"));
    texts.push_back(tine.dump());
    nlohmann::json piano = nlohmann::json::parse(*builtin_instrument_json("vorn-piano"));
    piano.merge_patch(nlohmann::json::parse(R"({"id": "test-piano", "body": null,
        "attitude": {"chain": [{"type": "gain", "gain_db": -2}]}, "environment": null})"));
    texts.push_back(piano.dump());
    // The documents are made in a second pass, when texts has reached its final size and its
    // strings no longer move. The third default is 0.4, unlike the other four, so a test that
    // compares defaults notices it in the wrong place.
    for (const std::string& t : texts)
      docs.push_back(EngineDocument{t, {0.5f, 0.5f, 0.4f, 0.5f, 0.5f}});
  }

  // Leaves the fixture unchanged, so one fixture can build several independent engines. The result
  // is empty when the rate is refused.
  std::optional<Engine> build(double rate) const {
    return engine_build_from(rate, EngineDocuments{family, docs});
  }
};

}  // namespace vorn::fixture
