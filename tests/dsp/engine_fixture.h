// Small note records for voice-engine tests: a direct sine, a table
// waveform, a plucked partials note, a bowed note and an organ stop.
#pragma once
#include <cstdint>

#include "dsp/src/dsp_engine.h"

namespace vorn::test {

inline LayeredNoteParams sine_layered(double level = 0.5, double decay = 20.0) {
  LayeredNoteParams p;
  p.slots[0].ratio = 1.0;
  p.slots[0].level = level;
  p.slots[0].decay = decay;
  p.slots[1].kind = kSlotListEnd;
  p.active_slots = 1;
  p.level = 1.0;
  p.release = 0.1;
  p.cutoff = 20000.0;
  p.q = -3.0;
  return p;
}

inline LayeredNoteParams table_layered(uint8_t waveform) {
  LayeredNoteParams p = sine_layered(0.2);
  p.slots[0].waveform = waveform;
  return p;
}

inline LayeredNoteParams partials_layered() {
  LayeredNoteParams p = sine_layered(0.0);
  p.partials.pickup_tag = 0;
  p.partials.count = 32;
  p.partials.players = 1;
  p.partials.position = 0.13f;
  p.partials.width = 0.01f;
  p.partials.level = 0.5f;
  return p;
}

inline LayeredNoteParams bowed_layered() {
  LayeredNoteParams p = sine_layered(0.0);
  p.bowed_present = 1;
  BowedParams& b = p.bowed;
  b.players = 1;
  b.position = 0.12f;
  b.pressure = 0.5f;
  b.speed = 0.3f;
  b.attack = 0.05f;
  b.bite = 1.5f;
  b.settle = 0.5f;
  b.release = 0.2f;
  b.brightness = 8.0f;
  b.loss = 0.05f;
  b.body = 1.0f;
  b.level = 0.5f;
  return p;
}

// One sine stop that reads its tonewheel.
inline LayeredNoteParams organ_layered() {
  LayeredNoteParams p = sine_layered(0.3, kInf);
  p.organ.tag = kOrganStops;
  p.organ.tonewheel_flags = 1;
  p.organ.tonewheel_scale = 0.01f;
  return p;
}

inline NoteRecord note_at(double key, double onset = 0.0) {
  NoteRecord n;
  n.key = key;
  n.velocity = 0.8;
  n.onset = onset;
  n.level = 1.0;
  return n;
}

}  // namespace vorn::test
