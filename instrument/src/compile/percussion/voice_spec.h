// The compiled voice of the drum-kit family: up to 16 pads, each a recipe's
// drum pad with the document's overrides and ten per-hit value slots, and the
// table from MIDI note to pad. Built once on the host thread; read-only after.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/src/percussion.h"

namespace vorn {

inline constexpr std::size_t kKitPadsMax = 16;

struct KitPad {
  std::string name;
  std::string label;
  std::string recipe;
  std::uint8_t note = 0;
  std::uint8_t choke = 0;
  PercussionPad pad;
  // tune, decay, tone, drive, level, pan, punch, snap, spread, highpass
  std::array<std::uint64_t, 10> hit_slots{};
};

struct KitNoteEntry {
  std::uint8_t mapped = 0;
  std::uint8_t pad = 0;
};

struct PercussionVoiceSpec {
  std::vector<KitPad> pads;
  std::array<KitNoteEntry, 128> notes{};
  std::uint64_t envelope_level = 0;
};

}  // namespace vorn
