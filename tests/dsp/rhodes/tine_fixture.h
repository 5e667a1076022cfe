// A tine note close to the built-in "rhodes" voice at a middle velocity,
// written as plain numbers, and a rig that starts it on a Voice and renders
// it through the voice frame render and the tine stage of one engine place.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "dsp/src/rhodes/bank.h"
#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/voice.h"
#include "dsp/src/voice_render.h"

namespace vorn::test {

inline BreakpointCurve curve(float from, std::initializer_list<std::pair<float, double>> stages) {
  BreakpointCurve c;
  c.points[0] = from;
  double previous = 0.0;
  for (const auto& [to, end] : stages) {
    c.end_times[c.count] = end;
    c.durations[c.count] = end - previous;
    c.points[c.count + 1] = to;
    previous = end;
    ++c.count;
  }
  return c;
}

inline TineNoteParams tine_params(double hz = 440.0) {
  TineNoteParams p;
  p.hammer_fade = 1.6;
  p.hammer_seconds = 0.06;
  p.attack = 0.002;
  p.release = 0.5;
  p.tone_ratio = 1.0;
  p.fm_ratio = 1.0;
  p.modulator_ratio = 14.02;
  p.bell_ratio = 3.98;
  p.tone_level = curve(1e-4f, {{1.0f, 0.005}, {0.36f, 1.8}, {0.05f, 5.2}});
  p.fm_level = curve(1e-4f, {{0.45f, 0.004}, {0.12f, 0.5}, {0.008f, 4.2}});
  p.bell_level = curve(1e-4f, {{0.13f, 0.002}, {0.0005f, 0.9}});
  // Only the two index values depend on hz: 440 gives 836 and 25.08. The key of the note is set
  // separately, so a test that plays another key keeps these unless it passes its own hz.
  p.index_from = static_cast<float>(hz * 1.9);
  p.index_to = static_cast<float>(hz * 0.057);
  p.index_end_a = 0.14;
  p.index_end_b = 0.15;
  const double hammer[] = {2600, 1, 0}, highpass[] = {12, 0.7071, 0}, low_shelf[] = {180, 1, 0.5},
               high_shelf[] = {4600, 1, -6.5}, lowpass[] = {3700, 0.9, 0};
  for (int i = 0; i < 3; ++i) {
    p.hammer_filter[i] = hammer[i];
    p.highpass[i] = highpass[i];
    p.low_shelf[i] = low_shelf[i];
    p.high_shelf[i] = high_shelf[i];
    p.lowpass[i] = lowpass[i];
  }
  p.envelope_level = 1.0f;
  p.hammer_level = 0.1f;
  p.drive = 0.35f;
  p.gain = 0.4f;
  p.delay_time = 0.011f;
  p.delay_mix = 0.28f;
  return p;
}

// The fields are filled by position, so their order here must follow the declaration of
// RhodesBankParams.
inline RhodesBankParams bank_params(const TineNoteParams& p) {
  return RhodesBankParams{p.hammer_fade_kind, p.hammer_fade,    p.hammer_random_kind,
                          p.hammer_seed,      p.hammer_seconds, p.hammer_round};
}

inline NoteRecord tine_note(double key, double onset, double velocity = 0.7) {
  NoteRecord n;
  n.key = key;
  n.velocity = velocity;
  n.onset = onset;
  n.level = 1.0;
  return n;
}

// Owns what a voice needs while it renders. The bank's own burst is built from constant 0.5 values
// and is silent; the separate noise vector carries the audible hammer. Voices are held by the
// caller and passed in for each frame.
struct TineRig {
  double rate;
  RhodesBank bank;
  std::vector<float> noise;  // the hammer's own burst, heard

  explicit TineRig(double sample_rate, const TineNoteParams& p = tine_params())
      : rate(sample_rate) {
    const RhodesBankParams bp = bank_params(p);
    auto built =
        rhodes_bank_new(rate, 2, std::vector<double>(rhodes_host_noise_length(bp, rate), 0.5), bp);
    EXPECT_TRUE(built.ok());
    bank = std::move(built.value);
    std::vector<double> host(rhodes_host_noise_length(bp, rate));
    // A fixed seed gives the same burst on every run. Dropping the low 8 bits leaves 24, and
    // scaling by 2^-24 keeps each value in [0, 1), as the burst builder's input requires.
    uint32_t s = 12345;
    for (double& v : host) {
      s = s * 1664525u + 1013904223u;
      v = (s >> 8) * 0x1p-24;
    }
    noise = noise_burst_build(rhodes_bank_noise_key(bp), rate, host).value;
  }

  // A voice started at `onset` (engine time `now`); sustain as given.
  Voice start(const TineNoteParams& p, const NoteRecord& note, double now = 0.0,
              bool pedal = false) {
    Voice v = voice_new(rate);
    VoiceStartPart part;
    part.kind = kPartTine;
    part.tine = &p;
    EXPECT_EQ(voice_start(v, note, 9, rate, now, tine_layered_params(p), part), kEngineOk);
    tine_voice_set_pedal(v.tine.voice, pedal, note.onset);
    return v;
  }

  // Renders engine frame n, with the modulator values worked out for that frame first. Voices
  // given the same line index share one delay memory; the bank is built with two lines, so the
  // index is 0 or 1.
  std::optional<SamplePair> frame(Voice& v, uint64_t n, uint64_t line = 0) {
    TineResources r;
    r.bank = &bank;
    r.layer_noise = noise;
    r.line = &bank.lines[line];
    tine_modulator_values(v.tine.voice.params.modulators, n, rate, r.modulators);
    VoiceBanks banks;
    banks.tine = &r;
    return voice_render_frame(v, n, rate, banks, 0.0f, nullptr, nullptr, nullptr, nullptr);
  }

  struct Out {
    std::vector<float> left, right;
    bool finished = false;
  };

  // Successive calls must continue where the last one ended, since the voice carries its state
  // along. A frame without a sample is stored as 0, so index i always stands for frame from + i.
  Out render(Voice& v, uint64_t from, uint64_t frames, uint64_t line = 0) {
    Out o;
    o.left.reserve(frames);
    o.right.reserve(frames);
    for (uint64_t n = from; n < from + frames; ++n) {
      const auto f = frame(v, n, line);
      o.left.push_back(f ? f->left : 0.0f);
      o.right.push_back(f ? f->right : 0.0f);
    }
    o.finished = v.state == kVoiceFinished;
    return o;
  }
};

}  // namespace vorn::test
