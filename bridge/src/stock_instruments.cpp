/*
 * Holds the built-in instruments' texts and control defaults in one constant table and answers
 * lookups by row and control number. The lookups by name or default test their indices and fall
 * back to a neutral value, whereas stock_instrument hands out a whole row and relies on its caller
 * for the range. Returned pointers and references lead to static data, so they stay valid and must
 * not be freed.
 */
#include "bridge/src/stock_instruments.h"

#include <cassert>

namespace vorn {
namespace {

// Taking the literal by array reference lets the compiler supply its length, terminator included:
// "Piano" gives a size of 6.
template <std::uint32_t N>
constexpr TableText text(const char (&s)[N]) {
  return {s, N};
}

// The index of a row is the instrument index everywhere: the host's choice
// parameter, the saved state and the engine's instrument slots. Never reorder.
constexpr StockInstrument kTable[kStockInstrumentCount] = {
    {"vorn-piano", text("Piano"),
     {text("Muffled to open"), text("Small room to big room"), text("Hammer"), text("Pedal"), text("Tape")},
     {0.5f, 0.5f, 0.45f, 0.4f, 0.4f}},
    {"vorn-phase-77", text("Zerir 77"),
     {text("Worn"), text("Pushed"), text("Far"), text("Vast"), text("Release")},
     {0.35f, 0.4f, 0.3f, 0.35f, 0.5f}},
    {"vorn-electric-piano", text("Electric piano"),
     {text("Mellow to bite"), text("Dry to tremolo"), text("Tone"), text("Pedal"), text("Amp")},
     {0.3f, 0.35f, 0.55f, 0.3f, 0.35f}},
    {"vorn-organ", text("Organ"),
     {text("Drawbars"), text("Leslie"), text("Percussion"), text("Drive"), text("Room")},
     {0.5f, 0.25f, 0.45f, 0.4f, 0.4f}},
    {"vorn-clav", text("Clav"),
     {text("Thump to quack"), text("Clean to grit"), text("Wah"), text("Mute"), text("Room")},
     {0.5f, 0.3f, 0.3f, 0.3f, 0.35f}},
    {"vorn-bells", text("Bells"),
     {text("Struck to bloom"), text("Close to shimmer"), text("Mallet"), text("Decay"), text("Space")},
     {0.12f, 0.15f, 0.25f, 0.5f, 0.35f}},
    {"vorn-waves", text("Waves"),
     {text("Glow"), text("Motion"), text("Swell"), text("Drift"), text("Space")},
     {0.25f, 0.4f, 0.45f, 0.2f, 0.45f}},
    {"vorn-bass", text("Bass"),
     {text("Flats to rounds"), text("Neck to bridge"), text("Tone"), text("Mute"), text("Drive")},
     {0.2f, 0.25f, 0.5f, 0.15f, 0.25f}},
    {"vorn-synth", text("Analog synth"),
     {text("Dark to bright"), text("Pluck to brass"), text("Resonance"), text("Glide (one note at a time)"),
      text("Drive")},
     {0.35f, 0.35f, 0.4f, 0.0f, 0.25f}},
    {"vorn-strings", text("Strings"),
     {text("Fingerboard to bridge"), text("Light to heavy bow"), text("Vibrato"), text("Section"),
      text("Attack")},
     {0.3f, 0.45f, 0.5f, 0.67f, 0.3f}},
    {"vorn-star-saw", text("Star Saw"),
     {text("Dark to bright"), text("Stab to swell"), text("Resonance"), text("Phase speed"), text("Drive")},
     {0.42f, 0.22f, 0.45f, 0.3f, 0.3f}},
};

}  // namespace

const StockInstrument& stock_instrument(std::uint32_t i) {
  // The assert disappears when NDEBUG is defined, so callers must keep the index in range
  // themselves.
  assert(i < kStockInstrumentCount);
  return kTable[i];
}

std::uint32_t instrument_count() { return kStockInstrumentCount; }

const char* instrument_name(std::uint32_t i) {
  // The range test comes first, so the table is never indexed out of bounds. A negative number
  // converted to the unsigned parameter becomes large and also gets the empty text.
  return i < kStockInstrumentCount ? kTable[i].name.text : "";
}

const char* control_name(std::uint32_t i, std::uint32_t c) {
  // Both indices are tested before either is used; 5 is the length of the controls array. Row 0,
  // control 2 gives "Hammer".
  return i < kStockInstrumentCount && c < 5 ? kTable[i].controls[c].text : "";
}

float control_default(std::uint32_t i, std::uint32_t c) {
  // The fallback is the middle of the 0 to 1 range. A stored default may be zero, as for row 8,
  // control 3, so zero does not signal a bad index.
  return i < kStockInstrumentCount && c < 5 ? kTable[i].defaults[c] : 0.5f;
}

}  // namespace vorn
