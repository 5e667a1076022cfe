/*
 * Checks the outer interface for the calls a host can get wrong: refused sample rates, a null
 * engine and bad render buffers. Most calls here pass a null engine, so the tests pin the argument
 * checks and not the sound. A render without an engine still owes the host silence, but it may
 * write only when both buffers are present and distinct.
 */
#include "bridge/src/engine_interface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorn {
namespace {

// Nothing may unwind out of the interface into the host.
static_assert(noexcept(engine_new(0.0)) && noexcept(engine_free(nullptr)) && noexcept(engine_latency(nullptr)) &&
              noexcept(engine_set_instrument(nullptr, 0)) && noexcept(engine_set_controls(nullptr, 0, 0, 0, 0, 0)) &&
              noexcept(engine_midi(nullptr, 0, 0, 0)) && noexcept(engine_render(nullptr, nullptr, nullptr, 0)) &&
              noexcept(engine_all_notes_off(nullptr)));

// The first two rates lie just outside the accepted range of 22050 to 192000. NaN needs its own
// case because it compares false with both limits.
TEST(EngineInterface, RefusedRatesGiveNoEngine) {
  const double refused[] = {22049.9, 192000.1, 0.0, -48000.0, std::nan(""), INFINITY, -INFINITY};
  for (double rate : refused) EXPECT_EQ(engine_new(rate), nullptr) << rate;
}

TEST(EngineInterface, EveryFunctionAcceptsANullEngine) {
  engine_free(nullptr);
  EXPECT_EQ(engine_latency(nullptr), 0u);
  engine_set_instrument(nullptr, 3);
  engine_set_controls(nullptr, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
  engine_midi(nullptr, 0x90, 60, 100);
  engine_all_notes_off(nullptr);
}

TEST(EngineInterface, RenderChecksItsBuffersFirst) {
  struct Case { const char* what; bool null_left, null_right, aliased; std::uint32_t n; bool zeroed; };
  const Case cases[] = {
      {"valid buffers", false, false, false, 8, true},
      {"partial length", false, false, false, 3, true},
      {"zero length", false, false, false, 0, false},
      {"aliased", false, false, true, 8, false},
      {"null left", true, false, false, 8, false},
      {"null right", false, true, false, 8, false},
  };
  // The buffers start at different nonzero values, so an untouched sample is told apart from a
  // zeroed one. With n = 3, samples 0 to 2 become zero and 3 to 7 keep their start value.
  for (const auto& c : cases) {
    std::vector<float> left(8, 0.25f), right(8, -0.5f);
    float* l = c.null_left ? nullptr : left.data();
    float* r = c.null_right ? nullptr : (c.aliased ? left.data() : right.data());
    engine_render(nullptr, l, r, c.n);
    for (std::uint32_t i = 0; i < 8; ++i) {
      const bool written = c.zeroed && i < c.n;
      EXPECT_EQ(left[i], written ? 0.0f : 0.25f) << c.what << " " << i;
      EXPECT_EQ(right[i], written ? 0.0f : -0.5f) << c.what << " " << i;
    }
  }
}

}  // namespace
}  // namespace vorn
