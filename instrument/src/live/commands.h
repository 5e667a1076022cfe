// The commands the engine sends to sounding voices, each built in one place
// so the note path reads as what it does. Audio thread; nothing allocates.
#pragma once
#include <cstdint>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/realize.h"

namespace vorn {

inline std::uint8_t command_kill(DspEngine& dsp, std::uint32_t id) noexcept {
  EngineCommand c{};
  c.code = kCommandKill;
  c.voice_id = id;
  return dsp_command(dsp, c);
}

// Release now.
inline std::uint8_t command_release(DspEngine& dsp, std::uint32_t id) noexcept {
  EngineCommand c{};
  c.code = kCommandRelease;
  c.voice_id = id;
  c.has_time = 0;
  return dsp_command(dsp, c);
}

inline std::uint8_t command_bend(DspEngine& dsp, std::uint32_t id, double semitones) noexcept {
  EngineCommand c{};
  c.code = kCommandPitchBend;
  c.voice_id = id;
  c.value = semitones;
  return dsp_command(dsp, c);
}

inline std::uint8_t command_retarget(DspEngine& dsp, std::uint32_t id, double key) noexcept {
  EngineCommand c{};
  c.code = kCommandRetarget;
  c.voice_id = id;
  c.value = key;
  return dsp_command(dsp, c);
}

inline std::uint8_t command_update(DspEngine& dsp, std::uint32_t id,
                                   const ModalLiveValues& v) noexcept {
  EngineCommand c{};
  c.code = kCommandUpdate;
  c.voice_id = id;
  c.bowed = BowedUpdate{v.bowed_speed, v.bowed_pressure, v.bowed_position, v.bowed_live};
  c.ladder.values[0] = v.ladder_cutoff;
  c.ladder.values[1] = v.ladder_env_octaves;
  c.ladder.values[2] = v.ladder_resonance;
  c.ladder.values[3] = v.ladder_drive;
  c.ladder.values[4] = v.ladder_output;
  c.ladder.flags = v.ladder_live;
  return dsp_command(dsp, c);
}

}  // namespace vorn
