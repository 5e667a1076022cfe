/*
 * Holds the parameter tables of the chain blocks and answers questions about a kind from them.
 * Constant rows are turned into descriptors by block_params, in an order where the position in the
 * list is the parameter's index; eq and dynamic_eq repeat their band rows once per band, while the
 * other kinds copy a fixed table. block_param_count works out the same length without building the
 * list, so the two must change together. Names, latencies, seed use and the string range check are
 * plain lookups or arithmetic with no shared mutable state.
 */
#include "dsp/src/chain/mod_kinds.h"

#include <cmath>

#include "dsp/src/numeric.h"

namespace vorn {
namespace {

// One descriptor without its band number. The tables fill it by position: name, unit, minimum,
// maximum, default, then smoothing in seconds. Swapping two numbers still compiles, so check the
// order when adding a row.
struct Row {
  std::string_view name;
  std::string_view unit;
  double min, max, def, smoothing;
};

// The default of 1 is fully wet: slot_step then returns the block's output with no dry signal
// added.
constexpr Row kMix{"mix", "", 0, 1, 1, 0.03};
// Used by kinds that crossfade with equal power, so 0.25 is not a quarter of the amplitude. The
// wet gain is sin(0.25 * pi/2), about 0.38, and the dry gain is cos of the same angle, about 0.92.
constexpr Row kMixQuarter{"mix", "", 0, 1, 0.25, 0.03};
// With the equal-power law of chorus, 0.5 gives wet and dry the same gain, about 0.71.
constexpr Row kMixHalf{"mix", "", 0, 1, 0.5, 0.03};

// Repeated for each eq band. The number of rows is also written as the 3 in block_param_count. The
// default q is 1/sqrt(2), the Butterworth value.
constexpr Row kEqBand[] = {
    {"frequency", "Hz", 20, 20000, 1000, 0.03},
    {"q", "", 0.1, 18, 0.7071067811865476, 0.03},
    {"gain_db", "dB", -24, 24, 0, 0.03},
};

// Comes once, ahead of the bands. These five rows plus the closing mix are the 6 in
// block_param_count. The key filters start at the ends of their ranges, 0 Hz and 20 kHz.
constexpr Row kDynamicEqShared[] = {
    {"knee_db", "dB", 0, 24, 6, 0.02},
    {"key_highpass", "Hz", 0, 12000, 0, 0.03},
    {"key_lowpass", "Hz", 500, 20000, 20000, 0.03},
    {"key_decay", "s", 0.005, 2, 0.12, 0.02},
    {"key_gain_db", "dB", -24, 24, 0, 0.02},
};

// Repeated for each dynamic_eq band; its eight rows are the 8 in block_param_count.
constexpr Row kDynamicEqBand[] = {
    {"frequency", "Hz", 20, 20000, 2000, 0.03},
    {"q", "", 0.1, 18, 1, 0.03},
    {"threshold_db", "dB", -80, 0, -30, 0.02},
    {"ratio", ":1", 1, 20, 2, 0.02},
    {"attack", "s", 0.0005, 0.5, 0.01, 0.02},
    {"release", "s", 0.01, 3, 0.15, 0.02},
    {"range_db", "dB", 0, 24, 6, 0.02},
    {"gain_db", "dB", -24, 24, 0, 0.03},
};

// A row's place in a table is its parameter index, so inserting a row in the middle renumbers
// those after it. Mix stays last in each list, which puts it at count - 1; here that is index 11.
constexpr Row kCompressor[] = {
    {"threshold_db", "dB", -60, 0, -18, 0.02},
    {"ratio", ":1", 1, 30, 3, 0.02},
    {"knee_db", "dB", 0, 24, 6, 0.02},
    {"attack", "s", 0.0001, 0.5, 0.01, 0.02},
    {"release", "s", 0.005, 3, 0.15, 0.02},
    {"makeup_db", "dB", -12, 24, 0, 0.02},
    {"range_db", "dB", 0, 60, 60, 0.02},
    {"key_highpass", "Hz", 0, 12000, 0, 0.03},
    {"key_lowpass", "Hz", 500, 20000, 20000, 0.03},
    {"key_decay", "s", 0.005, 2, 0.12, 0.02},
    {"key_gain_db", "dB", -24, 24, 0, 0.02},
    kMix,
};

constexpr Row kLimiter[] = {
    {"ceiling_db", "dBTP", -24, 0, -1, 0.02},
    {"release", "s", 0.005, 1, 0.08, 0.02},
    {"push_db", "dB", 0, 24, 0, 0.02},
    kMix,
};

constexpr Row kSaturation[] = {
    {"drive_db", "dB", 0, 36, 6, 0.03},
    {"bias", "", -1, 1, 0, 0.03},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
    {"output_db", "dB", -24, 12, 0, 0.02},
    kMix,
};

// The default of saturation_db is the top of its range, and hiss_db starts at -96 dBFS rather than
// at its minimum of -120.
constexpr Row kTape[] = {
    {"wow", "%", 0, 2, 0.08, 0.05},
    {"wow_rate", "Hz", 0.1, 4, 0.55, 0.05},
    {"flutter", "%", 0, 0.5, 0.03, 0.05},
    {"flutter_rate", "Hz", 2, 25, 7, 0.05},
    {"drift", "", 0, 1, 0.3, 0.05},
    {"bump_db", "dB", 0, 6, 1.5, 0.03},
    {"bump_hz", "Hz", 30, 200, 85, 0.03},
    {"hf_loss", "Hz", 1500, 22000, 16000, 0.03},
    {"hiss_db", "dBFS", -120, -40, -96, 0.03},
    {"age", "", 0, 1, 0, 0.05},
    {"saturation_db", "dBFS", -30, 30, 30, 0.03},
    kMix,
};

// Hiss, hum and rumble default to the bottom of their ranges and crackle to zero events per
// second, so a new block starts with each source at its lowest setting.
constexpr Row kNoiseFloor[] = {
    {"hiss_db", "dBFS", -120, -30, -120, 0.03},
    {"hiss_tone", "Hz", 500, 20000, 8000, 0.03},
    {"hum_db", "dBFS", -120, -30, -120, 0.03},
    {"hum_hz", "Hz", 45, 65, 60, 0.1},
    {"hum_harmonics", "", 0, 1, 0.3, 0.03},
    {"crackle", "/s", 0, 60, 0, 0.05},
    {"crackle_db", "dBFS", -60, -6, -30, 0.03},
    {"rumble_db", "dBFS", -120, -30, -120, 0.03},
    {"follow", "", 0, 1, 1, 0.05},
    kMix,
};

// Size and predelay have longer smoothing times than the other rows, 0.3 s and 0.1 s, so a jump in
// either is spread over more samples.
constexpr Row kReverb[] = {
    {"size", "", 0, 1, 0.5, 0.3},
    {"decay", "s", 0.1, 20, 1.8, 0.05},
    {"predelay", "s", 0, 0.3, 0.02, 0.1},
    {"damping", "", 0, 1, 0.4, 0.05},
    {"damping_hz", "Hz", 500, 16000, 4500, 0.05},
    {"diffusion", "", 0, 1, 0.7, 0.05},
    {"modulation", "", 0, 1, 0.3, 0.05},
    {"width", "", 0, 1, 1, 0.03},
    {"early", "", 0, 1, 0.3, 0.03},
    {"low_cut", "Hz", 20, 1000, 80, 0.03},
    {"high_cut", "Hz", 1000, 20000, 12000, 0.03},
    {"mono_below", "Hz", 20, 1000, 20, 0.03},
    {"bass_ratio", "", 0.5, 2, 1, 0.05},
    kMixQuarter,
};

constexpr Row kImpulse[] = {
    {"predelay", "s", 0, 0.3, 0, 0.1},
    {"gain_db", "dB", -24, 24, 0, 0.02},
    {"low_cut", "Hz", 20, 1000, 20, 0.03},
    {"high_cut", "Hz", 1000, 20000, 20000, 0.03},
    {"width", "", 0, 1, 1, 0.03},
    kMixQuarter,
};

// The feedback limit of 0.95 keeps the loop setting below 1, where repeats would no longer shrink.
// Time glides over 0.25 s, the slowest row here.
constexpr Row kDelay[] = {
    {"time", "s", 0.01, 2, 0.375, 0.25},
    {"feedback", "", 0, 0.95, 0.35, 0.03},
    {"tone", "Hz", 500, 20000, 4500, 0.03},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"wobble", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"drive", "", 0, 1, 0.2, 0.03},
    kMixQuarter,
};

// Depth and delay are in milliseconds, unlike the delay block's time, which is in seconds.
// Feedback is signed, and its range is symmetric around zero.
constexpr Row kChorus[] = {
    {"rate", "Hz", 0.05, 8, 0.6, 0.05},
    {"depth", "ms", 0, 10, 2.5, 0.05},
    {"delay", "ms", 1, 30, 8, 0.2},
    {"spread", "", 0, 1, 1, 0.05},
    {"feedback", "", -0.6, 0.6, 0, 0.03},
    kMixHalf,
};

constexpr Row kWidth[] = {
    {"width", "", 0, 2, 1, 0.03},
    {"bass_mono", "Hz", 0, 500, 0, 0.05},
    kMix,
};

constexpr Row kGain[] = {
    {"gain_db", "dB", -60, 24, 0, 0.02},
    {"pan", "", -1, 1, 0, 0.03},
    kMix,
};

// Range is in octaves and signed. Three octaves up from the default 320 Hz is a factor of 8, or
// 2560 Hz; a negative value points below the base frequency.
constexpr Row kEnvelopeFilter[] = {
    {"frequency", "Hz", 60, 5000, 320, 0.03},
    {"range", "oct", -5, 5, 3, 0.03},
    {"sensitivity_db", "dB", -24, 48, 12, 0.02},
    {"attack", "s", 0.0005, 0.2, 0.004, 0.02},
    {"release", "s", 0.005, 2, 0.15, 0.02},
    {"q", "", 0.5, 12, 3, 0.03},
    kMix,
};

constexpr Row kRotary[] = {
    {"speed", "", 0, 1, 0, 0.02},
    {"horn_slow", "Hz", 0, 3, 0.8, 0.05},
    {"horn_fast", "Hz", 2, 10, 6.75, 0.05},
    {"drum_slow", "Hz", 0, 3, 0.67, 0.05},
    {"drum_fast", "Hz", 2, 10, 5.7, 0.05},
    {"horn_rise", "s", 0.05, 5, 0.3, 0.05},
    {"horn_fall", "s", 0.05, 5, 0.6, 0.05},
    {"drum_rise", "s", 0.1, 10, 1.7, 0.05},
    {"drum_fall", "s", 0.1, 10, 2.2, 0.05},
    {"doppler", "", 0, 2, 1, 0.05},
    {"width", "", 0, 1, 0.75, 0.05},
    {"horn_db", "dB", -12, 12, 0, 0.03},
    {"reflection", "", 0, 1, 0.4, 0.05},
    kMix,
};

// The rows besides mix use 0.05 s, the same constant motion_new gives its smoothers, so a new
// smoothing time has to be set in both places. With drift at 0, the default depth of 1 octave
// sweeps 1800 Hz between 900 and 3600 Hz.
constexpr Row kMotion[] = {
    {"frequency", "Hz", 80, 12000, 1800, 0.05},
    {"depth", "oct", 0, 4, 1, 0.05},
    {"rate", "Hz", 0.01, 2, 0.07, 0.05},
    {"drift", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 0.5, 0.05},
    {"q", "", 0.5, 6, 0.9, 0.05},
    {"pan", "", 0, 1, 0.2, 0.05},
    kMix,
};

// Nine bars, then level, then mix: eleven parameters, with the bars at indexes 0 to 8.
constexpr Row kDrawbars[] = {
    {"bar_16", "", 0, 4, 1, 0.01},   {"bar_5_13", "", 0, 4, 1, 0.01}, {"bar_8", "", 0, 4, 1, 0.01},
    {"bar_4", "", 0, 4, 1, 0.01},    {"bar_2_23", "", 0, 4, 1, 0.01}, {"bar_2", "", 0, 4, 1, 0.01},
    {"bar_1_35", "", 0, 4, 1, 0.01}, {"bar_1_13", "", 0, 4, 1, 0.01}, {"bar_1", "", 0, 4, 1, 0.01},
    {"level", "", 0, 4, 1, 0.01},    kMix,
};

constexpr Row kMotor[] = {
    {"rate", "Hz", 0, 12, 4.5, 0.35},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"crossover", "Hz", 150, 5000, 1400, 0.05},
    {"upper", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"per_bar", "", 0, 1, 0, 0.01},
    kMix,
};

constexpr Row kSoundboard[] = {
    {"body", "dB", -48, 0, -14, 0.05},
    {"size", "", 0, 1, 0.5, 0.2},
    {"decay", "s", 0.03, 0.8, 0.18, 0.1},
    {"tone", "", -1, 1, 0, 0.05},
    {"early", "dB", -48, 0, -16, 0.05},
    {"room", "", 0, 1, 0.3, 0.3},
    {"width", "", 0, 1, 0.7, 0.05},
    kMix,
};

constexpr Row kStringResonance[] = {
    {"amount", "dB", -60, 0, -12, 0.03},
    {"decay", "s", 0.2, 20, 5, 0.1},
    {"damping", "Hz", 500, 20000, 4000, 0.05},
    {"spread", "", 0, 1, 0.6, 0.05},
    kMixQuarter,
};

constexpr Row kTremolo[] = {
    {"rate", "Hz", 0.1, 16, 4.5, 0.12},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 1, 0.05},
    {"shape", "", 0, 1, 0, 0.05},
    kMix,
};

constexpr Row kTransient[] = {
    {"attack_db", "dB", -18, 18, 0, 0.02},
    {"sustain_db", "dB", -18, 18, 0, 0.02},
    {"speed", "s", 0.002, 0.05, 0.012, 0.02},
    {"release", "s", 0.02, 2, 0.25, 0.02},
    kMix,
};

// A smoothing of 0 on depth means a change applies at once, while rate glides over 0.12 s.
constexpr Row kScanner[] = {
    {"rate", "Hz", 1, 12, 7, 0.12},
    {"depth", "ms", 0, 1.5, 0.65, 0},
    kMix,
};

constexpr Row kPlate[] = {
    {"decay", "s", 0.5, 8, 2.4, 0.05},
    {"predelay", "s", 0, 0.15, 0.01, 0},
    {"damping", "", 0, 1, 0.5, 0.05},
    {"damping_hz", "Hz", 1000, 16000, 5000, 0.05},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"width", "", 0, 1, 1, 0.03},
    kMix,
};

constexpr Row kPhaser[] = {
    {"rate", "Hz", 0.02, 10, 0.4, 0.1},
    {"depth", "oct", 0, 6, 3, 0.05},
    {"centre", "Hz", 100, 4000, 700, 0.05},
    {"feedback", "", -0.9, 0.9, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
    kMix,
};

constexpr Row kFlanger[] = {
    {"delay", "ms", 0.1, 10, 2, 0.1},
    {"depth", "", 0, 1, 0.7, 0.05},
    {"rate", "Hz", 0.02, 5, 0.2, 0.1},
    {"feedback", "", -0.95, 0.95, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
    kMix,
};

constexpr Row kSpring[] = {
    {"decay", "s", 0.5, 6, 2, 0.05},
    {"tone", "Hz", 1000, 4500, 4500, 0.03},
    {"drive_db", "dB", 0, 24, 6, 0.03},
    {"width", "", 0, 1, 1, 0.03},
    kMix,
};

constexpr Row kAmp[] = {
    {"drive_db", "dB", 0, 36, 12, 0.03},
    {"bass", "", 0, 1, 0.5, 0.05},
    {"mid", "", 0, 1, 0.5, 0.05},
    {"treble", "", 0, 1, 0.5, 0.05},
    {"sag", "", 0, 1, 0.3, 0.05},
    {"output_db", "dB", -24, 12, 0, 0.02},
    kMix,
};

constexpr Row kCrush[] = {
    {"rate", "Hz", 1000, 48000, 26040, 0.05},
    {"bits", "bits", 1, 24, 12, 0.05},
    {"jitter", "", 0, 1, 0, 0.05},
    kMix,
};

// Fixed lists of the kinds without bands; eq and dynamic_eq are built from
// their band rows.
std::span<const Row> fixed_rows(BlockKind kind) {
  // The returned spans view constant arrays with static lifetime, so they stay valid after the
  // call. The band kinds return an empty span because their length depends on the options.
  switch (kind) {
    case BlockKind::Eq:
    case BlockKind::DynamicEq: return {};
    case BlockKind::Compressor: return kCompressor;
    case BlockKind::Limiter: return kLimiter;
    case BlockKind::Saturation: return kSaturation;
    case BlockKind::Tape: return kTape;
    case BlockKind::NoiseFloor: return kNoiseFloor;
    case BlockKind::Reverb: return kReverb;
    case BlockKind::Impulse: return kImpulse;
    case BlockKind::Delay: return kDelay;
    case BlockKind::Chorus: return kChorus;
    case BlockKind::Width: return kWidth;
    case BlockKind::Gain: return kGain;
    case BlockKind::EnvelopeFilter: return kEnvelopeFilter;
    case BlockKind::Rotary: return kRotary;
    case BlockKind::Motion: return kMotion;
    case BlockKind::Drawbars: return kDrawbars;
    case BlockKind::Motor: return kMotor;
    case BlockKind::Soundboard: return kSoundboard;
    case BlockKind::StringResonance: return kStringResonance;
    case BlockKind::Tremolo: return kTremolo;
    case BlockKind::Transient: return kTransient;
    case BlockKind::Scanner: return kScanner;
    case BlockKind::Plate: return kPlate;
    case BlockKind::Phaser: return kPhaser;
    case BlockKind::Flanger: return kFlanger;
    case BlockKind::Spring: return kSpring;
    case BlockKind::Amp: return kAmp;
    case BlockKind::Crush: return kCrush;
  }
  // A value outside the enumerators ends here, so block_params gives it an empty list, without
  // even a mix.
  return {};
}

// Name and unit are views of string literals, so a descriptor may outlive the row it was made
// from.
ParamDescriptor descriptor(const Row& row, std::optional<uint64_t> band) {
  return ParamDescriptor{band, row.name, row.unit, row.min, row.max, row.def, row.smoothing};
}

// Indexed by the numeric value of BlockKind, so the entries must keep the enumerators' order. A
// missing entry would still compile and leave a zeroed one at the end. Names are unique but type
// words are not: impulse shares the word "reverb" with the reverb kind, so the word alone can't
// tell them apart. Chorus and gain each have a second word.
constexpr BlockKindInfo kKinds[kBlockKindCount] = {
    {BlockKind::Eq, "eq", {"eq", ""}, false},
    {BlockKind::DynamicEq, "dynamic_eq", {"dynamic_eq", ""}, false},
    {BlockKind::Compressor, "compressor", {"compressor", ""}, false},
    {BlockKind::Limiter, "limiter", {"limiter", ""}, false},
    {BlockKind::Saturation, "saturation", {"saturation", ""}, false},
    {BlockKind::Tape, "tape", {"tape", ""}, false},
    {BlockKind::NoiseFloor, "noise_floor", {"noise_floor", ""}, false},
    {BlockKind::Reverb, "reverb", {"reverb", ""}, true},
    {BlockKind::Impulse, "impulse", {"reverb", ""}, true},
    {BlockKind::Delay, "delay", {"delay", ""}, true},
    {BlockKind::Chorus, "chorus", {"chorus", "ensemble"}, true},
    {BlockKind::Width, "width", {"width", ""}, false},
    {BlockKind::Gain, "gain", {"gain", "trim"}, false},
    {BlockKind::EnvelopeFilter, "envelope_filter", {"envelope_filter", ""}, false},
    {BlockKind::Rotary, "rotary", {"rotary", ""}, true},
    {BlockKind::Motion, "motion", {"motion", ""}, false},
    {BlockKind::Drawbars, "drawbars", {"drawbars", ""}, false},
    {BlockKind::Motor, "motor", {"motor", ""}, false},
    {BlockKind::Soundboard, "soundboard", {"soundboard", ""}, false},
    {BlockKind::StringResonance, "string_resonance", {"string_resonance", ""}, true},
    {BlockKind::Tremolo, "tremolo", {"tremolo", ""}, false},
    {BlockKind::Transient, "transient", {"transient", ""}, false},
    {BlockKind::Scanner, "scanner", {"scanner", ""}, false},
    {BlockKind::Plate, "plate", {"plate", ""}, true},
    {BlockKind::Phaser, "phaser", {"phaser", ""}, false},
    {BlockKind::Flanger, "flanger", {"flanger", ""}, false},
    {BlockKind::Spring, "spring", {"spring", ""}, true},
    {BlockKind::Amp, "amp", {"amp", ""}, false},
    {BlockKind::Crush, "crush", {"crush", ""}, false},
};

}  // namespace

const BlockKindInfo& block_kind_info(BlockKind kind) {
  const auto code = static_cast<uint32_t>(kind);
  // A code outside the table falls back to entry 0, eq, which keeps the returned reference valid
  // for each input.
  return kKinds[code < kBlockKindCount ? code : 0];
}

std::vector<ParamDescriptor> block_params(BlockKind kind, const BlockOptions& options) {
  std::vector<ParamDescriptor> out;
  // Reserving the exact count up front means the pushes below never reallocate, as long as both
  // functions agree.
  out.reserve(block_param_count(kind, options));
  if (kind == BlockKind::Eq) {
    // Bands come first, so row r of band b has index 3 * b + r. With two bands, the gain_db of
    // band 1 is index 5 and mix is index 6. With no bands only mix is left.
    for (uint64_t b = 0; b < options.eq_bands.size(); ++b)
      for (const Row& row : kEqBand) out.push_back(descriptor(row, b));
    out.push_back(descriptor(kMix, std::nullopt));
  } else if (kind == BlockKind::DynamicEq) {
    // The shared rows take indexes 0 to 4 and row r of band b has index 5 + 8 * b + r. Two bands
    // fill 5 to 20, and mix is index 21, for a count of 22.
    for (const Row& row : kDynamicEqShared) out.push_back(descriptor(row, std::nullopt));
    for (uint64_t b = 0; b < options.dynamic_bands.size(); ++b)
      for (const Row& row : kDynamicEqBand) out.push_back(descriptor(row, b));
    out.push_back(descriptor(kMix, std::nullopt));
  } else {
    for (const Row& row : fixed_rows(kind)) out.push_back(descriptor(row, std::nullopt));
  }
  return out;
}

uint64_t block_param_count(BlockKind kind, const BlockOptions& options) {
  // The factors 3 and 8 and the added 1 and 6 are written by hand from the band and shared tables
  // above. Adding a row there without changing them here makes the count disagree with the list.
  if (kind == BlockKind::Eq) return 3 * uint64_t(options.eq_bands.size()) + 1;
  if (kind == BlockKind::DynamicEq) return 8 * uint64_t(options.dynamic_bands.size()) + 6;
  return fixed_rows(kind).size();
}

// The result is in frames. The slot delays its dry signal by its own latency before mixing, so a
// wrong value here would make dry and wet comb against each other at partial mixes.
uint64_t block_latency(BlockKind kind, const BlockOptions& options, double rate) {
  switch (kind) {
    case BlockKind::Limiter: {
      // A look-ahead of 1.5 ms, rounded up and at least one frame, plus 15 fixed frames. At 44.1
      // kHz that is 66.15, so 67 + 15 = 82 frames; at 48 kHz it is 72 + 15 = 87.
      const uint64_t look = saturate_cast<uint64_t>(std::ceil(0.0015 * rate));
      return (look > 1 ? look : 1) + 15;
    }
    case BlockKind::Saturation:
      // Factors 2 and 4 cost the same 192 frames; without oversampling there is no delay.
      return options.oversampling == 2 || options.oversampling == 4 ? 192 : 0;
    // This and the amp's figure are fixed frame counts, so their time in seconds shrinks as the
    // rate rises.
    case BlockKind::Flanger: return 8;
    case BlockKind::Amp: return 128;
    default: return 0;
  }
}

bool block_takes_seed(BlockKind kind) {
  // Kinds not listed answer false, so a new kind that needs a seed has to be added here.
  switch (kind) {
    case BlockKind::Tape:
    case BlockKind::NoiseFloor:
    case BlockKind::Reverb:
    case BlockKind::Delay:
    case BlockKind::Rotary:
    case BlockKind::Motion:
    case BlockKind::Crush: return true;
    default: return false;
  }
}

StringResonanceRange string_resonance_range_check(uint8_t lowest, uint8_t highest, uint8_t step) {
  // Requiring highest >= lowest keeps the subtraction below from going negative.
  const bool keys_ok = lowest >= 21 && lowest <= 108 && highest >= 21 && highest <= 108 && highest >= lowest;
  const bool step_ok = step == 1 || step == 2;
  // The step is tested before the division, so a step of 0 is refused without dividing by it.
  // Steps of 1 over keys 28 to 75 give 47, which passes; 28 to 76 gives 48 and is refused.
  if (!keys_ok || !step_ok || (highest - lowest) / step >= 48) return {};
  // The added 1 counts the string on the lowest key: 28 to 75 by 1 holds 48 strings. Division
  // rounds down, so 21 to 108 by 2 gives 87 / 2 = 43, plus 1, or 44 strings.
  return {true, static_cast<uint8_t>((highest - lowest) / step + 1)};
}

}  // namespace vorn
