// Chains of one modulation kind fall asleep after their input stops, keep
// their oscillators turning while asleep, and wake on the next sound.
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/src/chain/mod.h"
#include "tests/dsp/chain/chain_test_util.h"
#include "tests/dsp/chain/flush_denormals.h"

namespace vorn {
namespace {

TEST(ModulationKinds, SleepWithinTheirTailAndWake) {
  struct Case {
    BlockKind kind;
    uint32_t per_bar;  // index of a value to set to 1, or 0 for none
  };
  const Case cases[] = {{BlockKind::Rotary, 0}, {BlockKind::Motor, 0}, {BlockKind::Motor, 5}};
  test::ScopedFlushDenormals ftz;
  for (const Case& c : cases) {
    BlockSpec b = test::default_block(c.kind);
    if (c.per_bar != 0) b.values[c.per_bar] = 1.0;
    Chain chain = test::build_ok(ChainSpec{{b}, 3});
    for (int i = 0; i < 2000; ++i)
      chain_process(chain, {float(std::sin(0.1 * i)), 0.2f}, KeySignals{});
    uint64_t frames = 0;
    while (!chain.sleeping && frames < 48000) {
      chain_process(chain, {0.0f, 0.0f}, KeySignals{});
      ++frames;
    }
    EXPECT_TRUE(chain.sleeping) << int(c.kind);
    EXPECT_LE(frames, 2 * chain.total_tail) << int(c.kind);
    bool sound = false;
    for (int i = 0; i < 8; ++i)
      sound = sound || chain_process(chain, {0.5f, 0.5f}, KeySignals{}).left != 0.0f;
    EXPECT_FALSE(chain.sleeping);
    EXPECT_TRUE(sound) << int(c.kind);
  }
}

}  // namespace
}  // namespace vorn
