// The compiled modal voice: slot indices into the instrument's expression
// table plus the structural choices of the section. Built once on the host
// thread by modal_compile, read-only afterwards (the realize reads it on the
// audio thread).
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace vorn {

// Also bounds the mode loops in modal_realize. Raising it needs as many slots in the note record,
// and beyond 32 a wider audible mask.
inline constexpr std::size_t modal_max_modes = 11;

// Waveform codes of a compiled mode, in the order of the JSON words.
inline constexpr std::uint8_t modal_wave_sine = 0;
inline constexpr std::uint8_t modal_wave_sine_table = 1;
inline constexpr std::uint8_t modal_wave_sawtooth = 2;
inline constexpr std::uint8_t modal_wave_triangle = 3;
inline constexpr std::uint8_t modal_wave_square = 4;

// How a mode is treated when its ratio times the note's frequency meets drop_fraction times the
// sample rate: drop silences it from the limit upwards, keep only above the limit, and none leaves
// it audible at any frequency.
inline constexpr std::uint8_t modal_drop_drop = 0;
inline constexpr std::uint8_t modal_drop_keep = 1;
inline constexpr std::uint8_t modal_drop_none = 2;

// The 64-bit members are slot indices evaluated for each note. In contrast, drop_fraction is a
// plain number, a share of the sample rate that is the same for all notes.
struct ModalModeSpec {
  std::optional<std::uint64_t> decay;  // absent: the mode sustains
  double drop_fraction = 0;
  std::uint8_t drop_at_limit = modal_drop_none;
  std::uint64_t ratio = 0;
  std::uint64_t level = 0;
  std::uint64_t attack = 0;
  std::uint64_t detune = 0;
  std::uint64_t phase = 0;
  std::uint64_t tube = 0;
  std::uint8_t start = 0;  // 0 onset, 1 release
  std::uint8_t waveform = modal_wave_sine;
};

// A run of neighbouring entries in ModalVoiceSpec::modes: first 2 and count 3 mean modes 2, 3 and
// 4. With reject_if_empty set, a note on which none of them is audible is refused.
struct ModalSourceRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool reject_if_empty = false;
};

// These slots are evaluated after the voice's cutoff, which their expressions may use; "from" then
// takes the place of that cutoff in the note.
struct ModalSweepSpec {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t duration = 0;
};

struct ModalTremoloSpec {
  std::uint64_t rate = 0;
  std::uint64_t base = 0;
  std::uint64_t depth = 0;
};

struct ModalDriftSpec {
  std::uint64_t cents = 0;
  std::uint64_t rate = 0;
};

struct ModalKnockSpec {
  std::uint64_t level = 0;
  std::uint64_t hz = 0;
  std::uint64_t decay = 0;
};

struct DampingTerms {
  std::uint64_t b1 = 0;
  std::uint64_t b3 = 0;
};

struct BodyResonanceSpec {
  std::uint64_t hz = 0;
  std::uint64_t q = 0;
  std::uint64_t gain = 0;
};

struct VibratoSpec {
  std::uint64_t rate = 0;
  std::uint64_t depth = 0;
  std::uint64_t delay = 0;
};

// The pair has no meaning of its own; the member that holds it says what first and second are, and
// the reader's row order has to agree.
struct SlotPair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

inline constexpr std::uint8_t partials_pluck = 0;
inline constexpr std::uint8_t partials_bow = 1;

// Every plain index here is evaluated for each note, and 0 is an index, not a mark for "unset". A
// part left out of the JSON therefore still needs a slot holding its fallback; only pickup and
// body can really be absent.
struct PartialsSpec {
  std::optional<std::uint64_t> pickup;
  std::vector<BodyResonanceSpec> body;  // at most 8
  std::uint64_t position = 0;
  // Width for a plucked source and attack for a bowed one, as told by excitation.
  std::uint64_t width_or_attack = 0;
  std::uint64_t partials = 0;
  std::uint64_t level = 0;
  std::uint64_t stiffness = 0;
  DampingTerms loss;
  DampingTerms release;
  std::uint64_t players = 0;
  std::uint64_t detune = 0;
  std::uint64_t stagger = 0;
  VibratoSpec vibrato;
  SlotPair noise;  // level, hz
  SlotPair glide;  // cents, time
  std::uint64_t onset = 0;
  SlotPair fret;   // level, hz
  std::uint8_t excitation = partials_pluck;
};

// Bits of a bowed source's live set.
inline constexpr std::uint8_t bowed_live_speed = 1;
inline constexpr std::uint8_t bowed_live_pressure = 2;
inline constexpr std::uint8_t bowed_live_position = 4;

// The slots are evaluated at note start, while live is a structural bit set that modal_eval_bowed
// does not copy into its result.
struct BowedSpec {
  std::uint64_t players = 0;
  std::uint64_t position = 0;
  std::uint64_t pressure = 0;
  std::uint64_t speed = 0;
  std::uint64_t attack = 0;
  std::uint64_t bite = 0;
  std::uint64_t settle = 0;
  std::uint64_t release = 0;
  VibratoSpec vibrato;
  std::uint64_t detune = 0;
  std::uint64_t stagger = 0;
  std::uint64_t noise = 0;
  std::uint64_t brightness = 0;
  std::uint64_t loss = 0;
  std::uint64_t body = 0;
  std::uint64_t bow_change = 0;
  std::uint64_t level = 0;
  std::uint64_t width = 0;
  std::uint8_t live = 0;
};

struct AdsrSpec {
  std::uint64_t attack = 0;
  std::uint64_t decay = 0;
  std::uint64_t sustain = 0;
  std::uint64_t release = 0;
};

// Bits of a ladder's live set.
inline constexpr std::uint8_t ladder_live_cutoff = 1;
inline constexpr std::uint8_t ladder_live_env_octaves = 2;
inline constexpr std::uint8_t ladder_live_resonance = 4;
inline constexpr std::uint8_t ladder_live_drive = 8;
inline constexpr std::uint8_t ladder_live_output = 16;

// Glide and mono have no live bit; the five values that do are those evaluated first in
// modal_eval_ladder.
struct LadderSpec {
  AdsrSpec filter_env;
  AdsrSpec amp_env;
  std::uint64_t cutoff = 0;
  std::uint64_t env_octaves = 0;
  std::uint64_t resonance = 0;
  std::uint64_t drive = 0;
  std::uint64_t output = 0;
  std::uint64_t glide = 0;
  std::uint64_t mono = 0;
  std::uint8_t live = 0;
};

struct ModalPanSpec {
  std::uint64_t position = 0;
};

// An engaged optional is itself the structural choice: modal_realize evaluates a part only if it
// is present, and modal_cost charges for sweep and tremolo in the same way. The cutoff, q and
// envelope_level slots are evaluated for every note, so they must be filled in each voice.
struct ModalVoiceSpec {
  std::optional<ModalSweepSpec> sweep;
  std::optional<ModalTremoloSpec> tremolo;
  std::optional<std::uint64_t> string_loss;
  std::optional<ModalDriftSpec> drift;
  std::optional<ModalKnockSpec> knock;
  std::optional<BowedSpec> bowed;
  std::optional<LadderSpec> ladder;
  std::optional<ModalPanSpec> pan;
  std::optional<PartialsSpec> partials;
  std::vector<ModalSourceRange> source_ranges;
  std::vector<ModalModeSpec> modes;  // at most 11, all modal sources in document order
  std::uint64_t cutoff = 0;
  std::uint64_t q = 0;
  std::uint64_t envelope_level = 0;
  // When set, strict realization requires that no other mode has a lower ratio than modes[0].
  bool ends_max_length = false;
  std::uint8_t parameter_start = 0;  // 0 first_pull, 1 admission
};

}  // namespace vorn
