// The star-field voice model: turns key presses into up to 16 lights on the
// unit sphere. Used only by the thread that runs the window; it holds no
// reference to the engine and takes no locks.
#pragma once
#include <cstdint>

#include "src/held_notes.h"

namespace vorn {

struct ConstellationLight {
    double x = 0.0, y = 1.0, z = 0.0;
    double strike_time = -10.0;
    double release_time = -10.0;  // strike time + 1e6 while held
    double level = 0.0;           // 0 = never lit
    double spread = 0.5;
    double swirl = 0.5;
    double attack = 0.1;
    double release = 2.0;
    double ring_speed = 1.5707963267948966;
    double ring_width = 0.26;
    double ring_gain = 0.0;
};

// One slot as the renderer reads it: the light's 13 values in f32.
struct LightSnapshot {
    float x, y, z;
    float strike_time;
    float release_time;
    float level;
    float spread;
    float swirl;
    float attack;
    float release;
    float ring_speed;
    float ring_width;
    float ring_gain;
};
static_assert(sizeof(LightSnapshot) == 52);

inline constexpr int kConstellationSlots = 16;

struct ConstellationVoices {
    HeldNotes held;
    ConstellationLight slots[kConstellationSlots];
    std::uint64_t slot_serials[kConstellationSlots] = {};
    std::uint64_t serial_counter = 0;
    std::uint64_t next_slot = 0;
};

void constellation_voices_press(ConstellationVoices& model, double key, double velocity, double time, double yaw);
void constellation_voices_release(ConstellationVoices& model, double key, double time);

// Flat interface; every function accepts a null handle.
ConstellationVoices* constellation_new();
void constellation_free(ConstellationVoices* model);
// Writes 16 snapshots in slot order (zeros for a null handle).
void constellation_snapshot(const ConstellationVoices* model, LightSnapshot* out);
void constellation_note_on(ConstellationVoices* model, std::uint32_t key, float velocity, double time, double yaw);
void constellation_note_off(ConstellationVoices* model, std::uint32_t key, double time);

}  // namespace vorn
