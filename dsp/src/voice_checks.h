// Checks of realized note records that a family start runs before it admits
// a voice. Pure tests: true when the record may play; no side effects. Safe
// on any thread; nothing allocates.
#pragma once
#include <cstdint>

#include "dsp/src/curves/breakpoint.h"
#include "dsp/src/note_params.h"

namespace vorn {

// Group count 0..2; each group in use holds 1..2 pairs of single-finite values.
bool filter_pair_ok(const LfoTable& groups) noexcept;

// The strings family's stage record.
bool blocks_params_is_valid(const IceStageParams& stage) noexcept;

// The organ part of a tonewheel note against the note's active slots.
bool tonewheel_part_ok(const OrganNoteParams& organ, uint32_t active_slots) noexcept;

// Key-contact timing: every time within 0..1 s, the ramp within (0, 0.1] s.
bool tonewheel_params_block_ok(const ContactTiming& timing) noexcept;

}  // namespace vorn
