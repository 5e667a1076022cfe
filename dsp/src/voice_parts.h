// The optional family parts a Voice carries: the tine part (its generator
// state, dsp/src/rhodes), the ice stage (dsp/src/ice), the sampled-piano
// part (dsp/src/piano) and the handles into the engine's resonator and
// percussion pools. Their generators live with their families; this header
// holds the fields the voice itself reads and writes. Audio thread only;
// every part is a plain value, copied in place.
#pragma once
#include <cstdint>

#include "dsp/src/ice/ice_stage.h"
#include "dsp/src/note_params.h"
#include "dsp/src/piano/voice.h"
#include "dsp/src/rhodes/tine_voice.h"

namespace vorn {

inline constexpr uint32_t kPercussionNone = 2;

struct PercussionHandle {
  uint64_t choke_index = ~uint64_t{0};   // sample the strike is choked; all ones = none
  uint64_t serial = 0;
  uint32_t hold = kPercussionNone;       // 2 not a percussion voice, 0 no sample, 1 sample held
  uint32_t sample_generation = 0;
  uint16_t sample_index = 0;
  uint8_t choke_applied = 0;
  uint8_t release_applied = 0;
  uint8_t choke_checked = 0;
  uint8_t cancelled = 0;
  uint8_t pad = 0;
  uint8_t choke_group = 0;               // 0 = none
};

inline constexpr uint8_t kResonatorNone = 2;

struct ResonatorHandle {
  uint64_t damper_index = ~uint64_t{0};
  float damper_values[2] = {};
  float bend_semitones = 0.0f;
  uint32_t link_id = 0;
  uint8_t bank = 255;
  uint8_t bank_key = 128;       // 128 or more = none
  uint8_t damper_set = 0;
  uint8_t retired = 0;
  uint8_t single_step = 0;
  uint8_t damper_event = 0;
  uint8_t clear_event = kResonatorNone;  // 2 not a resonator voice, 0 present, 1 clear pending
};

}  // namespace vorn
