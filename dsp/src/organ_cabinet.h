// Organ cabinets: a scanner chorus (a modulated delay) feeding a rotary
// cabinet (a crossover into a drum and a horn rotor, each a Doppler delay
// with tremolo and a moving pan), fed mono by tonewheel voices and summed to
// stereo once per frame. The engine's destinations hold the cabinets and the
// selected rotary speed and scanner setting.
// Threads: organ_cabinet_new and organ_cabinet_spec_is_valid on the thread
// that builds the engine; everything else on the audio thread, without
// allocating or locking.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/src/biquad.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/ramp.h"
#include "dsp/src/sample_pair.h"
#include "dsp/src/waveform.h"

namespace vorn {

struct MixDepth {
  double mix = 0.0;    // wet share 0..1
  double depth = 0.0;  // sweep depth, s
};

struct RotorSpec {
  double initial_rate = 0.0;  // Hz
  double ramp = 0.0;          // s to a new rate
  double max_delay = 0.0;     // s, capacity of the rotor's line
  float delay = 0.0f;         // s, centre of the moving delay
  float doppler = 0.0f;       // s of delay swing
  float amplitude = 0.0f;
  float tremolo = 0.0f;
  float width = 0.0f;
};

struct RotorSpeeds {
  double drum = 0.0;  // Hz
  double horn = 0.0;  // Hz
};

inline constexpr uint32_t kScannerOff = 0;
inline constexpr uint32_t kScannerWarm = 1;
inline constexpr uint32_t kScannerWide = 2;
inline constexpr uint32_t kRotarySlow = 0;
inline constexpr uint32_t kRotaryFast = 1;
inline constexpr uint32_t kRotaryStill = 2;
inline constexpr uint32_t kCabinetChoices = 3;  // settings and speeds each

// The compiled scanner chorus and rotary cabinet of an organ bus.
struct OrganCabinetSpec {
  float input_gain = 0.0f;
  float rate = 0.0f;   // scanner rate, Hz
  float delay = 0.0f;  // scanner centre delay, s
  double max_delay = 0.0;
  double ramp = 0.0;   // s to a newly selected setting
  MixDepth initial;
  MixDepth settings[kCabinetChoices];  // off, warm, wide
  uint32_t default_setting = kScannerOff;
  double crossover_frequency = 0.0;
  double crossover_q = 0.0;
  RotorSpec drum;
  RotorSpec horn;
  RotorSpeeds speeds[kCabinetChoices];  // slow, fast, still
  uint32_t default_speed = kRotarySlow;
};

// Every value finite (also in single precision where it is stored or used
// so), positive where it divides, and every swept delay inside its line.
bool organ_cabinet_spec_is_valid(const OrganCabinetSpec& spec) noexcept;

// A delay line read with linear interpolation; a delay of 0 reads the sample
// just written.
struct CabinetDelayLine {
  std::vector<float> buffer;
  uint64_t write = 0;
  float sample_rate = 0.0f;
};

struct OrganCabinet {
  std::optional<uint64_t> started;  // start sample
  WavetableOsc drum_osc;
  WavetableOsc horn_osc;
  WavetableOsc scanner_osc;
  Ramp drum_rate;
  Ramp horn_rate;
  Ramp dry;
  Ramp wet;
  Ramp depth;
  OrganCabinetSpec spec;
  Wavetable wavetable;  // sine set the three oscillators read
  CabinetDelayLine scanner_line;
  CabinetDelayLine drum_line;
  CabinetDelayLine horn_line;
  double sample_rate = 0.0;
  uint64_t clock = 0;  // next sample index processed
  BiquadChannel drum_crossover;
  BiquadChannel horn_crossover;
  float pending = 0.0f;  // what the voices sent this frame
  uint8_t active = 0;
};

// Builds a cabinet for one rate (host thread): InvalidSampleRate outside
// 8000..384000 Hz, InvalidParameter for settings that fail their check. Each
// line holds its max_delay; the crossover is a low-pass (drum) and a
// high-pass (horn) at the settings' frequency and q; the ramps start from the
// initial rates and the initial scanner values.
EngineResult<OrganCabinet> organ_cabinet_new(const OrganCabinetSpec& spec, double sample_rate);

// PreparationAfterStart when started; InvalidParameter for an index of 3 or
// more. Sets the clock to the start and ramps toward the speed and setting.
uint8_t organ_cabinet_start(OrganCabinet& cabinet, uint64_t start, uint32_t speed,
                            uint32_t setting) noexcept;

// One block from the cabinet's clock on. Nothing is written on failure:
// NotPrepared (not started), UnequalChannels, InvalidParameter (clock
// overflow or a non-finite input).
uint8_t organ_cabinet_process(OrganCabinet& cabinet, std::span<const float> input,
                              std::span<float> left, std::span<float> right) noexcept;

struct OrganDestinations {
  std::vector<OrganCabinet> cabinets;
  uint32_t rotary_speed = kRotarySlow;
  uint32_t scanner_setting = kScannerOff;
};

// The destinations over built cabinets, selecting the first one's default
// speed and setting (slow and off without cabinets).
OrganDestinations organ_destinations_new(std::vector<OrganCabinet> cabinets);

// An index of 3 or more is ignored (the previous one stays) and answers
// InvalidParameter. Otherwise every active cabinet ramps to the choice; the
// first failing cabinet's code is returned.
uint8_t organ_destinations_set_rotary_speed(OrganDestinations& d, uint32_t speed) noexcept;
uint8_t organ_destinations_set_scanner(OrganDestinations& d, uint32_t setting) noexcept;

// Starts cabinet `index` at `start` with the current choices unless it is
// already active.
uint8_t organ_destinations_activate(OrganDestinations& d, uint64_t index,
                                    uint64_t start) noexcept;

// Adds one voice sample to a cabinet's pending input.
uint8_t organ_destinations_feed(OrganDestinations& d, uint64_t index, float sample) noexcept;

// One sample of every active cabinet from its pending input, summed. A
// failing cabinet drops its pending input and ends the flush with its code;
// the cabinets after it keep theirs for the next frame.
EngineResult<SamplePair> organ_destinations_flush(OrganDestinations& d) noexcept;

}  // namespace vorn
