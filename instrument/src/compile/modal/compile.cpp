/*
 * Reads a voice section of the modal family into one ModalVoiceSpec. modal_compile takes the
 * sources, the chain, the envelope, the ending rule and the parameter start in that order. Numbers
 * that may be expressions go through the shared ExprTable, and the spec keeps the slot numbers
 * that come back; words and the drop rule are stored directly. The spec also serves as memory
 * between steps: a knock, drift, partials, bowed source, ladder, tremolo or pan already set in it
 * is how a second one is found. The first failure returns its Diagnostic and the unfinished spec
 * is discarded.
 */
#include "instrument/src/compile/modal/compile.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "instrument/src/compile/voice_readers.h"
#include "instrument/src/expr.h"

namespace vorn {
namespace {

// A word's position is the waveform code stored in the mode, so "sine" is 0 and "square" is 4.
// Reordering the list changes the meaning of the codes.
constexpr std::array<std::string_view, 5> waveform_words{"sine", "sine_table", "sawtooth",
                                                         "triangle", "square"};
// The lower bound is above zero, so a q of 0 is refused.
constexpr ValueRange q_range = value_range(0.0001, 40);

// The range and the mask of permitted variables are passed on to expr_read. A missing key is
// reported before any expression is read.
Read<std::uint64_t> read_required(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range, std::uint32_t mask = expr_mask_voice) {
  auto node = json_field_required(object, key);
  if (!node) return std::move(node).error();
  return expr_read(table, *node, mask, range);
}

// Gives a slot number whether the key is present or not, so the fields read this way need no
// separate "absent" state.
Read<std::uint64_t> read_optional(ExprTable& table, const JsonObject& object, std::string_view key,
                                  const ValueRange& range, double default_value) {
  return expr_read_or_number(table, object, key, expr_mask_voice, range, default_value);
}

Diagnostic unsupported(const JsonNode& node, std::string_view message) {
  return Diagnostic{node.path, std::string(message), DiagnosticKind::Unsupported};
}

// All three fields are required. The spec is filled after the last read has succeeded, and the
// order of the reads decides which fault is reported when several are wrong.
Read<ModalKnockSpec> read_knock(ExprTable& table, const JsonNode& node) {
  auto object = json_object_closed(node, {"level", "hz", "decay"});
  if (!object) return std::move(object).error();
  ModalKnockSpec out;
  auto level = read_required(table, *object, "level", value_range(0, 4));
  if (!level) return std::move(level).error();
  auto hz = read_required(table, *object, "hz", value_range(10, 20000));
  if (!hz) return std::move(hz).error();
  auto decay = read_required(table, *object, "decay", value_range(0, 10));
  if (!decay) return std::move(decay).error();
  out.level = *level;
  out.hz = *hz;
  out.decay = *decay;
  return out;
}

Read<ModalDriftSpec> read_drift(ExprTable& table, const JsonNode& node) {
  auto object = json_object_closed(node, {"cents", "rate"});
  if (!object) return std::move(object).error();
  auto cents = read_required(table, *object, "cents", value_range(0, 50));
  if (!cents) return std::move(cents).error();
  auto rate = read_required(table, *object, "rate", value_range(0.01, 5));
  if (!rate) return std::move(rate).error();
  // Filled by position, so cents and rate must stay in the member order of ModalDriftSpec.
  return ModalDriftSpec{*cents, *rate};
}

// The source's drop rule, passed to read_mode for its modes. The initial values, fraction 0 with
// modal_drop_none, stand for a source without drop_above.
struct DropRule {
  double fraction = 0;
  std::uint8_t at_limit = modal_drop_none;
};

// An absent block returns the initial rule. A block must give the fraction, a plain number and not
// an expression: {"fraction_of_sr": 0.45} yields 0.45 with modal_drop_keep, and adding "at_limit":
// "drop" changes the second part to modal_drop_drop.
Read<DropRule> read_drop_above(const JsonObject& source) {
  DropRule out;
  auto node = json_field_optional(source, "drop_above");
  if (!node) return out;
  auto object = json_object_closed(*node, {"fraction_of_sr", "at_limit"});
  if (!object) return std::move(object).error();
  auto fraction_node = json_field_required(*object, "fraction_of_sr");
  if (!fraction_node) return std::move(fraction_node).error();
  auto fraction = json_number_in_range(*fraction_node, 0.01, 0.5);
  if (!fraction) return std::move(fraction).error();
  out.fraction = *fraction;
  out.at_limit = modal_drop_keep;
  if (auto at_limit = json_field_optional(*object, "at_limit")) {
    auto word = json_word(*at_limit, {"keep", "drop"});
    if (!word) return std::move(word).error();
    if (*word == "drop") out.at_limit = modal_drop_drop;
  }
  return out;
}

// Reads one mode; source_wave and drop are what the enclosing source has already settled. The
// order of the reads is the order in which expressions reach the table and faults are reported, so
// moving a field can change both.
Read<ModalModeSpec> read_mode(ExprTable& table, const JsonNode& node, std::uint8_t source_wave,
                              const DropRule& drop) {
  auto object = json_object_closed(
      node, {"ratio", "level", "attack", "decay", "detune", "waveform", "phase", "start", "tube"});
  if (!object) return std::move(object).error();
  ModalModeSpec out;
  auto tube = read_optional(table, *object, "tube", value_range(0, 1), 0);
  if (!tube) return std::move(tube).error();
  out.tube = *tube;
  // The ratio cannot reach zero or go negative, while the level below may be negative down to -4.
  auto ratio = read_required(table, *object, "ratio", value_range(0.000001, 64));
  if (!ratio) return std::move(ratio).error();
  out.ratio = *ratio;
  auto level = read_required(table, *object, "level", value_range(-4, 4));
  if (!level) return std::move(level).error();
  out.level = *level;
  auto phase = read_optional(table, *object, "phase", value_range(0, 1), 0);
  if (!phase) return std::move(phase).error();
  out.phase = *phase;
  // Without the key, start keeps the default of ModalModeSpec.
  if (auto start = json_field_optional(*object, "start")) {
    auto word = json_word(*start, {"onset", "release"});
    if (!word) return std::move(word).error();
    out.start = *word == "release" ? 1 : 0;
  }
  auto attack = read_optional(table, *object, "attack", value_range(0, 10), 0);
  if (!attack) return std::move(attack).error();
  out.attack = *attack;
  // An explicit null counts as absent, and both leave the spec's default decay. Zero cannot be
  // used for that, since the range starts at 0.001. The presence test must come first because the
  // second test looks through the node.
  if (auto decay = json_field_optional(*object, "decay"); decay && !decay->value->is_null()) {
    auto slot = expr_read(table, *decay, expr_mask_voice, value_range(0.001, 120));
    if (!slot) return std::move(slot).error();
    out.decay = *slot;
  }
  auto detune = read_optional(table, *object, "detune", value_range(-2400, 2400), 0);
  if (!detune) return std::move(detune).error();
  out.detune = *detune;
  // The source's waveform is set first and the mode's own word replaces it: in a "triangle" source
  // (3), a mode with "waveform": "sine" stores 0 and its siblings keep 3.
  out.waveform = source_wave;
  if (auto wave = json_field_optional(*object, "waveform")) {
    auto index = json_word_index(*wave, waveform_words);
    if (!index) return std::move(index).error();
    out.waveform = static_cast<std::uint8_t>(*index);
  }
  // Copied into the mode, so a mode carries its rule with it and need not be traced back to its
  // source.
  out.drop_fraction = drop.fraction;
  out.drop_at_limit = drop.at_limit;
  return out;
}

struct SourceState {
  bool partials = false;
  bool bowed = false;
};

// Adds one modal source to the spec. A voice may have several: their modes are appended to one
// common list, while knock and drift are single for the whole voice. The monostate result carries
// only success or failure; the data goes out through spec.
Read<std::monostate> read_modal_source(ExprTable& table, const JsonNode& node,
                                       ModalVoiceSpec& spec) {
  auto object = json_object_closed(
      node, {"type", "waveform", "drop_above", "if_empty", "modes", "drift", "knock"});
  if (!object) return std::move(object).error();
  if (auto knock = json_field_optional(*object, "knock")) {
    // spec outlives the single source, so this also catches a knock given by an earlier source.
    // The test precedes the read, so the refused block adds nothing to the table.
    if (spec.knock) return unsupported(*knock, "one knock for the voice (on one source)");
    auto k = read_knock(table, *knock);
    if (!k) return std::move(k).error();
    spec.knock = *k;
  }
  if (auto drift = json_field_optional(*object, "drift")) {
    if (spec.drift) return unsupported(*drift, "one drift for the voice (on one source)");
    auto d = read_drift(table, *drift);
    if (!d) return std::move(d).error();
    spec.drift = *d;
  }
  // Sine unless the source names a waveform; this is the default its modes inherit.
  std::uint8_t wave = modal_wave_sine;
  if (auto w = json_field_optional(*object, "waveform")) {
    auto index = json_word_index(*w, waveform_words);
    if (!index) return std::move(index).error();
    wave = static_cast<std::uint8_t>(*index);
  }
  auto drop = read_drop_above(*object);
  if (!drop) return std::move(drop).error();
  // The choice is only recorded here, in the source's range.
  bool reject = false;
  if (auto if_empty = json_field_optional(*object, "if_empty")) {
    auto word = json_word(*if_empty, {"silent", "reject"});
    if (!word) return std::move(word).error();
    reject = *word == "reject";
  }
  auto modes_node = json_field_required(*object, "modes");
  if (!modes_node) return std::move(modes_node).error();
  auto modes = json_array(*modes_node);
  if (!modes) return std::move(modes).error();
  // Refusing an empty list means that a stored range covers at least one mode.
  if (modes->empty()) {
    return Diagnostic{modes_node->path, "a modal source needs at least one mode",
                      DiagnosticKind::OutOfRange};
  }
  // The first member is the length of the common list before this source adds to it. Sources of 3
  // and 5 modes give the ranges (0, 3) and (3, 5).
  ModalSourceRange range{spec.modes.size(), 0, reject};
  for (const JsonNode& mode_node : *modes) {
    // Tested before the mode is read, against the total of the sources so far. The message
    // therefore counts across sources, and its path points at the first mode that does not fit.
    if (spec.modes.size() >= modal_max_modes) {
      return Diagnostic{mode_node.path,
                        "mode " + std::to_string(spec.modes.size() + 1) + " exceeds the voice's " +
                            std::to_string(modal_max_modes) +
                            " source slots (all sources together)",
                        DiagnosticKind::SlotLimit};
    }
    auto mode = read_mode(table, mode_node, wave, *drop);
    if (!mode) return std::move(mode).error();
    spec.modes.push_back(*mode);
  }
  // Equal to the number of modes appended, because a mode that fails returns from the function
  // before this point.
  range.count = modes->size();
  spec.source_ranges.push_back(range);
  return std::monostate{};
}

// Dispatches the sources by type. Modal sources may repeat; partials and bowed share a single
// place in the voice, whichever comes first.
Read<std::monostate> read_sources(ExprTable& table, const JsonObject& voice, ModalVoiceSpec& spec) {
  auto sources_node = json_field_required(voice, "sources");
  if (!sources_node) return std::move(sources_node).error();
  auto sources = json_array(*sources_node);
  if (!sources) return std::move(sources).error();
  for (const JsonNode& source : *sources) {
    // Opened without a key list, because the permitted keys depend on the type, which has to be
    // read first.
    auto object = json_object(source);
    if (!object) return std::move(object).error();
    auto type_node = json_field_required(*object, "type");
    if (!type_node) return std::move(type_node).error();
    auto type = json_word(*type_node, {"modal", "partials", "bowed"});
    if (!type) {
      return diagnostic_unsupported_note(
          std::move(type).error(), "a modal voice compiles modal, partials and bowed sources");
    }
    if (*type == "partials") {
      if (spec.bowed) return unsupported(source, "one partials or bowed source per voice");
      if (spec.partials) return unsupported(source, "one partials source per voice");
      auto partials = modal_read_partials(table, source);
      if (!partials) return std::move(partials).error();
      spec.partials = std::move(partials).value();
    } else if (*type == "bowed") {
      // Either kind blocks a bowed source, and the matching test above blocks partials after
      // bowed.
      if (spec.partials || spec.bowed) {
        return unsupported(source, "one partials or bowed source per voice");
      }
      auto bowed = modal_read_bowed(table, source);
      if (!bowed) return std::move(bowed).error();
      spec.bowed = *bowed;
    } else {
      auto done = read_modal_source(table, source, spec);
      if (!done) return std::move(done).error();
    }
  }
  return std::monostate{};
}

// Reads the one lowpass block. Cutoff and q land directly in the spec as slot numbers, and the
// sweep is set only after its three parts have been read.
Read<std::monostate> read_lowpass(ExprTable& table, const JsonNode& block, ModalVoiceSpec& spec) {
  auto object = json_object_closed(block, {"type", "cutoff", "q", "sweep", "string_loss"});
  if (!object) return std::move(object).error();
  if (auto loss = json_field_optional(*object, "string_loss")) {
    auto slot = expr_read(table, *loss, expr_mask_voice, value_range(0, 0.000001));
    if (!slot) return std::move(slot).error();
    spec.string_loss = *slot;
  }
  // Looked up before the cutoff because its presence selects the cutoff's range: 10 to 24000 with
  // a sweep, value_range_audible without one.
  const auto sweep_node = json_field_optional(*object, "sweep");
  auto cutoff = read_required(table, *object, "cutoff",
                              sweep_node ? value_range(10, 24000) : value_range_audible);
  if (!cutoff) return std::move(cutoff).error();
  spec.cutoff = *cutoff;
  auto q = read_optional(table, *object, "q", q_range, 0.707);
  if (!q) return std::move(q).error();
  spec.q = *q;
  if (sweep_node) {
    auto sweep = json_object_closed(*sweep_node, {"from", "to", "duration"});
    if (!sweep) return std::move(sweep).error();
    ModalSweepSpec s;
    // Both ends are read under expr_mask_sweep instead of the voice mask, with the text "cutoff"
    // as their default.
    auto from = expr_read_hz_or_default_text(table, *sweep, "from", expr_mask_sweep, "cutoff");
    if (!from) return std::move(from).error();
    s.from = *from;
    auto to = expr_read_hz_or_default_text(table, *sweep, "to", expr_mask_sweep, "cutoff");
    if (!to) return std::move(to).error();
    s.to = *to;
    // The minimum of 0.001 keeps the duration from being zero.
    auto duration = read_required(table, *sweep, "duration", value_range(0.001, 30));
    if (!duration) return std::move(duration).error();
    s.duration = *duration;
    spec.sweep = s;
  }
  return std::monostate{};
}

// Reads the chain and enforces its order: optional ladder, lowpass, optional tremolo, optional
// pan. A block is refused if it repeats or if one that belongs after it has already been read.
Read<std::monostate> read_chain(ExprTable& table, const JsonObject& voice, ModalVoiceSpec& spec) {
  auto chain_node = json_field_required(voice, "chain");
  if (!chain_node) return std::move(chain_node).error();
  auto chain = json_array(*chain_node);
  if (!chain) return std::move(chain).error();
  // Needs its own flag, since cutoff and q are plain slot numbers and cannot show whether a
  // lowpass has been read.
  bool lowpass = false;
  for (const JsonNode& block : *chain) {
    auto object = json_object(block);
    if (!object) return std::move(object).error();
    auto type_node = json_field_required(*object, "type");
    if (!type_node) return std::move(type_node).error();
    auto type = json_word(*type_node, {"lowpass", "tremolo", "pan", "ladder"});
    if (!type) {
      return diagnostic_unsupported_note(std::move(type).error(),
                                         "a modal voice compiles lowpass, tremolo and pan");
    }
    if (*type == "ladder") {
      // Any earlier block refuses the ladder, so it can stand only at the front.
      if (spec.ladder || lowpass || spec.tremolo || spec.pan) {
        return unsupported(block, "the voice has one ladder, first in its chain");
      }
      auto ladder = modal_read_ladder(table, block);
      if (!ladder) return std::move(ladder).error();
      spec.ladder = *ladder;
    } else if (*type == "lowpass") {
      // A ladder is not tested here, as it may precede the lowpass.
      if (lowpass || spec.tremolo || spec.pan) {
        return unsupported(block, "the voice has one lowpass, before any tremolo and pan");
      }
      auto done = read_lowpass(table, block, spec);
      if (!done) return std::move(done).error();
      lowpass = true;
    } else if (*type == "tremolo") {
      // Here the lowpass must already have been read, so the chain tremolo, lowpass fails at its
      // first block.
      if (!lowpass || spec.tremolo || spec.pan) {
        return unsupported(block,
                           "the voice has one tremolo, after the lowpass and before any pan");
      }
      auto closed = json_object_closed(block, {"type", "rate", "base", "depth"});
      if (!closed) return std::move(closed).error();
      ModalTremoloSpec t;
      auto rate = read_required(table, *closed, "rate", value_range(0.01, 40));
      if (!rate) return std::move(rate).error();
      auto base = read_required(table, *closed, "base", value_range(0, 4));
      if (!base) return std::move(base).error();
      auto depth = read_required(table, *closed, "depth", value_range(0, 4));
      if (!depth) return std::move(depth).error();
      t.rate = *rate;
      t.base = *base;
      t.depth = *depth;
      spec.tremolo = t;
    } else {
      // Only a second pan is refused here. A pan placed too early is still caught: in the chain
      // pan, lowpass the lowpass test sees spec.pan, and a pan alone fails the check after the
      // loop.
      if (spec.pan) return unsupported(block, "the voice has one pan");
      auto closed = json_object_closed(block, {"type", "position"});
      if (!closed) return std::move(closed).error();
      auto position = read_required(table, *closed, "position", value_range(-1, 1));
      if (!position) return std::move(position).error();
      spec.pan = ModalPanSpec{*position};
    }
  }
  // Reached by an empty chain, or by one holding just a ladder or a pan.
  if (!lowpass) {
    return Diagnostic{chain_node->path, "a modal voice requires one lowpass in the chain",
                      DiagnosticKind::Unsupported};
  }
  return std::monostate{};
}

}  // namespace

// The sub-readers share one spec and one table. Sources come before the chain, so a fault in a
// source is reported ahead of one in the chain or the envelope.
Read<ModalVoiceSpec> modal_compile(ExprTable& table, const JsonObject& voice) {
  ModalVoiceSpec spec;
  auto sources = read_sources(table, voice, spec);
  if (!sources) return std::move(sources).error();
  auto chain = read_chain(table, voice, spec);
  if (!chain) return std::move(chain).error();
  auto envelope = voice_read_linear_envelope(table, voice);
  if (!envelope) return std::move(envelope).error();
  spec.envelope_level = *envelope;
  // Without the key, ends_max_length keeps the default of ModalVoiceSpec.
  if (auto ends = json_field_optional(voice, "ends")) {
    auto word = json_word(*ends, {"release", "max_length"});
    if (!word) {
      return diagnostic_unsupported_note(std::move(word).error(),
                                         "a modal voice ends by release or max_length");
    }
    spec.ends_max_length = *word == "max_length";
  }
  auto start = voice_read_parameter_start(voice, true);
  // This asks whether the read failed; the answer itself is *start, so a false answer is still a
  // success and is stored as 0.
  if (!start) return std::move(start).error();
  spec.parameter_start = *start ? 1 : 0;
  return spec;
}

}  // namespace vorn
