/*
 * Searches the fixed slot array for the note a message refers to or the one to give up, and edits
 * a mono note's key stack in place. The searches return an index and change nothing, so acting on
 * the slot is left to the caller.
 */
#include "bridge/src/note_slots.h"

#include <tuple>

namespace vorn {

bool note_slot_sounds(const NoteSlot& s, std::uint8_t k) noexcept {
  if (s.key == k) return true;
  if (s.kind != kNoteMono) return false;
  for (std::uint64_t i = 0; i < s.stack_len && i < 128; ++i)
    if (s.stack[i] == k) return true;
  return false;
}

std::optional<std::uint64_t> note_slot_find_held(const NoteSlots& slots, std::uint8_t channel,
                                                 std::uint8_t k, std::uint64_t candidate) noexcept {
  std::optional<std::uint64_t> best;
  for (std::uint64_t i = candidate; i < kNoteSlotCount; ++i) {
    const NoteSlot& s = slots[i];
    if (!note_slot_occupied(s) || s.key_held != 1 || s.channel != channel) continue;
    if (!note_slot_sounds(s, k)) continue;
    // The strict comparison keeps the earlier index when voice ids are equal.
    if (!best || s.voice_id < slots[*best].voice_id) best = i;
  }
  return best;
}

std::uint64_t note_slot_pick_victim(const NoteSlots& slots) noexcept {
  std::uint64_t victim = 0;
  auto rank = [&](std::uint64_t i) {
    const NoteSlot& s = slots[i];
    // Tuples compare left to right and the smallest loses its slot: (0, 0, 9), released, goes
    // before (1, 0, 2), held by the pedal, and that before (1, 1, 1), whose key is down.
    return std::make_tuple(s.released ? 0 : 1, s.key_held, s.voice_id);
  };
  for (std::uint64_t i = 1; i < kNoteSlotCount; ++i)
    if (rank(i) < rank(victim)) victim = i;
  return victim;
}

bool note_stack_remove(NoteSlot& s, std::uint8_t k) noexcept {
  const std::uint64_t len = s.stack_len < 128 ? s.stack_len : 128;
  for (std::uint64_t i = 0; i < len; ++i) {
    if (s.stack[i] != k) continue;
    // Closing the gap by shifting keeps the remaining keys oldest first.
    for (std::uint64_t j = i + 1; j < len; ++j) s.stack[j - 1] = s.stack[j];
    s.stack_len = len - 1;
    return true;
  }
  return false;
}

void note_stack_push(NoteSlot& s, std::uint8_t k) noexcept {
  if (s.stack_len >= 128) {
    // Keys 1 to 127 move down one place, then the push fills index 127 and the length returns to
    // 128.
    for (std::uint64_t j = 1; j < 128; ++j) s.stack[j - 1] = s.stack[j];
    s.stack_len = 127;
  }
  s.stack[s.stack_len++] = k;
}

}  // namespace vorn
