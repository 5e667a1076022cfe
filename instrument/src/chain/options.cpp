// Block options that are objects of their own: equaliser bands, dynamics
// keys and impulse responses.
#include <cmath>
#include <string>
#include <utility>

#include "instrument/src/chain/compiled.h"

namespace vorn {
namespace {

// A word's position becomes the stored shape number. eq_band_read relies on highpass and lowpass
// being 0 and 1, so new shapes belong at the end.
constexpr std::string_view eq_shapes[] = {"highpass",   "lowpass", "low_shelf",
                                          "high_shelf", "peak",    "bandpass"};
// Numbered apart from eq_shapes: peak is 0 here but 4 there, so the two shape numbers can't be
// exchanged.
constexpr std::string_view dynamic_shapes[] = {"peak", "low_shelf", "high_shelf"};
constexpr std::size_t max_bands = 8;
constexpr std::size_t max_impulse_samples = 768000;

// Shared by both equaliser kinds. A missing field, a value that is no array and a count outside 1
// to 8 each come back as a diagnostic, so callers can loop without checking the size again.
Read<std::vector<JsonNode>> bands_array_read(const JsonObject& block) {
  auto node = json_field_required(block, "bands");
  if (!node) return std::move(node).error();
  auto elements = json_array(*node);
  if (!elements) return elements;
  if (elements->empty() || elements->size() > max_bands) {
    return Diagnostic{node->path, "1-8 bands", DiagnosticKind::OutOfRange};
  }
  return elements;
}

// Takes only the shape and the slope from a band; its other fields are not looked at here.
Read<EqBandOption> eq_band_read(const JsonNode& node) {
  auto band = json_object(node);
  if (!band) return std::move(band).error();
  auto shape_node = json_field_required(*band, "shape");
  if (!shape_node) return std::move(shape_node).error();
  auto shape = json_word_index(*shape_node, std::span<const std::string_view>(eq_shapes));
  if (!shape) return std::move(shape).error();
  // Slope starts at 12 for every shape, also for those that may not name one, so block_cost counts
  // such a band at the lower rate.
  EqBandOption out{static_cast<std::uint8_t>(*shape), 12};
  if (auto slope_node = json_field_optional(*band, "slope")) {
    // Shapes 0 and 1 are the high-pass and the low-pass. A slope on any other shape is refused
    // even when it is the default 12.
    if (out.shape > 1) {
      return Diagnostic{slope_node->path, "only high-pass and low-pass bands have a slope",
                        DiagnosticKind::UnknownField};
    }
    auto slope = json_uint_in_range(*slope_node, 12, 24);
    if (!slope) return std::move(slope).error();
    // The range check alone would let 13 to 23 through.
    if (*slope != 12 && *slope != 24) {
      return Diagnostic{slope_node->path, "slope is 12 or 24 (dB per octave)",
                        DiagnosticKind::OutOfRange};
    }
    out.slope = static_cast<std::uint8_t>(*slope);
  }
  return out;
}

Read<DynamicBandOption> dynamic_eq_band_read(const JsonNode& node) {
  auto band = json_object(node);
  if (!band) return std::move(band).error();
  auto shape_node = json_field_required(*band, "shape");
  if (!shape_node) return std::move(shape_node).error();
  auto shape = json_word_index(*shape_node, std::span<const std::string_view>(dynamic_shapes));
  if (!shape) return std::move(shape).error();
  // Mode 0 is compress, so a band that names no mode compresses.
  DynamicBandOption out{static_cast<std::uint8_t>(*shape), 0};
  if (auto mode_node = json_field_optional(*band, "mode")) {
    auto mode = json_word_index(*mode_node, {"compress", "expand"});
    if (!mode) return std::move(mode).error();
    out.mode = static_cast<std::uint8_t>(*mode);
  }
  return out;
}

// The count is checked before the reserve, which bounds the memory one impulse can ask for. Each
// sample is range-checked as a double and only then narrowed to float; one bad sample fails the
// whole array.
Read<std::vector<float>> impulse_samples_read(const JsonNode& node) {
  auto elements = json_array(node);
  if (!elements) return std::move(elements).error();
  if (elements->empty() || elements->size() > max_impulse_samples) {
    return Diagnostic{node.path, "1 to 768000 samples", DiagnosticKind::OutOfRange};
  }
  std::vector<float> out;
  out.reserve(elements->size());
  for (const JsonNode& element : *elements) {
    auto v = json_number_in_range(element, -16, 16);
    if (!v) return std::move(v).error();
    out.push_back(static_cast<float>(*v));
  }
  return out;
}

}  // namespace

// Bands keep their document order, and the first bad one ends the read with its own diagnostic, so
// a partial list is never returned.
Read<std::vector<EqBandOption>> eq_bands_read(const JsonObject& block) {
  auto elements = bands_array_read(block);
  if (!elements) return std::move(elements).error();
  std::vector<EqBandOption> out;
  for (const JsonNode& element : *elements) {
    auto band = eq_band_read(element);
    if (!band) return std::move(band).error();
    out.push_back(*band);
  }
  return out;
}

Read<std::vector<DynamicBandOption>> dynamic_eq_bands_read(const JsonObject& block) {
  auto elements = bands_array_read(block);
  if (!elements) return std::move(elements).error();
  std::vector<DynamicBandOption> out;
  for (const JsonNode& element : *elements) {
    auto band = dynamic_eq_band_read(element);
    if (!band) return std::move(band).error();
    out.push_back(*band);
  }
  return out;
}

// A key takes one of three forms: absent, which gives a default KeySource, a word, or an object
// with a track number from 0 to 7. Other JSON types fall through to the WrongType diagnostic at
// the end.
Read<KeySource> key_read(const JsonObject& block) {
  auto node = json_field_optional(block, "key");
  if (!node) return KeySource{};
  if (node->value->is_string()) {
    auto word = json_word_index(*node, {"self", "notes", "beat"});
    if (!word) return std::move(word).error();
    // The word's position is cast straight to the tag, so the word list and KeySourceTag must keep
    // the same order.
    return KeySource{static_cast<KeySourceTag>(*word), 0};
  }
  if (node->value->is_object()) {
    auto key = json_object_closed(*node, {"track"});
    if (!key) return std::move(key).error();
    auto track_node = json_field_required(*key, "track");
    if (!track_node) return std::move(track_node).error();
    auto track = json_uint_in_range(*track_node, 0, 7);
    if (!track) return std::move(track).error();
    return KeySource{KeySourceTag::Track, static_cast<std::uint32_t>(*track)};
  }
  return Diagnostic{node->path, "key is \"self\", \"notes\", \"beat\" or {\"track\": n}",
                    DiagnosticKind::WrongType};
}

// The presence of "path" picks the file form; without it the inline form applies, where rate and
// left are required and right is optional. No file is opened here: the path is only stored, and
// chain_spec_build hands it to the loader later.
Read<ImpulseSource> impulse_read(const JsonNode& node) {
  auto impulse = json_object_closed(node, {"path", "rate", "left", "right"});
  if (!impulse) return std::move(impulse).error();
  if (auto path_node = json_field_optional(*impulse, "path")) {
    if (json_field_optional(*impulse, "left") || json_field_optional(*impulse, "right")) {
      return Diagnostic{node.path, "an impulse is a file path or inline samples, not both",
                        DiagnosticKind::WrongType};
    }
    auto path = json_string(*path_node);
    if (!path) return std::move(path).error();
    // The path is checked here, before it is stored, and chain_spec_build passes the stored text
    // to the loader unchanged.
    if (!relative_wav_path_is_valid(*path)) {
      return Diagnostic{path_node->path,
                        "an impulse path is a .wav file as a relative path in the instrument's "
                        "folder: plain names of a-z, A-Z, 0-9, '.', '_' and '-' (not starting "
                        "with '.') joined by '/', at most 4 parts and 200 characters",
                        DiagnosticKind::WrongType};
    }
    ImpulseSource out;
    out.tag = ImpulseSourceTag::File;
    out.path = std::string(*path);
    return out;
  }
  auto rate_node = json_field_required(*impulse, "rate");
  if (!rate_node) return std::move(rate_node).error();
  // The lower bound also keeps the rate above zero, which block_cost divides by.
  auto rate = json_number_in_range(*rate_node, 8000, 384000);
  if (!rate) return std::move(rate).error();
  auto left_node = json_field_required(*impulse, "left");
  if (!left_node) return std::move(left_node).error();
  auto left = impulse_samples_read(*left_node);
  if (!left) return std::move(left).error();
  auto samples = std::make_shared<ImpulseSamples>();
  samples->rate = *rate;
  samples->left = std::move(left).value();
  if (auto right_node = json_field_optional(*impulse, "right")) {
    auto right = impulse_samples_read(*right_node);
    if (!right) return std::move(right).error();
    // Equal lengths let block_cost measure an inline impulse by its left side alone.
    if (right->size() != samples->left.size()) {
      return Diagnostic{node.path, "left and right have different lengths",
                        DiagnosticKind::OutOfRange};
    }
    samples->right = std::move(right).value();
  }
  ImpulseSource out;
  out.tag = ImpulseSourceTag::Inline;
  // Samples are held through a shared pointer, so chain_spec_build can hand them to a block
  // without copying up to 768000 floats a side.
  out.samples = std::move(samples);
  return out;
}

// Fits where an ImpulseLoader is wanted and fails for every path, with a message that names the
// file.
Result<std::shared_ptr<const ImpulseSamples>, std::string> impulse_file_unavailable(
    std::string_view path) {
  return "impulse file '" + std::string(path) +
         "' needs the host's library folder; this host "
         "loads none";
}

// Gives each block kind a fixed figure, and some kinds an addition that grows with their options.
// It reads only the parsed options, so it needs no running chain.
std::uint32_t block_cost(BlockKind kind, const BlockOptions& o, const ImpulseSource& impulse) {
  switch (kind) {
    case BlockKind::Eq: {
      std::uint32_t cost = 135;
      // Two bands at slope 12 and one at 24 give 135 + 30 + 30 + 45 = 240.
      for (const EqBandOption& band : o.eq_bands) cost += band.slope == 24 ? 45 : 30;
      return cost;
    }
    case BlockKind::DynamicEq:
      return 300 + 250 * static_cast<std::uint32_t>(o.dynamic_bands.size());
    case BlockKind::Compressor: return 420;
    case BlockKind::Limiter: return 800;
    case BlockKind::Saturation:
      // Values other than 1 and 2 take the highest figure.
      return o.oversampling == 1 ? 300 : o.oversampling == 2 ? 2300 : 6500;
    case BlockKind::Tape: return 850;
    case BlockKind::NoiseFloor: return 580;
    case BlockKind::Reverb: return 1600;
    case BlockKind::Impulse: {
      // The length of a file impulse is not known from its path, so it gets a flat figure.
      if (impulse.tag != ImpulseSourceTag::Inline || !impulse.samples) return 5000;
      // Sixty per second of impulse, rounded up: 96000 samples at 48000 Hz last 2 s and add 120,
      // for a total of 4520.
      const double c = std::ceil(60.0 * static_cast<double>(impulse.samples->left.size()) /
                                 impulse.samples->rate);
      // Clamped before the cast, since a double outside the integer's range has no defined
      // conversion. The sum is then made in 64 bits so that adding 4400 can't wrap.
      const double clamped = c > 4294967295.0 ? 4294967295.0 : c > 0 ? c : 0.0;
      const auto extra = static_cast<std::uint64_t>(clamped);
      const std::uint64_t total = 4400 + extra;
      return total > 4294967295u ? 4294967295u : static_cast<std::uint32_t>(total);
    }
    case BlockKind::Delay: return 500;
    case BlockKind::Chorus: return o.chorus_mode == 1 ? 1300 : 520;
    case BlockKind::Width: return 100;
    case BlockKind::Gain: return 80;
    case BlockKind::EnvelopeFilter: return 200;
    case BlockKind::Rotary: return 1400;
    case BlockKind::Motion: return 250;
    case BlockKind::Drawbars: return 10;
    case BlockKind::Motor: return 230;
    case BlockKind::Soundboard: return 900;
    case BlockKind::StringResonance: {
      const StringResonanceRange range = string_resonance_range_check(o.lowest, o.highest, o.step);
      // A refused range has no usable string count and costs the base alone; 12 strings give 160 +
      // 540 = 700.
      return range.accepted ? 160 + 45 * std::uint32_t{range.strings} : 160;
    }
    case BlockKind::Tremolo: return 100;
    case BlockKind::Transient: return 400;
    case BlockKind::Scanner: return 250;
    case BlockKind::Plate: return 1600;
    case BlockKind::Phaser: {
      // Raised to at least 4 because the subtraction below is unsigned and would wrap. Eight
      // stages give 600 + 100 = 700.
      const std::uint32_t stages = o.stages < 4 ? 4 : o.stages;
      return 600 + 25 * (stages - 4);
    }
    case BlockKind::Flanger: return o.through_zero ? 950 : 650;
    case BlockKind::Spring: return o.springs == 3 ? 2350 : 1800;
    case BlockKind::Amp: return 3400;
    case BlockKind::Crush: return o.crush_filter == 1 ? 450 : 400;
  }
  // Reached only by a kind that none of the cases names.
  return 0;
}

}  // namespace vorn
