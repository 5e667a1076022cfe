// The vocabulary of chain blocks: the 29 kinds with their options, fixed
// latencies and mix laws, and every parameter descriptor. Pure data and pure
// functions; safe on any thread. block_params allocates its result, so it is
// for compile and build time only, never the audio path.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/src/sample_pair.h"

namespace vorn {

enum class BlockKind : uint8_t {
  Eq = 0,
  DynamicEq = 1,
  Compressor = 2,
  Limiter = 3,
  Saturation = 4,
  Tape = 5,
  NoiseFloor = 6,
  Reverb = 7,
  Impulse = 8,
  Delay = 9,
  Chorus = 10,
  Width = 11,
  Gain = 12,
  EnvelopeFilter = 13,
  Rotary = 14,
  Motion = 15,
  Drawbars = 16,
  Motor = 17,
  Soundboard = 18,
  StringResonance = 19,
  Tremolo = 20,
  Transient = 21,
  Scanner = 22,
  Plate = 23,
  Phaser = 24,
  Flanger = 25,
  Spring = 26,
  Amp = 27,
  Crush = 28,
};

inline constexpr uint32_t kBlockKindCount = 29;

// What a compressor or dynamic_eq listens to.
enum class KeySourceTag : uint8_t { Self = 0, Notes = 1, Beat = 2, Track = 3 };

struct KeySource {
  KeySourceTag tag = KeySourceTag::Self;
  uint32_t track = 0;  // meaningful for Track only; chain_build refuses 8 and above
};

// Per-frame key inputs handed to every block step. A track at or beyond the
// list's length reads as silence.
struct KeySignals {
  std::span<const SamplePair> tracks;
  float notes = 0.0f;
  float beat = 0.0f;
};

// Eq band option: shape 0 highpass, 1 lowpass, 2 low_shelf, 3 high_shelf,
// 4 peak, 5 bandpass; slope 12 or 24.
struct EqBandOption {
  uint8_t shape = 4;
  uint8_t slope = 12;
};

// Dynamic eq band option: shape 0 peak, 1 low_shelf, 2 high_shelf; mode 0
// compress, 1 expand.
struct DynamicBandOption {
  uint8_t shape = 0;
  uint8_t mode = 0;
};

// An inline impulse response, shared (never copied) between the compiled
// document and every chain built from it.
struct ImpulseSamples {
  std::vector<float> left;
  std::optional<std::vector<float>> right;
  double rate = 48000.0;
};

// The options of every kind in one plain record; each kind reads only its
// own fields and ignores the rest.
struct BlockOptions {
  std::vector<EqBandOption> eq_bands;             // eq
  std::vector<DynamicBandOption> dynamic_bands;   // dynamic_eq
  KeySource key;                                  // compressor, dynamic_eq
  uint8_t detector = 0;                           // compressor: 0 peak, 1 rms
  uint8_t curve = 0;                              // saturation: 0 tape, 1 tube, 2 transformer
  uint32_t oversampling = 2;                      // saturation: 1, 2 or 4
  std::shared_ptr<const ImpulseSamples> impulse;  // impulse
  uint8_t chorus_mode = 0;                        // chorus: 0 chorus, 1 ensemble
  uint8_t envelope_shape = 0;                     // envelope_filter: 0 lowpass, 1 bandpass
  uint8_t lowest = 28;                            // string_resonance
  uint8_t highest = 75;
  uint8_t step = 1;
  uint8_t stages = 4;         // phaser
  bool through_zero = false;  // flanger
  uint8_t springs = 2;        // spring
  uint8_t cabinet = 0;        // amp: 0 combo, 1 suitcase, 2 bass, 3 none
  uint8_t crush_filter = 0;   // crush: 0 none, 1 sampler
};

struct ParamDescriptor {
  std::optional<uint64_t> band;  // absent for a block-wide parameter
  std::string_view name;
  std::string_view unit;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double smoothing = 0.0;  // seconds; 0 applies a change at once
};

// Static facts of one kind.
struct BlockKindInfo {
  BlockKind kind;
  std::string_view name;                    // the kind's own name, e.g. "impulse"
  std::array<std::string_view, 2> words;    // its "type" words; the second may be empty
  bool equal_power;                         // slot crossfades with cos/sin gains
};

const BlockKindInfo& block_kind_info(BlockKind kind);

// The ordered parameter list of one block, "mix" last. Only the band lists of
// eq and dynamic_eq matter among the options. Never fails.
std::vector<ParamDescriptor> block_params(BlockKind kind, const BlockOptions& options);

// Number of descriptors block_params would return, without allocating.
uint64_t block_param_count(BlockKind kind, const BlockOptions& options);

// Delay of the block's wet output against its input at the chain's rate.
uint64_t block_latency(BlockKind kind, const BlockOptions& options, double rate);

// Whether the kind's constructor takes the block seed (block_seed of
// dsp/src/chain/block.h).
bool block_takes_seed(BlockKind kind);

// A string resonance bank spans keys 21..108, every 1 or 2 keys, 1 to 48
// strings.
struct StringResonanceRange {
  bool accepted = false;
  uint8_t strings = 0;
};
StringResonanceRange string_resonance_range_check(uint8_t lowest, uint8_t highest, uint8_t step);

}  // namespace vorn
