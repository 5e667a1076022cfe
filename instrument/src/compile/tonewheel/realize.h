// One note of a tonewheel voice: the bars, the organ percussion under its
// `when` rule and the click evaluated for the note; the seeded key-contact
// timing of the bars; and the voice's price. The realize and the timing run
// on the audio thread at note start (the realize also strict in the
// compile-time probe) and allocate nothing; the cost runs on the host thread.
#pragma once
#include <cstdint>
#include <optional>

#include "dsp/src/note_params.h"
#include "instrument/src/compile/blocks/realize.h"
#include "instrument/src/compile/tonewheel/voice_spec.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

// The other voices sounding on a tonewheel key's layer at its onset: a
// present shared_start means another key sounds, and when its shared
// percussion started (s), or its own onset when it carries none.
struct OrganKeyContext {
  std::optional<double> shared_start;
  bool first_key = true;
};

struct TonewheelClick {
  NoiseFade fade;
  std::optional<std::int32_t> seed;
  double burst_seconds = 0;
  bool round_up = false;
  bool at_release = false;
  std::uint64_t index = 0;  // the click's bit in source_mask
  double cutoff = 0;        // Hz
  double q = 0;
  float level = 0;
};

struct TonewheelNoteParams {
  ModeSlot slots[kVoiceSlots];  // the bars, then the percussion when it sounds
  double attack = 0;
  double envelope_level = 0;
  double release = 0;
  double lowpass_cutoff = 0;
  double lowpass_q = 0;
  std::uint32_t source_mask = 0;
  std::uint8_t parameter_start = 0;
  std::uint64_t percussion_present = 0;
  std::uint64_t bar_count = 0;      // the percussion's slot
  double percussion_stop = 0;       // s after this onset the percussion is cut
  std::uint64_t percussion_shared = 0;
  double shared_start = 0;          // s
  std::optional<TonewheelClick> click;
  std::optional<float> leakage;
};

Realized<TonewheelNoteParams> tonewheel_realize(const TonewheelVoiceSpec& spec,
                                                const RealizeInstrument& instrument,
                                                double sample_rate, const NoteContext& note,
                                                const PlayerValues& player,
                                                const OrganKeyContext& context,
                                                bool strict) noexcept;

// Absent exactly when the voice has no contacts. Repeats for the same onset
// sample and key.
std::optional<ContactTiming> tonewheel_contact_timing(const TonewheelVoiceSpec& spec,
                                                      const NoteContext& note,
                                                      double sample_rate) noexcept;

VoiceCost tonewheel_cost(const TonewheelVoiceSpec& spec);

// The realized note in the layered record the engine's tonewheel start takes.
LayeredNoteParams tonewheel_layered_params(const TonewheelNoteParams& note,
                                           const std::optional<ContactTiming>& timing,
                                           const TonewheelVoiceSpec& spec) noexcept;

}  // namespace vorn
