/*
 * Turns each key press into a light on the unit sphere and stores its timing, size and ring values
 * in the next slot of a rotation. The held-note list remembers which slot a key lit, so a release
 * or a repeated press can end that light. A slot may meanwhile have gone to another press, so an
 * end time is written only if the slot's serial still matches the one in the list. The flat
 * functions filter their input first, and the snapshot hands the slots out as floats.
 */
#include "src/constellation_voices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A NaN would pass through unchanged, so press replaces a non-finite key or velocity beforehand.
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

void constellation_voices_press(ConstellationVoices& m, double key, double velocity, double time, double yaw) {
    const double v = std::isfinite(velocity) ? velocity : 0.7;
    const double k = std::isfinite(key) ? key : 60.0;

    const std::uint64_t slot = m.next_slot;
    // Slot 15 is followed by 0, so the seventeenth press overwrites the first light even if its
    // key is still held.
    m.next_slot = (slot + 1) % kConstellationSlots;
    m.serial_counter += 1;
    // Serial 0 marks a slot that was never lit, so a wrapped counter skips it.
    if (m.serial_counter == 0) m.serial_counter = 1;
    const std::uint64_t serial = m.serial_counter;
    m.slot_serials[slot] = serial;

    const double vc = clamp01(v);
    // q runs from 0 at key 36 to 1 at key 84 and shapes the light; u runs from 0 at key 24 to 1 at
    // key 100 and sets its height. Key 60 gives q = 0.5 and u of about 0.47.
    const double q = clamp01((k - 36.0) / 48.0);
    const double u = clamp01((k - 24.0) / 76.0);

    // The angle from the +y axis: the lowest keys land at y = -1, the highest at y = 1, and key 60
    // just below the middle at about -0.08.
    const double theta = (1.0 - u) * kPi;
    double c = std::fmod(k, 12.0);
    // fmod keeps the sign of a negative key, so this brings the result up into 0..12.
    if (c < 0.0) c += 12.0;
    // Spreads the semitones of an octave from 30 to 150 degrees, which keeps z0 from going
    // negative before the turn.
    const double phi = kPi / 2.0 + (c / 11.0 - 0.5) * 2.0 * kPi / 3.0;

    const double x0 = std::cos(phi) * std::sin(theta);
    const double y = std::cos(theta);
    const double z0 = std::sin(phi) * std::sin(theta);

    ConstellationLight& L = m.slots[slot];
    // Turns the point about the y axis by yaw; its distance from the centre stays 1.
    L.x = x0 * std::cos(yaw) + z0 * std::sin(yaw);
    L.y = y;
    L.z = z0 * std::cos(yaw) - x0 * std::sin(yaw);
    L.strike_time = time;
    L.release_time = time + 1000000.0;
    // Higher keys give smaller, dimmer and shorter lights. At full velocity key 36 gets level 1.12
    // and spread of about 1.09, key 84 gets 0.84 and about 0.38.
    L.level = (0.68 + 0.44 * vc) * (1.0 - 0.25 * q);
    L.spread = (0.85 + 0.3 * vc) * (0.95 - 0.62 * q);
    const double swirl = 0.55 + 0.25 * q;
    // std::round rounds halves away from zero; neighbouring semitones push opposite ways.
    const bool even = std::fmod(std::round(k), 2.0) == 0.0;
    L.swirl = even ? swirl : -swirl;
    L.attack = 0.08 + 0.04 * (1.0 - q);
    L.release = 2.0 - 0.8 * q;
    // The divisor stays between 1.5 and 2.5, so high keys have faster rings.
    L.ring_speed = kPi / (2.5 - q);
    L.ring_width = 0.3 - 0.08 * q;
    L.ring_gain = vc * (0.09 - 0.03 * q);

    HeldOp op;
    op.kind = HeldOpKind::Insert;
    op.key = k;
    op.payload = HeldPayload{k, vc, k, time, slot, serial};
    const HeldResult r = held_notes_apply(m.held, op);
    switch (r.code) {
        case HeldCode::Inserted:
        case HeldCode::Full:
            break;
        case HeldCode::Replaced: {
            // The key was already held: its earlier light ends now, unless a
            // later press has taken that slot since.
            const std::uint64_t old_slot = r.payload.slot;
            // The slot's serial was already updated above, so if the rotation has come back to
            // this very slot the check fails and the new light is not ended.
            if (old_slot < kConstellationSlots && m.slot_serials[old_slot] == r.payload.serial)
                m.slots[old_slot].release_time = time;
            break;
        }
        default:
            std::fputs("a press presses\n", stderr);
            std::abort();
    }
}

void constellation_voices_release(ConstellationVoices& m, double key, double time) {
    HeldOp op;
    op.kind = HeldOpKind::RemoveByKey;
    op.key = key;
    const HeldResult r = held_notes_apply(m.held, op);
    // A key that is not held has no light to end.
    if (r.code != HeldCode::Removed) return;
    const std::uint64_t slot = r.payload.slot;
    if (slot < kConstellationSlots && m.slot_serials[slot] == r.payload.serial) m.slots[slot].release_time = time;
}

ConstellationVoices* constellation_new() {
    // Plain new: running out of memory ends the process rather than returning null.
    auto* m = new ConstellationVoices();
    // Room for keys 0..127, each held at most once, so presses through the flat functions do not
    // reallocate the list.
    m->held.entries.reserve(128);
    return m;
}

void constellation_free(ConstellationVoices* model) { delete model; }

void constellation_snapshot(const ConstellationVoices* model, LightSnapshot* out) {
    if (out == nullptr) return;
    if (model == nullptr) {
        std::memset(out, 0, sizeof(LightSnapshot) * kConstellationSlots);
        return;
    }
    for (int i = 0; i < kConstellationSlots; ++i) {
        const ConstellationLight& L = model->slots[i];
        // The values are positional and must follow the field order of LightSnapshot.
        out[i] = LightSnapshot{static_cast<float>(L.x),          static_cast<float>(L.y),
                               static_cast<float>(L.z),          static_cast<float>(L.strike_time),
                               static_cast<float>(L.release_time), static_cast<float>(L.level),
                               static_cast<float>(L.spread),     static_cast<float>(L.swirl),
                               static_cast<float>(L.attack),     static_cast<float>(L.release),
                               static_cast<float>(L.ring_speed), static_cast<float>(L.ring_width),
                               static_cast<float>(L.ring_gain)};
    }
}

void constellation_note_on(ConstellationVoices* model, std::uint32_t key, float velocity, double time, double yaw) {
    if (model == nullptr || key > 127) return;
    // Time is tested as a float because the snapshot narrows it: 1e300 is a finite double but an
    // infinite float.
    if (!std::isfinite(velocity) || !std::isfinite(static_cast<float>(time)) || !std::isfinite(yaw)) return;
    // Zero or negative velocity counts as a release.
    if (velocity > 0.0f)
        constellation_voices_press(*model, static_cast<double>(key), static_cast<double>(velocity), time, yaw);
    else
        constellation_voices_release(*model, static_cast<double>(key), time);
}

void constellation_note_off(ConstellationVoices* model, std::uint32_t key, double time) {
    if (model == nullptr || key > 127) return;
    if (!std::isfinite(static_cast<float>(time))) return;
    constellation_voices_release(*model, static_cast<double>(key), time);
}

}  // namespace vorn
