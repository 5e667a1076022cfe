/*
 * Keeps the held keys in the order they were first pressed, changed through one function that
 * takes an operation and reports its outcome. Inserting a key already present swaps its payload,
 * so no key appears twice. Replaced, removed and drained payloads go back in the result, which
 * lets the caller finish what belonged to them.
 */
#include "src/held_notes.h"

#include <cmath>
#include <limits>

namespace vorn {

bool held_keys_equal(double a, double b) {
    // NaN differs from itself, so without the second test a NaN key could never be found or
    // removed.
    return a == b || (std::isnan(a) && std::isnan(b));
}

HeldResult held_notes_apply(HeldNotes& list, const HeldOp& op) {
    HeldResult result;
    switch (op.kind) {
        case HeldOpKind::Insert: {
            // Stores -0.0 as 0.0; the two compare equal anyway.
            const double key = op.key == 0.0 ? 0.0 : op.key;
            for (HeldEntry& e : list.entries) {
                if (held_keys_equal(e.key, key)) {
                    result.code = HeldCode::Replaced;
                    result.serial = e.serial;
                    // The old payload is copied out before it is overwritten; the entry keeps its
                    // place and serial.
                    result.payload = e.payload;
                    e.payload = op.payload;
                    return result;
                }
            }
            // Refuses a new key instead of wrapping, which would repeat serials.
            if (list.counter == std::numeric_limits<std::uint64_t>::max()) {
                result.code = HeldCode::Full;
                return result;
            }
            list.counter += 1;
            list.entries.push_back(HeldEntry{op.payload, list.counter, key});
            result.code = HeldCode::Inserted;
            result.serial = list.counter;
            return result;
        }
        case HeldOpKind::RemoveByKey:
        case HeldOpKind::RemoveBySerial: {
            for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
                const bool hit = op.kind == HeldOpKind::RemoveByKey ? held_keys_equal(it->key, op.key)
                                                                    : it->serial == op.serial;
                if (hit) {
                    result.code = HeldCode::Removed;
                    result.serial = it->serial;
                    // Copied before erase, which invalidates the iterator; returning at once
                    // avoids advancing it.
                    result.payload = it->payload;
                    list.entries.erase(it);
                    return result;
                }
            }
            result.code = HeldCode::NotFound;
            return result;
        }
        case HeldOpKind::Drain: {
            result.code = HeldCode::Drained;
            result.drained.reserve(list.entries.size());
            for (const HeldEntry& e : list.entries) result.drained.push_back(e.payload);
            // The payloads leave in list order, and clear keeps the reserved capacity.
            list.entries.clear();
            return result;
        }
    }
    // A kind not handled above leaves the list unchanged and gives the default result.
    return result;
}

}  // namespace vorn
