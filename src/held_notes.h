// The list of held keys behind the star-field lights. Called only from the
// window's message thread; it allocates on insert, never on an audio path.
#pragma once
#include <cstdint>
#include <vector>

namespace vorn {

// Six 8-byte fields: the star-field model stores its key twice, as the
// original table layout does, and the slot and serial of the light it lit.
struct HeldPayload {
    double key = 0.0;
    double velocity = 0.0;
    double key_again = 0.0;
    double strike_time = 0.0;
    std::uint64_t slot = 0;
    std::uint64_t serial = 0;
};

struct HeldEntry {
    HeldPayload payload;
    std::uint64_t serial = 0;
    double key = 0.0;
};

struct HeldNotes {
    std::vector<HeldEntry> entries;
    std::uint64_t counter = 0;
};

enum class HeldOpKind : std::uint8_t { Insert = 0, RemoveByKey = 1, RemoveBySerial = 2, Drain = 3 };

struct HeldOp {
    HeldOpKind kind = HeldOpKind::Insert;
    double key = 0.0;
    std::uint64_t serial = 0;
    HeldPayload payload;
};

enum class HeldCode : std::int8_t { Full = -1, Inserted = 0, Replaced = 1, Removed = 2, NotFound = 3, Drained = 4 };

struct HeldResult {
    HeldCode code = HeldCode::NotFound;
    std::uint64_t serial = 0;
    HeldPayload payload;               // old payload for Replaced and Removed
    std::vector<HeldPayload> drained;  // every payload in order, for Drain
};

// Keys match by numeric equality, NaN matches NaN, and -0 is kept as +0.
bool held_keys_equal(double a, double b);

HeldResult held_notes_apply(HeldNotes& list, const HeldOp& op);

}  // namespace vorn
