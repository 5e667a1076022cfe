// The piano resource arena's handles, holds and releases.
#include "dsp/src/piano/resources/resources.h"

#include <gtest/gtest.h>

#include "tests/dsp/piano/sine_arena.h"

namespace vorn {
namespace {

constexpr std::uint8_t kOk = kEngineOk;
constexpr std::uint8_t kNotPrepared = engine_status(EngineError::NotPrepared);
constexpr std::uint8_t kCapacity = engine_status(EngineError::Capacity);

// The second handle is written only when one is given, so its presence flag decides whether the
// field means anything.
PianoResourceHolds pair_of(PianoResourceHandle a, std::optional<PianoResourceHandle> b) {
  PianoResourceHolds h;
  h.first_present = true;
  h.first = a;
  h.second_present = b.has_value();
  if (b) h.second = *b;
  return h;
}

TEST(PianoResources, InvalidHandlesFindNothing) {
  PianoResources arena = piano_resources_new();
  const PianoResourceHandle h = test::add_set_sample(arena, 60, 7, 64);
  EXPECT_EQ(arena.block.size(), kPianoResourceBlock);
  // Handle indices count from 1, so 0 is never a slot, and 2 is one past the single slot filled
  // here. The generation has to match as well: 0 and one too high both fail on a good index.
  const PianoResourceHandle bad[] = {
      {h.generation, 0}, {h.generation, 257}, {0, h.index}, {h.generation, 2},  // beyond the slots
      {h.generation + 1, h.index}};
  for (const PianoResourceHandle& b : bad) {
    EXPECT_EQ(piano_resources_get(arena, b.generation, b.index), nullptr) << b.index;
    EXPECT_EQ(piano_resources_hold(arena, b.generation, b.index), kNotPrepared) << b.index;
  }
  ASSERT_NE(piano_resources_get(arena, h.generation, h.index), nullptr);
  EXPECT_NE(piano_resources_find_kind(arena, h.generation, h.index, 60, 7), nullptr);
  EXPECT_EQ(piano_resources_find_kind(arena, h.generation, h.index, 60, 11), nullptr);
  EXPECT_EQ(piano_resources_find_ready(arena, h.generation, h.index), nullptr);  // kind_a 60
  const PianoResourceHandle zone = test::add_zone_sample(arena, 3, 60, 64);
  // Zone recordings are stored with a first kind of 0, which this lookup accepts, unlike the set
  // recording above.
  EXPECT_NE(piano_resources_find_ready(arena, zone.generation, zone.index), nullptr);
  EXPECT_EQ(arena.sample_index[kPianoZoneIndex0 + 3], zone);
  // Roots go up in steps of three keys from 21 with four layers each: (108 - 21) / 3 is 29, and 29
  // * 4 + 3 is 119. Key 22 falls between two roots and has no index.
  EXPECT_EQ(piano_sample_index_of_set(108, 15), 119u);
  EXPECT_FALSE(piano_sample_index_of_set(22, 3).has_value());
}

TEST(PianoResources, HoldsCountReadersAndChangeNothingOnFailure) {
  PianoResources arena = piano_resources_new();
  const PianoResourceHandle a = test::add_set_sample(arena, 60, 7, 64);
  const PianoResourceHandle b = test::add_set_sample(arena, 60, 11, 64);
  PianoResourceSlot& slot_a = arena.slots[a.index - 1];
  PianoResourceSlot& slot_b = arena.slots[b.index - 1];

  // Naming the same slot twice counts as two readers, so the matching release must name it twice
  // too.
  EXPECT_EQ(piano_resources_hold_pair(arena, pair_of(a, a)), kOk);
  EXPECT_EQ(slot_a.readers, 2u);
  // A bad second handle leaves both counts as they were.
  EXPECT_EQ(piano_resources_hold_pair(arena, pair_of(b, PianoResourceHandle{0, a.index})),
            kNotPrepared);
  EXPECT_EQ(slot_a.readers, 2u);
  EXPECT_EQ(slot_b.readers, 0u);
  piano_resources_release_pair(arena, pair_of(a, a));
  EXPECT_EQ(slot_a.readers, 0u);

  // This is two below 2^32, which leaves room for one reader but not two. The pair must be refused
  // before anything is added, while the single hold after it still fits and fills the counter.
  slot_a.readers = 4294967294u;
  EXPECT_EQ(piano_resources_hold_pair(arena, pair_of(a, a)), kCapacity);
  EXPECT_EQ(slot_a.readers, 4294967294u);
  EXPECT_EQ(piano_resources_hold(arena, a.generation, a.index), kOk);
  EXPECT_EQ(slot_a.readers, 4294967295u);
  slot_a.readers = 0;

  // A retired slot is still read and released by its holder, never held anew.
  EXPECT_EQ(piano_resources_hold(arena, b.generation, b.index), kOk);
  // The hold comes first because a retired slot takes no new ones; lookup by kind also stops
  // finding it, while plain access goes on working for the reader it has.
  ASSERT_TRUE(piano_resources_retire(arena, b));
  EXPECT_NE(piano_resources_get(arena, b.generation, b.index), nullptr);
  EXPECT_EQ(piano_resources_find_kind(arena, b.generation, b.index, 60, 11), nullptr);
  EXPECT_EQ(piano_resources_hold(arena, b.generation, b.index), kNotPrepared);
  piano_resources_release(arena, b.generation, b.index);
  EXPECT_EQ(slot_b.readers, 0u);
}

TEST(PianoResourcesDeathTest, ReleasingWhatWasNeverHeldStops) {
  PianoResources arena = piano_resources_new();
  const PianoResourceHandle a = test::add_set_sample(arena, 60, 7, 64);
  // The slot is live but has no readers, so the count would fall below zero. The next call fails
  // earlier, since generation 0 matches no slot. Each death check runs in a child process, so the
  // arena here is untouched.
  EXPECT_DEATH(piano_resources_release(arena, a.generation, a.index), "piano resource reader");
  EXPECT_DEATH(piano_resources_release(arena, 0, a.index), "held piano resource");
}

}  // namespace
}  // namespace vorn
