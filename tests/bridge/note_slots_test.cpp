// Slot choices on their own: the steal order and the note-off match.
#include "bridge/src/note_slots.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Every slot occupied and key-held, voice ids 100 + i, then the case's changes.
NoteSlots full_slots() {
  NoteSlots slots;
  for (std::uint64_t i = 0; i < kNoteSlotCount; ++i) {
    slots[i].kind = kNoteNormal;
    slots[i].voice_id = static_cast<std::uint32_t>(100 + i);
    slots[i].key_held = 1;
    slots[i].key = static_cast<std::uint8_t>(40 + i);
  }
  return slots;
}

// Ids in a fresh set rise with the index, so slot 0 (id 100) is the victim unless a change
// outranks it. Released goes before pedal-held, pedal-held before key-held, and the voice id
// decides only within one rank.
TEST(NoteSlots, VictimIsReleasedThenPedalHeldThenOldest) {
  struct Case {
    const char* name;
    void (*change)(NoteSlots&);
    std::uint64_t victim;
  };
  const Case cases[] = {
      {"oldest id, not lowest index", [](NoteSlots& s) { s[7].voice_id = 3; }, 7},
      {"a pedal-held note before older held ones", [](NoteSlots& s) { s[9].key_held = 0; }, 9},
      {"a released note before pedal-held ones",
       [](NoteSlots& s) {
         // Slot 20 is the younger, id 120 against 109, and is still taken: the released state is
         // compared before age.
         s[9].key_held = 0;
         s[20].key_held = 0;
         s[20].released = 1;
       },
       20},
      {"the oldest of two released notes",
       [](NoteSlots& s) {
         for (int i : {12, 5}) {
           s[i].key_held = 0;
           s[i].released = 1;
         }
         s[12].voice_id = 1;
       },
       12},
      {"equal triples: the lower index", [](NoteSlots& s) { s[3].voice_id = s[2].voice_id = 1; },
       2},
  };
  for (const Case& c : cases) {
    NoteSlots slots = full_slots();
    c.change(slots);
    EXPECT_EQ(note_slot_pick_victim(slots), c.victim) << c.name;
  }
}

TEST(NoteSlots, NoteOffMatchesTheLowestHeldVoiceIdSoundingTheKey) {
  NoteSlots slots;
  auto fill = [&](std::uint64_t i, std::uint32_t id, std::uint8_t key, std::uint8_t channel) {
    slots[i].kind = kNoteNormal;
    slots[i].voice_id = id;
    slots[i].key = key;
    slots[i].key_held = 1;
    slots[i].channel = channel;
  };
  // Slots 0, 3 and 8 can answer for key 60, with ids 9, 4 and 7. Slots 4 and 6 carry lower ids, so
  // a match that ignored channel or key would land on one of them.
  fill(0, 9, 60, 0);
  fill(3, 4, 60, 0);
  fill(4, 2, 60, 1);  // another channel
  fill(6, 1, 61, 0);
  slots[8].kind = kNoteMono;  // a mono note holding 60 under its sounding 64
  slots[8].voice_id = 7;
  slots[8].key = 64;
  slots[8].key_held = 1;
  slots[8].stack[0] = 60;
  slots[8].stack[1] = 64;
  slots[8].stack_len = 2;
  EXPECT_EQ(note_slot_find_held(slots, 0, 60, 0), std::optional<std::uint64_t>(3));
  // This leaves ids 9 and 7. Slot 8 wins through the 60 in its stack, although its own key is 64.
  slots[3].key_held = 0;
  EXPECT_EQ(note_slot_find_held(slots, 0, 60, 0), std::optional<std::uint64_t>(8));
  EXPECT_EQ(note_slot_find_held(slots, 0, 60, 9), std::nullopt);
  EXPECT_EQ(note_slot_find_held(slots, 2, 60, 0), std::nullopt);

  EXPECT_TRUE(note_stack_remove(slots[8], 60));
  EXPECT_EQ(slots[8].stack_len, 1u);
  EXPECT_EQ(slots[8].stack[0], 64);
  EXPECT_FALSE(note_stack_remove(slots[8], 60));
  for (int k = 0; k < 130; ++k) note_stack_push(slots[8], static_cast<std::uint8_t>(k));
  EXPECT_EQ(slots[8].stack_len, 128u);
  EXPECT_EQ(slots[8].stack[0], 2);  // 64, 0 and 1 were dropped, oldest first
  EXPECT_EQ(slots[8].stack[127], 129);
}

TEST(NoteSlots, PitchBendSpansMinusTwoToJustBelowTwo) {
  // The second argument holds the high seven bits: 64 * 128 = 8192 is the centre, and (16383 -
  // 8192) / 4096 is the top. Dividing by a power of two is exact, so plain equality works.
  EXPECT_EQ(pitch_bend_semitones(0, 0), -2.0);
  EXPECT_EQ(pitch_bend_semitones(0, 64), 0.0);
  EXPECT_EQ(pitch_bend_semitones(127, 127), 8191.0 / 4096.0);
}

}  // namespace
}  // namespace vorn
