/*
 * Keeps loaded samples in numbered slots and counts how many readers hold each one. Inserting
 * fills a slot and returns a handle made of its generation and its one-based index, and later
 * calls resolve that handle again, so one whose generation no longer matches finds nothing. A hold
 * needs a live slot, while a release also works on a retired one, so each successful hold has to
 * be paired with one release. The single-handle forms wrap their handle in a pair and go through
 * the pair functions.
 */
#include "dsp/src/piano/resources/resources.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace vorn {
namespace {

// Does not return, so release_one can use the slot and its count straight after its checks.
[[noreturn]] void broken(const char* what) noexcept {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Matches index and generation but not state, so callers test the state themselves.
PianoResourceSlot* slot_of(PianoResources& arena, PianoResourceHandle h) noexcept {
  if (!piano_resource_handle_valid(arena, h)) return nullptr;
  PianoResourceSlot& s = arena.slots[h.index - 1u];
  if (s.generation != h.generation) return nullptr;
  return &s;
}

// Whether a hold of n readers fits on the live slot of `h`.
std::uint8_t can_hold(PianoResources& arena, PianoResourceHandle h, std::uint32_t n) noexcept {
  PianoResourceSlot* s = slot_of(arena, h);
  if (s == nullptr || s->state != kResourceLive) return engine_status(EngineError::NotPrepared);
  // Compares by subtraction because readers + n could wrap. With 4294967294 readers, n = 1 still
  // fits and n = 2 gives Capacity.
  if (s->readers > std::numeric_limits<std::uint32_t>::max() - n) {
    return engine_status(EngineError::Capacity);
  }
  return kEngineOk;
}

void release_one(PianoResources& arena, PianoResourceHandle h) noexcept {
  PianoResourceSlot* s = slot_of(arena, h);
  if (s == nullptr || s->state == kResourceVacant) broken("held piano resource");
  // Without this check the decrement would wrap zero to 4294967295 readers.
  if (s->readers == 0) broken("piano resource reader");
  --s->readers;
}

}  // namespace

PianoResources piano_resources_new() {
  PianoResources arena;
  // Reserving the full capacity lets insert append without moving slots that pointers already
  // refer to.
  arena.slots.reserve(kPianoResourceSlots);
  arena.block.assign(kPianoResourceBlock, 0.0f);
  return arena;
}

std::optional<PianoResourceHandle> piano_resources_insert(PianoResources& arena,
                                                          std::vector<float> left,
                                                          std::optional<std::vector<float>> right,
                                                          double sample_rate, double attack_time,
                                                          std::uint8_t kind_a,
                                                          std::uint8_t kind_b) {
  if (left.empty() || (right && right->size() != left.size())) return std::nullopt;
  std::size_t i = 0;
  while (i < arena.slots.size() && arena.slots[i].state != kResourceVacant) ++i;
  // Reaching the end means no slot is vacant, so the list grows until it hits the cap.
  if (i == arena.slots.size()) {
    if (i == kPianoResourceSlots) return std::nullopt;
    arena.slots.emplace_back();
  }
  PianoResourceSlot& s = arena.slots[i];
  // The length and info are taken before the move below empties left.
  s.length = left.size();
  s.info = SampleInfo{sample_rate, left.size(), right ? 2u : 1u};
  s.left = std::move(left);
  s.right = std::move(right);
  s.kind_a = kind_a;
  s.kind_b = kind_b;
  s.readers = 0;
  s.state = kResourceLive;
  // Skips 0 on wrap, since a handle with generation 0 is invalid. A new slot goes from 0 to 1, and
  // 4294967295 also goes to 1.
  s.generation = s.generation == std::numeric_limits<std::uint32_t>::max() ? 1 : s.generation + 1;
  s.attack_time = attack_time;
  return PianoResourceHandle{s.generation, static_cast<std::uint16_t>(i + 1)};
}

bool piano_resources_retire(PianoResources& arena, PianoResourceHandle handle) noexcept {
  PianoResourceSlot* s = slot_of(arena, handle);
  if (s == nullptr || s->state != kResourceLive) return false;
  // Only the state changes; the audio and the reader count stay for current holders.
  s->state = kResourceRetired;
  return true;
}

std::optional<std::size_t> piano_sample_index_of_set(std::uint8_t root,
                                                     std::uint8_t layer) noexcept {
  if (root < 21 || root > 108 || (root - 21) % 3 != 0) return std::nullopt;
  if (layer != 3 && layer != 7 && layer != 11 && layer != 15) return std::nullopt;
  // Four layers per root: root 24 with layer 7 gives 1 * 4 + 1 = 5, and root 108 with layer 15
  // gives 119, just below kPianoZoneIndex0.
  return std::size_t(root - 21) / 3 * 4 + std::size_t(layer - 3) / 4;
}

const PianoResourceSlot* piano_resources_find_ready(const PianoResources& arena,
                                                    std::uint32_t generation,
                                                    std::uint16_t index) noexcept {
  const PianoResourceSlot* s = piano_resources_get(arena, generation, index);
  // Stricter than piano_resources_get: a retired slot is refused here.
  if (s == nullptr || s->state != kResourceLive || s->kind_a != 0) return nullptr;
  return s;
}

const PianoResourceSlot* piano_resources_find_kind(const PianoResources& arena,
                                                   std::uint32_t generation, std::uint16_t index,
                                                   std::uint8_t kind_a,
                                                   std::uint8_t kind_b) noexcept {
  const PianoResourceSlot* s = piano_resources_get(arena, generation, index);
  if (s == nullptr || s->state != kResourceLive || s->kind_a != kind_a || s->kind_b != kind_b) {
    return nullptr;
  }
  return s;
}

std::uint8_t piano_resources_hold_pair(PianoResources& arena,
                                       const PianoResourceHolds& holds) noexcept {
  // One handle given twice needs room for two readers at once. Two separate checks for one could
  // both pass with a single place left.
  const bool same = holds.first_present && holds.second_present && holds.first == holds.second;
  if (holds.first_present) {
    const std::uint8_t s = can_hold(arena, holds.first, same ? 2 : 1);
    if (s != kEngineOk) return s;
  }
  if (holds.second_present && !same) {
    const std::uint8_t s = can_hold(arena, holds.second, 1);
    if (s != kEngineOk) return s;
  }
  // Counting starts only after both checks pass, so a failure leaves neither slot held.
  if (holds.first_present) ++slot_of(arena, holds.first)->readers;
  if (holds.second_present) ++slot_of(arena, holds.second)->readers;
  return kEngineOk;
}

std::uint8_t piano_resources_hold(PianoResources& arena, std::uint32_t generation,
                                  std::uint16_t index) noexcept {
  PianoResourceHolds holds;
  holds.first_present = true;
  holds.first = {generation, index};
  return piano_resources_hold_pair(arena, holds);
}

void piano_resources_release_pair(PianoResources& arena, const PianoResourceHolds& holds) noexcept {
  if (holds.first_present) release_one(arena, holds.first);
  if (holds.second_present) release_one(arena, holds.second);
}

void piano_resources_release(PianoResources& arena, std::uint32_t generation,
                             std::uint16_t index) noexcept {
  PianoResourceHolds holds;
  holds.first_present = true;
  holds.first = {generation, index};
  piano_resources_release_pair(arena, holds);
}

}  // namespace vorn
