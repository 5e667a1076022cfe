// The live layer table: the prepared instruments as the note path needs them,
// each owning one of the voice engine's layer slots (entry e owns slot 9 + e).
// Installation and the family preparation run on the host thread while the
// engine is built; note start, live update and legato retarget run on the
// audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "dsp/src/chain/mod.h"
#include "dsp/src/dsp_engine.h"
#include "dsp/src/note_params.h"
#include "instrument/src/chain/live_layer.h"
#include "instrument/src/compile/bus.h"
#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/expr_eval.h"

namespace vorn {

inline constexpr std::uint64_t kLiveLayerCount = 12;
inline constexpr std::uint64_t kLiveFirstSlot = 9;  // voice-engine layer slot of entry 0

inline constexpr std::uint64_t kLiveSlotFree = 2;
inline constexpr std::uint64_t kLiveSlotInUse = 3;

struct LiveLayerEntry {
  std::unique_ptr<LiveLayer> layer;  // none until installed
  std::uint64_t slot = 0;            // voice-engine layer slot
};

struct LiveLayers {
  std::array<std::uint64_t, kLiveLayerCount> slots;  // state word per engine-slot entry
  std::array<LiveLayerEntry, kLiveLayerCount> layers;
  double sample_rate = 0.0;
};

// What installation hands back to the instrument slot.
struct InstalledLayer {
  BusHeadSpec bus;
  std::uint64_t slot = 0;
  Chain chain;
};

LiveLayers live_layers_new(double sample_rate);

// Installs the layer at its own index into the first free engine slot. None
// for a bad index or rate, a refusal of the voice engine, or a layer without
// a chain.
std::optional<InstalledLayer> live_install_layer(LiveLayers& layers, DspEngine& dsp,
                                                 LiveLayer layer);

// The layer installed at index with that generation; null otherwise.
const LiveLayer* live_layer_at(const LiveLayers& layers, std::uint64_t index,
                               std::uint64_t generation = 1) noexcept;

std::uint8_t live_note_start(LiveLayers& layers, DspEngine& dsp, std::uint32_t voice_id,
                             std::uint64_t index, std::uint64_t generation,
                             const NoteRecord& record, const PlayerValues& player) noexcept;
std::uint8_t live_note_update(LiveLayers& layers, DspEngine& dsp, std::uint32_t voice_id,
                              std::uint64_t index, std::uint64_t generation,
                              const NoteRecord& record, const PlayerValues& player) noexcept;
std::uint8_t live_note_retarget(LiveLayers& layers, DspEngine& dsp, std::uint32_t voice_id,
                                std::uint64_t index, std::uint64_t generation,
                                const NoteRecord& record, const PlayerValues& player) noexcept;

// Realize and start for the families that need no context of their own.
std::uint8_t layer_note_dispatch(const LiveLayer& layer, DspEngine& dsp, std::uint32_t voice_id,
                                 const NoteRecord& record, const PlayerValues& player,
                                 std::uint64_t group, std::uint64_t slot) noexcept;

// Prepares the voice engine's banks one document's family plays on.
std::uint8_t dsp_prepare_family(const CompiledInstrument& document, DspEngine& dsp,
                                std::span<const double> host_noise);

}  // namespace vorn
