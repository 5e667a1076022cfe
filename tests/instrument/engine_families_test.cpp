// Notes of compiled instruments, realized per family and started through the
// voice engine's family starts, measured on what dsp_render_frame adds up.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "instrument/src/compile/blocks/noise_source.h"
#include "instrument/src/compile/builtin.h"
#include "instrument/src/compile/mod.h"
#include "instrument/src/compile/player.h"
#include "instrument/src/compile/realize.h"
#include "tests/dsp/pitch_measure.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kSlot = 9;

std::vector<double> host_noise(uint64_t n) {
  std::vector<double> v(n);
  uint32_t s = 12345;
  for (double& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<double>(s) / 4294967296.0;
  }
  return v;
}

struct Rendered {
  std::vector<float> left, right;
};

Rendered render(DspEngine& e, uint64_t frames) {
  Rendered r;
  for (uint64_t i = 0; i < frames; ++i) {
    float out[2] = {0.0f, 0.0f};
    EXPECT_EQ(dsp_render_frame(e, out), kEngineOk);
    r.left.push_back(out[0]);
    r.right.push_back(out[1]);
  }
  return r;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

NoteContext note_at(double key, double onset) {
  NoteContext n;
  n.key = key;
  n.velocity = 0.7;
  n.onset = onset;
  return n;
}

TEST(EngineFamilies, TineNotesShareTheStageAndRenderInTune) {
  auto rhodes = instrument_compile_json(*builtin_family_json("rhodes"));
  ASSERT_TRUE(rhodes.ok()) << rhodes.error().path << ": " << rhodes.error().message;
  const CompiledInstrument& doc = rhodes.value();
  const PlayerValues player = player_values_defaults(doc);

  auto built = dsp_engine_new(kRate);
  ASSERT_TRUE(built.ok());
  DspEngine& e = *built.value;
  const NoiseBurstKey key = noise_source_key(doc.voice.tine.hammer);
  const uint64_t n = key.round_up ? static_cast<uint64_t>(std::ceil(key.seconds * kRate))
                                  : static_cast<uint64_t>(std::floor(key.seconds * kRate));
  const std::vector<double> noise = host_noise(n);
  ASSERT_EQ(dsp_prepare_tine(e, noise, key), kEngineOk);
  EXPECT_EQ(dsp_prepare_tine(e, noise, key), kEngineOk);
  NoiseBurstKey other = key;
  other.seconds *= 0.5;
  EXPECT_EQ(dsp_prepare_tine(e, noise, other), engine_status(EngineError::InvalidParameter));

  const NoteContext a4 = note_at(69.0, 0.0);
  const auto params = realize_tine_note(doc, kRate, a4, player);
  ASSERT_TRUE(params.ok()) << int(params.status);
  ASSERT_EQ(dsp_start_tine(e, 1, a4, params.value, 0, kSlot), kEngineOk);
  EXPECT_TRUE((*e.scopes)[kSlot].capture == kScopePresent);
  const Rendered r = render(e, 24000);
  std::vector<float> body(r.left.begin() + 4800, r.left.end());
  EXPECT_NEAR(test::autocorrelation_hz(body, kRate, 0, body.size(), 80, 140), 440.0, 0.5);
  EXPECT_GT(rms(r.left, 0, 4800), 1e-3);
  for (float x : r.left) ASSERT_TRUE(std::isfinite(x));

  // A second note of the key on the same layer: the first gives way while
  // the new one sounds; tine voices also answer the engine's commands.
  const NoteContext again = note_at(69.0, 0.5);
  const auto p2 = realize_tine_note(doc, kRate, again, player);
  ASSERT_TRUE(p2.ok());
  EngineCommand release;
  release.code = kCommandRelease;
  release.voice_id = 1;
  ASSERT_EQ(dsp_command(e, release), kEngineOk);
  ASSERT_EQ(dsp_start_tine(e, 2, again, p2.value, 0, kSlot), kEngineOk);
  EXPECT_EQ(e.voices[1].id, 2u);
  const Rendered after = render(e, 48000);
  EXPECT_EQ(e.voices[0].voice->state, kVoiceFinished);
  EXPECT_GT(rms(after.left, 0, 4800), 1e-3);
}

}  // namespace
}  // namespace vorn
