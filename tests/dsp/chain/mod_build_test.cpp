/*
 * Checks what building a chain accepts, which error a bad description yields and what a finished
 * chain contains. A description is a list of blocks, each with a kind, values and options, and
 * building gives either a chain or one error with its code and text. Several descriptions are
 * wrong in two ways at once, because the order of the checks decides which error is reported. The
 * remaining tests read the routes, slots, tails and latencies of built chains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/src/chain/mod.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

using test::build_error;
using test::build_ok;
using test::default_block;
using C = ChainBuildErrorCode;

TEST(ChainBuild, SampleRateBounds) {
  const ChainSpec spec{{default_block(BlockKind::Drawbars)}, 0};
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double rate; bool ok; };
  // Both ends of the range are included. NaN needs its own case because comparisons with it are
  // false, so a test for "too low or too high" alone would let it through.
  const Case cases[] = {{8000, true},     {384000, true},        {44100, true}, {7999.999, false},
                        {384000.5, false}, {nan, false},          {inf, false},  {-48000, false}};
  for (const Case& c : cases) {
    const auto e = build_error(spec, c.rate);
    EXPECT_EQ(!e.has_value(), c.ok) << c.rate;
    if (e) {
      EXPECT_EQ(chain_build_error_message(*e), "chains run at 8-384 kHz");
    }
  }
}

TEST(ChainBuild, BlockCountIsCheckedBeforeAnyBlock) {
  ChainSpec spec;
  spec.blocks.assign(24, default_block(BlockKind::Drawbars));
  const Chain chain = build_ok(spec);
  EXPECT_EQ(chain.slots.size(), 24u);
  // Drawbars take 11 values, and each value gets one route.
  EXPECT_EQ(chain.routes.size(), 24u * 11);

  // The list now holds 25 blocks, and both the first and the last lack a value. Reporting the
  // count rather than block 0 shows that no block was looked at first.
  BlockSpec broken = default_block(BlockKind::Drawbars);
  broken.values.pop_back();
  spec.blocks.push_back(broken);
  spec.blocks[0] = broken;
  const auto e = build_error(spec);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, C::TooManyBlocks);
  EXPECT_EQ(chain_build_error_message(*e), "a chain holds at most 24 blocks");
}

TEST(ChainBuild, EmptyChain) {
  const Chain chain = build_ok(ChainSpec{});
  EXPECT_TRUE(chain.slots.empty());
  EXPECT_TRUE(chain.routes.empty());
  EXPECT_TRUE(chain.tails.empty());
  EXPECT_EQ(chain.total_tail, 0u);
  EXPECT_FALSE(chain.sleeping);
}

// Each case breaks one chain in one way; the first check that fails names
// the error, so later blocks and later checks never get a say.
TEST(ChainBuild, ChecksInTheirOrder) {
  // The building stones below are valid apart from the one thing their name or comment points out,
  // and the cases copy them before breaking more.
  auto drawbars = default_block(BlockKind::Drawbars);
  auto short_eq = default_block(BlockKind::Eq);  // no bands: 1 value, EqBandCount
  auto eq9 = default_block(BlockKind::Eq, [] { BlockOptions o; o.eq_bands.resize(9); return o; }());
  // Takes the block by value, so the shared originals stay intact. The index is not checked and
  // must lie within the block's values.
  auto bad_value = [&](BlockSpec b, size_t j, double v) { b.values[j] = v; return b; };
  // Tracks count from 0 and must be below 8, which makes 8 the lowest number refused.
  auto keyed = [](uint32_t track) {
    BlockOptions o;
    o.key = {KeySourceTag::Track, track};
    return default_block(BlockKind::Compressor, o);
  };
  auto option = [](BlockKind kind, auto set) { BlockOptions o; set(o); return default_block(kind, o); };
  BlockSpec eq_short = short_eq;
  eq_short.values.clear();  // wrong count wins over the missing bands

  struct Case { const char* what; std::vector<BlockSpec> blocks; C code; const char* text; };
  // Values are scanned from the lowest index: with parameters 10 and 3 both bad, 3 is reported
  // although 10 was spoiled first. A bad value also wins over missing EQ bands, as the closing
  // value of 2 shows.
  const Case cases[] = {
      {"wrong count before bad options", {drawbars, eq_short}, C::WrongValueCount,
       "block 1 has the wrong number of values"},
      {"nan value", {drawbars, drawbars, bad_value(drawbars, 0, std::nan(""))}, C::ValueOutOfRange,
       "block 2 parameter 0 is not finite or out of range"},
      {"first bad value wins", {bad_value(bad_value(drawbars, 10, 1.5), 3, -0.001)}, C::ValueOutOfRange,
       "block 0 parameter 3 is not finite or out of range"},
      {"bad value before band count", {bad_value(short_eq, 0, 2)}, C::ValueOutOfRange,
       "block 0 parameter 0 is not finite or out of range"},
      {"key track too high", {keyed(8)}, C::KeyTrackTooHigh, "key track 8 is not below 8"},
      {"key before kind options",
       {[&] { auto b = keyed(9); b.kind = BlockKind::DynamicEq; b.values.assign(6, 0.0); b.values[2] = 20000;
              // A compressor turned into a dynamic EQ needs its six values set by hand. They are
              // filled so that the key track and the missing bands are what is wrong, and the key
              // track must be reported.
              b.values[3] = 0.12; b.values[5] = 1; return b; }()},
       C::KeyTrackTooHigh, "key track 9 is not below 8"},
      {"eq without bands", {short_eq}, C::EqBandCount, "an EQ holds 1-8 bands"},
      {"eq with nine bands", {eq9}, C::EqBandCount, "an EQ holds 1-8 bands"},
      {"dynamic eq without bands", {default_block(BlockKind::DynamicEq)}, C::EqBandCount, "an EQ holds 1-8 bands"},
      {"oversampling 3", {option(BlockKind::Saturation, [](BlockOptions& o) { o.oversampling = 3; })},
       C::OversamplingFactor, "oversampling is 1, 2 or 4"},
      {"string range", {option(BlockKind::StringResonance, [](BlockOptions& o) { o.lowest = 60; o.highest = 59; })},
       C::StringResonanceRange, "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys"},
      {"phaser stages", {option(BlockKind::Phaser, [](BlockOptions& o) { o.stages = 5; })},
       C::BlockOptionRejected, "a phaser has 4, 6 or 8 stages"},
      {"spring count", {option(BlockKind::Spring, [](BlockOptions& o) { o.springs = 4; })},
       C::BlockOptionRejected, "a spring tank has 2 or 3 springs"},
  };
  for (const Case& c : cases) {
    const auto e = build_error(ChainSpec{c.blocks, 0});
    ASSERT_TRUE(e) << c.what;
    // The code and the text are both compared, since the text also carries the block and parameter
    // numbers.
    EXPECT_EQ(e->code, c.code) << c.what;
    EXPECT_EQ(chain_build_error_message(*e), c.text) << c.what;
  }
}

TEST(ChainBuild, ValuesOnTheirBoundsAreAccepted) {
  BlockSpec low = default_block(BlockKind::Drawbars);
  BlockSpec high = low;
  for (double& v : low.values) v = 0.0;
  // The ten levels go up to 4, while the closing mix stops at 1.
  for (size_t j = 0; j < 10; ++j) high.values[j] = 4.0;
  high.values[10] = 1.0;
  const Chain chain = build_ok(ChainSpec{{low, high}, 0});
  ASSERT_EQ(chain.routes.size(), 22u);
  // Routes run through the blocks in order, so a route index is 11 * block + parameter: 11 is the
  // second block's first value and 21 = 11 + 10 is its mix.
  EXPECT_EQ(chain.routes[11].block, 1);
  EXPECT_EQ(chain.routes[11].param, 0);
  EXPECT_EQ(chain.routes[21].param, 10);
  EXPECT_TRUE(chain.routes[21].is_mix);
  EXPECT_FALSE(chain.routes[20].is_mix);
  EXPECT_EQ(chain.routes[20].max, 4.0);
  // Slot 0 was built with a mix of 0. Value and target start equal, so there is nothing to glide
  // at first.
  EXPECT_EQ(chain.slots[0].mix, 0.0);
  EXPECT_EQ(chain.slots[0].mix_target, 0.0);
}

// A kind whose block module is not part of this build is refused by name
// instead of running something that is not that block.
TEST(ChainBuild, KindWithoutBlockModuleIsRefused) {
  for (uint32_t k = 0; k < kBlockKindCount; ++k) {
    const auto kind = static_cast<BlockKind>(k);
    // Kinds that are available are skipped, so a build that has them all runs no checks here.
    if (block_kind_available(kind)) continue;
    BlockOptions o;
    // One band of either sort keeps the EQ kinds from failing on their band count before the
    // missing module is noticed.
    o.eq_bands.resize(1);
    o.dynamic_bands.resize(1);
    const auto e = build_error(ChainSpec{{default_block(BlockKind::Drawbars), default_block(kind, o)}, 0});
    ASSERT_TRUE(e) << k;
    EXPECT_EQ(e->code, C::BlockOptionRejected) << k;
    EXPECT_EQ(chain_build_error_message(*e),
              "the " + std::string(block_kind_info(kind).name) + " block is not available in this build");
  }
}

TEST(ChainBuild, SlotsTailsAndLatency) {
  const Chain chain = build_ok(ChainSpec{{test::with_mix(default_block(BlockKind::Drawbars), 0.4),
                                          default_block(BlockKind::Drawbars)}, 7});
  ASSERT_EQ(chain.slots.size(), 2u);
  const ChainSlot& s = chain.slots[0];
  EXPECT_EQ(s.mix, 0.4);
  EXPECT_EQ(s.mix_target, 0.4);
  // A smoothing time of 30 ms is 1440 samples at 48 kHz, so the mix covers about 1/1440 of the
  // remaining distance per sample.
  EXPECT_EQ(s.mix_coefficient, 1.0 - std::exp(-1.0 / (0.03 * 48000.0)));
  EXPECT_EQ(s.latency, 0u);
  // Without latency the dry signal has nothing to wait for, so no ring is allocated.
  EXPECT_TRUE(s.ring.empty());
  EXPECT_FALSE(s.equal_power);
  EXPECT_EQ(s.wet_gain, 0.0);
  EXPECT_EQ(s.dry_gain, 1.0);
  // NaN equals no mix value, so a comparison with it cannot take the starting gains of 0 and 1 for
  // ones already worked out for a mix of 0.4.
  EXPECT_TRUE(std::isnan(s.gains_mix));
  EXPECT_EQ(chain.tails, (std::vector<uint64_t>{512, 512}));
  EXPECT_EQ(chain.total_tail, 1024u);
  EXPECT_EQ(chain_latency(chain), 0u);
}

TEST(ChainBuild, TotalTailSaturates) {
  // Slots and tails are filled by hand, because the sums need tails close to the largest 64-bit
  // number.
  Chain chain;
  chain.slots.resize(2);
  chain.slots[0].latency = 82;
  chain.slots[1].latency = 128;
  chain.tails = {UINT64_MAX, 5};
  EXPECT_EQ(chain_total_tail(chain), UINT64_MAX);
  // The tails alone still fit here; adding the latencies of 82 + 128 = 210 overflows. A plain sum
  // would wrap round to 9, turning a nearly endless tail into a very short one.
  chain.tails = {UINT64_MAX - 300, 100};
  EXPECT_EQ(chain_total_tail(chain), UINT64_MAX);
  chain.tails = {1000, 5};
  // 1000 + 5 from the tails and 210 from the latencies.
  EXPECT_EQ(chain_total_tail(chain), 1215u);
  EXPECT_EQ(chain_latency(chain), 210u);
}

}  // namespace
}  // namespace vorn
