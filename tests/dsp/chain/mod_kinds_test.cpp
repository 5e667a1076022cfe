/*
 * Pins the fixed facts about block kinds: parameter order, ranges and defaults, latency, mix law,
 * seeding, the string range check and the wording of build errors. Expected figures are spelled
 * out as literals, so a moved row or changed constant fails here instead of silently shifting the
 * indices that callers use. Many cases are rows of a local array run through one loop, with the
 * kind or the inputs streamed into the failure text. No audio is processed; the calls are plain
 * queries on kinds, options and error values.
 */
#include "dsp/src/chain/mod_kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dsp/src/chain/block.h"
#include "dsp/src/chain/mod_error.h"

namespace vorn {
namespace {

// The bands keep their default contents because the tests depend on how many there are: an Eq band
// adds 3 parameters and a DynamicEq band adds 8. The remaining options stay at their defaults.
BlockOptions bands(size_t eq, size_t dynamic) {
  BlockOptions o;
  o.eq_bands.resize(eq);
  o.dynamic_bands.resize(dynamic);
  return o;
}

// Eq lists its bands one after another and then the mix, so 8 bands give 8 x 3 + 1 = 25 values,
// and no bands leave the mix alone.
TEST(BlockParams, BandCountsAndIndices) {
  EXPECT_EQ(block_params(BlockKind::Eq, bands(0, 0)).size(), 1u);
  const auto eq = block_params(BlockKind::Eq, bands(8, 0));
  ASSERT_EQ(eq.size(), 25u);
  EXPECT_EQ(eq[24].name, "mix");
  EXPECT_FALSE(eq[24].band.has_value());
  // Row r of Eq band b sits at 3b + r, so index 17 is row 2 of band 5.
  EXPECT_EQ(eq[3 * 5 + 2].name, "gain_db");
  EXPECT_EQ(eq[3 * 5 + 2].band, 5u);

  const auto dyn = block_params(BlockKind::DynamicEq, bands(0, 8));
  // DynamicEq puts 5 block-wide rows first, then 8 rows per band, then the mix: 5 + 8 x 8 + 1 =
  // 70. The block-wide rows and the mix carry no band number.
  ASSERT_EQ(dyn.size(), 70u);
  EXPECT_EQ(dyn[69].name, "mix");
  EXPECT_EQ(dyn[4].name, "key_gain_db");
  EXPECT_FALSE(dyn[4].band.has_value());
  EXPECT_EQ(dyn[5].name, "frequency");
  EXPECT_EQ(dyn[5].band, 0u);
  EXPECT_EQ(dyn[5].default_value, 2000.0);
  // Band 1 starts 8 rows after band 0, at 5 + 8 = 13, which makes index 12 the last row of band 0.
  EXPECT_EQ(dyn[13].name, "frequency");
  EXPECT_EQ(dyn[13].band, 1u);
  EXPECT_EQ(dyn[12].name, "gain_db");
}

// Value count and mix default of every kind; the fixed order is what
// documents, routes and live updates all index by.
TEST(BlockParams, EveryKindEndsWithItsMix) {
  struct Case { BlockKind kind; size_t count; double mix_default; };
  const Case cases[] = {
      {BlockKind::Compressor, 12, 1},     {BlockKind::Limiter, 4, 1},      {BlockKind::Saturation, 5, 1},
      {BlockKind::Tape, 12, 1},           {BlockKind::NoiseFloor, 10, 1},  {BlockKind::Reverb, 14, 0.25},
      {BlockKind::Impulse, 6, 0.25},      {BlockKind::Delay, 8, 0.25},     {BlockKind::Chorus, 6, 0.5},
      {BlockKind::Width, 3, 1},           {BlockKind::Gain, 3, 1},         {BlockKind::EnvelopeFilter, 7, 1},
      {BlockKind::Rotary, 14, 1},         {BlockKind::Motion, 8, 1},       {BlockKind::Drawbars, 11, 1},
      {BlockKind::Motor, 7, 1},           {BlockKind::Soundboard, 8, 1},   {BlockKind::StringResonance, 5, 0.25},
      {BlockKind::Tremolo, 5, 1},         {BlockKind::Transient, 5, 1},    {BlockKind::Scanner, 3, 1},
      {BlockKind::Plate, 7, 1},           {BlockKind::Phaser, 6, 1},       {BlockKind::Flanger, 7, 1},
      {BlockKind::Spring, 5, 1},          {BlockKind::Amp, 7, 1},          {BlockKind::Crush, 4, 1},
      {BlockKind::Eq, 4, 1},              {BlockKind::DynamicEq, 14, 1},
  };
  for (const Case& c : cases) {
    // One band of each sort explains the two equaliser counts in the table: 3 + 1 = 4 for Eq and 5
    // + 8 + 1 = 14 for DynamicEq.
    const BlockOptions o = bands(1, 1);
    const auto list = block_params(c.kind, o);
    // A fatal check, because the lines below call back(), which is undefined on an empty list.
    ASSERT_EQ(list.size(), c.count) << int(c.kind);
    // The count is also available without building the list, and the two must agree or indices
    // computed from one would miss in the other.
    EXPECT_EQ(block_param_count(c.kind, o), c.count) << int(c.kind);
    EXPECT_EQ(list.back().name, "mix") << int(c.kind);
    EXPECT_EQ(list.back().default_value, c.mix_default) << int(c.kind);
    EXPECT_EQ(list.back().min, 0.0);
    EXPECT_EQ(list.back().max, 1.0);
    EXPECT_EQ(list.back().smoothing, 0.03);
  }
}

// Whole-table sanity: defaults in range, names unique per scope, and the two
// rows that apply at once.
TEST(BlockParams, TableIsConsistent) {
  // Counts the rows with zero smoothing over all kinds, to be compared with the expected total
  // after the loop.
  int instant = 0;
  for (uint32_t k = 0; k < kBlockKindCount; ++k) {
    const auto kind = static_cast<BlockKind>(k);
    // Looking a kind up must return that kind's own entry, which catches a table whose order has
    // drifted from the enum.
    EXPECT_EQ(block_kind_info(kind).kind, kind);
    // A name has to be unique within its band, not within the block: with two bands, "frequency"
    // appears once under band 0 and once under band 1. Block-wide rows are filed under UINT64_MAX,
    // which no band index here can equal.
    std::set<std::pair<uint64_t, std::string>> seen;
    for (const ParamDescriptor& d : block_params(kind, bands(2, 2))) {
      EXPECT_LE(d.min, d.default_value) << k << " " << d.name;
      EXPECT_GE(d.max, d.default_value) << k << " " << d.name;
      EXPECT_GE(d.smoothing, 0.0);
      EXPECT_TRUE(seen.insert({d.band.value_or(UINT64_MAX), std::string(d.name)}).second) << k << " " << d.name;
      if (d.smoothing == 0.0) {
        ++instant;
        EXPECT_TRUE((kind == BlockKind::Scanner && d.name == "depth") ||
                    (kind == BlockKind::Plate && d.name == "predelay"))
            << k << " " << d.name;
      }
    }
  }
  // The check inside the loop rejects an unexpected instant row; this total also notices when one
  // of the two expected rows gains smoothing.
  EXPECT_EQ(instant, 2);
  // The same name may mean different rows in different kinds.
  EXPECT_EQ(block_params(BlockKind::Compressor, {})[4].max, 3.0);
  EXPECT_EQ(block_params(BlockKind::Limiter, {})[1].max, 1.0);
  EXPECT_EQ(block_params(BlockKind::Transient, {})[3].min, 0.02);
  EXPECT_EQ(block_params(BlockKind::Tape, {})[10].default_value, 30.0);
  EXPECT_EQ(block_params(BlockKind::Crush, {})[0].default_value, 26040.0);
}

// Latency depends on kind, oversampling and sample rate together. Saturation has none at factor 1
// and 192 frames at factors 2 and 4, while the limiter at factor 2 grows with the rate, from 27
// frames at 8 kHz to 87 at 48 kHz.
TEST(BlockKinds, LatencyMixLawAndSeeds) {
  BlockOptions os;
  struct Case { BlockKind kind; uint32_t oversampling; double rate; uint64_t latency; };
  const Case cases[] = {
      {BlockKind::Limiter, 2, 44100, 82},   {BlockKind::Limiter, 2, 48000, 87}, {BlockKind::Limiter, 2, 8000, 27},
      {BlockKind::Saturation, 1, 48000, 0}, {BlockKind::Saturation, 2, 48000, 192},
      {BlockKind::Saturation, 4, 44100, 192}, {BlockKind::Flanger, 2, 48000, 8}, {BlockKind::Amp, 2, 96000, 128},
      {BlockKind::Reverb, 2, 48000, 0},     {BlockKind::Gain, 2, 48000, 0},
  };
  for (const Case& c : cases) {
    // One options object serves all cases; just the oversampling factor changes between them.
    os.oversampling = c.oversampling;
    EXPECT_EQ(block_latency(c.kind, os, c.rate), c.latency) << int(c.kind) << " " << c.rate;
  }

  // Checked in both directions: a kind in the set must report equal power, and a kind outside it
  // must not.
  const std::set<BlockKind> equal_power = {BlockKind::Reverb, BlockKind::Impulse, BlockKind::Delay,
                                           BlockKind::Chorus, BlockKind::Rotary,  BlockKind::StringResonance,
                                           BlockKind::Plate,  BlockKind::Spring};
  for (uint32_t k = 0; k < kBlockKindCount; ++k) {
    const auto kind = static_cast<BlockKind>(k);
    EXPECT_EQ(block_kind_info(kind).equal_power, equal_power.count(kind) == 1) << k;
  }
  EXPECT_EQ(block_kind_info(BlockKind::Gain).words[1], "trim");
  EXPECT_EQ(block_kind_info(BlockKind::Chorus).words[1], "ensemble");
  EXPECT_EQ(block_kind_info(BlockKind::Impulse).words[0], "reverb");

  // The kinds that take a seed, again compared with the full range of kinds so that an addition or
  // a removal shows up.
  const std::set<BlockKind> seeded = {BlockKind::Tape,   BlockKind::NoiseFloor, BlockKind::Reverb, BlockKind::Delay,
                                      BlockKind::Rotary, BlockKind::Motion,     BlockKind::Crush};
  for (uint32_t k = 0; k < kBlockKindCount; ++k)
    EXPECT_EQ(block_takes_seed(BlockKind(k)), seeded.count(BlockKind(k)) == 1) << k;
  // The three values fit a x 0x9e3779b97f4a7c15 + (b + 1) x 0xbf58476d1ce4e5b9 for arguments a and
  // b. The + 1 keeps block_seed(0, 0) from being zero. The products and sums wrap modulo 2^64,
  // which unsigned arithmetic defines.
  EXPECT_EQ(block_seed(0, 0), 0xbf58476d1ce4e5b9ull);
  EXPECT_EQ(block_seed(0, 1), 0xbf58476d1ce4e5b9ull * 2);
  EXPECT_EQ(block_seed(1, 0), 0x9e3779b97f4a7c15ull + 0xbf58476d1ce4e5b9ull);
}

// The string count is (hi - lo) / step + 1 in whole numbers: keys 21-108 in steps of 2 give 43 + 1
// = 44. Keys 28-75 reach the limit of 48 exactly and 28-76 would need 49. Keys below 21 or above
// 108, a reversed range and steps other than 1 or 2 are refused, with a count of 0.
TEST(BlockKinds, StringResonanceRange) {
  struct Case { uint8_t lo, hi, step; bool ok; uint8_t strings; };
  const Case cases[] = {
      {21, 108, 2, true, 44}, {21, 108, 1, false, 0}, {21, 120, 1, false, 0}, {60, 59, 1, false, 0},
      {60, 60, 1, true, 1},   {28, 75, 1, true, 48},  {28, 76, 1, false, 0},  {20, 30, 1, false, 0},
      {30, 40, 3, false, 0},  {30, 40, 0, false, 0},
  };
  for (const Case& c : cases) {
    const auto r = string_resonance_range_check(c.lo, c.hi, c.step);
    // The casts to int matter for the failure text, since a streamed uint8_t prints as a
    // character.
    EXPECT_EQ(r.accepted, c.ok) << int(c.lo) << "-" << int(c.hi) << "/" << int(c.step);
    EXPECT_EQ(r.strings, c.strings);
  }
}

// An error carries a code plus the fields its message needs. The tests fill in the block or track
// by hand; the parameter is left alone, so the range message reads "parameter 0".
TEST(ChainBuildError, Messages) {
  using C = ChainBuildErrorCode;
  ChainBuildError range = chain_error(C::ValueOutOfRange);
  range.block = 2;
  ChainBuildError count = chain_error(C::WrongValueCount);
  count.block = 11;
  ChainBuildError track = chain_error(C::KeyTrackTooHigh);
  track.track = 8;
  // This message comes from the wrapped engine error, whereas chain_error_text carries its own
  // text through unchanged.
  const ChainBuildError dsp = chain_error_dsp(EngineError::InvalidSampleRate);
  struct Case { ChainBuildError e; const char* text; };
  const Case cases[] = {
      {chain_error(C::UnsupportedRate), "chains run at 8-384 kHz"},
      {chain_error(C::TooManyBlocks), "a chain holds at most 24 blocks"},
      {chain_error(C::EqBandCount), "an EQ holds 1-8 bands"},
      {count, "block 11 has the wrong number of values"},
      {range, "block 2 parameter 0 is not finite or out of range"},
      {track, "key track 8 is not below 8"},
      {chain_error(C::SecondTrackKey), "a chain listens to at most one track key"},
      {chain_error(C::StringResonanceRange),
       "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {chain_error(C::UnknownParameter), "unknown parameter"},
      {chain_error(C::OversamplingFactor), "oversampling is 1, 2 or 4"},
      {chain_error_text(C::ImpulseRejected, "the impulse response is silent or not finite"),
       "the impulse response is silent or not finite"},
      {chain_error_text(C::BlockOptionRejected, "a phaser has 4, 6 or 8 stages"), "a phaser has 4, 6 or 8 stages"},
      {dsp, "sample rate must be finite and positive"},
  };
  for (const Case& c : cases) EXPECT_EQ(chain_build_error_message(c.e), c.text) << int(c.e.code);
  // Codes are also handed out as uint8_t statuses by calls such as chain_set_param, so their
  // numeric values must stay put.
  EXPECT_EQ(int(C::DspFailure), 12);
}

}  // namespace
}  // namespace vorn
