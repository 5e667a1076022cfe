/*
 * Compiles the JSON of a string voice into a StringsVoiceSpec. The layout is fixed: six sources
 * and six chain blocks, each list checked for its order first and then read by position.
 * Expressions go into the shared table while the spec keeps their slots. One SharedModulator
 * passes through the five tone sources, so the spec can hold a single detune modulator for the
 * whole voice. Reading stops at the first failure and returns its Diagnostic, so a mistake in the
 * sources is reported before one in the chain.
 */
#include "instrument/src/compile/strings/compile.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr.h"

namespace vorn {
namespace {

constexpr ValueRange ratio_range = value_range(1e-6, 64);
constexpr ValueRange detune_range = value_range(-2400, 2400);
constexpr ValueRange level_range = value_range(0, 4);
constexpr ValueRange partial_range = value_range(1e-6, 4);
constexpr ValueRange hz_range = value_range(0, 100000);
constexpr ValueRange q_range = value_range(0.0001, 40);

// strings_compile reads by these positions: 0 to 2 are the strings, 3 the body, 4 the partial and
// 5 the noise. Changing the order here means changing the indices there.
constexpr std::array<std::string_view, 6> source_words{"string",     "string",     "string",
                                                       "oscillator", "oscillator", "noise"};
constexpr std::array<std::string_view, 6> chain_words{"lowpass", "amp",        "shaper",
                                                      "gain",    "high_shelf", "highpass"};
constexpr std::array<std::string_view, 4> waveform_words{"sine_table", "sawtooth", "triangle",
                                                         "square"};
// Parallel to waveform_words: the index of the matched word picks the code here, so both must keep
// the same order.
constexpr std::array<std::uint8_t, 4> waveform_codes{strings_wave_sine_table,
                                                     strings_wave_sawtooth,
                                                     strings_wave_triangle, strings_wave_square};

constexpr const char* shared_mod_message =
    "string voices detune every tone source by the same modulator (or none)";

Read<std::uint64_t> read_required(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return expr_read(table, *node, expr_mask_voice, range);
}

// Every tone source must follow the modulator of the first one, or none.
struct SharedModulator {
  // Tells "no source seen yet" from "the first source has no modulator", as modulator is empty in
  // both cases.
  bool set = false;
  std::optional<std::uint64_t> modulator;

  std::optional<Diagnostic> check(const BaseModSpec& detune, const std::string& path) {
    const std::optional<std::uint64_t> mine =
        detune.modulated ? std::optional<std::uint64_t>(detune.modulator) : std::nullopt;
    if (!set) {
      set = true;
      modulator = mine;
      return std::nullopt;
    }
    // Comparing optionals makes a missing modulator differ from a present one: after a first
    // source on modulator 2, another on 2 passes, but one on 3 or on none is refused.
    if (mine != modulator) return Diagnostic{path, shared_mod_message, DiagnosticKind::Unsupported};
    return std::nullopt;
  }
};

// Reads one string source. Unlike an oscillator it must state its detune; the ratio alone has a
// default, 1.
Read<StringSourceSpec> read_string(ExprTable& table, const JsonNode& node,
                                   const InstrumentModulators& modulators,
                                   SharedModulator& shared) {
  auto object = json_object_closed(node, {"type", "ratio", "detune", "level", "saw"});
  if (!object) return std::move(object).error();
  StringSourceSpec out;
  auto ratio = expr_read_or_number(table, *object, "ratio", expr_mask_voice, ratio_range, 1);
  if (!ratio) return std::move(ratio).error();
  out.ratio = *ratio;
  auto detune_node = json_field_required(*object, "detune");
  if (!detune_node) return std::move(detune_node).error();
  auto detune = blocks_read_base_mod(table, *detune_node, modulators.names, detune_range);
  if (!detune) return std::move(detune).error();
  if (auto refused = shared.check(*detune, detune_node->path)) return std::move(*refused);
  // Only the base is kept per string; the modulator lives in shared and reaches the spec once,
  // after the five tone sources are read.
  out.detune = detune->base;
  auto level = read_required(table, *object, "level", level_range);
  if (!level) return std::move(level).error();
  out.level = *level;
  auto saw = read_required(table, *object, "saw", level_range);
  if (!saw) return std::move(saw).error();
  out.saw = *saw;
  return out;
}

// Carries the level as an unread node, because the body and the partial accept different forms of
// it and strings_compile reads each in its own way.
struct OscillatorRead {
  StringsOscillatorSpec spec;
  JsonNode level;
};

Read<OscillatorRead> read_oscillator(ExprTable& table, const JsonNode& node,
                                     const InstrumentModulators& modulators,
                                     SharedModulator& shared) {
  auto object = json_object_closed(node, {"type", "waveform", "ratio", "detune", "level"});
  if (!object) return std::move(object).error();
  StringsOscillatorSpec out;
  if (auto waveform = json_field_optional(*object, "waveform")) {
    auto index = json_word_index(*waveform, waveform_words);
    if (!index) {
      return diagnostic_unsupported_note(std::move(index).error(),
                                         "string oscillators read the prepared tables");
    }
    out.waveform = waveform_codes[*index];
  }
  auto ratio = expr_read_or_number(table, *object, "ratio", expr_mask_voice, ratio_range, 1);
  if (!ratio) return std::move(ratio).error();
  out.ratio = *ratio;
  BaseModSpec detune;
  std::string detune_path = json_member_path(node.path, "detune");
  if (auto detune_node = json_field_optional(*object, "detune")) {
    auto read = blocks_read_base_mod(table, *detune_node, modulators.names, detune_range);
    if (!read) return std::move(read).error();
    detune = *read;
  } else {
    // The spec needs a slot even when detune is absent, so a constant 0 goes into the table under
    // the path the member would have had.
    detune.base = expr_table_push_constant(table, detune_path, 0, detune_range);
  }
  if (auto refused = shared.check(detune, detune_path)) return std::move(*refused);
  out.detune = detune.base;
  auto level = json_field_required(*object, "level");
  if (!level) return std::move(level).error();
  return OscillatorRead{out, std::move(level).value()};
}

// Writes straight into spec and returns an empty value just to signal success. After a failure
// spec may be partly filled, so the caller must drop it, as strings_compile does by returning the
// error.
Read<std::monostate> read_lowpass(ExprTable& table, const JsonNode& block, StringsVoiceSpec& spec) {
  auto object = json_object_closed(block, {"type", "cutoff", "q", "sweep"});
  if (!object) return std::move(object).error();
  // Looked up before the cutoff because it decides the cutoff's range: 10..24000 with a sweep,
  // value_range_audible without.
  const auto sweep_node = json_field_optional(*object, "sweep");
  auto cutoff = read_required(table, *object, "cutoff",
                              sweep_node ? value_range(10, 24000) : value_range_audible);
  if (!cutoff) return std::move(cutoff).error();
  spec.cutoff = *cutoff;
  auto q = expr_read_or_number(table, *object, "q", expr_mask_voice, q_range, 0.707);
  if (!q) return std::move(q).error();
  spec.q = *q;
  if (sweep_node) {
    auto sweep = json_object_closed(*sweep_node, {"from", "to", "duration"});
    if (!sweep) return std::move(sweep).error();
    // The text "cutoff" is the default for either end, so a sweep that gives only "to" and
    // "duration" starts at the cutoff; the duration has no default.
    auto from = expr_read_hz_or_default_text(table, *sweep, "from", expr_mask_sweep, "cutoff");
    if (!from) return std::move(from).error();
    auto to = expr_read_hz_or_default_text(table, *sweep, "to", expr_mask_sweep, "cutoff");
    if (!to) return std::move(to).error();
    auto duration = read_required(table, *sweep, "duration", value_range(0.001, 30));
    if (!duration) return std::move(duration).error();
    // Set only after the three sweep members were read, so a true flag means that the slots below
    // are filled.
    spec.sweep_present = true;
    spec.sweep_from = *from;
    spec.sweep_to = *to;
    spec.sweep_duration = *duration;
  }
  return std::monostate{};
}

}  // namespace

Read<StringsVoiceSpec> strings_compile(ExprTable& table, const JsonObject& voice,
                                       const InstrumentModulators& modulators) {
  auto sources_node = json_field_required(voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  // The fixed indices below rely on this check having returned the six nodes in the order of
  // source_words.
  auto sources_read = blocks_check_source_order(*sources_node, source_words);
  if (!sources_read) return std::move(sources_read).error();
  const std::vector<JsonNode> sources = std::move(sources_read).value();

  StringsVoiceSpec out;
  // One instance serves the five tone sources; the first string sets the modulator that the other
  // four must match.
  SharedModulator shared;
  for (std::size_t i = 0; i < 3; ++i) {
    auto string = read_string(table, sources[i], modulators, shared);
    if (!string) return std::move(string).error();
    out.strings[i] = *string;
  }
  auto body = read_oscillator(table, sources[3], modulators, shared);
  if (!body) return std::move(body).error();
  auto partial = read_oscillator(table, sources[4], modulators, shared);
  if (!partial) return std::move(partial).error();
  out.body = body->spec;
  out.partial = partial->spec;
  out.detune_mod_present = shared.modulator.has_value();
  // The index is also 0 when there is no modulator, so detune_mod_present has to be consulted
  // first.
  out.detune_mod_index = shared.modulator.value_or(0);

  // Caught before expr_read so that a moving level, written as an object, gets this message. The
  // level may still be an expression, evaluated under the voice mask.
  if (body->level.value->is_object()) {
    return Diagnostic{body->level.path,
                      "the body oscillator has a constant level (the partial may move)",
                      DiagnosticKind::Unsupported};
  }
  auto body_level = expr_read(table, body->level, expr_mask_voice, level_range);
  if (!body_level) return std::move(body_level).error();
  out.body_level = *body_level;
  // The partial's level may move, hence the different reader; its range starts just above 0,
  // unlike the body's.
  auto partial_level = blocks_read_level(table, partial->level, partial_range);
  if (!partial_level) return std::move(partial_level).error();
  out.partial_level = std::move(partial_level).value();

  auto noise = blocks_read_noise(table, sources[5], strings_noise_rules, false);
  if (!noise) return std::move(noise).error();
  out.noise = std::move(noise).value();

  auto chain_node = json_field_required(voice, "chain");
  if (!chain_node) return std::move(chain_node).error();
  auto chain_read = blocks_check_chain_order(*chain_node, chain_words);
  if (!chain_read) return std::move(chain_read).error();
  const std::vector<JsonNode> chain = std::move(chain_read).value();

  auto lowpass = read_lowpass(table, chain[0], out);
  if (!lowpass) return std::move(lowpass).error();
  auto amp_object = json_object_closed(chain[1], {"type", "from", "stages"});
  if (!amp_object) return std::move(amp_object).error();
  auto amp = blocks_read_stages(table, *amp_object);
  if (!amp) return std::move(amp).error();
  // blocks_read_stages returns just the stages, so the kind that says which form out.amp holds is
  // set here.
  out.amp.kind = level_stages;
  out.amp.stages = std::move(amp).value();
  auto drive = blocks_read_shaper(table, chain[2], "tape");
  if (!drive) return std::move(drive).error();
  out.drive = *drive;
  auto gain = blocks_read_gain(table, chain[3]);
  if (!gain) return std::move(gain).error();
  out.gain = *gain;
  auto high_shelf = blocks_read_biquad(table, chain[4], "high_shelf", hz_range);
  if (!high_shelf) return std::move(high_shelf).error();
  out.high_shelf = *high_shelf;
  auto highpass = blocks_read_biquad(table, chain[5], "highpass", hz_range);
  if (!highpass) return std::move(highpass).error();
  out.highpass = *highpass;

  auto envelope = voice_read_linear_envelope(table, voice);
  if (!envelope) return std::move(envelope).error();
  out.envelope_level = *envelope;
  // Read only for its diagnostic: a failure stops the compile, while the value is not kept in the
  // spec.
  auto ends = blocks_read_ends(voice);
  if (!ends) return std::move(ends).error();
  out.modulators = modulators;
  auto parameter_start = voice_read_parameter_start(voice, true);
  if (!parameter_start) return std::move(parameter_start).error();
  out.parameter_start = *parameter_start ? 1 : 0;
  return out;
}

}  // namespace vorn
