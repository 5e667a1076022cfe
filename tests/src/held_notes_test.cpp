/*
 * Drives the held-note list through its single entry point, held_notes_apply, which takes an
 * operation and returns a code with the serial and payload concerned. Entries stay in insertion
 * order, and each new key takes the next serial from a counter that replacing does not advance.
 * The tests run operations in sequence on one list, so each expectation depends on the steps
 * before it.
 */
#include "src/held_notes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn {
namespace {

HeldOp insert(double key, double velocity) {
    HeldOp op;
    op.kind = HeldOpKind::Insert;
    op.key = key;
    op.payload.key = key;
    op.payload.velocity = velocity;
    return op;
}

// Sets no payload, since removal matches on op.key alone.
HeldOp remove_key(double key) {
    HeldOp op;
    op.kind = HeldOpKind::RemoveByKey;
    op.key = key;
    return op;
}

TEST(HeldNotes, InsertReplaceAndRemoveKeepOrderAndSerials) {
    HeldNotes list;
    EXPECT_EQ(held_notes_apply(list, insert(60, 0.1)).code, HeldCode::Inserted);
    EXPECT_EQ(held_notes_apply(list, insert(62, 0.2)).serial, 2u);
    EXPECT_EQ(held_notes_apply(list, insert(64, 0.3)).serial, 3u);

    // A second insert of a held key keeps its place and serial and hands back the old payload.
    const HeldResult again = held_notes_apply(list, insert(60, 0.9));
    EXPECT_EQ(again.code, HeldCode::Replaced);
    EXPECT_EQ(again.serial, 1u);
    EXPECT_DOUBLE_EQ(again.payload.velocity, 0.1);
    // Replacing used no serial, so the counter still equals the three distinct keys inserted.
    EXPECT_EQ(list.counter, 3u);
    ASSERT_EQ(list.entries.size(), 3u);
    EXPECT_DOUBLE_EQ(list.entries[0].payload.velocity, 0.9);

    const HeldResult gone = held_notes_apply(list, remove_key(62));
    EXPECT_EQ(gone.code, HeldCode::Removed);
    EXPECT_EQ(gone.serial, 2u);
    EXPECT_DOUBLE_EQ(gone.payload.velocity, 0.2);
    EXPECT_EQ(held_notes_apply(list, remove_key(62)).code, HeldCode::NotFound);
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].key, 60);
    EXPECT_EQ(list.entries[1].key, 64);

    // Serial 3 went to key 64. The second attempt finds nothing, as a serial leaves with its
    // entry.
    HeldOp by_serial;
    by_serial.kind = HeldOpKind::RemoveBySerial;
    by_serial.serial = 3;
    EXPECT_EQ(held_notes_apply(list, by_serial).code, HeldCode::Removed);
    EXPECT_EQ(held_notes_apply(list, by_serial).code, HeldCode::NotFound);

    // Key 70 joins behind key 60, the one survivor, so draining must return 60 then 70 and leave
    // the list empty.
    held_notes_apply(list, insert(70, 0.5));
    HeldOp drain;
    drain.kind = HeldOpKind::Drain;
    const HeldResult all = held_notes_apply(list, drain);
    EXPECT_EQ(all.code, HeldCode::Drained);
    ASSERT_EQ(all.drained.size(), 2u);
    EXPECT_DOUBLE_EQ(all.drained[0].key, 60);
    EXPECT_DOUBLE_EQ(all.drained[1].key, 70);
    EXPECT_TRUE(list.entries.empty());
}

// Plain == would never match NaN to itself, so such a key could be neither replaced nor removed.
// Negative zero is stored as positive zero, and both count as one key.
TEST(HeldNotes, KeysMatchNumericallyWithNanAndSignedZero) {
    HeldNotes list;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    held_notes_apply(list, insert(-0.0, 1));
    EXPECT_FALSE(std::signbit(list.entries[0].key));
    EXPECT_EQ(held_notes_apply(list, insert(0.0, 1)).code, HeldCode::Replaced);
    held_notes_apply(list, insert(nan, 1));
    EXPECT_EQ(held_notes_apply(list, insert(nan, 1)).code, HeldCode::Replaced);
    EXPECT_EQ(held_notes_apply(list, remove_key(nan)).code, HeldCode::Removed);
    // Only the zero key remains; the NaN inserted twice made a single entry.
    EXPECT_EQ(list.entries.size(), 1u);
}

// A new key needs a fresh serial and the counter cannot go past its maximum without wrapping, so
// key 61 is refused and the list is unchanged. Replacing key 60 reuses its serial and still works.
TEST(HeldNotes, ExhaustedCounterRefusesNewKeysButStillReplaces) {
    HeldNotes list;
    held_notes_apply(list, insert(60, 1));
    list.counter = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(held_notes_apply(list, insert(61, 1)).code, HeldCode::Full);
    EXPECT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(held_notes_apply(list, insert(60, 0.5)).code, HeldCode::Replaced);
}

}  // namespace
}  // namespace vorn
