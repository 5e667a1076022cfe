// The controls section of a document: which host controls it shows, the
// attack and release mappings (the first three expression slots) and the
// optional starting values. Reading runs on the host thread while a document
// compiles; controls_defaults_apply is a pure function for any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/expr_eval.h"
#include "instrument/src/expr_slot.h"

namespace vorn {

inline constexpr std::uint8_t control_attack = 0;
inline constexpr std::uint8_t control_release = 1;
inline constexpr std::uint8_t control_brightness = 2;
inline constexpr std::uint8_t control_reverb = 3;

struct ControlDefaults {
  double attack_ms = 0;
  double release_ms = 0;
  double brightness = 0;  // Hz
  double reverb = 0;
};

struct ControlsSpec {
  std::vector<std::uint8_t> shown;
  std::uint64_t attack_seconds = 0;
  double attack_min_ms = 0;
  std::uint64_t release_seconds = 1;
  std::uint64_t release_inverse = 2;
  std::optional<ControlDefaults> defaults;
};

// Brightness in hertz that reads as b = 1.
inline constexpr double brightness_unity_hz = 8500;

// Reads the required `controls` of the root; its three mappings become the
// next three slots of the table (the first three of a document).
Read<ControlsSpec> controls_read(const JsonObject& root, ExprTable& context);

// base with the document's defaults laid over it, then each present override
// (attack s, release s, b). Key, velocity, onset and the sixth value stay.
NoteContext controls_defaults_apply(const ControlsSpec& controls, const NoteContext& base,
                                    std::optional<double> attack, std::optional<double> release,
                                    std::optional<double> b);

}  // namespace vorn
