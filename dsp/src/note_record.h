// The note as the voice start receives it. Kept apart from the note-parameter
// records so that the instrument side, which has its own note context, can
// include those records without a second NoteRecord. Plain value; any thread.
#pragma once

namespace vorn {

// The note as the engine fills it: key (MIDI, fractional allowed), velocity
// 0..1, onset in engine seconds, then the instrument's release, b, sixth value
// (the voice's initial level) and attack.
struct NoteRecord {
  double key = 0.0;
  double velocity = 0.0;
  double onset = 0.0;
  double release = 0.0;
  double b = 0.0;
  double level = 0.0;
  double attack = 0.0;
};

}  // namespace vorn
