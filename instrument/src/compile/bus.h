// The fixed head of an instrument's output bus: gain, optional low-pass,
// compressor preset and trim, and the organ cabinet pair that only a
// tonewheel voice takes. Compiled on the host thread; the engine reads the
// numbers when it builds an instrument slot.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "instrument/src/compile/diagnostic.h"
#include "instrument/src/compile/json_read.h"
#include "instrument/src/compile/organ_pair.h"

namespace vorn {

struct BusOrganPair {
  OrganCabinetSpec cabinet;
  std::string path;  // the scanner_chorus block, for later messages
};

struct BusHeadSpec {
  std::optional<double> lowpass;  // Hz
  double gain = 1.0;
  double trim = 1.0;  // linear factor
  // threshold dB, knee dB, ratio, attack s, release s
  std::array<float, 5> compressor{};
  std::optional<BusOrganPair> organ;
};

// The five compressor settings of a preset word ("suite", "rhodes").
std::optional<std::array<float, 5>> bus_compressor_preset(std::string_view word);

// 10^((balance_db - 4.7) / 20) * gain.
double bus_trim_factor(double balance_db, double gain);

Read<BusHeadSpec> bus_compile(const JsonNode& bus_node);

}  // namespace vorn
