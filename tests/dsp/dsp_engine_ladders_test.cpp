// The frame runs its voices' ladders side by side; its output must be the
// one each voice's own ladder gives, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "dsp/src/dsp_engine.h"
#include "tests/dsp/engine_fixture.h"

namespace vorn {
namespace {

constexpr double kRate = 48000.0;
constexpr uint64_t kSlot = 9;
constexpr uint64_t kFrames = 7200;

enum Kind {
  kModal, kMono, kSine, kOrgan, kPartials, kBowed, kDrift, kShort, kSection, kWideDrift,
  kStillDrift
};

void add_ladder(LayeredNoteParams& p, uint8_t mono, double key) {
  p.ladder_mono = mono;
  p.ladder.cutoff = static_cast<float>(400.0 + 30.0 * key);
  p.ladder.env_octaves = 2.0f;
  p.ladder.resonance = static_cast<float>(std::fmod(key, 4.0));
  p.ladder.drive = 1.5f;
  p.ladder.output = 1.0f;
  p.ladder.glide = 0.01f;
  p.ladder.filter_env = {0.01f, 0.2f, 0.3f, 0.05f};
  p.ladder.amp_env = {0.005f, 0.3f, 0.8f, 0.05f};
}

uint8_t start(DspEngine& e, uint32_t id, Kind kind, double key, double onset) {
  const NoteRecord n = test::note_at(key, onset);
  LayeredNoteParams p = test::sine_layered(0.3, 3.0);
  p.release = 0.05;
  switch (kind) {
    case kModal:
      for (int i = 0; i < kVoiceSlots; ++i)
        p.slots[i] = ModeSlot{i + 1.0, 0.3 / (i + 1.0), 0.0, 2.0 + i, 0.5 * i, 0.0, 0.0f, 255, 0};
      p.active_slots = (1u << kVoiceSlots) - 1;
      add_ladder(p, 0, key);
      break;
    case kDrift:
    case kShort:
    case kWideDrift:
    case kStillDrift:
      for (int i = 0; i < kVoiceSlots; ++i)
        p.slots[i] = ModeSlot{i + 1.0, 0.3 / (i + 1.0), 0.0, 2.0 + i, 0.5 * i, 0.0, 0.0f, 255, 0};
      p.active_slots = (1u << kVoiceSlots) - 1;
      // Short: the upper slots decay within a few frames of a run, so their
      // gains are set per sample near the end.
      if (kind == kShort)
        for (int i = 6; i < kVoiceSlots; ++i) p.slots[i].decay = 0.001 * (i - 5);
      p.drift_present = kind == kDrift || kind == kWideDrift || kind == kStillDrift ? 1 : 0;
      p.drift_cents = 3.0;
      p.drift_rate = 0.5;
      // Wide: fast enough that the upper slots' steps leave the rotation's
      // reach between two anchors (and may come back), and wide enough that
      // the pitch leaves the near ratio's.
      if (kind == kWideDrift) {
        p.drift_cents = 60.0;
        p.drift_rate = 40.0;
      }
      // Still: a drift of no cents, whose pitch never moves.
      if (kind == kStillDrift) p.drift_cents = 0.0;
      add_ladder(p, 0, key);
      break;
    case kMono: add_ladder(p, 1, key); break;
    case kSine: break;
    case kOrgan: return dsp_start_tonewheel(e, id, n, test::organ_layered(), false, 0, 0, kSlot);
    case kPartials:
      p = test::partials_layered();
      add_ladder(p, 0, key);
      break;
    case kBowed:
      p = test::bowed_layered();
      add_ladder(p, 0, key);
      break;
    case kSection: {
      // Four players on a wide bow with every moving part, and no slots or
      // ladder, as the stock strings play.
      p = test::bowed_layered();
      p.active_slots = 0;
      BowedParams& b = p.bowed;
      b.players = 4;
      b.width = 0.1f;
      b.vibrato_rate = 5.6f;
      b.vibrato_depth = 20.0f;
      b.vibrato_delay = 0.03f;
      b.detune = 5.0f;
      b.stagger = 0.01f;
      b.noise = 0.1f;
      b.bow_change = 0.04f;
      b.release = 0.02f;
      break;
    }
  }
  return dsp_start_layered(e, id, n, p, 0, kSlot);
}

// A note started at a frame, sounding from `onset` seconds after it.
struct Start {
  uint64_t frame;
  Kind kind;
  double key, onset;
};

// A command at a frame to the voice of the given start (counted from 1); a
// release with a value comes at that time (s).
struct Event {
  uint64_t frame;
  uint32_t code, id;
  double value = 0.0;
};

struct Case {
  const char* name;
  std::vector<Start> starts;
  std::vector<Event> events;
  bool plain = false;  // an engine with only its bowed sections prepared
};

struct Played {
  std::vector<float> left, right;
  uint64_t most_ahead = 0;  // the most ladders that ran side by side in one frame
  uint64_t most_run = 0;    // the most voices that rendered in one run of frames
  uint64_t most_bowed = 0;  // the most bowed sections among them
  uint64_t most_drift_run = 0;  // of them, the most drifting ones
};

// Host block lengths in turn; a block also ends where a start or an event
// comes, so runs begin anywhere in a 128-frame block.
constexpr uint32_t kBlocks[] = {128, 37, 1, 300, 64, 2, 191, 33, 96};

// `blocks` 0: frame by frame; else host blocks through dsp_render_block.
Played play(const Case& c, uint8_t side_by_side, bool blocks = false) {
  auto made = dsp_engine_new(kRate);
  EXPECT_TRUE(made.ok());
  DspEngine& e = *made.value;
  if (!c.plain) {
    EXPECT_EQ(dsp_prepare_organ(e, std::nullopt), kEngineOk);
    EXPECT_EQ(dsp_prepare_partials(e), kEngineOk);
  }
  EXPECT_EQ(dsp_prepare_bowed(e), kEngineOk);
  e.ladders_side_by_side = side_by_side;
  Played r;
  uint64_t block_end = 0, block = 0;
  r.left.resize(kFrames);
  r.right.resize(kFrames);
  for (uint64_t f = 0; f < kFrames; ++f) {
    for (size_t i = 0; i < c.starts.size(); ++i) {
      const Start& s = c.starts[i];
      if (s.frame != f) continue;
      const double onset = static_cast<double>(f) / kRate + s.onset;
      EXPECT_EQ(start(e, static_cast<uint32_t>(i + 1), s.kind, s.key, onset), kEngineOk)
          << c.name << " start " << i;
    }
    for (const Event& ev : c.events) {
      if (ev.frame != f) continue;
      EngineCommand cmd;
      cmd.code = ev.code;
      cmd.voice_id = ev.id;
      cmd.value = ev.value;
      cmd.has_time = ev.code == kCommandRelease && ev.value > 0.0 ? 1 : 0;
      if (ev.code == kCommandUpdate) {
        cmd.ladder.values[0] = 3000.0f;
        cmd.ladder.values[2] = 3.5f;
        cmd.ladder.values[3] = 4.0f;
        cmd.ladder.flags = 1 | 4 | 8;
        cmd.bowed = BowedUpdate{0.5f, 0.8f, 0.2f, kBowedSpeed | kBowedPressure | kBowedPosition};
      }
      EXPECT_EQ(dsp_command(e, cmd), kEngineOk) << c.name << " command " << ev.code;
    }
    if (blocks) {
      if (f < block_end) continue;
      uint64_t end = std::min(kFrames, f + kBlocks[block++ % std::size(kBlocks)]);
      for (const Start& s : c.starts)
        if (s.frame > f) end = std::min(end, s.frame);
      for (const Event& ev : c.events)
        if (ev.frame > f) end = std::min(end, ev.frame);
      const auto n = static_cast<uint32_t>(end - f);
      EXPECT_EQ(dsp_render_block(e, &r.left[f], &r.right[f], n), n);
      r.most_run = std::max<uint64_t>(r.most_run, std::popcount(e.runs.places));
      r.most_bowed = std::max<uint64_t>(r.most_bowed, std::popcount(e.runs.bowed));
      uint64_t drifting = 0;
      for (uint32_t places = e.runs.places; places != 0; places &= places - 1)
        drifting += e.voices[std::countr_zero(places)].voice->drift.present;
      r.most_drift_run = std::max(r.most_drift_run, drifting);
      block_end = end;
      continue;
    }
    float out[2] = {0.0f, 0.0f};
    EXPECT_EQ(dsp_render_frame(e, out), kEngineOk);
    r.left[f] = out[0];
    r.right[f] = out[1];
    r.most_ahead = std::max(r.most_ahead, e.ladders.count);
  }
  return r;
}

uint64_t differing(const Played& a, const Played& b) {
  uint64_t differ = 0;
  for (uint64_t f = 0; f < kFrames; ++f) {
    differ += std::bit_cast<uint32_t>(a.left[f]) != std::bit_cast<uint32_t>(b.left[f]);
    differ += std::bit_cast<uint32_t>(a.right[f]) != std::bit_cast<uint32_t>(b.right[f]);
  }
  return differ;
}

TEST(DspEngineLadders, SideBySideLaddersGiveEachVoicesOwnFrames) {
  const double late = 17.25 / kRate;  // an onset between two frames
  const Case cases[] = {
      {"modal voices, started together and released one by one",
       {{0, kModal, 40, 0}, {0, kModal, 47, 0}, {0, kModal, 52, 0}, {0, kModal, 59, 0}},
       {{1500, kCommandRelease, 2}, {2000, kCommandRelease, 4}, {4000, kCommandRelease, 1}}},
      {"ladders among voices without one and an organ stop",
       {{0, kSine, 60, 0},
        {0, kModal, 45, 0},
        {0, kOrgan, 57, 0},
        {0, kMono, 64, 0},
        {0, kSine, 67, 0},
        {0, kModal, 50, 0}},
       {{3000, kCommandRelease, 2}, {3000, kCommandRelease, 1}, {5000, kCommandKill, 4}}},
      {"notes starting mid-run into freed places, late onsets",
       {{0, kModal, 41, 0},
        {300, kModal, 55, late},
        {301, kSine, 62, 0},
        {900, kModal, 48, late},
        {4000, kModal, 60, 0},
        {4001, kMono, 43, late}},
       {{1000, kCommandKill, 1}, {2500, kCommandRelease, 2}, {6000, kCommandRelease, 5}}},
      {"glide, ladder controls moving and a pitch bend",
       {{0, kMono, 57, 0}, {0, kModal, 45, 0}, {0, kMono, 62, 0}},
       {{600, kCommandRetarget, 1, 69.0},
        {1200, kCommandUpdate, 2},
        {1800, kCommandPitchBend, 2, 0.5},
        {2400, kCommandRetarget, 3, 50.0},
        {4800, kCommandRelease, 3}}},
      {"partials and bowed voices with their ladders",
       {{0, kPartials, 52, 0}, {0, kBowed, 55, 0}, {0, kModal, 48, 0}, {200, kSine, 70, late}},
       {{3600, kCommandRelease, 1}, {3600, kCommandRelease, 2}}},
  };
  for (const Case& c : cases) {
    const Played lanes = play(c, 1);
    const Played own = play(c, 0);
    EXPECT_GT(lanes.most_ahead, 1u) << c.name;
    EXPECT_EQ(own.most_ahead, 0u) << c.name;
    uint64_t sounding = 0;
    for (uint64_t f = 0; f < kFrames; ++f) sounding += std::fabs(own.left[f]) > 1e-4f;
    EXPECT_EQ(differing(lanes, own), 0u) << c.name;
    EXPECT_GT(sounding, kFrames / 2) << c.name;
  }
}

// Host blocks render steady and drifting voices in runs of frames; each frame
// must be the one the frames one by one give, bit for bit, while notes start
// and end inside runs, pitches bend and glide, per-sample gains keep some
// voices frame by frame, bowed sections render inside runs, and blocks start
// anywhere.
TEST(DspEngineLadders, RunsOfFramesGiveTheFramesOneByOne) {
  const double late = 17.25 / kRate;
  const Case cases[] = {
      {"modal voices released and killed inside runs",
       {{0, kModal, 40, 0}, {0, kModal, 47, 0}, {5, kModal, 52, late}, {130, kModal, 59, 0},
        {130, kShort, 64, 0}},
       {{301, kCommandRelease, 2},
        {520, kCommandRelease, 4},
        {2011, kCommandKill, 1},
        {4000, kCommandRelease, 3}}},
      {"bends, glides, ladder controls, drift and voices without runs",
       {{0, kModal, 45, 0},
        {0, kMono, 57, 0},
        {3, kDrift, 50, 0},
        {7, kSine, 62, late},
        {0, kOrgan, 55, 0},
        {900, kModal, 48, late}},
       {{600, kCommandRetarget, 2, 69.0},
        {1200, kCommandUpdate, 1},
        {1800, kCommandPitchBend, 1, 0.5},
        {1850, kCommandPitchBend, 6, -1.0},
        {2400, kCommandRetarget, 2, 50.0},
        {3000, kCommandRelease, 3},
        {4800, kCommandRelease, 6}}},
      {"drifting voices in runs, narrow and wide, bent, released and killed",
       {{0, kDrift, 40, 0}, {0, kWideDrift, 47, 0}, {5, kDrift, 52, late},
        {130, kWideDrift, 71, late}, {130, kModal, 59, 0}, {700, kDrift, 64, 0},
        {900, kStillDrift, 55, 0}},
       {{400, kCommandPitchBend, 1, 0.5},
        {1301, kCommandRelease, 2},
        {2011, kCommandKill, 3},
        {2600, kCommandPitchBend, 4, -1.0},
        {4000, kCommandRelease, 6}}},
      {"partials and bowed voices beside runs, places freed and taken again",
       {{0, kPartials, 52, 0}, {0, kModal, 41, 0}, {0, kBowed, 55, 0}, {1100, kModal, 60, late},
        {3700, kShort, 43, 0}},
       {{1000, kCommandKill, 2}, {3600, kCommandRelease, 1}, {3600, kCommandRelease, 4}}},
      // Nothing else in the engine: the runs are whole frames.
      {"bowed voices in runs: bent, bowed live, released inside a run and killed",
       {{0, kSection, 55, 0}, {0, kBowed, 62, late}, {2, kSection, 43, late}, {0, kModal, 48, 0},
        {2500, kSection, 67, 0}},
       {{700, kCommandPitchBend, 1, 0.5},
        {700, kCommandPitchBend, 2, -1.0},
        {1300, kCommandUpdate, 1},
        {1300, kCommandUpdate, 3},
        {2100, kCommandRelease, 2, 2117.5 / kRate},
        {3000, kCommandRelease, 1},
        {4300, kCommandKill, 3},
        {5000, kCommandRelease, 5, 5200.25 / kRate}},
       true},
  };
  for (const Case& c : cases) {
    bool bowed = false;
    for (const Start& s : c.starts) bowed |= s.kind == kBowed || s.kind == kSection;
    for (const uint8_t side_by_side : {uint8_t{1}, uint8_t{0}}) {
      const Played frames = play(c, side_by_side);
      const Played runs = play(c, side_by_side, true);
      EXPECT_GT(runs.most_run, 1u) << c.name;
      // Drifting voices join the runs too, several at once where several sound.
      uint64_t drifting = 0;
      for (const Start& s : c.starts)
        drifting += s.kind == kDrift || s.kind == kWideDrift || s.kind == kStillDrift;
      EXPECT_GE(runs.most_drift_run, std::min<uint64_t>(drifting, 3)) << c.name;
      if (bowed) {
        EXPECT_GT(runs.most_bowed, 0u) << c.name;
      }
      uint64_t sounding = 0;
      for (uint64_t f = 0; f < kFrames; ++f) sounding += std::fabs(frames.left[f]) > 1e-4f;
      EXPECT_GT(sounding, kFrames / 2) << c.name;
      EXPECT_EQ(differing(runs, frames), 0u) << c.name << " side by side " << int(side_by_side);
    }
  }
}

}  // namespace
}  // namespace vorn
