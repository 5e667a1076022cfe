// The instrument bus on its own: latency alignment, the low-pass and the
// reset, over a plain gain chain.
#include "bridge/src/instrument_bus.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <numbers>
#include <variant>
#include <vector>

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// Builds a chain of one gain block. The values are pushed in the order of the block's descriptors,
// since the block holds them by position and not by name.
Chain gain_chain() {
  ChainSpec spec;
  BlockSpec b;
  b.kind = BlockKind::Gain;
  for (const ParamDescriptor& d : block_params(b.kind, b.options))
    b.values.push_back(d.default_value);
  spec.blocks.push_back(b);
  auto built = chain_build(spec, kRate);
  EXPECT_TRUE(std::holds_alternative<Chain>(built));
  return std::get<Chain>(std::move(built));
}

// An empty lowpass leaves the filter off; the gain and the compressor are the same in all the
// tests.
BusHeadSpec head(std::optional<double> lowpass) {
  BusHeadSpec h;
  h.lowpass = lowpass;
  h.gain = 0.5;
  h.compressor = {-14.0f, 12.0f, 2.0f, 0.025f, 0.2f};
  return h;
}

TEST(InstrumentBus, RingBringsTheBusToTheCommonLatency) {
  auto bus = instrument_bus_new(head(std::nullopt), kRate, gain_chain());
  ASSERT_TRUE(bus.ok());
  EXPECT_EQ(bus.value.lowpass_on, 0u);
  const std::uint64_t own = instrument_bus_latency(bus.value);
  EXPECT_EQ(own, 288u);  // the compressor's 6 ms look-ahead; the gain chain adds none
  // The bus already delays by 288 frames, so a target of 325 leaves 37 for the ring.
  instrument_bus_align(bus.value, own + 37);
  EXPECT_EQ(bus.value.ring.size(), 37u);
  std::int64_t first = -1;
  for (int i = 0; i < 1000; ++i) {
    // A single impulse with opposite signs marks the delay by its first nonzero output, and the
    // sign on the right shows that the channels stay apart.
    const float x = i == 0 ? 0.1f : 0.0f;
    const SamplePair out = instrument_bus_frame(bus.value, {x, -x}, KeySignals{});
    if (first < 0 && out.left != 0.0f) {
      first = i;
      EXPECT_LT(out.right, 0.0f);
    }
  }
  EXPECT_EQ(first, static_cast<std::int64_t>(own + 37));
}

TEST(InstrumentBus, LowPassFiltersBothChannelsAlikeAndResetClearsEverything) {
  auto built = instrument_bus_new(head(1000.0), kRate, gain_chain());
  ASSERT_TRUE(built.ok());
  InstrumentBus& bus = built.value;
  EXPECT_EQ(bus.lowpass_on, 1u);
  EXPECT_EQ(bus.lowpass_left.b0, bus.lowpass_right.b0);
  EXPECT_EQ(bus.lowpass_left.a1, bus.lowpass_right.a1);
  // Steady-state level of a sine through the bus, after the look-ahead.
  auto level = [&](double hz) {
    // Starting from a reset keeps the second measurement free of what the first left in the filter
    // and the look-ahead.
    instrument_bus_reset(bus);
    double peak = 0.0;
    for (int i = 0; i < 9600; ++i) {
      const float x = static_cast<float>(0.05 * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
      const SamplePair out = instrument_bus_frame(bus, {x, x}, KeySignals{});
      EXPECT_EQ(out.left, out.right);
      // The peak is taken after 0.1 s, well past the 288 frames of look-ahead and the filter's
      // settling.
      if (i > 4800) peak = std::max(peak, static_cast<double>(std::fabs(out.left)));
    }
    return peak;
  };
  const double low = level(100.0);
  const double high = level(10000.0);
  EXPECT_GT(low, 0.02);
  // From 1 kHz to 10 kHz is about 3.3 octaves, or 40 dB at 12 dB each, a factor of 0.01; the limit
  // of 0.02 leaves room.
  EXPECT_LT(high, low * 0.02);  // two octaves and more above a 12 dB/octave cutoff

  // Follows a loud passage with silence for more frames than the look-ahead holds, so any sample
  // the reset left behind would come out here.
  instrument_bus_reset(bus);
  for (int i = 0; i < 2000; ++i) {
    const SamplePair out = instrument_bus_frame(bus, {}, KeySignals{});
    ASSERT_EQ(out.left, 0.0f);
    ASSERT_EQ(out.right, 0.0f);
  }
}

// Runs one bus frame by frame and a twin by blocks over the same input. Both keep their state from
// block to block, so a difference in carried state shows up later in the run.
TEST(InstrumentBus, BlockEqualsFrameByFrameBitForBit) {
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  for (std::optional<double> lowpass : {std::optional<double>{}, std::optional<double>{3000.0}}) {
    for (std::uint32_t block : {1u, 31u, 128u, 512u}) {
      auto a = instrument_bus_new(head(lowpass), kRate, gain_chain());
      auto b = instrument_bus_new(head(lowpass), kRate, gain_chain());
      ASSERT_TRUE(a.ok() && b.ok());
      instrument_bus_align(a.value, instrument_bus_latency(a.value) + 17);
      instrument_bus_align(b.value, instrument_bus_latency(b.value) + 17);
      std::vector<float> l(block), r(block);
      for (int done = 0; done < 12000; done += int(block)) {
        for (std::uint32_t k = 0; k < block; ++k) {
          const int i = done + int(k);
          // The level changes every 1500 frames, quiet first, and 1500 is no multiple of 31, 128
          // or 512, so for those sizes changes also fall inside blocks.
          const double loud = (i / 1500) % 2 ? 1.8 : 0.1;  // bursts across threshold and knee
          l[k] = static_cast<float>(loud * std::sin(0.037 * i));
          r[k] = static_cast<float>(loud * std::sin(0.051 * i));
        }
        // These signals belong to the first frame of each block only; the loop for the reference
        // bus passes them at k = 0 and empty ones after that.
        const KeySignals first{{}, 0.7f, 0.0f};
        std::vector<SamplePair> want(block);
        for (std::uint32_t k = 0; k < block; ++k)
          want[k] = instrument_bus_frame(a.value, {l[k], r[k]}, k == 0 ? first : KeySignals{});
        // The block call works in place, so the reference output has to be computed before l and r
        // are overwritten.
        instrument_bus_block(b.value, l.data(), r.data(), block, first, KeySignals{});
        for (std::uint32_t k = 0; k < block; ++k) {
          // Comparing bits is stricter than comparing floats, as it also tells +0 from -0.
          ASSERT_EQ(bits(l[k]), bits(want[k].left)) << block << " " << done + int(k);
          ASSERT_EQ(bits(r[k]), bits(want[k].right)) << block << " " << done + int(k);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn
