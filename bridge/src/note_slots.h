// The engine's 32 note slots and the choices made over them: which slot a
// note off matches and which one a new note steals. Pure functions over a
// fixed array; audio thread, nothing allocates.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/src/note_params.h"

namespace vorn {

inline constexpr std::uint64_t kNoteSlotCount = 32;

inline constexpr std::uint64_t kNoteNormal = 0;
inline constexpr std::uint64_t kNoteMono = 1;  // one note at a time, with legato
inline constexpr std::uint64_t kNoteEmpty = 2;

inline constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};

struct NoteSlot {
  std::uint64_t kind = kNoteEmpty;
  std::uint8_t stack[128] = {};  // keys of a mono note, oldest first
  std::uint64_t stack_len = 0;
  std::uint64_t deadline = 0;  // voice-engine sample at which the slot is reaped; all ones none
  NoteRecord record{0, 0, 0, 0, 0, 0, 0};
  std::uint32_t voice_id = 0;
  std::uint8_t key_held = 0;
  std::uint8_t released = 0;
  std::uint8_t channel = 0;
  std::uint8_t key = 0;  // the key now sounding
};

using NoteSlots = std::array<NoteSlot, kNoteSlotCount>;

inline bool note_slot_occupied(const NoteSlot& s) noexcept { return s.kind != kNoteEmpty; }

// Whether an occupied slot sounds key k: its key, or a key of a mono stack.
bool note_slot_sounds(const NoteSlot& s, std::uint8_t k) noexcept;

// Among the occupied slots from `candidate` on whose key is held on `channel`
// and which sound k, the one with the lowest voice id (the candidate itself
// when none is lower); none when nothing matches.
std::optional<std::uint64_t> note_slot_find_held(const NoteSlots& slots, std::uint8_t channel,
                                                 std::uint8_t k, std::uint64_t candidate) noexcept;

// The occupied slot to steal: released first, then pedal-held (key up), then
// the oldest voice id; the lower index on a tie. Every slot must be occupied.
std::uint64_t note_slot_pick_victim(const NoteSlots& slots) noexcept;

// Removes the first k from a mono stack; false when k is not in it.
bool note_stack_remove(NoteSlot& s, std::uint8_t k) noexcept;
// Pushes k, dropping the oldest key when the stack is full.
void note_stack_push(NoteSlot& s, std::uint8_t k) noexcept;

// Semitones of a pitch bend message: (lsb + 128 msb - 8192) / 4096.
inline double pitch_bend_semitones(std::uint8_t lsb, std::uint8_t msb) noexcept {
  return (static_cast<double>(lsb) + 128.0 * static_cast<double>(msb) - 8192.0) / 4096.0;
}

}  // namespace vorn
