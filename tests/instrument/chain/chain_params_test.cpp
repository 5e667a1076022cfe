/*
 * Follows chain parameters from compiled expressions to the values a running chain uses, and
 * covers the preparation of a layer around that chain. ChainParams keeps the current inputs, the
 * evaluated values and the values last sent. Setting macros or axes evaluates again, and a sync
 * then passes on just the differences. The chain and its ChainParams must start from the same
 * compiled chains and sample rate, or the first sync would already find changes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "instrument/src/chain/live_layer.h"
#include "instrument/src/chain/params.h"
#include "tests/instrument/chain/chain_fixture.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;

// Twelve gain blocks whose mix follows k1 and a thirteenth on k2, in the
// attitude, and one on y in the environment.
std::string mixes_patch() {
  std::string blocks;
  for (int i = 0; i < 12; ++i) blocks += R"({"type": "gain", "mix": "k1"}, )";
  blocks += R"({"type": "gain", "mix": "k2"})";
  return fixture::with_macros(R"({"attitude": {"axes": {"y": 0.2}, "chain": [)" + blocks +
                              R"(]}, "environment": {"chain": [{"type": "gain", "mix": "y"}]}})");
}

struct Built {
  CompiledInstrument instrument;
  Chain chain;
};

// Compiles the patch, prepares it as layer 0 and moves the instrument and chain out together,
// since the tests need the compiled chains beside the running one. Failures are reported with
// EXPECT because ASSERT cannot be used in a function that returns a value. A failed compile goes
// on with an empty instrument, and a layer without a chain gives an empty Built.
Built build(const std::string& patch) {
  auto compiled = fixture::compile_patch(patch);
  EXPECT_TRUE(compiled.ok()) << compiled.error().path << ": " << compiled.error().message;
  auto layer = layer_prepare_default(
      0, 1, compiled.ok() ? std::move(compiled).value() : CompiledInstrument{}, kRate, {});
  EXPECT_TRUE(layer.ok()) << (layer.ok() ? "" : layer.error().text);
  if (!layer.ok() || !layer->chain) return {};
  return Built{std::move(layer->instrument), std::move(*layer->chain)};
}

// Slots follow rack order, so in mixes_patch indices 0 to 12 are the attitude's gains and 13 is
// the environment's.
std::vector<double> mix_targets(const Chain& chain) {
  std::vector<double> out;
  for (const ChainSlot& slot : chain.slots) out.push_back(slot.mix_target);
  return out;
}

TEST(ChainParams, SyncSendsChangesInBatchesOfTwelve) {
  Built b = build(mixes_patch());
  const CompiledChains& chains = *b.instrument.chains;
  ChainParams params = chain_params_new(chains, kRate);
  ASSERT_EQ(params.values.size(), chains.params.size());
  EXPECT_EQ(params.sent, params.values);
  // The chain was built at exactly these values: nothing to send.
  EXPECT_EQ(chain_params_sync(params, b.chain), 0u);
  EXPECT_EQ(mix_targets(b.chain)[0], 0.5);
  EXPECT_EQ(mix_targets(b.chain)[13], 0.5);  // the environment's own y

  // Macro indices follow the order of player_macros: pad_x 0, pad_y 1, k1 2, k2 3, k3 4.
  std::array<double, 8> macros = chains.macro_defaults;
  macros[2] = 1;  // k1: exactly twelve parameters change
  chain_params_set_macros(params, chains, macros);
  EXPECT_EQ(chain_params_sync(params, b.chain), 12u);
  EXPECT_EQ(chain_params_sync(params, b.chain), 0u);
  std::vector<double> expected(12, 1.0);
  expected.push_back(0.5);
  expected.push_back(0.5);
  EXPECT_EQ(mix_targets(b.chain), expected);

  macros[2] = 0.25;
  macros[3] = 0.75;  // thirteen change: a full batch and one more
  chain_params_set_macros(params, chains, macros);
  // One call drains every pending change across batches, so it returns 13 instead of stopping at
  // 12.
  EXPECT_EQ(chain_params_sync(params, b.chain), 13u);
  expected.assign(12, 0.25);
  expected.push_back(0.75);
  expected.push_back(0.5);
  EXPECT_EQ(mix_targets(b.chain), expected);
  EXPECT_EQ(params.sent, params.values);
}

TEST(ChainParams, AxesClampAndTheAxesDocumentDrivesRacks) {
  Built b = build(mixes_patch());
  const CompiledChains& chains = *b.instrument.chains;
  ChainParams params = chain_params_new(chains, kRate);
  EXPECT_EQ(params.inputs.axes[0].y, 0.2);
  EXPECT_EQ(params.inputs.axes[1].y, 0.5);

  // Axes are clamped to 0..1 before use: 1.7 becomes 1 and -0.2 becomes 0. No sync follows, so the
  // chain still holds the mix of 0.5 when the controls arrive below.
  chain_params_set_axes(params, chains, rack_environment, 1.7, -0.2);
  EXPECT_EQ(params.inputs.axes[1].x, 1.0);
  EXPECT_EQ(params.inputs.axes[1].y, 0.0);
  EXPECT_EQ(params.values.back(), 0.0);

  // The first two controls are x and y of the attitude, the next two x and y of the environment.
  // Only the environment's mix changes value, from 0.5 to 0.9, because the attitude's y stays 0.2
  // and no block reads x; hence the count of 1.
  const std::array<double, 5> controls = {0.1, 0.2, 0.3, 0.9, 0.7};
  std::array<double, 8> macros = chains.macro_defaults;
  macros[2] = 0.6;
  // The axes document moves the racks and leaves the macros alone.
  EXPECT_EQ(
      chain_params_follow_controls(params, chains, "vorn-phase-77", controls, macros, b.chain), 1u);
  EXPECT_EQ(params.inputs.axes[0].x, 0.1);
  EXPECT_EQ(params.inputs.axes[0].y, 0.2);
  EXPECT_EQ(params.inputs.axes[1].x, 0.3);
  EXPECT_EQ(params.inputs.axes[1].y, 0.9);
  EXPECT_EQ(params.inputs.macros[2], 0.5);
  // The value passes through a float on its way to the slot, so it equals 0.9f widened to double
  // and not 0.9. The other targets compared here, such as 0.25 and 0.75, are exact in both types.
  EXPECT_EQ(mix_targets(b.chain).back(), static_cast<double>(0.9f));
  // Any other document takes the macros and leaves the axes alone.
  EXPECT_EQ(chain_params_follow_controls(params, chains, "vorn-piano", controls, macros, b.chain),
            12u);
  EXPECT_EQ(params.inputs.macros[2], 0.6);
  EXPECT_EQ(params.inputs.axes[1].y, 0.9);
}

TEST(ChainParams, EvaluationFaultsTakeTheMinAndBodiesReadTheAttitude) {
  const std::vector<ScopeName> names = {{"x", var_x}, {"y", var_y}};
  CompiledParam p;
  p.value = *expr_compile("0.5 / x", names, 1u << var_sr);
  p.min = 0.1;
  p.max = 1;
  ChainInputs inputs;
  // At x = 0 the division is not finite and the result falls back to the min, 0.1. At x = 1 it is
  // 0.5, and at x = 0.25 it is 2, clamped to the max of 1.
  for (const auto& [x, value] :
       std::vector<std::pair<double, double>>{{0, 0.1}, {1, 0.5}, {0.25, 1}}) {
    inputs.axes[0].x = x;
    EXPECT_EQ(chain_params_eval(p, kRate, inputs), value) << x;
  }
  inputs.axes[0].x = 0;
  // The rack selects which axes are read: the environment's x = 1 gives 0.5, whereas the
  // attitude's x = 0 would give the min.
  inputs.axes[1].x = 1;
  p.rack = rack_environment;
  EXPECT_EQ(chain_params_eval(p, kRate, inputs), 0.5);

  // A body has no axes of its own here and reads the attitude's, even though that chain is empty:
  // 4 * 0.25 = 1, where the environment's x would give 3.
  Built b = build(R"({"body": {"chain": [{"type": "drawbars", "bar_16": "4 * x"}]},
      "attitude": {"axes": {"x": 0.25}, "chain": []},
      "environment": {"axes": {"x": 0.75}, "chain": [{"type": "gain"}]}})");
  ChainParams params = chain_params_new(*b.instrument.chains, kRate);
  EXPECT_EQ(params.values[0], 1.0);
  EXPECT_EQ(chain_params_sync(params, b.chain), 0u);
}

TEST(ChainParams, ImpulseSamplesAreSharedAndFilesGoThroughTheLoader) {
  auto compiled = fixture::compile_patch(R"({"environment": {"chain": [
      {"type": "reverb", "algorithm": "impulse", "impulse": {"rate": 48000, "left": [1, 0.5]}},
      {"type": "reverb", "algorithm": "impulse", "id": "hall",
       "impulse": {"path": "rooms/hall.wav"}}]}})");
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  const CompiledChains& chains = *compiled->chains;
  // One value per parameter, in the order of chains.params; the spec build then divides them among
  // the blocks by param_count.
  std::vector<double> values;
  for (const CompiledParam& p : chains.params) values.push_back(chain_params_eval(p, kRate, {}));

  auto refused = chain_spec_build(chains, values, impulse_file_unavailable);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().path, "rooms/hall.wav");
  EXPECT_EQ(refused.error().message,
            "impulse file 'rooms/hall.wav' needs the host's library folder; this host loads none");

  // The samples stay empty because only the identity of the pointer is compared: the spec must
  // share the loader's object, just as it shares the inline samples of the first block.
  auto loaded = std::make_shared<ImpulseSamples>();
  std::string asked;
  auto spec = chain_spec_build(chains, values, [&](std::string_view path) {
    asked = std::string(path);
    return Result<std::shared_ptr<const ImpulseSamples>, std::string>(loaded);
  });
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(asked, "rooms/hall.wav");
  ASSERT_EQ(spec->blocks.size(), 2u);
  EXPECT_EQ(spec->blocks[0].options.impulse, chains.blocks[0].impulse_source.samples);
  EXPECT_EQ(spec->blocks[1].options.impulse, loaded);
  EXPECT_EQ(spec->seed, chains.seed);
  EXPECT_EQ(spec->blocks[0].values.size(), chains.blocks[0].param_count);
}

TEST(LiveLayer, PreparationRefusalsAndTail) {
  auto plain = [] { return std::move(fixture::compile_patch("{}")).value(); };
  // Index 11 is the last slot accepted and 12 the first refused. A document without effects
  // prepares with no chain and a tail of 0.
  auto at_11 = layer_prepare_default(11, 1, plain(), kRate, {});
  ASSERT_TRUE(at_11.ok());
  EXPECT_EQ(at_11->index, 11u);
  EXPECT_EQ(at_11->generation, 1u);
  EXPECT_FALSE(at_11->chain.has_value());
  EXPECT_EQ(at_11->tail, 0u);

  auto at_12 = layer_prepare_default(12, 1, plain(), kRate, {});
  ASSERT_FALSE(at_12.ok());
  EXPECT_EQ(at_12.error().tag, LayerErrorTag::SlotOutOfRange);
  EXPECT_EQ(at_12.error().index, 12u);

  // A path to an impulse file compiles, since the file is not needed until the layer is prepared;
  // the default preparation then refuses it.
  auto file = fixture::compile_patch(R"({"environment": {"chain": [
      {"type": "reverb", "algorithm": "impulse", "impulse": {"path": "rooms/hall.wav"}}]}})");
  ASSERT_TRUE(file.ok());
  auto refused = layer_prepare_default(0, 1, std::move(file).value(), kRate, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().tag, LayerErrorTag::ChainFailed);
  EXPECT_EQ(refused.error().text,
            "impulse 'rooms/hall.wav': impulse file 'rooms/hall.wav' needs the host's library "
            "folder; this host loads none");

  CompiledInstrument organ = plain();
  organ.voice.family = VoiceFamily::Tonewheel;
  organ.bus.organ = BusOrganPair{};
  auto custom = layer_prepare_default(0, 1, std::move(organ), kRate, {});
  ASSERT_FALSE(custom.ok());
  EXPECT_EQ(custom.error().tag, LayerErrorTag::Refused);
  EXPECT_EQ(custom.error().text,
            "a custom tonewheel (Organ-family) definition cannot use the bus blocks "
            "scanner_chorus and rotary_cabinet: those cabinets are prepared once per engine for "
            "the built-in Organ. Put a rotary block in the attitude instead");

  // The tail is capped at 60 seconds of samples: 60 * 48000 = 2880000. Shorter tails pass
  // unchanged, a negative rate gives a cap of 0, and a cap too large for 64 bits saturates at the
  // maximum instead of overflowing.
  constexpr auto endless = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(layer_tail(endless, 48000), 2880000u);
  EXPECT_EQ(layer_tail(48000, 48000), 48000u);
  EXPECT_EQ(layer_tail(endless, -1), 0u);
  EXPECT_EQ(layer_tail(endless, 1e300), endless);
}

TEST(LiveLayer, ThreeRacksRunTheirChain) {
  // Body, attitude and environment; the attitude halves the level.
  auto compiled = fixture::compile_patch(R"({
      "body": {"chain": [{"type": "drawbars"}]},
      "attitude": {"chain": [{"type": "gain", "gain_db": -6.020599913279624}]},
      "environment": {"chain": [{"type": "width", "width": 1}]}})");
  ASSERT_TRUE(compiled.ok()) << compiled.error().message;
  auto layer = layer_prepare_default(3, 1, std::move(compiled).value(), kRate, {});
  ASSERT_TRUE(layer.ok()) << layer.error().text;
  ASSERT_TRUE(layer->chain.has_value());
  ASSERT_EQ(layer->chain->slots.size(), 3u);
  EXPECT_EQ(layer->sample_rate, kRate);
  Chain& chain = *layer->chain;
  const KeySignals keys{};
  SamplePair out{};
  // Only the last of 4800 samples, a tenth of a second at kRate, is compared, which gives the
  // chain time to settle. The gain of about -6.02 dB is a factor of 0.5, so 0.4 becomes 0.2 and
  // -0.2 becomes -0.1.
  for (int n = 0; n < 4800; ++n) out = chain_process(chain, SamplePair{0.4f, -0.2f}, keys);
  EXPECT_NEAR(out.left, 0.2f, 1e-4);
  EXPECT_NEAR(out.right, -0.1f, 1e-4);
}

}  // namespace
}  // namespace vorn
