// The periphery kinds through the runtime: build, latency, tails, sleep,
// stepping and reset.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "dsp/src/chain/block.h"
#include "tests/dsp/chain/chain_test_util.h"

namespace vorn {
namespace {

// Runs eleven block kinds, one at a time, through a single-slot chain and checks latency, tail,
// finite and audible output, sleep and reset. The helper builds one set of options for all of
// them, with one dynamic band and a 2000-sample decaying cosine as the impulse. Within a case the
// same chain serves the whole sequence: tone, silence until it sleeps or the frame limit runs out,
// reset, silence again. The order matters, since each step starts from the state the last one
// left.
BlockSpec periphery_block(BlockKind kind) {
  BlockOptions o;
  o.dynamic_bands = {{0, 0}};
  std::vector<float> h(2000);
  for (size_t i = 0; i < h.size(); ++i)
    h[i] = float(std::exp(-double(i) / 300.0) * std::cos(0.3 * double(i)));
  o.impulse = std::make_shared<const ImpulseSamples>(ImpulseSamples{h, std::nullopt, 48000.0});
  return test::default_block(kind, o);
}

TEST(PeripheryChain, EveryKindBuildsStepsRestsAndResets) {
  struct Case {
    BlockKind kind;
    uint64_t latency;
    bool sleeps;
  };
  const Case cases[] = {
      {BlockKind::Limiter, 87, false},   {BlockKind::DynamicEq, 0, false},
      {BlockKind::Transient, 0, true},   {BlockKind::Crush, 0, false},
      {BlockKind::Amp, 128, false},      {BlockKind::NoiseFloor, 0, false},
      {BlockKind::Flanger, 8, false},    {BlockKind::Spring, 0, false},
      {BlockKind::Soundboard, 0, false}, {BlockKind::StringResonance, 0, false},
      {BlockKind::Impulse, 0, false},
  };
  const KeySignals keys{};
  for (const Case& c : cases) {
    SCOPED_TRACE(block_kind_info(c.kind).name);
    ASSERT_TRUE(block_kind_available(c.kind));
    Chain chain = test::build_ok(ChainSpec{{periphery_block(c.kind)}, 5});
    ASSERT_EQ(chain.slots.size(), 1u);
    EXPECT_EQ(chain_latency(chain), c.latency);
    EXPECT_GT(chain.tails[0], 0u);
    double energy = 0.0;
    for (int i = 0; i < 9600; ++i) {
      // 4800 frames of tone, then 4800 of silence: the energy sum also takes in sound that leaves
      // late, as with the 128 frames of latency in the Amp case.
      const float x = i < 4800 ? 0.3f * std::sin(0.03f * float(i)) : 0.0f;
      const SamplePair y = chain_process(chain, {x, 0.5f * x}, keys);
      ASSERT_TRUE(std::isfinite(y.left) && std::isfinite(y.right)) << i;
      energy += double(y.left) * y.left;
    }
    EXPECT_GT(energy, 0.1);
    // Only a kind that rests lets a quiet chain sleep.
    for (int i = 0; i < 200000 && !chain.sleeping; ++i) chain_process(chain, {0.0f, 0.0f}, keys);
    // A kind with sleeps false has to get through all 200000 silent frames awake, so dozing off
    // too early fails as well.
    EXPECT_EQ(chain.sleeping, c.sleeps);
    chain_reset(chain);
    float after = 0.0f;
    for (int i = 0; i < 4096; ++i)
      after = std::max(after, std::fabs(chain_process(chain, {0.0f, 0.0f}, keys).left));
    EXPECT_EQ(after, 0.0f);  // silence in after a reset: silence out
  }
}

}  // namespace
}  // namespace vorn
