// The engine behind the flat interface: its build (host thread), and the note
// slots, controls and render loop (audio thread). The audio path allocates
// nothing: everything the engine will ever need is built in engine_build.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/src/instrument_bus.h"
#include "bridge/src/note_slots.h"
#include "dsp/src/dsp_engine.h"
#include "instrument/src/chain/params.h"
#include "instrument/src/compile/compiled_instrument.h"
#include "instrument/src/expr_eval.h"
#include "instrument/src/live/live_layers.h"

namespace vorn {

inline constexpr std::uint64_t kInstrumentCapacity = 11;

// One compiled instrument inside the engine: its bus with chain and
// alignment ring, its live chain parameters, player values and note defaults.
struct InstrumentSlot {
  InstrumentBus bus;
  ChainParams chain_params;
  std::uint64_t layer_slot = 0;  // voice-engine layer slot of its live layer
  PlayerValues player{};
  NoteContext note_defaults;  // its last four numbers go into every note
  float controls[5] = {};     // the values last applied
  float defaults[5] = {};     // the table's defaults, applied on a switch
};

struct Engine {
  NoteSlots note_slots;
  LiveLayers layers;
  std::vector<InstrumentSlot> instruments;  // stock-table order
  std::uint8_t sustain[16] = {};            // per channel: pedal down
  std::unique_ptr<DspEngine> dsp;
  std::uint64_t current = 0;
  double bend[16] = {};    // per channel, semitones
  std::uint64_t tail = 0;  // samples left of the render tail
  std::uint32_t latency = 0;
  std::uint32_t voice_counter = 0;  // the last voice id handed out
  float note_peak = 0.0f;           // largest velocity since the render last took it
};

// One instrument document and its five control defaults (0..1).
struct EngineDocument {
  std::string_view text;
  float defaults[5];
};

// What an engine is built from: the family definition that prepares the
// shared tine stage, then the instruments in table order (at most 11).
struct EngineDocuments {
  std::string_view tine_family;
  std::span<const EngineDocument> instruments;
};

// The whole construction from the eleven stock documents; none when the rate
// is refused or any step fails.
std::optional<Engine> engine_build(double sample_rate);
// The same from the given documents.
std::optional<Engine> engine_build_from(double sample_rate, const EngineDocuments& documents);

// How many host-noise values the document's voice asks for.
std::uint64_t host_noise_length(const CompiledInstrument& document, double sample_rate) noexcept;

// Operations the flat interface forwards to; the engine is never null here.
void engine_switch_instrument(Engine& engine, std::uint64_t index);
void engine_apply_controls(Engine& engine, const float (&values)[5]);
void engine_handle_midi(Engine& engine, std::uint8_t status, std::uint8_t data1,
                        std::uint8_t data2);
void engine_note_off(Engine& engine, std::uint8_t channel, bool single, std::uint8_t k);
void engine_process(Engine& engine, float* left, float* right, std::uint32_t n);
void engine_stop_all(Engine& engine);

}  // namespace vorn
