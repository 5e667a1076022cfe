/*
 * Checks how the JSON racks of an instrument document (body, attitude and environment) become a
 * flat list of compiled blocks and parameters, and which diagnostic a bad one gives. Refusals and
 * a full organ-like document go through the whole compile step, so the order of checks and the
 * numbering across racks are tested too. Option decoding calls the rack reader directly on one
 * shared context, where blocks pile up in reading order and the later index checks depend on that
 * order. Impulse length limits and block costs are tested on their own functions, with inputs
 * built in memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "tests/instrument/chain/chain_fixture.h"

namespace vorn {
namespace {

using K = DiagnosticKind;
using fixture::attitude;
using fixture::body;
using fixture::environment;

// The refusals for an unknown type quote this list in full, so the order here has to follow the
// order in which the reader prints its names. 'Reverb' with a capital gets the list twice, once as
// the allowed values and once as the hint in brackets, while a type that is not a string gets just
// the hint.
const std::string type_list =
    "eq, dynamic_eq, compressor, limiter, saturation, tape, noise_floor, reverb, delay, chorus, "
    "ensemble, width, gain, trim, envelope_filter, rotary, motion, drawbars, motor, soundboard, "
    "string_resonance, tremolo, transient, scanner, plate, phaser, flanger, spring, amp, crush";

// Puts the separator before each part except the first, so three parts of "3" with "," give
// "3,3,3" with no trailing comma that would break the JSON. A count of zero gives an empty string.
std::string repeated(const std::string& part, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + part;
  return out;
}

// Shared by the cases for a space, a ".." folder and a fifth part: the reader answers each broken
// path rule with the same full sentence, so the path alone doesn't tell which rule failed.
const char* path_message =
    "an impulse path is a .wav file as a relative path in the instrument's folder: plain names "
    "of a-z, A-Z, 0-9, '.', '_' and '-' (not starting with '.') joined by '/', at most 4 parts "
    "and 200 characters";

// One row of the refusal table. The fields are filled by position, so their order must match the
// rows: the label names the row in a failure, then come the input document, the JSON path the
// diagnostic must point at, its kind and the expected text.
struct Refusal {
  std::string label, patch, path;
  K kind;
  std::string message;
};

// Several rows hold two faults on purpose and so fix the order of the checks. Nine words with a
// capital in the first report the count, a bad key on a dynamic_eq without bands reports the key,
// and a bad detector is reported before a bad key. Reordering the reader's steps breaks these rows
// even if each check still works.
TEST(ChainRead, RefusalsGiveTheirPathKindAndMessage) {
  // Paths of the first block in a rack. A fault that belongs to one key adds that key, even when
  // the key is missing and the path names where it would stand. A fault between keys, such as
  // highest below lowest, is reported on the block itself.
  const std::string a0 = "$.attitude.chain[0]";
  const std::string e0 = "$.environment.chain[0]";
  // A small valid block used to fill chains, so that only the number of blocks can be at fault.
  const std::string gain = R"({"type": "gain"})";
  // Two kinds of limit show up in the rows. Oversampling 8 fails the range 1..=4 first, while 3
  // passes the range and then fails the list 1, 2 or 4; slopes 36 and 18 do the same with 12..=24.
  // The block limit counts across racks: 10 in the body and 15 in the attitude make 25, and it is
  // reported before the attitude's entries, which are bare numbers, are read as blocks. Keys 21 to
  // 108 in steps of 1 make 108 - 21 + 1 = 88 strings, over the limit of 48.
  const std::vector<Refusal> cases = {
      // Racks, body and chain lists.
      {"body not an object", R"({"body": 3})", "$.body", K::WrongType,
       "expected an object, found a number"},
      {"body key", R"({"body": {"chain": [], "name": "b"}})", "$.body.name", K::UnknownField,
       "unknown field 'name' (allowed: description, chain)"},
      {"body description",
       R"({"body": {"chain": [], "description": ")" + std::string(281, 'd') + "\"}}",
       "$.body.description", K::OutOfRange, "text is longer than 280 characters"},
      {"rack key", R"({"attitude": {"chain": [], "mood": 1}})", "$.attitude.mood", K::UnknownField,
       "unknown field 'mood' (allowed: name, description, words, character, axes, chain)"},
      {"rack name", R"({"attitude": {"chain": [], "name": ")" + std::string(49, 'n') + "\"}}",
       "$.attitude.name", K::OutOfRange, "longer than 48 characters"},
      {"rack description",
       R"({"environment": {"chain": [], "description": ")" + std::string(281, 'd') + "\"}}",
       "$.environment.description", K::OutOfRange, "longer than 280 characters"},
      {"rack name type", R"({"attitude": {"chain": [], "name": 4}})", "$.attitude.name",
       K::WrongType, "expected a string, found a number"},
      {"nine words, one malformed",
       R"({"attitude": {"chain": [], "words": ["A", "b", "c", "d", "e", "f", "g", "h", "i"]}})",
       "$.attitude.words", K::OutOfRange, "at most 8 words"},
      {"uppercase word", R"({"attitude": {"chain": [], "words": ["warm", "Felt"]}})",
       "$.attitude.words[1]", K::WrongType, "a word is 1-24 lowercase characters"},
      {"non-ASCII uppercase word", R"({"attitude": {"chain": [], "words": ["été", "Été"]}})",
       "$.attitude.words[1]", K::WrongType, "a word is 1-24 lowercase characters"},
      {"25 characters", R"({"attitude": {"chain": [], "words": [")" + repeated("é", 25) + "\"]}}",
       "$.attitude.words[0]", K::WrongType, "a word is 1-24 lowercase characters"},
      {"empty word", R"({"attitude": {"chain": [], "words": [""]}})", "$.attitude.words[0]",
       K::WrongType, "a word is 1-24 lowercase characters"},
      {"underscore in a word", R"({"attitude": {"chain": [], "words": ["lo_fi"]}})",
       "$.attitude.words[0]", K::WrongType, "a word is 1-24 lowercase characters"},
      {"repeated word", R"({"attitude": {"chain": [], "words": ["warm", "felt", "warm"]}})",
       "$.attitude.words[2]", K::Duplicate, "'warm' is listed twice"},
      {"character from a digit", R"({"attitude": {"chain": [], "character": "9lives"}})",
       "$.attitude.character", K::WrongType,
       "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"},
      {"character uppercase", R"({"attitude": {"chain": [], "character": "bIg"}})",
       "$.attitude.character", K::WrongType,
       "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"},
      {"axes key", R"({"attitude": {"chain": [], "axes": {"z": 1}}})", "$.attitude.axes.z",
       K::UnknownField, "unknown field 'z' (allowed: x, y)"},
      {"axis range", R"({"environment": {"chain": [], "axes": {"y": 1.5}}})",
       "$.environment.axes.y", K::OutOfRange, "1.5 is outside 0..=1"},
      {"axis beyond double", R"({"environment": {"chain": [], "axes": {"x": 777777}}})",
       "$.environment.axes.x", K::NotFinite, "number is not finite"},
      {"chain missing", R"({"environment": {"name": "room"}})", "$.environment.chain",
       K::MissingField, "required field 'chain' is missing"},
      {"chain not an array", R"({"body": {"chain": {}}})", "$.body.chain", K::WrongType,
       "expected an array, found an object"},
      {"25 blocks",
       R"({"body": {"chain": [)" + repeated(gain, 10, ",") + R"(]}, "attitude": {"chain": [3)" +
           repeated(", 3", 14) + "]}}",
       "$.attitude.chain", K::OutOfRange, "a bus chain holds at most 24 blocks"},
      // Block reading.
      {"block not an object", attitude("3"), a0, K::WrongType,
       "expected an object, found a number"},
      {"type missing", attitude(R"({"id": "a"})"), a0 + ".type", K::MissingField,
       "required field 'type' is missing"},
      {"type with a capital", environment(R"({"type": "Reverb"})"), e0 + ".type", K::Unsupported,
       "'Reverb' is not one of: " + type_list + " (chain blocks: " + type_list + ")"},
      {"type not a string", attitude(R"({"type": 7})"), a0 + ".type", K::Unsupported,
       "expected a string, found a number (chain blocks: " + type_list + ")"},
      {"reverb in the attitude", attitude(R"({"type": "reverb"})"), a0 + ".type", K::Unsupported,
       "reverb belongs in the environment (where it lives), not the attitude"},
      {"compressor in the environment", environment(R"({"type": "compressor"})"), e0 + ".type",
       K::Unsupported,
       "compressor belongs in the attitude (how it is treated), not the environment"},
      {"plate in the body", body(R"({"type": "plate"})"), "$.body.chain[0].type", K::Unsupported,
       "plate belongs in the environment (where it lives), not the attitude"},
      {"id twice", attitude(R"({"type": "gain", "id": "glue"}, {"type": "width", "id": "glue"})"),
       "$.attitude.chain[1].id", K::Duplicate, "block id 'glue' is used twice in the attitude"},
      {"id twice in the environment",
       environment(R"({"type": "gain", "id": "a"}, {"type": "gain", "id": "a"})"),
       "$.environment.chain[1].id", K::Duplicate, "block id 'a' is used twice in the environment"},
      {"malformed id", attitude(R"({"type": "gain", "id": "Glue"})"), a0 + ".id", K::WrongType,
       "block id 'Glue' must be 1-24 characters of a-z, 0-9 and _, starting with a letter"},
      {"oversampling 3", attitude(R"({"type": "saturation", "oversampling": 3})"),
       a0 + ".oversampling", K::OutOfRange, "oversampling is 1, 2 or 4"},
      {"oversampling 8", attitude(R"({"type": "saturation", "oversampling": 8})"),
       a0 + ".oversampling", K::OutOfRange, "8 is outside 1..=4"},
      {"saturation curve", attitude(R"({"type": "saturation", "curve": "valve"})"), a0 + ".curve",
       K::WrongType, "'valve' is not one of: tape, tube, transformer"},
      {"88 strings",
       attitude(R"({"type": "string_resonance", "lowest": 21, "highest": 108, "step": 1})"), a0,
       K::OutOfRange, "a string resonance holds at most 48 strings: keys 21..=108 every 1 make 88"},
      {"reversed strings", attitude(R"({"type": "string_resonance", "lowest": 60, "highest": 50})"),
       a0, K::OutOfRange, "highest (50) is below lowest (60)"},
      {"phaser 5 stages", attitude(R"({"type": "phaser", "stages": 5})"), a0 + ".stages",
       K::OutOfRange, "a phaser has 4, 6 or 8 stages"},
      {"phaser 6.0 stages", attitude(R"({"type": "phaser", "stages": 6.0})"), a0 + ".stages",
       K::WrongType, "expected a non-negative integer, found a number"},
      {"spring count", environment(R"({"type": "spring", "springs": 4})"), e0 + ".springs",
       K::OutOfRange, "4 is outside 2..=3"},
      {"amp cabinet", attitude(R"({"type": "amp", "cabinet": "stack"})"), a0 + ".cabinet",
       K::WrongType, "'stack' is not one of: combo, suitcase, bass, none"},
      {"flanger through zero", attitude(R"({"type": "flanger", "through_zero": 1})"),
       a0 + ".through_zero", K::WrongType, "expected true or false, found a number"},
      {"preset compressor", attitude(R"({"type": "compressor", "preset": "suite"})"), a0,
       K::Unsupported,
       "a preset compressor belongs in the instrument's bus head; a chain compressor takes "
       "threshold_db, ratio, knee_db, attack, release ..."},
      {"impulse without the algorithm", environment(R"({"type": "reverb", "impulse": {}})"),
       e0 + ".impulse", K::UnknownField, R"(an impulse response needs "algorithm": "impulse")"},
      {"impulse algorithm without impulse",
       environment(R"({"type": "reverb", "algorithm": "impulse"})"), e0 + ".impulse",
       K::MissingField, "required field 'impulse' is missing"},
      {"band parameter on the block",
       attitude(R"({"type": "eq", "bands": [{"shape": "peak"}], "frequency": 100})"),
       a0 + ".frequency", K::UnknownField,
       "unknown field 'frequency' (allowed: type, id, bands, mix)"},
      {"unknown key lists options and parameters", attitude(R"({"type": "gain", "gain": 1})"),
       a0 + ".gain", K::UnknownField,
       "unknown field 'gain' (allowed: type, id, gain_db, pan, mix)"},
      {"parameter of the wrong type", attitude(R"({"type": "gain", "gain_db": true})"),
       a0 + ".gain_db", K::WrongType, "expected a number or an expression string"},
      {"parameter out of range", attitude(R"({"type": "gain", "gain_db": 25000})"), a0 + ".gain_db",
       K::OutOfRange, "25000 is outside -60..=24"},
      {"parameter beyond double", attitude(R"({"type": "gain", "gain_db": -777777})"),
       a0 + ".gain_db", K::NotFinite, "number is not finite"},
      {"folded expression out of range",
       attitude(R"({"type": "eq", "bands": [{"shape": "peak", "frequency": "30000 * 2"}]})"),
       a0 + ".bands[0].frequency", K::OutOfRange, "60000 is outside 20..=20000"},
      {"note variable", attitude(R"({"type": "gain", "gain_db": "v * 3"})"), a0 + ".gain_db",
       K::UnknownName, "unknown identifier 'v' (allowed here: sr, x, y)"},
      {"named value", R"({"values": {"depth": 0.5},
           "attitude": {"chain": [{"type": "gain", "gain_db": "depth"}]}})",
       a0 + ".gain_db", K::UnknownName, "unknown identifier 'depth' (allowed here: sr, x, y)"},
      // Bands, keys and impulses.
      {"bands missing", attitude(R"({"type": "eq"})"), a0 + ".bands", K::MissingField,
       "required field 'bands' is missing"},
      {"no band", attitude(R"({"type": "eq", "bands": []})"), a0 + ".bands", K::OutOfRange,
       "1-8 bands"},
      {"nine bands",
       attitude(R"({"type": "dynamic_eq", "bands": [)" + repeated(R"({"shape": "peak"})", 9, ",") +
                "]}"),
       a0 + ".bands", K::OutOfRange, "1-8 bands"},
      {"band not an object", attitude(R"({"type": "eq", "bands": [1]})"), a0 + ".bands[0]",
       K::WrongType, "expected an object, found a number"},
      {"shape missing", attitude(R"({"type": "eq", "bands": [{"q": 1}]})"), a0 + ".bands[0].shape",
       K::MissingField, "required field 'shape' is missing"},
      {"slope on a peak", attitude(R"({"type": "eq", "bands": [{"shape": "peak", "slope": 12}]})"),
       a0 + ".bands[0].slope", K::UnknownField, "only high-pass and low-pass bands have a slope"},
      {"slope 18", attitude(R"({"type": "eq", "bands": [{"shape": "highpass", "slope": 18}]})"),
       a0 + ".bands[0].slope", K::OutOfRange, "slope is 12 or 24 (dB per octave)"},
      {"slope 36", attitude(R"({"type": "eq", "bands": [{"shape": "lowpass", "slope": 36}]})"),
       a0 + ".bands[0].slope", K::OutOfRange, "36 is outside 12..=24"},
      {"band-pass dynamic band",
       attitude(R"({"type": "dynamic_eq", "bands": [{"shape": "bandpass"}]})"),
       a0 + ".bands[0].shape", K::WrongType,
       "'bandpass' is not one of: peak, low_shelf, high_shelf"},
      {"band mode",
       attitude(R"({"type": "dynamic_eq", "bands": [{"shape": "peak", "mode": "gate"}]})"),
       a0 + ".bands[0].mode", K::WrongType, "'gate' is not one of: compress, expand"},
      {"key read before the bands", attitude(R"({"type": "dynamic_eq", "key": "side"})"),
       a0 + ".key", K::WrongType, "'side' is not one of: self, notes, beat"},
      {"key track 8", attitude(R"({"type": "compressor", "key": {"track": 8}})"), a0 + ".key.track",
       K::OutOfRange, "8 is outside 0..=7"},
      {"key of a number", attitude(R"({"type": "compressor", "key": 3})"), a0 + ".key",
       K::WrongType, R"(key is "self", "notes", "beat" or {"track": n})"},
      {"key object key", attitude(R"({"type": "compressor", "key": {"tracks": 1}})"),
       a0 + ".key.tracks", K::UnknownField, "unknown field 'tracks' (allowed: track)"},
      {"key track missing", attitude(R"({"type": "compressor", "key": {}})"), a0 + ".key.track",
       K::MissingField, "required field 'track' is missing"},
      {"detector before key", attitude(R"({"type": "compressor", "detector": "avg", "key": 3})"),
       a0 + ".detector", K::WrongType, "'avg' is not one of: peak, rms"},
      {"impulse not an object",
       environment(R"({"type": "reverb", "algorithm": "impulse", "impulse": 1})"), e0 + ".impulse",
       K::WrongType, "expected an object, found a number"},
      {"impulse key",
       environment(R"({"type": "reverb", "algorithm": "impulse", "impulse": {"file": 1}})"),
       e0 + ".impulse.file", K::UnknownField,
       "unknown field 'file' (allowed: path, rate, left, right)"},
      {"path and samples", environment(R"({"type": "reverb", "algorithm": "impulse",
                       "impulse": {"path": "a.wav", "left": [1]}})"),
       e0 + ".impulse", K::WrongType, "an impulse is a file path or inline samples, not both"},
      {"path with a space",
       environment(
           R"({"type": "reverb", "algorithm": "impulse", "impulse": {"path": "my room.wav"}})"),
       e0 + ".impulse.path", K::WrongType, path_message},
      {"parent-folder part",
       environment(
           R"({"type": "reverb", "algorithm": "impulse", "impulse": {"path": "../a.wav"}})"),
       e0 + ".impulse.path", K::WrongType, path_message},
      {"five parts",
       environment(
           R"({"type": "reverb", "algorithm": "impulse", "impulse": {"path": "a/b/c/d/e.wav"}})"),
       e0 + ".impulse.path", K::WrongType, path_message},
      {"rate missing",
       environment(R"({"type": "reverb", "algorithm": "impulse", "impulse": {"left": [1]}})"),
       e0 + ".impulse.rate", K::MissingField, "required field 'rate' is missing"},
      {"rate low",
       environment(
           R"({"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 1000, "left": [1]}})"),
       e0 + ".impulse.rate", K::OutOfRange, "1000 is outside 8000..=384000"},
      {"left missing",
       environment(R"({"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 44100}})"),
       e0 + ".impulse.left", K::MissingField, "required field 'left' is missing"},
      {"empty channel", environment(R"({"type": "reverb", "algorithm": "impulse",
                       "impulse": {"rate": 44100, "left": [1], "right": []}})"),
       e0 + ".impulse.right", K::OutOfRange, "1 to 768000 samples"},
      {"channel lengths", environment(R"({"type": "reverb", "algorithm": "impulse",
                       "impulse": {"rate": 44100, "left": [1, 0.5], "right": [1]}})"),
       e0 + ".impulse", K::OutOfRange, "left and right have different lengths"},
      {"sample range", environment(R"({"type": "reverb", "algorithm": "impulse",
                       "impulse": {"rate": 44100, "left": [1, 20]}})"),
       e0 + ".impulse.left[1]", K::OutOfRange, "20 is outside -16..=16"},
      {"sample type", environment(R"({"type": "reverb", "algorithm": "impulse",
                       "impulse": {"rate": 44100, "left": [1, "a"]}})"),
       e0 + ".impulse.left[1]", K::WrongType, "expected a number, found a string"},
  };
  // The assertion below is fatal, so a row that unexpectedly compiles ends the whole test and the
  // rows after it are not checked. It has to be fatal because the next step takes the error out of
  // the result, which exists only after a refusal.
  for (const Refusal& c : cases) {
    auto compiled = fixture::compile_patch(c.patch);
    ASSERT_FALSE(compiled.ok()) << c.label;
    // The label goes along so that a mismatch names its row; the loop has no other marker in the
    // output.
    fixture::expect_diagnostic(compiled.error(), c.path, c.kind, c.message, c.label);
  }
  // 24 blocks in all are accepted.
  auto full = fixture::compile_patch(R"({"body": {"chain": [)" + repeated(gain, 10, ",") +
                                     R"(]}, "attitude": {"chain": [)" + repeated(gain, 14, ",") +
                                     "]}}");
  // The counterpart of the "25 blocks" row: 10 in the body and 14 in the attitude sit exactly on
  // the limit. The error text after the assertion is evaluated only if the assertion fails, so
  // reading it here doesn't touch a missing error.
  ASSERT_TRUE(full.ok()) << full.error().message;
  // Body and attitude blocks land in one list, which is why the limit is checked on their sum.
  EXPECT_EQ(full->chains->blocks.size(), 24u);
}

// The Organ's racks: a body of four, an attitude of five and a room.
const char* organ_racks = R"({
  "body": {"description": "tonewheels", "chain": [
    {"type": "drawbars", "bar_16": "4 * x"}, {"type": "scanner"},
    {"type": "saturation", "curve": "tube", "oversampling": 1}, {"type": "rotary"}]},
  "attitude": {"name": ")"
                          "012345678901234567890123456789012345678901234567"
                          R"(",
    "words": ["2024", "lo-fi", "two words", "éééééééééééééééééééééééé"], "character": "warm_a-1",
    "axes": {"x": 0.25}, "chain": [
    {"type": "eq", "id": "eq", "bands": [{"shape": "high_shelf"}]},
    {"type": "eq", "bands": [{"shape": "highpass", "frequency": 35},
                             {"shape": "lowpass", "slope": 24},
                             {"shape": "peak", "gain": 3}]},
    {"type": "trim", "gain_db": 1}, {"type": "gain"},
    {"type": "delay", "id": "room"}]},
  "environment": {"chain": [{"type": "reverb", "id": "room", "mix": "0.2 + 0.1 * pad_y"}]}
})";

// The document also sits on several limits that the refusals cross from the other side: a rack
// name of exactly 48 characters, and a word of é letters that takes two bytes per letter in UTF-8
// and would be too long if the 24 were counted in bytes. A digit, a hyphen and a space are
// accepted inside words.
TEST(ChainRead, OrganShapedRacksGiveTenBlocksAndTwoRacks) {
  auto compiled = fixture::compile_patch(fixture::with_macros(organ_racks));
  ASSERT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  ASSERT_TRUE(compiled->chains.has_value());
  const CompiledChains& chains = *compiled->chains;
  // Four body blocks, five attitude blocks and one environment block, in that order. The fixed
  // indices used below rest on this: 0 to 3 are the body, 4 to 8 the attitude and 9 the
  // environment.
  ASSERT_EQ(chains.blocks.size(), 10u);
  // The body gets no entry of its own here, so the two entries are the attitude and the
  // environment.
  ASSERT_EQ(chains.racks.size(), 2u);
  EXPECT_EQ(chains.racks[0].rack, rack_attitude);
  EXPECT_EQ(chains.racks[0].x, 0.25);
  // The document sets just x in the axes, so y shows the default of 0.5.
  EXPECT_EQ(chains.racks[0].y, 0.5);
  EXPECT_EQ(chains.racks[1].rack, rack_environment);

  std::vector<std::string> ids;
  for (const CompiledBlock& b : chains.blocks) ids.push_back(b.id);
  // A block without an id takes its type name. The second eq finds "eq" taken in its rack and
  // becomes "eq_2" instead of being refused, since only an id written twice is a duplicate. "room"
  // may appear twice because the delay is in the attitude and the reverb in the environment, and
  // ids need to be unique within a rack, not across these two.
  EXPECT_EQ(ids, (std::vector<std::string>{"drawbars", "scanner", "saturation", "rotary", "eq",
                                           "eq_2", "trim", "gain", "room", "room"}));
  EXPECT_EQ(chains.blocks[0].kind, BlockKind::Drawbars);
  // Options are stored as positions in the list of allowed names: tape, tube, transformer makes
  // tube 1.
  EXPECT_EQ(chains.blocks[2].options.curve, 1);
  EXPECT_EQ(chains.blocks[2].options.oversampling, 1u);
  // "trim" is another name for the gain block: the kind is the same, and only the default id keeps
  // the written type.
  EXPECT_EQ(chains.blocks[6].kind, BlockKind::Gain);
  // A reverb that names no algorithm stays a Reverb; the impulse algorithm turns the same type
  // into a block of kind Impulse.
  EXPECT_EQ(chains.blocks[9].kind, BlockKind::Reverb);

  // Band options: highpass 12 dB by default, lowpass at 24; the band
  // object's "gain" is not looked at.
  const auto& bands = chains.blocks[5].options.eq_bands;
  // The asserted size guards the indexing below. These shape numbers belong to the eq block alone:
  // a peak is 4 here, while dynamic_eq numbers its own shorter list.
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[0].shape, 0);
  EXPECT_EQ(bands[0].slope, 12);
  EXPECT_EQ(bands[1].shape, 1);
  EXPECT_EQ(bands[1].slope, 24);
  EXPECT_EQ(bands[2].shape, 4);

  // Parameters: contiguous per block, paths where the keys stand or would
  // stand, body blocks on the attitude's axes, defaults as constants.
  std::uint64_t next = 0;
  // Each block owns the range from first_param up to, but not including, first_param +
  // param_count. Walking the blocks in order with a running total shows that the ranges neither
  // overlap nor leave gaps, and the total afterwards shows that no parameter is left without a
  // block.
  for (const CompiledBlock& b : chains.blocks) {
    EXPECT_EQ(b.first_param, next);
    next += b.param_count;
  }
  EXPECT_EQ(next, chains.params.size());
  // Every parameter also stores its own position, so a parameter taken out of the list can still
  // be traced back to its place.
  for (std::uint64_t i = 0; i < chains.params.size(); ++i) EXPECT_EQ(chains.params[i].index, i);
  // The first parameter of the first block. Its path keeps the body, where the key was written,
  // while its rack is the attitude, whose axes drive the expression. It needs more than one
  // operation because "4 * x" depends on an axis and can't be folded to a constant.
  const CompiledParam& bar = chains.params[0];
  EXPECT_EQ(bar.path, "$.body.chain[0].bar_16");
  EXPECT_EQ(bar.rack, rack_attitude);
  EXPECT_GT(bar.value.ops.size(), 1u);
  const CompiledBlock& eq = chains.blocks[5];
  // The search passes over parameters with other paths, so without this flag a missing parameter
  // would let the test pass with nothing checked.
  bool found = false;
  for (std::uint64_t i = eq.first_param; i < eq.first_param + eq.param_count; ++i) {
    const CompiledParam& p = chains.params[i];
    if (p.path != "$.attitude.chain[1].bands[2].gain_db") continue;
    found = true;
    // The third band sets no gain_db, yet the parameter exists, with the path the key would have
    // had. A single operation means a folded constant, and its value is the default 0 and not the
    // 3 written under "gain".
    ASSERT_EQ(p.value.ops.size(), 1u);
    EXPECT_EQ(p.value.ops[0].constant, 0.0);
    EXPECT_EQ(p.unit, "dB");
  }
  EXPECT_TRUE(found);
  // The reverb is the last block and mix its last parameter, so it closes the list. Its expression
  // follows pad_y and so stays unfolded.
  const CompiledParam& mix = chains.params.back();
  EXPECT_EQ(mix.path, "$.environment.chain[0].mix");
  EXPECT_EQ(mix.rack, rack_environment);
  EXPECT_EQ(mix.name, "mix");
  EXPECT_GT(mix.value.ops.size(), 1u);
}

// Many options are written here at a value other than the default, so that a reader that ignored
// the key would be caught. The saturation block gives none and shows the defaults instead.
TEST(ChainRead, OptionsAndSources) {
  // Read rack by rack: together these blocks cost more than one document may.
  const Json doc = fixture::parse(R"j({
    "attitude": {"chain": [
      {"type": "saturation"}, {"type": "phaser", "stages": 6},
      {"type": "string_resonance", "lowest": 21, "highest": 108, "step": 2},
      {"type": "compressor", "detector": "rms", "key": {"track": 7}},
      {"type": "dynamic_eq", "key": "beat", "bands": [{"shape": "high_shelf", "mode": "expand"}]},
      {"type": "ensemble"}, {"type": "flanger", "through_zero": true},
      {"type": "crush", "filter": "sampler"}, {"type": "amp", "cabinet": "none"},
      {"type": "envelope_filter", "shape": "bandpass"},
      {"type": "gain", "gain_db": "sr / 48000", "pan": "lerp(-0.5, 0.5, pad_y)"}]},
    "environment": {"chain": [
      {"type": "reverb", "algorithm": "impulse",
       "impulse": {"path": "Rooms/HALL.WAV", "rate": 48000}},
      {"type": "reverb", "algorithm": "impulse", "id": "close",
       "impulse": {"rate": 44100, "left": [1, 0.5]}},
      {"type": "spring", "springs": 3}]}})j");
  // The reader is called without the document step around it, so the extra name that two of the
  // expressions use has to be supplied by hand.
  const std::vector<ScopeName> names = {{"pad_y", 15}};
  ChainContext c = chain_context_new(names, {});
  // Both racks are read into the same context, which appends their blocks. The attitude must come
  // first: its 11 blocks take indices 0 to 10 and the environment's three take 11 to 13, as the
  // checks below expect.
  for (std::uint8_t rack : {rack_attitude, rack_environment}) {
    const std::string key(rack_name(rack));
    // The reader returns an optional failure, empty on success, and leaves its results in the
    // context. The node holds a pointer into the document, which therefore has to outlive the
    // call.
    auto failure = rack_read(c, rack, JsonNode{&doc.at(key), "$." + key});
    ASSERT_FALSE(failure.has_value()) << failure->path << ": " << failure->message;
  }
  ASSERT_EQ(c.blocks.size(), 14u);
  EXPECT_EQ(c.blocks[0].options.curve, 0);
  // Left out, oversampling is 2; the cost test relies on the same default for its "saturation 2x"
  // row.
  EXPECT_EQ(c.blocks[0].options.oversampling, 2u);
  EXPECT_EQ(c.blocks[1].options.stages, 6);
  EXPECT_EQ(c.blocks[2].options.lowest, 21);
  EXPECT_EQ(c.blocks[2].options.highest, 108);
  // Step 2 is what makes this wide range acceptable: (108 - 21) / 2 rounds down to 43, plus one
  // gives 44 strings, within the 48 allowed. The same keys with step 1 are refused.
  EXPECT_EQ(c.blocks[2].options.step, 2);
  EXPECT_EQ(c.blocks[3].options.detector, 1);
  EXPECT_EQ(c.blocks[3].options.key.tag, KeySourceTag::Track);
  // Seven is the highest track accepted; 8 is among the refusals.
  EXPECT_EQ(c.blocks[3].options.key.track, 7u);
  EXPECT_EQ(c.blocks[4].options.key.tag, KeySourceTag::Beat);
  ASSERT_EQ(c.blocks[4].options.dynamic_bands.size(), 1u);
  // Numbered within peak, low_shelf, high_shelf, so the high shelf is 2. The mode follows the
  // order compress, expand, which makes expand 1.
  EXPECT_EQ(c.blocks[4].options.dynamic_bands[0].shape, 2);
  EXPECT_EQ(c.blocks[4].options.dynamic_bands[0].mode, 1);
  // An ensemble is stored as a chorus with its mode set to 1. Code that switches on the kind has
  // to look at the mode to tell them apart; the default id still comes from the written type.
  EXPECT_EQ(c.blocks[5].kind, BlockKind::Chorus);
  EXPECT_EQ(c.blocks[5].options.chorus_mode, 1);
  EXPECT_EQ(c.blocks[5].id, "ensemble");
  EXPECT_TRUE(c.blocks[6].options.through_zero);
  EXPECT_EQ(c.blocks[7].options.crush_filter, 1);
  // "none" is a regular entry, the last of combo, suitcase, bass, none, so a missing cabinet is 3
  // and not 0.
  EXPECT_EQ(c.blocks[8].options.cabinet, 3);
  EXPECT_EQ(c.blocks[9].options.envelope_shape, 1);

  // A file impulse is only noted at this stage: the path is kept as written, upper-case extension
  // included, and the samples pointer in the options stays null. Code that runs the block must
  // have the samples filled in first.
  const CompiledBlock& file = c.blocks[11];
  EXPECT_EQ(file.kind, BlockKind::Impulse);
  EXPECT_EQ(file.id, "reverb");
  EXPECT_EQ(file.impulse_source.tag, ImpulseSourceTag::File);
  EXPECT_EQ(file.impulse_source.path, "Rooms/HALL.WAV");
  EXPECT_EQ(file.options.impulse, nullptr);
  const CompiledBlock& inline_ir = c.blocks[12];
  ASSERT_EQ(inline_ir.impulse_source.tag, ImpulseSourceTag::Inline);
  // Compares pointers, not contents: the options and the source share one sample object, so the
  // data is not held twice.
  EXPECT_EQ(inline_ir.options.impulse, inline_ir.impulse_source.samples);
  EXPECT_EQ(inline_ir.impulse_source.samples->left, (std::vector<float>{1.0f, 0.5f}));
  // With no right channel the optional stays empty; the left one is not copied into it, so a
  // reader of the samples has to handle mono itself.
  EXPECT_FALSE(inline_ir.impulse_source.samples->right.has_value());
  EXPECT_EQ(inline_ir.impulse_source.samples->rate, 44100.0);
  EXPECT_EQ(c.blocks[13].options.springs, 3);
}

// Tests the limit from both sides: 768000 samples pass and one more is refused, with the path on
// the channel and not on the impulse.
TEST(ChainRead, ImpulseChannelLength) {
  for (std::size_t n : {std::size_t{768000}, std::size_t{768001}}) {
    Json impulse = {{"rate", 48000}, {"left", Json::array()}};
    // Fills the array in place, which avoids writing and parsing a JSON text of that size. The
    // value 0.25 lies well inside the allowed -16 to 16, so the length is the only thing that can
    // be refused.
    impulse["left"].get_ref<Json::array_t&>().assign(n, 0.25);
    auto read = impulse_read(JsonNode{&impulse, "$.i"});
    if (n == 768000) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(read->samples->left.size(), n);
    } else {
      ASSERT_FALSE(read.ok());
      fixture::expect_diagnostic(read.error(), "$.i.left", K::OutOfRange, "1 to 768000 samples",
                                 "768001");
    }
  }
}

// Pins the cost of a block as a function of its kind, options and impulse source. Changing a
// figure changes which documents fit the total cost a document may have.
TEST(ChainRead, BlockCosts) {
  struct Case {
    const char* label;
    BlockKind kind;
    BlockOptions options;
    std::uint32_t cost;
  };
  // Starts from default options and applies one change, so each row shows just what differs from
  // the default. The options are returned by value, so rows don't affect each other.
  auto with = [](auto change) {
    BlockOptions o;
    change(o);
    return o;
  };
  // Builds a silent mono impulse, since only its length matters to these checks.
  auto samples = [](std::size_t n) {
    auto s = std::make_shared<ImpulseSamples>();
    s->left.assign(n, 0.0f);
    s->rate = 48000;
    return s;
  };
  // Some rows are pairs that expose the price per part. A spring unit of three costs 2350 against
  // 1800 for two, so the third adds 550; two more phaser stages add 50. The 44 strings cost 2140,
  // which is 160 plus 45 for each. Keys 40 to 100 would make 61 strings, over the limit, and are
  // charged the bare 160.
  const std::vector<Case> cases = {
      {"eq 12, 12, 12, 24", BlockKind::Eq, with([](BlockOptions& o) {
         // Each pair is a shape and a slope, in that order; the last band is a high-pass at 24 dB
         // per octave.
         o.eq_bands = {{4, 12}, {2, 12}, {3, 12}, {0, 24}};
       }),
       270},
      {"dynamic eq of 8", BlockKind::DynamicEq,
       with([](BlockOptions& o) { o.dynamic_bands.assign(8, {}); }), 2300},
      {"saturation 1x", BlockKind::Saturation, with([](BlockOptions& o) { o.oversampling = 1; }),
       300},
      {"saturation 2x", BlockKind::Saturation, {}, 2300},
      {"saturation 4x", BlockKind::Saturation, with([](BlockOptions& o) { o.oversampling = 4; }),
       6500},
      {"strings 21..108 by 2", BlockKind::StringResonance,
       with([](BlockOptions& o) { o.lowest = 21, o.highest = 108, o.step = 2; }), 2140},
      {"strings 40..100 refused", BlockKind::StringResonance,
       with([](BlockOptions& o) { o.lowest = 40, o.highest = 100, o.step = 1; }), 160},
      {"gain", BlockKind::Gain, {}, 80},
      {"chorus", BlockKind::Chorus, {}, 520},
      {"ensemble", BlockKind::Chorus, with([](BlockOptions& o) { o.chorus_mode = 1; }), 1300},
      {"phaser 6", BlockKind::Phaser, with([](BlockOptions& o) { o.stages = 6; }), 650},
      {"phaser 8", BlockKind::Phaser, with([](BlockOptions& o) { o.stages = 8; }), 700},
      {"flanger through zero", BlockKind::Flanger,
       with([](BlockOptions& o) { o.through_zero = true; }), 950},
      {"spring of 3", BlockKind::Spring, with([](BlockOptions& o) { o.springs = 3; }), 2350},
      {"spring of 2", BlockKind::Spring, {}, 1800},
      {"crush sampler", BlockKind::Crush, with([](BlockOptions& o) { o.crush_filter = 1; }), 450},
      {"amp", BlockKind::Amp, {}, 3400},
  };
  // These blocks have no impulse, so an empty source is passed. The check is not fatal, and one
  // run lists each row whose cost is off.
  for (const Case& c : cases) EXPECT_EQ(block_cost(c.kind, c.options, {}), c.cost) << c.label;

  // For inline samples the length is known and enters the cost, but weakly: 96000 samples come to
  // 4520 and a single one still to 4401, so nearly all of it is a fixed share.
  ImpulseSource inline_source{ImpulseSourceTag::Inline, samples(96000), ""};
  EXPECT_EQ(block_cost(BlockKind::Impulse, {}, inline_source), 4520u);
  inline_source.samples = samples(1);
  EXPECT_EQ(block_cost(BlockKind::Impulse, {}, inline_source), 4401u);
  // A path alone tells nothing about the length, so a file gets a flat 5000, more than the 96000
  // inline samples above. An empty source is charged the same.
  EXPECT_EQ(block_cost(BlockKind::Impulse, {}, {ImpulseSourceTag::File, nullptr, "a.wav"}), 5000u);
  EXPECT_EQ(block_cost(BlockKind::Impulse, {}, {}), 5000u);
}

}  // namespace
}  // namespace vorn
