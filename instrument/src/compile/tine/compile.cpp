/*
 * Turns the JSON of a tine voice into a TineVoiceSpec, whose expression fields are slot indices
 * into the table passed in. tine_compile reads sources, chain and envelope in that order and
 * returns the first Diagnostic it meets. The source list is checked for shape before its entries
 * are indexed, and the chain's order before its blocks are. Smaller readers handle one block each
 * and hand back a struct that tine_compile copies into the spec. Limits that depend on a note's
 * values are left to tine_realize.
 */
#include "instrument/src/compile/tine/compile.h"

#include <array>
#include <string>
#include <utility>

#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr.h"

namespace vorn {
namespace {

// The lower bounds of 1e-6 shut out zero and negative ratios, levels and indices.
constexpr ValueRange ratio_range = value_range(1e-6, 64);
constexpr ValueRange level_range = value_range(1e-6, 4);
constexpr ValueRange hz_range = value_range(0, 100000);
constexpr ValueRange index_range = value_range(1e-6, 1000000);
// Zero is allowed here because one term may add nothing. That the two terms together are above
// zero is checked per note in tine_realize.
constexpr ValueRange index_end_range = value_range(0, 10);

// tine_compile reads chain[0] to chain[7] by position, so moving a word here means moving its
// reader too.
constexpr std::array<std::string_view, 8> chain_words{
    "shaper", "highpass", "gain", "low_shelf", "high_shelf", "lowpass", "delay", "pan"};
constexpr std::array<std::string_view, 4> four_sources{"fm", "oscillator", "oscillator", "noise"};

constexpr const char* sources_message =
    "this voice family's sources are, in order: fm, oscillator (tone), oscillator (bell), "
    "optional oscillator (tonebar), noise (hammer), optional noise with \"start\": \"release\" "
    "(damper)";

Diagnostic unsupported(std::string path, std::string message) {
  return Diagnostic{std::move(path), std::move(message), DiagnosticKind::Unsupported};
}

// For keys without a default: a missing key is an error. Keys that may be left out go through
// expr_read_or_number or json_field_optional instead.
Read<std::uint64_t> read_required(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return expr_read(table, *node, expr_mask_voice, range);
}

// The type word of every source; "" for one that is not an object with a
// string type.
std::vector<std::string> type_words(std::span<const JsonNode> sources) {
  std::vector<std::string> out;
  for (auto& type : block_type_list_read(sources)) out.push_back(type.value_or(""));
  return out;
}

// Compares what shapes the burst and leaves out filter and level, which the damper has of its own.
// An absent seed matches only another absent seed.
bool same_burst(const NoiseSourceSpec& a, const NoiseSourceSpec& b) {
  return a.burst_seconds == b.burst_seconds && a.round_up == b.round_up &&
         a.fade.kind == b.fade.kind && a.fade.value == b.fade.value && a.seed == b.seed;
}

// Carries the FM source from read_fm to tine_compile, which copies it field by field. The index
// sweep runs from index_from to index_to and ends at index_end_a plus index_end_b after the onset.
struct FmSpec {
  std::uint64_t ratio = 0;
  LevelSpec level;
  std::uint64_t modulator_ratio = 0;
  std::uint64_t index_from = 0;
  std::uint64_t index_to = 0;
  std::uint64_t index_end_a = 0;
  std::uint64_t index_end_b = 0;
};

Read<FmSpec> read_fm(ExprTable& table, const JsonNode& node) {
  auto object = json_object_closed(node, {"type", "ratio", "level", "modulator"});
  if (!object) return std::move(object).error();
  FmSpec out;
  auto ratio = expr_read_or_number(table, *object, "ratio", expr_mask_voice, ratio_range, 1);
  if (!ratio) return std::move(ratio).error();
  out.ratio = *ratio;
  auto level_node = json_field_required(*object, "level");
  if (!level_node) return std::move(level_node).error();
  auto level = blocks_read_level(table, *level_node, level_range);
  if (!level) return std::move(level).error();
  out.level = std::move(level).value();
  auto mod_node = json_field_required(*object, "modulator");
  if (!mod_node) return std::move(mod_node).error();
  auto mod = json_object_closed(*mod_node, {"ratio", "index"});
  if (!mod) return std::move(mod).error();
  auto mod_ratio = read_required(table, *mod, "ratio", ratio_range);
  if (!mod_ratio) return std::move(mod_ratio).error();
  out.modulator_ratio = *mod_ratio;
  auto index_node = json_field_required(*mod, "index");
  if (!index_node) return std::move(index_node).error();
  auto index = json_object_closed(*index_node, {"from", "to", "end"});
  if (!index) return std::move(index).error();
  auto from = read_required(table, *index, "from", index_range);
  if (!from) return std::move(from).error();
  out.index_from = *from;
  auto to = read_required(table, *index, "to", index_range);
  if (!to) return std::move(to).error();
  out.index_to = *to;
  auto end_node = json_field_required(*index, "end");
  if (!end_node) return std::move(end_node).error();
  std::vector<JsonNode> terms;
  // The end may be a single value or an array of one or two terms; both forms become a list so the
  // code below treats them alike. An empty array or three terms is refused, which also guarantees
  // that terms[0] exists.
  if (end_node->value->is_array()) {
    auto array = json_array(*end_node);
    if (!array) return std::move(array).error();
    if (array->empty() || array->size() > 2) {
      return Diagnostic{end_node->path, "the index end is one or two terms added to the onset",
                        DiagnosticKind::OutOfRange};
    }
    terms = std::move(array).value();
  } else {
    terms.push_back(*end_node);
  }
  auto a = expr_read(table, terms[0], expr_mask_voice, index_end_range);
  if (!a) return std::move(a).error();
  out.index_end_a = *a;
  if (terms.size() == 2) {
    auto b = expr_read(table, terms[1], expr_mask_voice, index_end_range);
    if (!b) return std::move(b).error();
    out.index_end_b = *b;
  } else {
    // A constant 0 fills the second slot, so tine_realize can add both terms without asking how
    // many were written. An end of 0.2 gives 0.2 + 0, and [0.05, 0.2] gives 0.25.
    out.index_end_b = expr_table_push_constant(table, end_node->path, 0, index_end_range);
  }
  return out;
}

// Reads hammer and damper alike; tine_compile then checks at_release, which must be false for the
// first and true for the second.
Read<NoiseSourceSpec> read_noise(ExprTable& table, const JsonNode& node) {
  return blocks_read_noise(table, node, tine_noise_rules, true);
}

}  // namespace

Read<TineOscillatorSpec> tine_read_oscillator(ExprTable& table, const JsonNode& source) {
  auto object = json_object_closed(source, {"type", "waveform", "ratio", "level"});
  if (!object) return std::move(object).error();
  // The waveform is checked but not kept, since sine_table is the only word accepted and leaving
  // the key out compiles to the same thing.
  if (auto waveform = json_field_optional(*object, "waveform")) {
    auto word = json_word(*waveform, {"sine_table"});
    if (!word) {
      return diagnostic_unsupported_note(std::move(word).error(),
                                         "tine oscillators read the family's sine table");
    }
  }
  TineOscillatorSpec out;
  auto ratio = expr_read_or_number(table, *object, "ratio", expr_mask_voice, ratio_range, 1);
  if (!ratio) return std::move(ratio).error();
  out.ratio = *ratio;
  auto level_node = json_field_required(*object, "level");
  if (!level_node) return std::move(level_node).error();
  auto level = blocks_read_level(table, *level_node, level_range);
  if (!level) return std::move(level).error();
  out.level = std::move(level).value();
  return out;
}

Read<TineShaperSpec> tine_read_shaper(ExprTable& table, const JsonNode& block) {
  // The pickup's keys are listed whatever the curve, so a 'rhodes' shaper that has one reaches the
  // message below, which says where the key belongs.
  auto object = json_object_closed(
      block, {"type", "curve", "oversample", "drive", "offset", "reed", "output"});
  if (!object) return std::move(object).error();
  auto curve_node = json_field_required(*object, "curve");
  if (!curve_node) return std::move(curve_node).error();
  auto curve = json_word(*curve_node, shaper_curve_words);
  if (!curve) return std::move(curve).error();
  // 'tape' has to be turned away here, because the line that sets pickup below takes every word
  // other than 'pickup' as rhodes.
  if (*curve == "tape") {
    return unsupported(curve_node->path,
                       "a tine voice's shaper is the 'rhodes' curve or the 'pickup'");
  }
  TineShaperSpec out;
  out.pickup = *curve == "pickup" ? tine_curve_pickup : tine_curve_rhodes;
  if (out.pickup == tine_curve_rhodes) {
    for (std::string_view key : {"offset", "reed", "output"}) {
      if (auto member = json_field_optional(*object, key)) {
        std::string message = "'";
        message.append(key).append("' belongs to the 'pickup' curve");
        return unsupported(member->path, std::move(message));
      }
    }
  }
  if (auto oversample_node = json_field_optional(*object, "oversample")) {
    // Two steps give two errors: 9 is out of range, while 4 is in range but refused as
    // unsupported. Leaving the key out compiles the same as 2.
    auto oversample = json_uint_in_range(*oversample_node, 1, 8);
    if (!oversample) return std::move(oversample).error();
    if (*oversample != 2)
      return unsupported(oversample_node->path, "only 2x oversampling is compiled");
  }
  auto drive = read_required(table, *object, "drive", value_range(0, 4));
  if (!drive) return std::move(drive).error();
  out.drive = *drive;
  // For rhodes, offset and reed keep their default index 0, which does not mark them as absent, so
  // readers must test the curve first, as tine_realize does. A pickup without an output key stays
  // on flux.
  if (out.pickup == tine_curve_pickup) {
    auto offset = read_required(table, *object, "offset", value_range(0.15, 3));
    if (!offset) return std::move(offset).error();
    out.offset = *offset;
    auto reed = expr_read_or_number(table, *object, "reed", expr_mask_voice, value_range(0, 1), 0);
    if (!reed) return std::move(reed).error();
    out.reed = *reed;
    if (auto output = json_field_optional(*object, "output")) {
      auto word = json_word(*output, {"flux", "emf"});
      if (!word) return std::move(word).error();
      out.output = *word == "emf" ? tine_output_emf : tine_output_flux;
    }
  }
  return out;
}

Read<TineVoiceSpec> tine_compile(ExprTable& table, const JsonObject& voice,
                                 const InstrumentModulators& modulators) {
  auto sources_node = json_field_required(voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  auto sources_read = json_array(*sources_node);
  if (!sources_read) return std::move(sources_read).error();
  const std::vector<JsonNode> sources = std::move(sources_read).value();
  const std::vector<std::string> words = type_words(sources);
  const std::size_t count = words.size();
  // h is the hammer's index, 4 with a tonebar and 3 without. The shortest list, fm, oscillator,
  // oscillator, noise, gives h = 3 and count = h + 1. With both tonebar and damper there are six
  // entries, so h = 4 and count = h + 2.
  const std::size_t h = (count > 3 && words[3] == "oscillator") ? 4 : 3;
  // The count is tested first and && stops when it fails, so a short list is not indexed past its
  // end.
  const bool shape_ok = (count == h + 1 || (count == h + 2 && words[h + 1] == "noise")) &&
                        words[0] == "fm" && words[1] == "oscillator" && words[2] == "oscillator" &&
                        words[h] == "noise";
  if (!shape_ok) {
    // A list of four has the length of the shortest valid shape, so the shared order check gets
    // the first chance to report the error; other lengths get the general message.
    if (count == 4) {
      auto checked = blocks_check_source_order(*sources_node, four_sources);
      if (!checked) return std::move(checked).error();
    }
    return unsupported(sources_node->path, sources_message);
  }

  TineVoiceSpec out;
  auto fm = read_fm(table, sources[0]);
  if (!fm) return std::move(fm).error();
  out.fm_ratio = fm->ratio;
  out.fm_level = fm->level;
  out.modulator_ratio = fm->modulator_ratio;
  out.index_from = fm->index_from;
  out.index_to = fm->index_to;
  out.index_end_a = fm->index_end_a;
  out.index_end_b = fm->index_end_b;

  auto tone = tine_read_oscillator(table, sources[1]);
  if (!tone) return std::move(tone).error();
  out.tone_ratio = tone->ratio;
  out.tone_level = tone->level;
  auto bell = tine_read_oscillator(table, sources[2]);
  if (!bell) return std::move(bell).error();
  out.bell_ratio = bell->ratio;
  out.bell_level = bell->level;

  // The hammer is read before the tonebar although it comes later in the list, so its error is the
  // one reported when both are wrong.
  auto hammer = read_noise(table, sources[h]);
  if (!hammer) return std::move(hammer).error();
  if (hammer->at_release) {
    return unsupported(
        sources[h].path,
        "the hammer (the first noise source) starts at the onset; a damper follows it");
  }
  out.hammer = std::move(hammer).value();

  // Without a tonebar, tonebar_level stays empty, and that is how tine_realize and tine_cost know
  // there is none.
  if (h == 4) {
    auto tonebar = tine_read_oscillator(table, sources[3]);
    if (!tonebar) return std::move(tonebar).error();
    out.tonebar_ratio = tonebar->ratio;
    out.tonebar_level = tonebar->level;
  }

  if (count == h + 2) {
    const JsonNode& node = sources[h + 1];
    auto damper = read_noise(table, node);
    if (!damper) return std::move(damper).error();
    if (!damper->at_release) {
      return unsupported(node.path,
                         "a tine voice's second noise source is its damper: write \"start\": "
                         "\"release\"");
    }
    // The spec keeps only a filter and a level for the damper, so a burst that differs from the
    // hammer's would have nowhere to go.
    if (!same_burst(*damper, out.hammer)) {
      return unsupported(node.path,
                         "the damper replays the hammer's burst: give it the same burst");
    }
    out.damper_present = true;
    out.damper_filter = damper->filter;
    out.damper_level = damper->level;
  }

  auto chain_node = json_field_required(voice, "chain");
  if (!chain_node) return std::move(chain_node).error();
  auto chain_read = blocks_check_chain_order(*chain_node, chain_words);
  if (!chain_read) return std::move(chain_read).error();
  const std::vector<JsonNode> chain = std::move(chain_read).value();

  auto shaper = tine_read_shaper(table, chain[0]);
  if (!shaper) return std::move(shaper).error();
  out.pickup = shaper->pickup;
  out.pickup_offset = shaper->offset;
  out.pickup_reed = shaper->reed;
  out.drive = shaper->drive;
  out.pickup_output = shaper->output;

  auto highpass = blocks_read_biquad(table, chain[1], "highpass", hz_range);
  if (!highpass) return std::move(highpass).error();
  out.highpass = *highpass;
  auto gain = blocks_read_gain(table, chain[2]);
  if (!gain) return std::move(gain).error();
  out.gain = *gain;
  auto low_shelf = blocks_read_biquad(table, chain[3], "low_shelf", hz_range);
  if (!low_shelf) return std::move(low_shelf).error();
  out.low_shelf = *low_shelf;
  auto high_shelf = blocks_read_biquad(table, chain[4], "high_shelf", hz_range);
  if (!high_shelf) return std::move(high_shelf).error();
  out.high_shelf = *high_shelf;

  // The sweep key is listed so that it gets its own message instead of failing as an unknown key.
  // The block is opened here only for that; blocks_read_biquad then reads the same node for the
  // filter's values.
  auto lowpass_object = json_object_closed(chain[5], {"type", "cutoff", "q", "sweep"});
  if (!lowpass_object) return std::move(lowpass_object).error();
  if (auto sweep = json_field_optional(*lowpass_object, "sweep")) {
    return unsupported(sweep->path, "the tine lowpass does not sweep");
  }
  auto lowpass = blocks_read_biquad(table, chain[5], "lowpass", hz_range);
  if (!lowpass) return std::move(lowpass).error();
  out.lowpass = *lowpass;

  auto delay = json_object_closed(chain[6], {"type", "time", "mix"});
  if (!delay) return std::move(delay).error();
  auto time_node = json_field_required(*delay, "time");
  if (!time_node) return std::move(time_node).error();
  // This range holds the base time alone. tine_realize adds the modulator's depth and tests the
  // sum, and it does the same for the pan position below.
  auto time = blocks_read_base_mod(table, *time_node, modulators.names, value_range(0, 0.05));
  if (!time) return std::move(time).error();
  out.delay_time = *time;
  auto mix = read_required(table, *delay, "mix", value_range(0, 4));
  if (!mix) return std::move(mix).error();
  out.delay_mix = *mix;

  auto pan = json_object_closed(chain[7], {"type", "position"});
  if (!pan) return std::move(pan).error();
  auto position_node = json_field_required(*pan, "position");
  if (!position_node) return std::move(position_node).error();
  auto position = blocks_read_base_mod(table, *position_node, modulators.names, value_range(-1, 1));
  if (!position) return std::move(position).error();
  out.pan_position = *position;

  auto envelope_node = json_field_required(voice, "envelope");
  if (!envelope_node) return std::move(envelope_node).error();
  auto envelope = json_object_closed(*envelope_node, {"curve", "level", "release_scale", "lift"});
  if (!envelope) return std::move(envelope).error();
  // release_scale and lift are optional in the spec too: without the first the instrument's
  // release is used unscaled, and without the second the note record keeps its default lift.
  if (auto node = json_field_optional(*envelope, "release_scale")) {
    auto slot = expr_read(table, *node, expr_mask_voice, value_range(0.05, 20));
    if (!slot) return std::move(slot).error();
    out.release_scale = *slot;
  }
  if (auto node = json_field_optional(*envelope, "lift")) {
    auto slot = expr_read(table, *node, expr_mask_voice, value_range(0, 1));
    if (!slot) return std::move(slot).error();
    out.lift = *slot;
  }
  auto curve_node = json_field_required(*envelope, "curve");
  if (!curve_node) return std::move(curve_node).error();
  auto curve = json_word(*curve_node, {"linear", "exponential"});
  if (!curve) return std::move(curve).error();
  // The curve is not stored, since exponential is the only one left after this check. It is also
  // the reason tine_realize demands an attack above 0.
  if (*curve == "linear") {
    return unsupported(curve_node->path, "the tine voice's output envelope is exponential");
  }
  auto level_node = json_field_required(*envelope, "level");
  if (!level_node) return std::move(level_node).error();
  auto level = blocks_read_plain_value(table, *level_node, level_range,
                                       "the envelope level is not modulated");
  if (!level) return std::move(level).error();
  out.envelope_level = *level;

  auto ends = blocks_read_ends(voice);
  if (!ends) return std::move(ends).error();
  auto parameter_start = voice_read_parameter_start(voice, false);
  if (!parameter_start) return std::move(parameter_start).error();

  // delay_time and pan_position refer to modulators by index, so the spec carries the set they
  // point into; tine_realize takes the depths and the LFO table from it.
  out.modulators = modulators;
  return out;
}

}  // namespace vorn
