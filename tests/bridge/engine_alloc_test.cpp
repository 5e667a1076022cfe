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

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted(std::size_t size, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  return align > alignof(std::max_align_t)
             ? std::aligned_alloc(align, (size + align - 1) / align * align)
             : std::malloc(size);
}

[[gnu::noinline]] void released(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n, 0); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }
void operator delete(void* p, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::align_val_t) noexcept { released(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { released(p); }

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
