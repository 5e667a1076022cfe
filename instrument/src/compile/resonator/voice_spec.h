// The compiled voice of the resonator piano family: expression-slot indices
// into the instrument's table and the name of the piano table set. Built on
// the host thread while a document compiles; read-only afterwards.
#pragma once
#include <cstdint>
#include <string>

namespace vorn {

struct ResonatorVoiceSpec {
  std::uint64_t lowpass_present = 0;
  std::uint64_t lowpass_cutoff = 0;
  std::uint64_t lowpass_q = 0;
  std::uint64_t low_shelf_present = 0;
  std::uint64_t low_shelf_frequency = 0;
  std::uint64_t low_shelf_q = 0;
  std::uint64_t low_shelf_gain_db = 0;
  std::string tables;
  std::uint64_t hardness = 0;
  std::uint64_t damper = 0;
  std::uint64_t lift = 0;
  std::uint64_t felt = 0;
  std::uint64_t centre = 0;
  std::uint64_t sympathy = 0;
  std::uint64_t gain = 0;
  std::uint64_t envelope_level = 0;
};

}  // namespace vorn
