// The piano resource arena: up to 256 slots of loaded samples with reader
// counts. Voices keep generational handles and hold a reader count while
// they play, so a slot can be retired and its index reused without a voice
// ever reading a stale sample. Filling runs on the host thread while the
// engine is built; lookups, holds and releases run on the engine's thread,
// take no lock and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/src/sample/playback.h"

namespace vorn {

inline constexpr std::size_t kPianoResourceSlots = 256;
inline constexpr std::size_t kPianoSampleIndex = 376;  // 120 set entries, 256 zones
inline constexpr std::size_t kPianoZoneIndex0 = 120;
inline constexpr std::size_t kPianoResourceBlock = 1128;

inline constexpr std::uint8_t kResourceLive = 0;
inline constexpr std::uint8_t kResourceRetired = 1;  // bit 0
inline constexpr std::uint8_t kResourceVacant = 2;

struct PianoResourceHandle {
  std::uint32_t generation = 0;  // 0 is never valid
  std::uint16_t index = 0;       // 1..256; names slot index - 1
};

inline bool operator==(const PianoResourceHandle& a, const PianoResourceHandle& b) noexcept {
  return a.generation == b.generation && a.index == b.index;
}

struct PianoResourceHolds {
  bool first_present = false;
  PianoResourceHandle first;
  bool second_present = false;
  PianoResourceHandle second;
};

struct PianoResourceSlot {
  std::vector<float> left;  // its length is the frame count
  std::uint64_t length = 0;
  std::optional<std::vector<float>> right;
  std::uint8_t kind_a = 0;  // the root key (0 for a zone sample)
  std::uint8_t kind_b = 0;  // the velocity layer or zone index
  std::uint32_t readers = 0;
  std::uint8_t state = kResourceVacant;
  std::uint32_t generation = 0;
  SampleInfo info;
  double attack_time = 0.0;  // s into the sample where the recorded attack lies
};

struct PianoResources {
  std::vector<PianoResourceSlot> slots;  // at most 256
  std::vector<float> block;              // kept with the arena, unused by its operations
  std::array<std::optional<PianoResourceHandle>, kPianoSampleIndex> sample_index{};
};

// ---- Host thread: building the arena ----

PianoResources piano_resources_new();

// Stores a sample in the first vacant slot (or a new one) with its kinds and
// a fresh generation; none when all 256 slots are taken or the channels are
// empty or of unequal length.
std::optional<PianoResourceHandle> piano_resources_insert(PianoResources& arena,
                                                          std::vector<float> left,
                                                          std::optional<std::vector<float>> right,
                                                          double sample_rate, double attack_time,
                                                          std::uint8_t kind_a,
                                                          std::uint8_t kind_b);

// Marks a slot retired: still readable and releasable by its holders, never
// held again. False for a handle that names no live slot.
bool piano_resources_retire(PianoResources& arena, PianoResourceHandle handle) noexcept;

// The sample-index entry of a set root and layer (roots 21..108 every third
// key, layers 3, 7, 11, 15), or none for any other pair.
std::optional<std::size_t> piano_sample_index_of_set(std::uint8_t root,
                                                     std::uint8_t layer) noexcept;

// ---- Engine thread ----

inline bool piano_resource_handle_valid(const PianoResources& arena,
                                        PianoResourceHandle handle) noexcept {
  return handle.generation != 0 && handle.index >= 1 && handle.index <= kPianoResourceSlots &&
         handle.index - 1u < arena.slots.size();
}

// Read every frame by the renders; a retired slot is still returned.
inline const PianoResourceSlot* piano_resources_get(const PianoResources& arena,
                                                    std::uint32_t generation,
                                                    std::uint16_t index) noexcept {
  if (!piano_resource_handle_valid(arena, {generation, index})) return nullptr;
  const PianoResourceSlot& s = arena.slots[index - 1u];
  if (s.generation != generation || s.state == kResourceVacant) return nullptr;
  return &s;
}
const PianoResourceSlot* piano_resources_find_ready(const PianoResources& arena,
                                                    std::uint32_t generation,
                                                    std::uint16_t index) noexcept;
const PianoResourceSlot* piano_resources_find_kind(const PianoResources& arena,
                                                   std::uint32_t generation, std::uint16_t index,
                                                   std::uint8_t kind_a,
                                                   std::uint8_t kind_b) noexcept;

// 255, NotPrepared (7) or Capacity (4); nothing changes on failure.
std::uint8_t piano_resources_hold_pair(PianoResources& arena,
                                       const PianoResourceHolds& holds) noexcept;
std::uint8_t piano_resources_hold(PianoResources& arena, std::uint32_t generation,
                                  std::uint16_t index) noexcept;

// Releasing a handle that was never held stops the program.
void piano_resources_release_pair(PianoResources& arena, const PianoResourceHolds& holds) noexcept;
void piano_resources_release(PianoResources& arena, std::uint32_t generation,
                             std::uint16_t index) noexcept;

// The slot's sample as playback reads it.
inline SampleView piano_resource_sample(const PianoResourceSlot& slot) noexcept {
  return SampleView{slot.left.data(), slot.right ? slot.right->data() : nullptr, slot.info};
}

}  // namespace vorn
