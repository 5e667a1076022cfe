// The compiled voice of the sampled family: file zones or the one named
// sample set, the start offset, the voice lowpass and low shelf, optional
// mechanics and per-note variation. Slots index the instrument's expression
// table. Built on the host thread while a document compiles; read-only
// afterwards.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct SampledVariation {
  std::uint64_t cents = 0;    // 0..50
  std::uint64_t gain_db = 0;  // 0..6
  std::uint64_t offset = 0;   // 0..0.05 s
  std::uint64_t tone = 0;     // 0..0.5
  double alternate = 0;       // semitones, 0..3
};

// One noise burst of the mechanics: level, centre, q and decay slots.
struct MechanicsPart {
  std::uint64_t level = 0;
  std::uint64_t hz = 0;
  std::uint64_t q = 0;
  std::uint64_t decay = 0;
};

struct SampledMechanics {
  std::optional<MechanicsPart> hammer;
  std::optional<std::uint64_t> damper;  // 0..60 s
  std::optional<MechanicsPart> damper_noise;
  std::optional<std::uint64_t> width;  // 0..2
  std::optional<std::uint64_t> pan;    // -1..1
  double align = 0;                    // s, 0..0.05
};

struct SampleZone {
  bool loop_present = false;
  double loop_start = 0;
  double loop_end = 0;
  double loop_crossfade = 0;
  std::string file;
  double cents = 0;    // the recording's pitch above root_key
  double gain_db = 0;  // -40..24
  std::uint8_t keys_lowest = 0;
  std::uint8_t keys_highest = 127;
  std::uint8_t velocities_lowest = 1;
  std::uint8_t velocities_highest = 127;
  std::uint8_t root_key = 60;
};

struct SampleSet {
  std::vector<std::uint8_t> layers;  // velocities, rising, evenly spaced
  double lowest = 0;
  double highest = 0;
  double step = 1;
  double out_of = 127;
  double spacing = 1;
  bool crossfade_on = true;
  bool equal_power = false;
  std::string id;
};

inline constexpr std::uint8_t kSampleSourceZones = 0;
inline constexpr std::uint8_t kSampleSourceSet = 1;

struct SampleSource {
  std::uint8_t kind = kSampleSourceZones;
  std::vector<SampleZone> zones;  // kind Zones: 1..256
  bool crossfade_on = true;       // kind Zones
  bool equal_power = false;       // kind Zones
  SampleSet set;                  // kind Set
};

struct SampledVoiceSpec {
  std::optional<SampledVariation> variation;
  std::optional<SampledMechanics> mechanics;
  SampleSource source;
  std::uint64_t offset = 0;
  std::uint64_t cutoff = 0;
  std::uint64_t q = 0;
  std::uint64_t shelf_frequency = 0;
  std::uint64_t shelf_q = 0;
  std::uint64_t shelf_gain_db = 0;
  std::uint64_t level = 0;
  bool has_lowpass = false;
  bool has_low_shelf = false;
};

}  // namespace vorn
