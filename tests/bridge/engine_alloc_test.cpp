// The engine's audio-thread entry points between a counter's arm and
// disarm: rendering, MIDI, controls and switching must not call the global
// operator new even once. The engine is built before arming.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "bridge/src/engine_interface.h"
#include "tests/bridge/engine_fixture.h"
#include "tests/alloc_counter.h"

namespace vorn {
namespace {

TEST(EngineAudioPath, RenderMidiAndControlsAllocateNothing) {
  const fixture::EngineFixture fx;
  auto built = fx.build(48000.0);
  ASSERT_TRUE(built);
  Engine* e = &*built;
  std::vector<float> left(4096), right(4096);
  double energy = 0.0;
  auto render = [&](std::uint32_t n) {
    engine_render(e, left.data(), right.data(), n);
    for (std::uint32_t i = 0; i < n; ++i) energy += double(left[i]) * left[i];
  };

  allocations.store(0);
  counting.store(true);
  for (std::uint32_t inst = 0; inst < fx.docs.size(); ++inst) {
    engine_set_instrument(e, inst);
    engine_set_controls(e, 0.2f, 0.8f, 0.3f, 0.6f, 0.1f);
    engine_midi(e, 0xE0, 0, 80);
    engine_midi(e, 0xB0, 64, 127);
    for (std::uint8_t k = 40; k < 74; ++k) engine_midi(e, 0x90, k, 90);  // 34 notes: two steals
    render(512);
    engine_set_controls(e, 0.9f, 0.1f, 0.7f, 0.2f, 0.9f);
    for (std::uint8_t k = 40; k < 60; ++k) engine_midi(e, 0x80, k, 0);
    engine_midi(e, 0xB0, 123, 0);
    engine_midi(e, 0xB0, 64, 0);
    render(4096);
    engine_midi(e, 0xB0, 121, 0);
    engine_midi(e, 0xB0, 120, 0);
    engine_midi(e, 0x90, 60, 100);
    render(1000);
  }
  engine_all_notes_off(e);
  engine_set_instrument(e, 0);
  engine_midi(e, 0x90, 60, 100);
  render(100);
  engine_midi(e, 0x80, 60, 0);
  for (int i = 0; i < 140; ++i) render(4096);
  counting.store(false);
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_GT(energy, 1.0);  // the work really sounded
  EXPECT_EQ(e->tail, 0u);
}

}  // namespace
}  // namespace vorn
