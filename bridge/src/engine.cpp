/*
 * Compiles instrument documents into one voice engine, then turns MIDI and control changes into
 * voice commands and renders the current instrument through its bus. A note slot ties a key to a
 * voice by id: note_on fills the slot, engine_note_off marks it released, and reap frees it once
 * its voice has ended or its deadline has passed. engine.current indexes both the instrument list
 * and the live layers, so the two must keep the same order. In engine_process, drawbar and motor
 * state is first copied from the bus chain to the voice engine, then the voices render, and the
 * bus and the tail fade follow.
 */
#include "bridge/src/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "bridge/src/stock_instruments.h"
#include "dsp/src/numeric.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "instrument/src/live/commands.h"

namespace vorn {

namespace {

// These ids select special handling: the first allows mono legato, the other two get release
// deadlines, and the third also maps its controls to chain axes instead of macros.
constexpr std::string_view kMonoId = "vorn-synth";
constexpr std::string_view kOrganId = "vorn-organ";
constexpr std::string_view kPhaseId = "vorn-phase-77";
// The order is the order of the five control values: values[i] drives the macro named here at i.
constexpr std::string_view kMacroNames[5] = {"pad_x", "pad_y", "k1", "k2", "k3"};
// Highest layer slot for which drawbar and motor entries are touched; both transfers return early
// above it.
constexpr std::uint64_t kLastLayerSlot = 26;

// The test is made against max - a, which can't wrap, whereas testing a + b would come after the
// overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// ---- build ----------------------------------------------------------------

// Host noise is asked for by power-fade noise only.
std::uint64_t noise_length(const NoiseSourceSpec& noise, double sample_rate) noexcept {
  const NoiseBurstKey key = noise_source_key(noise);
  if (key.kind == 1) return 0;
  const double x = key.seconds * sample_rate;
  // The key picks the rounding: 480.5 samples give 481 with round_up and 480 without.
  return saturate_cast<std::uint64_t>(key.round_up ? std::ceil(x) : std::floor(x));
}

// Any failing step returns none, which makes engine_build_from give up the whole engine. The index
// becomes the live layer's index, so callers must pass the position the slot will take in
// engine.instruments.
std::optional<InstrumentSlot> instrument_slot_build(double sample_rate, DspEngine& dsp,
                                                    LiveLayers& layers, std::uint64_t index,
                                                    const EngineDocument& source) {
  auto compiled = instrument_compile_json(source.text);
  if (!compiled.ok()) return std::nullopt;
  CompiledInstrument& document = compiled.value();
  InstrumentSlot s;
  s.player = player_values_defaults(document);
  s.note_defaults =
      controls_defaults_apply(document, NoteContext{60, 0.7, 0, 0.7, 1.0, 1.0, 0.016});
  // A document without chains is refused, because the chain parameters and the bus are built from
  // them.
  if (!document.chains) return std::nullopt;
  s.chain_params = chain_params_new(*document.chains, sample_rate);

  const std::uint64_t n = host_noise_length(document, sample_rate);
  std::vector<double> noise(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    // Keeping the fractional part gives a repeatable sequence in [0, 1), starting 0, 0.618, 0.236,
    // 0.854, so each build at the same rate feeds the layer the same noise.
    const double x = static_cast<double>(k) * 0.618033988749895;
    noise[k] = x - std::floor(x);
  }
  auto layer = layer_prepare_default(index, 1, document, sample_rate, noise);
  if (!layer.ok()) return std::nullopt;
  auto installed = live_install_layer(layers, dsp, std::move(layer.value()));
  if (!installed) return std::nullopt;

  // The installed chain moves into the bus, which owns it from here on; later control changes
  // reach it through s.bus.chain.
  auto bus = instrument_bus_new(installed->bus, sample_rate, std::move(installed->chain));
  if (!bus.ok()) return std::nullopt;
  s.bus = std::move(bus.value);
  s.layer_slot = installed->slot;
  // Controls start equal to the defaults, so engine_apply_controls returns early until a value
  // really differs.
  std::copy(std::begin(source.defaults), std::end(source.defaults), s.controls);
  std::copy(std::begin(source.defaults), std::end(source.defaults), s.defaults);
  return s;
}

}  // namespace

// Only three families can ask for noise. A tonewheel voice without a click, and the families that
// break out of the switch, get 0.
std::uint64_t host_noise_length(const CompiledInstrument& document, double sample_rate) noexcept {
  const CompiledVoice& voice = document.voice;
  switch (voice.family) {
    case VoiceFamily::Tonewheel:
      return voice.tonewheel.click ? noise_length(*voice.tonewheel.click, sample_rate) : 0;
    case VoiceFamily::Tine:
      return noise_length(voice.tine.hammer, sample_rate);
    case VoiceFamily::Strings:
      return noise_length(voice.strings.noise, sample_rate);
    case VoiceFamily::Modal:
    case VoiceFamily::Sampled:
    case VoiceFamily::Resonator:
    case VoiceFamily::Percussion:
      break;
  }
  return 0;
}

std::optional<Engine> engine_build_from(double sample_rate, const EngineDocuments& documents) {
  // Written as a negated range test so that a NaN rate is refused too.
  if (!(sample_rate >= 22050.0 && sample_rate <= 192000.0)) return std::nullopt;
  if (documents.instruments.size() > kInstrumentCapacity) return std::nullopt;
  auto built = dsp_engine_new(sample_rate);
  if (!built.ok()) return std::nullopt;
  Engine engine;
  engine.dsp = std::move(built.value);
  DspEngine& dsp = *engine.dsp;

  dsp.group_count = 1;
  if (dsp_prepare_waveforms(dsp) != kEngineOk) return std::nullopt;
  if (dsp_prepare_resonator(dsp) != kEngineOk) return std::nullopt;
  if (dsp_prepare_bowed(dsp) != kEngineOk) return std::nullopt;
  if (dsp_prepare_partials(dsp) != kEngineOk) return std::nullopt;
  if (dsp_prepare_percussion(dsp) != kEngineOk) return std::nullopt;
  if (dsp_prepare_organ(dsp, std::nullopt) != kEngineOk) return std::nullopt;

  {
    auto family = instrument_compile_json(documents.tine_family);
    if (!family.ok()) return std::nullopt;
    // The shared family stage gets a constant 0.5 for every noise value, unlike the instruments,
    // which get the varying sequence.
    const std::vector<double> neutral(host_noise_length(family.value(), sample_rate), 0.5);
    if (dsp_prepare_family(family.value(), dsp, neutral) != kEngineOk) return std::nullopt;
  }

  engine.layers = live_layers_new(sample_rate);
  // Space for the full capacity is taken once, so adding slots never moves the ones already built.
  engine.instruments.reserve(kInstrumentCapacity);
  for (std::uint64_t i = 0; i < documents.instruments.size(); ++i) {
    auto slot = instrument_slot_build(sample_rate, dsp, engine.layers, i, documents.instruments[i]);
    if (!slot) return std::nullopt;
    engine.instruments.push_back(std::move(*slot));
  }
  // With at least one instrument, instruments[engine.current] is valid from the start, as current
  // begins at 0. The functions below index it without a check.
  if (engine.instruments.empty()) return std::nullopt;

  // Every bus is aligned to the slowest one: latencies of 0, 32 and 64 all become 64. One latency
  // figure then holds for the engine whichever instrument is current.
  std::uint64_t common = 0;
  for (const InstrumentSlot& s : engine.instruments)
    common = std::max(common, instrument_bus_latency(s.bus));
  for (InstrumentSlot& s : engine.instruments) instrument_bus_align(s.bus, common);
  engine.latency = static_cast<std::uint32_t>(std::min<std::uint64_t>(common, 0xFFFFFFFFu));
  return engine;
}

std::optional<Engine> engine_build(double sample_rate) {
  const auto family = builtin_family_json("rhodes");
  if (!family) return std::nullopt;
  EngineDocument docs[kStockInstrumentCount];
  for (std::uint32_t i = 0; i < kStockInstrumentCount; ++i) {
    const StockInstrument& row = stock_instrument(i);
    const auto text = builtin_instrument_json(row.id);
    if (!text) return std::nullopt;
    docs[i].text = *text;
    std::copy(std::begin(row.defaults), std::end(row.defaults), docs[i].defaults);
  }
  return engine_build_from(sample_rate, EngineDocuments{*family, docs});
}

// ---- notes ----------------------------------------------------------------

namespace {

// Null when no live layer sits at the current index; callers must check before reading the
// document.
const CompiledInstrument* current_document(const Engine& engine) noexcept {
  const LiveLayer* layer = live_layer_at(engine.layers, engine.current);
  return layer ? &layer->instrument : nullptr;
}

bool current_is(const Engine& engine, std::string_view id) noexcept {
  const CompiledInstrument* doc = current_document(engine);
  return doc && doc->metadata.id == id;
}

// The first place holding a voice with this id, finished ones included.
const Voice* voice_of(const DspEngine& dsp, std::uint32_t id) noexcept {
  for (const auto& entry : dsp.voices)
    if (entry.voice && entry.id == id) return &*entry.voice;
  return nullptr;
}

// Runs before a note-on looks for a free slot and before each render, so ended notes don't hold
// slots or keep the render tail topped up.
void reap(Engine& engine) noexcept {
  DspEngine& dsp = *engine.dsp;
  for (NoteSlot& s : engine.note_slots) {
    if (!note_slot_occupied(s)) continue;
    const Voice* voice = voice_of(dsp, s.voice_id);
    // A missing voice already counts as done, so the status below is read only through a valid
    // pointer.
    bool done = dsp.clock >= s.deadline || !voice;
    if (!done) {
      const VoiceStatus status = voice_status(*voice);
      done = status.finished != 0 || status.silent != 0;
    }
    if (!done) continue;
    command_kill(dsp, s.voice_id);
    s.kind = kNoteEmpty;
  }
}

// Hands the chain's drawbar levels to the voice engine. Missing, negative or non-finite levels
// leave the earlier entry as it was.
void drawbar_transfer(Engine& engine, const InstrumentSlot& s) noexcept {
  DspEngine& dsp = *engine.dsp;
  const auto levels = chain_drawbar_levels(s.bus.chain);
  if (!levels || s.layer_slot > kLastLayerSlot || !dsp.drawbars) return;
  for (float x : *levels)
    if (!(std::isfinite(x) && x >= 0.0f)) return;
  bool live = false;
  for (const auto& entry : dsp.voices)
    if (entry.voice && entry.voice->layer == s.layer_slot && entry.voice->state != kVoiceFinished)
      live = true;
  DrawbarEntry& e = (*dsp.drawbars)[s.layer_slot];
  std::copy(levels->begin(), levels->end(), std::begin(e.target));
  // With no unfinished voice on this layer the current levels jump straight to the target. While
  // one sounds only the target changes, which avoids a sudden step in its level.
  if (!e.active || !live) std::copy(levels->begin(), levels->end(), std::begin(e.current));
  e.active = 1;
}

void motor_transfer(Engine& engine, const InstrumentSlot& s) noexcept {
  if (s.layer_slot > kLastLayerSlot) return;
  MotorEntry& e = engine.dsp->motors[s.layer_slot];
  const auto m = chain_motor_state(s.bus.chain);
  // A chain without a motor clears the entry, while out-of-range motor values further down keep
  // the last good one.
  if (!m) {
    e = MotorEntry{};
    return;
  }
  if (std::isfinite(m->phase) && std::isfinite(m->rate) && m->rate >= 0.0 && m->depth >= 0.0 &&
      m->depth <= 1.0) {
    // Wraps the phase into one turn: 3.25 becomes 0.25 and -0.25 becomes 0.75.
    e.phase = m->phase - std::floor(m->phase);
    e.rate = m->rate;
    e.depth = static_cast<float>(m->depth);
    e.active = 1;
  }
}

void note_on(Engine& engine, std::uint8_t channel, std::uint8_t k, std::uint8_t v) noexcept {
  DspEngine& dsp = *engine.dsp;
  reap(engine);
  InstrumentSlot& inst = engine.instruments[engine.current];
  NoteRecord record = inst.note_defaults;
  record.key = k;
  record.velocity = static_cast<double>(v) / 127.0;
  record.onset = static_cast<double>(dsp.clock) / dsp.sample_rate;

  bool mono = false;
  if (current_is(engine, kMonoId)) {
    const auto is_mono =
        modal_note_is_mono(*current_document(engine), dsp.sample_rate, record, inst.player);
    // A failed evaluation counts as not mono, so the note still starts as a normal one.
    mono = is_mono.ok() && is_mono.value;
  }
  if (mono) {
    for (NoteSlot& s : engine.note_slots) {
      if (s.kind != kNoteMono || s.channel != channel || s.key_held != 1) continue;
      // Works on a copy so that a failed retarget leaves the slot untouched. Only the key changes:
      // velocity and onset stay those of the note that started the voice.
      NoteRecord r = s.record;
      r.key = k;
      // On failure the search goes on, and if no slot can be retargeted the key starts a voice of
      // its own below.
      if (live_note_retarget(engine.layers, dsp, s.voice_id, engine.current, 1, r, inst.player) !=
          kEngineOk)
        continue;
      note_stack_push(s, k);
      s.record = r;
      s.key = k;
      return;
    }
  }

  std::uint64_t chosen = kNoteSlotCount;
  for (std::uint64_t i = 0; i < kNoteSlotCount; ++i)
    if (!note_slot_occupied(engine.note_slots[i])) {
      chosen = i;
      break;
    }
  // With every slot taken, one sounding note is given up; its voice is killed before the new one
  // starts.
  if (chosen == kNoteSlotCount) chosen = note_slot_pick_victim(engine.note_slots);
  NoteSlot& s = engine.note_slots[chosen];
  if (note_slot_occupied(s)) {
    s.kind = kNoteEmpty;
    command_kill(dsp, s.voice_id);
  }
  const std::uint32_t id = ++engine.voice_counter;
  // Must come before the start, so that the first note of a silent layer begins at the present
  // drawbar levels.
  drawbar_transfer(engine, inst);
  // The slot is marked occupied only after a successful start; on failure it stays empty.
  if (live_note_start(engine.layers, dsp, id, engine.current, 1, record, inst.player) != kEngineOk)
    return;

  s.kind = mono ? kNoteMono : kNoteNormal;
  if (mono) std::fill(std::begin(s.stack), std::end(s.stack), std::uint8_t{0});
  s.stack[0] = k;
  s.stack_len = 1;
  s.deadline = kNoDeadline;
  s.record = record;
  s.voice_id = id;
  s.key_held = 1;
  s.released = 0;
  s.channel = channel;
  s.key = k;
  engine.note_peak = std::max(engine.note_peak, static_cast<float>(v) / 127.0f);
  // The channel's bend is stored even when no note sounds, so a new voice has to be given it here.
  if (engine.bend[channel] != 0.0) command_bend(dsp, id, engine.bend[channel]);
}

void set_sustain(Engine& engine, std::uint8_t channel, bool down) noexcept {
  engine.sustain[channel] = down ? 1 : 0;
  // The voice engine has one sustain flag for all channels, so it stays set while a pedal is down
  // on any of the sixteen.
  bool any = false;
  for (std::uint8_t f : engine.sustain) any = any || f != 0;
  dsp_set_sustain(*engine.dsp, any);
  // The channel's flag must be cleared first, since engine_note_off releases nothing while it is
  // set.
  if (!down) engine_note_off(engine, channel, false, 0);
}

void bend_channel(Engine& engine, std::uint8_t channel, double semitones) noexcept {
  engine.bend[channel] = semitones;
  // Notes held only by the pedal are not yet released and still follow the bend; released notes
  // keep the one they had.
  for (const NoteSlot& s : engine.note_slots)
    if (note_slot_occupied(s) && s.channel == channel && !s.released)
      command_bend(*engine.dsp, s.voice_id, semitones);
}

}  // namespace

// With single set, one key is lifted first. Without it no key is looked up, and the call just
// releases the channel's notes whose keys are already up.
void engine_note_off(Engine& engine, std::uint8_t channel, bool single, std::uint8_t k) {
  DspEngine& dsp = *engine.dsp;
  if (single) {
    const auto found = note_slot_find_held(engine.note_slots, channel, k, 0);
    if (found) {
      NoteSlot& s = engine.note_slots[*found];
      // A mono note lives on while other keys are held. With 60, 64 and 67 stacked, lifting 67
      // returns the voice to 64, while lifting 60 leaves 67 sounding.
      if (s.kind == kNoteMono && note_stack_remove(s, k) && s.stack_len > 0) {
        const std::uint8_t top = s.stack[s.stack_len - 1];
        if (top != s.key) {
          s.key = top;
          s.record.key = top;
          live_note_retarget(engine.layers, dsp, s.voice_id, engine.current, 1, s.record,
                             engine.instruments[engine.current].player);
        }
        return;
      }
      s.key_held = 0;
    }
  }
  // With the pedal down the key is only marked as up; set_sustain calls back here to release the
  // note when the pedal rises.
  if (engine.sustain[channel] != 0) return;
  const CompiledInstrument* doc = current_document(engine);
  const bool deadlines = doc && (doc->metadata.id == kOrganId || doc->metadata.id == kPhaseId);
  for (NoteSlot& s : engine.note_slots) {
    if (!note_slot_occupied(s) || s.channel != channel || s.key_held != 0 || s.released != 0)
      continue;
    s.released = 1;
    if (deadlines) {
      const auto seconds =
          release_seconds_eval(doc->expressions, doc->controls.release_seconds, s.record.release);
      // Adds a 0.1 s margin to the release: 0.4 s gives 0.5 s, or 24000 samples at 48 kHz, after
      // which reap kills the voice. If the release can't be evaluated, 1.1 s is used.
      const double wait = seconds ? *seconds + 0.1 : 1.1;
      s.deadline = saturating_add(dsp.clock,
                                  saturate_cast<std::uint64_t>(std::ceil(wait * dsp.sample_rate)));
    }
    command_release(dsp, s.voice_id);
  }
}

void engine_handle_midi(Engine& engine, std::uint8_t status, std::uint8_t data1,
                        std::uint8_t data2) {
  // Drops malformed data bytes and system messages, which carry no channel in their low four bits.
  if (data1 > 127 || data2 > 127 || status < 0x80 || status >= 0xF0) return;
  const std::uint8_t channel = status & 0x0F;
  switch (status & 0xF0) {
    case 0x90:
      // A note-on with velocity 0 is a note-off in MIDI and falls through to that case.
      if (data2 > 0) {
        note_on(engine, channel, data1, data2);
        return;
      }
      [[fallthrough]];
    case 0x80:
      engine_note_off(engine, channel, true, data1);
      return;
    case 0xB0:
      switch (data1) {
        case 64:
          set_sustain(engine, channel, data2 >= 64);
          return;
        case 121:
          set_sustain(engine, channel, false);
          bend_channel(engine, channel, 0.0);
          return;
        case 120:
          // This stops the notes of all channels, not just the one addressed.
          engine_stop_all(engine);
          return;
        case 123:
          // Keys are only marked as up here, so a pressed pedal still holds the notes after this
          // message.
          for (NoteSlot& s : engine.note_slots)
            if (note_slot_occupied(s) && s.channel == channel) s.key_held = 0;
          engine_note_off(engine, channel, false, 0);
          return;
        default:
          return;
      }
    case 0xE0:
      bend_channel(engine, channel, pitch_bend_semitones(data1, data2));
      return;
    default:
      return;
  }
}

void engine_stop_all(Engine& engine) {
  DspEngine& dsp = *engine.dsp;
  for (NoteSlot& s : engine.note_slots) {
    if (!note_slot_occupied(s)) continue;
    command_kill(dsp, s.voice_id);
    s.kind = kNoteEmpty;
  }
  dsp_set_sustain(dsp, false);
  std::fill(std::begin(engine.sustain), std::end(engine.sustain), std::uint8_t{0});
  engine.note_peak = 0.0f;
  std::fill(std::begin(engine.bend), std::end(engine.bend), 0.0);
  engine.tail = 0;
  // Only the current bus is reset, so a switch has to call this before it changes engine.current.
  instrument_bus_reset(engine.instruments[engine.current].bus);
}

// ---- controls -------------------------------------------------------------

void engine_switch_instrument(Engine& engine, std::uint64_t index) {
  if (index >= engine.instruments.size() || index == engine.current) return;
  engine_stop_all(engine);
  engine.current = index;
  const InstrumentSlot& s = engine.instruments[index];
  float defaults[5];
  std::copy(std::begin(s.defaults), std::end(s.defaults), defaults);
  engine_apply_controls(engine, defaults);
}

// All five values are checked before any is stored, so a single NaN or infinity rejects the whole
// set.
void engine_apply_controls(Engine& engine, const float (&values)[5]) {
  InstrumentSlot& s = engine.instruments[engine.current];
  bool same = true;
  for (int i = 0; i < 5; ++i) {
    if (!std::isfinite(values[i])) return;
    same = same && values[i] == s.controls[i];
  }
  if (same) return;
  float v[5];
  for (int i = 0; i < 5; ++i) v[i] = std::clamp(values[i], 0.0f, 1.0f);
  std::copy(std::begin(v), std::end(v), s.controls);

  const LiveLayer* layer = live_layer_at(engine.layers, engine.current);
  if (!layer || !layer->instrument.chains) return;
  const CompiledInstrument& doc = layer->instrument;
  const CompiledChains& chains = *doc.chains;
  if (doc.metadata.id == kPhaseId) {
    chain_params_set_axes(s.chain_params, chains, 0, v[0], v[1]);
    chain_params_set_axes(s.chain_params, chains, 1, v[2], v[3]);
    // Two straight pieces that meet at 0.5: 0 gives 0.05, 0.5 gives 0.7 and 1 gives 1.2. Sounding
    // notes keep the release in their own record; only later notes take this one.
    const double r = v[4] <= 0.5f ? 1.3 * v[4] + 0.05 : v[4] + 0.2;
    s.note_defaults.release = r;
  } else {
    for (int i = 0; i < 5; ++i) {
      // Only declared names: an unknown one would build an error record here.
      bool declared = false;
      for (const MacroSpec& m : doc.macros) declared = declared || m.name == kMacroNames[i];
      if (declared) player_set_macro(doc, s.player, kMacroNames[i], v[i]);
    }
    // The chain takes eight macros at once, so those not driven by the controls are passed on with
    // their present player values.
    std::array<double, 8> macros;
    std::copy(s.player.begin() + player_macro0, s.player.begin() + player_macro0 + 8,
              macros.begin());
    chain_params_set_macros(s.chain_params, chains, macros);
  }
  chain_params_sync(s.chain_params, s.bus.chain);
  // Released notes are still occupied and are updated too, so a fading note follows the controls.
  for (const NoteSlot& n : engine.note_slots)
    if (note_slot_occupied(n))
      live_note_update(engine.layers, *engine.dsp, n.voice_id, engine.current, 1, n.record,
                       s.player);
}

// ---- render ---------------------------------------------------------------

void engine_process(Engine& engine, float* left, float* right, std::uint32_t n) {
  DspEngine& dsp = *engine.dsp;
  reap(engine);
  InstrumentSlot& s = engine.instruments[engine.current];
  bool occupied = false;
  for (const NoteSlot& slot : engine.note_slots) occupied = occupied || note_slot_occupied(slot);
  // Once the tail has run out, silence is written without calling the voice engine or the bus.
  if (!occupied && engine.tail == 0) {
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    return;
  }
  // Refilled in each block with an occupied slot, so the ten seconds, 480000 samples at 48 kHz,
  // count only from when the last slot is freed.
  if (occupied) engine.tail = saturate_cast<std::uint64_t>(10.0 * dsp.sample_rate);
  drawbar_transfer(engine, s);
  motor_transfer(engine, s);

  const std::uint64_t tail = engine.tail;
  const std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, tail));
  dsp.horizon = dsp.clock + frames;
  // A non-finite voice sample would poison the low-pass, compressor and
  // chain states: it is treated like a failed frame, before the bus.
  if (dsp_render_block(dsp, left, right, frames) != frames) {
    engine_stop_all(engine);
    std::fill(left, left + n, 0.0f);
    std::fill(right, right + n, 0.0f);
    return;
  }

  const float fade = static_cast<float>(saturate_cast<std::uint64_t>(0.025 * dsp.sample_rate));
  const float peak = engine.note_peak;
  // An empty block leaves the peak in place, so the next block with frames still passes it to the
  // bus.
  if (frames > 0) engine.note_peak = 0.0f;
  instrument_bus_block(s.bus, left, right, frames, KeySignals{{}, peak, 0.0f}, KeySignals{});
  for (std::uint32_t k = 0; k < frames; ++k) {
    // Over the last 25 ms, 1200 samples at 48 kHz, the gain falls linearly and ends at 1/1200.
    // Limiting comes before the gain, so the fade also acts on samples that were clipped.
    const float rem = static_cast<float>(tail - k);
    const float g = rem < fade ? rem / fade : 1.0f;
    left[k] = g * std::min(1.0f, std::max(-1.0f, left[k]));
    right[k] = g * std::min(1.0f, std::max(-1.0f, right[k]));
  }
  engine.tail = tail - frames;
  // The tail ends within this block: with 100 samples left and n of 128, 100 are rendered and 28
  // zeroed. The reset keeps old bus state out of the next note.
  if (tail <= n) {
    instrument_bus_reset(s.bus);
    std::fill(left + frames, left + n, 0.0f);
    std::fill(right + frames, right + n, 0.0f);
  }
}

}  // namespace vorn
