// Plain note-parameter records: what one realized note hands to the voice
// start. The family realizes fill them (any thread that realizes a note; the
// audio thread at note start); the voice start only reads them. No behaviour
// lives here, so the records depend on nothing but their own fields.
//
// An "optional" part is a presence word (1 present, 0 absent) followed by its
// values, which mean nothing while the word is 0, unless a field says its own
// tag convention.
#pragma once
#include <cstdint>

#include "dsp/src/noise.h"


namespace vorn {

inline constexpr int kVoiceSlots = 11;

// The per-note inputs of a variable frame, as the engine fills them for one
// note: key (MIDI, fractional allowed), velocity 0..1, onset in engine
// seconds, then the instrument's release, b, sixth value (the voice's initial
// level) and attack. The defaults are those of a note nobody configured.
struct NoteContext {
  double key = 60;
  double velocity = 0.7;
  double onset = 0;
  double release = 0.7;   // seconds
  double b = 1;           // brightness factor
  double level = 1;       // no variable reads it; the voice start takes it as initial level
  double attack = 0.016;  // seconds
};

// The engine's name for the context it fills for one note.
using NoteRecord = NoteContext;

// Noise keys inside note records use the prepared-table key itself.
using NoteNoiseKey = NoiseBurstKey;

// One entry of the realized sources of a layered note (mode, oscillator, bar
// or string). An unused entry holds zeros with waveform 255.
struct ModeSlot {
  double ratio = 0.0;        // times the note's frequency
  double level = 0.0;        // peak level, sign kept
  double attack = 0.0;       // s, linear
  double decay = 0.0;        // s to 1e-5; +inf = no decay
  double detune = 0.0;       // cents
  double phase = 0.0;        // start phase, cycles
  float tube = 0.0f;         // motor modulation depth
  uint8_t waveform = 255;    // 255 direct sine, 0 sine table, 1 square, 2 sawtooth, 3 triangle
  uint8_t kind = 0;          // 0 starts at onset, 1 at release, 2 ends the list
};

inline constexpr uint8_t kSlotStartsAtOnset = 0;
inline constexpr uint8_t kSlotStartsAtRelease = 1;
inline constexpr uint8_t kSlotListEnd = 2;
inline constexpr uint8_t kWaveformDirectSine = 255;

// The bowed source's realized values, in the order the modal realize
// produces them.
struct BowedParams {
  uint64_t players = 1;
  float position = 0.0f;
  float pressure = 0.0f;
  float speed = 0.0f;
  float attack = 0.0f;
  float bite = 0.0f;
  float settle = 0.0f;
  float release = 0.0f;
  float vibrato_rate = 0.0f;
  float vibrato_depth = 0.0f;
  float vibrato_delay = 0.0f;
  float detune = 0.0f;
  float stagger = 0.0f;
  float noise = 0.0f;
  float brightness = 0.0f;
  float loss = 0.0f;
  float body = 0.0f;
  float bow_change = 0.0f;
  float level = 0.0f;
  float width = 0.0f;
};

struct PartialsBody {
  float hz = 0.0f;
  float width = 0.0f;
  float gain = 0.0f;
};

inline constexpr uint32_t kPartialsAbsent = 2;

// The partials source's realized values. `pickup_tag` doubles as the tag of
// the whole source: 0 no pickup, 1 pickup present, 2 no partials source.
struct PartialsParams {
  uint32_t pickup_tag = kPartialsAbsent;
  float pickup = 0.0f;
  uint64_t count = 0;
  float loss_b1 = 0.0f;
  float loss_b3 = 0.0f;
  float release_b1 = 0.0f;
  float release_b3 = 0.0f;
  PartialsBody body[8] = {};
  uint64_t body_count = 0;
  uint64_t players = 1;
  float noise_level = 0.0f;
  float noise_hz = 0.0f;
  float glide_cents = 0.0f;
  float glide_time = 0.0f;
  float fret_level = 0.0f;
  float fret_hz = 0.0f;
  uint32_t excitation = 0;  // 0 pluck, 1 bow
  float position = 0.0f;
  float width = 0.0f;       // pluck width, or the rise time of a bow
  float level = 0.0f;
  float stiffness = 0.0f;
  float spread[4] = {};     // detune cents, delay s, vibrato Hz, vibrato cents
  float vibrato_fade = 0.0f;
  float onset = 0.0f;
};

struct EnvelopeParams {
  float attack = 0.0f;
  float decay = 0.0f;
  float sustain = 0.0f;
  float release = 0.0f;
};

struct LadderParams {
  float cutoff = 0.0f;
  float env_octaves = 0.0f;
  float resonance = 0.0f;
  float drive = 0.0f;
  float output = 0.0f;
  EnvelopeParams filter_env;
  EnvelopeParams amp_env;
  float glide = 0.0f;
};

inline constexpr uint8_t kLadderAbsent = 2;

// Key-contact timing of organ stops; bit i of `mask` gates stop i.
struct ContactTiming {
  uint32_t mask = 0;
  float contact[kVoiceSlots] = {};     // s after onset the contact closes
  float bounce_at[kVoiceSlots] = {};   // s after closing it bounces open
  float bounce_length = 0.0f;          // s
  float release[kVoiceSlots] = {};     // s after release the contact opens
  float ramp = 0.0f;                   // s of every contact movement
};

inline constexpr uint64_t kOrganStops = 0;
inline constexpr uint64_t kOrganStopsWithPercussion = 1;
inline constexpr uint64_t kOrganAbsent = 2;

// The tonewheel family's organ values.
struct OrganNoteParams {
  uint64_t tag = kOrganAbsent;       // 0 stops, 1 stops with percussion, 2 absent
  uint64_t percussion_slot = 0;
  double percussion_time = 0.0;      // s after onset the percussion is cut
  uint32_t shared_present = 0;       // optional shared-percussion start
  double shared_start = 0.0;
  NoiseBurstKey click_key{kNoiseKindAbsent, 0.0, std::nullopt, 0.0, 0};  // click noise; kind 2 = no click
  uint64_t click_slot = 0;
  double click_hz = 0.0;             // click filter frequency
  double click_q = 0.0;              // click filter q (decibel form)
  float click_level = 0.0f;
  uint32_t tonewheel_flags = 0;      // bit 0: stops read the tonewheels
  float tonewheel_scale = 0.0f;      // leakage scale
};

// Everything a layered voice (modal, strings, tonewheel) starts from; the
// tine, sampled, resonator and percussion starts fill one with every optional
// part absent.
struct LayeredNoteParams {
  uint64_t pan_present = 0;
  double pan = 0.0;                  // -1..1

  uint64_t tremolo_present = 0;
  double tremolo_rate = 0.0;
  double tremolo_base = 0.0;
  double tremolo_depth = 0.0;

  uint64_t sweep_present = 0;
  double sweep_duration = 0.0;       // s
  double sweep_q = 0.0;
  float sweep_from = 0.0f;           // Hz
  float sweep_to = 0.0f;             // Hz

  uint64_t drift_present = 0;
  double drift_cents = 0.0;
  double drift_rate = 0.0;           // Hz

  uint64_t bowed_present = 0;
  BowedParams bowed;

  OrganNoteParams organ;

  uint32_t knock_present = 0;        // bit 0
  float knock_level = 0.0f;
  float knock_hz = 0.0f;
  float knock_decay = 0.0f;          // s

  PartialsParams partials;           // pickup_tag 2 = no partials

  ModeSlot slots[kVoiceSlots];

  double attack = 0.0;               // s
  double level = 0.0;                // output envelope level
  double release = 0.0;              // s
  double cutoff = 0.0;               // Hz
  double q = 0.0;                    // decibel form
  double string_loss = 0.0;          // 0 = none

  uint32_t contact_timing_present = 0;
  ContactTiming contact_timing;

  LadderParams ladder;
  uint8_t ladder_mono = kLadderAbsent;  // 1 mono, 0 poly, 2 no ladder

  uint32_t active_slots = 0;         // bit i: slot i sounds
  uint8_t ends_by_max_length = 0;
  uint8_t parameters_at_admission = 0;
};

// The modal realize's own record is laid out exactly as the layered one.
using ModalNoteParams = LayeredNoteParams;

// Geometric level envelope: a start value and up to four stages, each ending
// at a time after the onset.
struct BreakpointCurve {
  double end_times[4] = {};
  double durations[4] = {};
  uint64_t count = 0;
  float points[5] = {};              // start value, then each stage's target
};

struct LfoPair {
  float rate = 0.0f;                 // Hz
  float depth = 0.0f;                // cents
};

struct LfoGroup {
  LfoPair lfos[2];
  uint64_t count = 0;
};

struct LfoTable {
  LfoGroup groups[2];
  uint64_t count = 0;                // modulators in use, 0..2
};

// The strings family's stage record, handed beside its LayeredNoteParams.
struct IceStageParams {
  NoiseBurstKey burst;
  uint8_t detune_mod_present = 0;
  uint64_t detune_mod_index = 0;
  float string_mix[6] = {};
  BreakpointCurve partial_level;
  double noise_filter[3] = {};       // Hz, q, gain_db
  BreakpointCurve amp;
  double high_shelf[3] = {};
  double highpass[3] = {};
  LfoTable lfo_table;
  float body_level = 0.0f;
  float noise_level = 0.0f;
  float drive = 0.0f;
  float gain = 0.0f;
};

// The resonator piano family's note: its optional voice lowpass and low
// shelf, the envelope, and what the piano's strike and dampers take.
struct ResonatorNoteParams {
  uint64_t has_lowpass = 0;          // 1 present
  double cutoff = 0.0;               // Hz
  double q = 0.0;
  uint64_t has_low_shelf = 0;        // low bit: present
  double frequency = 0.0;            // Hz
  double shelf_q = 0.0;
  double gain_db = 0.0;
  double attack = 0.0;               // s
  double level = 0.0;                // envelope level times gain
  double release = 0.0;              // s; the family's realize sets 20
  double velocity = 0.0;             // 0..1
  double damper = 0.0;               // plain damper's T60, s
  double lift = 0.0;                 // 0..1
  double hardness = 0.0;             // octaves of velocity
  double felt = 0.0;                 // 0..1
  double centre = 0.0;               // Hz
  double sympathy = 0.0;             // 0..1
};

// One burst of a sampled voice's mechanics (hammer or damper noise).
struct MechanicsValues {
  double level = 0.0;
  double hz = 1000.0;
  double q = 0.7;
  double decay = 0.01;  // s
};

// The sampled family's note: which recordings sound and how loud, the
// playback rate, the envelope, the voice lowpass and low shelf, and the
// mechanics. For a set the indices are layer velocities and root_key the
// root whose recording plays; for zones the indices are zone positions and
// root_key is 0.
struct SampledNoteParams {
  double first_gain = 1.0;
  uint8_t first_index = 0;
  double second_gain = 1.0;
  uint8_t second_index = 0;
  uint64_t sample_count = 1;
  double attack = 0.0;           // s
  double level = 0.0;
  double release = 0.0;          // s
  double cutoff = 0.0;           // Hz
  double shelf_gain_db = 0.0;
  float rate = 1.0f;             // 1 plays the recording at its own pitch
  uint8_t root_key = 0;
  double q = 0.707;
  double shelf_frequency = 0.0;  // Hz
  double shelf_q = 0.707;
  double offset = 0.0;           // s
  MechanicsValues hammer;
  MechanicsValues damper_noise;
  double damper = 0.0;           // s
  double width = 1.0;
  double pan = 0.0;
  double align = 0.0;            // s
  uint32_t seed = 0;
};

}  // namespace vorn
