/*
 * Exercises two checks on a compiled instrument: that the release mapping and its inverse agree,
 * and that the voice realizes at a fixed list of extreme settings. probe_points builds that list,
 * and instrument_probe runs each point through the realize function it is handed, once with the
 * lowest random draw and once with the highest. The first reportable failure becomes a diagnostic
 * naming the point. The probe tests pass in a fake that logs to one global, which has to be reset
 * before each probe.
 */
#include "instrument/src/compile/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/src/engine_error.h"
#include "instrument/src/compile/player.h"
#include "tests/instrument/compile/document_fixture.h"

namespace vorn {
namespace {

using K = DiagnosticKind;

// Both expressions are pasted inside JSON string quotes, so they must not contain a double quote
// themselves.
CompiledInstrument with_release(const std::string& seconds, const std::string& inverse) {
  return fixture::document_level(R"({"controls": {"release": {"seconds": ")" + seconds +
                                 R"(", "inverse": ")" + inverse + R"("}}})");
}

TEST(ReleaseCheck, MessageTable) {
  struct Case {
    std::string seconds, inverse, path;
    K kind;
    std::string message;
  };
  // A fault in the forward mapping is reported at the seconds path, a fault in the inverse or in
  // the round trip at the inverse path.
  const std::string seconds_path = "$.controls.release.seconds";
  const std::string inverse_path = "$.controls.release.inverse";
  // Round trips compare heard values. In the second case 0.05 gives 1.2 + 0.05 * 0.4 = 1.22, the
  // inverse returns 1.22 as the setting, and that maps to 1.2 + 1.22 * 0.4 = 1.688, not 1.22. The
  // NotFinite cases divide 0 by 0 at exactly 0.05.
  const std::vector<Case> cases = {
      {"release", "heard * 1.01", inverse_path, K::NotInverse,
       "does not invert the release mapping: release 0.05 -> heard 0.05 -> setting 0.0505 -> "
       "heard 0.0505"},
      {"1.2 + release * 0.4", "heard", inverse_path, K::NotInverse,
       "does not invert the release mapping: release 0.05 -> heard 1.22 -> setting 1.22 -> "
       "heard 1.688"},
      {"release / 100", "heard * 100", seconds_path, K::OutOfRange,
       "heard release 0.0005 at release=0.05 is outside 0.001..=60"},
      {"release * 7", "heard / 7", seconds_path, K::OutOfRange,
       "heard release 70 at release=10 is outside 0.001..=60"},
      {"release + 0 / (release - 0.05)", "heard", seconds_path, K::NotFinite,
       "not finite at release=0.05"},
      {"release", "heard + 0 / (heard - 0.05)", inverse_path, K::NotFinite,
       "not finite at heard=0.05"},
      // The inverse lands where the mapping itself faults: that counts as NaN.
      {"release + 0 / (release - 3)", "3", inverse_path, K::NotInverse,
       "does not invert the release mapping: release 0.05 -> heard 0.05 -> setting 3 -> heard nan"},
  };
  for (const Case& c : cases) {
    auto failure = release_mapping_check(with_release(c.seconds, c.inverse));
    ASSERT_TRUE(failure.has_value()) << c.seconds << " / " << c.inverse;
    fixture::expect_diagnostic(*failure, c.path, c.kind, c.message, c.seconds);
  }
  // The last pair passes although it loses the setting: release 10 is heard as 1.2 * 0.55 + 0.06 =
  // 0.72, which inverts to 1.2, and 1.2 is heard as 0.72 again. Agreement of the heard times is
  // enough.
  for (auto [seconds, inverse] :
       {std::pair{"release", "heard"}, std::pair{"1.2 + release * 0.4", "(heard - 1.2) / 0.4"},
        std::pair{"min(release, 1.2) * 0.55 + 0.06", "(min(heard, 0.72) - 0.06) / 0.55"}}) {
    auto failure = release_mapping_check(with_release(seconds, inverse));
    // The streamed text is evaluated only when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(failure.has_value()) << seconds << ": " << failure->message;
  }
}

std::vector<std::string> labels_of(const std::vector<ProbePoint>& points) {
  std::vector<std::string> labels;
  for (const ProbePoint& p : points) labels.push_back(p.label);
  return labels;
}

TEST(Probe, PointsWithoutMacros) {
  CompiledInstrument instrument = fixture::document_level("{}");
  // The velocity points are 0, the voice's minimum, its maximum, and 1. With a maximum of 1 the
  // label velocity=1 appears twice, because duplicates are kept.
  instrument.voice.velocity_min = 0.02;
  instrument.voice.velocity_max = 1;
  const auto points = probe_points(instrument);
  EXPECT_EQ(
      labels_of(points),
      (std::vector<std::string>{
          "defaults",     "velocity=0", "velocity=0.02", "velocity=1", "velocity=1", "key=0",
          "key=21",       "key=36",     "key=84",        "key=108",    "key=127",    "b=0.05",
          "b=2",          "sr=44100",   "sr=96000",      "sr=192000",  "attack=0",   "attack=2",
          "release=0.05", "release=10", "all minimum",   "all maximum"}));
  const ProbePoint& d = points[0];
  EXPECT_EQ(d.sample_rate, 48000);
  EXPECT_EQ(d.note.key, 60);
  // The default velocity is the middle of the voice's range: (0.02 + 1) / 2 = 0.51.
  EXPECT_EQ(d.note.velocity, 0.51);
  EXPECT_EQ(d.note.release, 0.7);
  EXPECT_EQ(d.note.b, 1);
  EXPECT_EQ(d.note.level, 1);
  EXPECT_EQ(d.note.attack, 0.016);
  // A single-setting point leaves the others at their defaults, so the key is still 60.
  EXPECT_EQ(points[14].sample_rate, 96000);
  EXPECT_EQ(points[14].note.key, 60);
  const ProbePoint& low = points[20];
  EXPECT_EQ(low.sample_rate, 44100);
  EXPECT_EQ(low.note.key, 0);
  // The combined minimum goes down to velocity 0, below the voice's own minimum of 0.02.
  EXPECT_EQ(low.note.velocity, 0);
  EXPECT_EQ(low.note.release, 0.05);
  EXPECT_EQ(low.note.b, 0.05);
  EXPECT_EQ(low.note.attack, 0);
  const ProbePoint& high = points[21];
  EXPECT_EQ(high.note.key, 127);
  EXPECT_EQ(high.note.velocity, 1);
  EXPECT_EQ(high.note.release, 10);
  EXPECT_EQ(high.note.b, 2);
  EXPECT_EQ(high.note.attack, 2);
  EXPECT_EQ(high.note.level, 1);
}

TEST(Probe, MacrosAddTwoPointsAndVariationsOne) {
  CompiledInstrument instrument = fixture::document_level(R"({
      "macros": [{"name": "tone", "min": -2, "max": 3, "default": 0.5}, {"name": "k1", "default": 0.25}],
      "values": {"click": 4},
      "variations": [{"name": "jazz", "values": {"click": 9}}, {"name": "soft", "macros": {"k1": 1}}]})");
  const auto points = probe_points(instrument);
  // Two ends for each of two macros and one point for each of two variations join the 22 fixed
  // points, giving 28.
  ASSERT_EQ(points.size(), 22u + 2 * 2 + 2);
  const auto labels = labels_of(points);
  // The new points sit after the first 20 and before the two combined ones, which therefore move
  // from indices 20 and 21 to 26 and 27.
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 20, labels.end()),
            (std::vector<std::string>{"tone=-2", "tone=3", "k1=0", "k1=1", "variation jazz",
                                      "variation soft", "all minimum", "all maximum"}));
  // A macro point moves only its macro; the rest keep their defaults.
  EXPECT_EQ(points[21].player[16], 3);
  // Slots 16 and 17 are tone and k1 in document order, and slot 0 is the value click.
  EXPECT_EQ(points[21].player[17], 0.25);
  EXPECT_EQ(points[21].player[0], 4);
  EXPECT_EQ(points[24].player[0], 9);
  EXPECT_EQ(points[24].player[16], 0.5);
  EXPECT_EQ(points[25].player[17], 1);
  EXPECT_EQ(points[26].player[16], -2);
  EXPECT_EQ(points[26].player[17], 0);
  EXPECT_EQ(points[27].player[16], 3);
  EXPECT_EQ(points[27].player[17], 1);
  EXPECT_EQ(points[27].player[0], 4);  // named values stay at their defaults
}

// A realize that records its runs and fails where it is told to.
struct FakeRealize {
  // The override seen by each run, in order; its size also serves as the run counter.
  std::vector<std::optional<double>> draws;
  std::vector<double> keys;
  // Zero-based. With SIZE_MAX the later + 1 wraps to 0, which the counter never equals after a
  // push, so no run fails.
  std::size_t fail_at_run = SIZE_MAX;
  RealizeError failure;
  bool engine_errors = false;
};
// Global because the fake is a plain function and has no object in which to keep its log.
FakeRealize fake;

std::optional<RealizeError> fake_realize(const CompiledInstrument&, double, const NoteContext& note,
                                         const PlayerValues&, const OrganKeyContext& organ,
                                         bool strict) {
  // These hold for every run: the probe asks for strict realizing and presents each note as a
  // first key with no shared start.
  EXPECT_TRUE(strict);
  EXPECT_TRUE(organ.first_key);
  EXPECT_FALSE(organ.shared_start.has_value());
  fake.draws.push_back(random_override());
  fake.keys.push_back(note.key);
  // The current run is already logged, so its index is size - 1. This test comes before
  // engine_errors and wins if both are set.
  if (fake.draws.size() == fake.fail_at_run + 1) return fake.failure;
  if (fake.engine_errors)
    return realize_engine_failure(engine_status(EngineError::InvalidSampleRate));
  return std::nullopt;
}

TEST(Probe, RunsEveryPointTwiceWithFixedDraws) {
  CompiledInstrument instrument = fixture::document_level("{}");
  fake = FakeRealize{};
  EXPECT_FALSE(instrument_probe(instrument, fake_realize).has_value());
  // 22 points times two draws; even runs use the low draw and odd runs the high one.
  ASSERT_EQ(fake.draws.size(), 44u);
  for (std::size_t i = 0; i < fake.draws.size(); ++i) {
    EXPECT_EQ(fake.draws[i], std::optional<double>(i % 2 == 0 ? 0.0 : probe_high_draw)) << i;
  }
  // Just below 1, although the failure messages print it as rand=1.
  EXPECT_EQ(probe_high_draw, 1.0 - 0x1p-52);
  // A leftover override would fix the random draws of whatever is realized next.
  EXPECT_FALSE(random_override().has_value());

  // Runs that end in an engine error are skipped, not reported.
  fake = FakeRealize{};
  fake.engine_errors = true;
  EXPECT_FALSE(instrument_probe(instrument, fake_realize).has_value());
  EXPECT_EQ(fake.draws.size(), 44u);
}

TEST(Probe, FailureMessagesAndTheClearedOverride) {
  CompiledInstrument instrument = fixture::document_level("{}");
  // A voice slot as a family compiler appends it after the three control slots.
  const std::string path = "$.voice.chain[0].cutoff";
  // The slot's range supplies the "10 Hz..=sr/2" wording and its path becomes the diagnostic's
  // path. The constant is never evaluated, since the fake returns prepared errors.
  instrument.expressions.push_back(ExprSlot{value_range_audible, path, expr_constant(0)});
  const std::uint64_t slot = instrument.expressions.size() - 1;
  struct Case {
    // Run r belongs to point r / 2, and an odd r adds rand=1 to the message. Run 21 is thus point
    // 10, key=127, with the high draw, and run 43 is the last point, all maximum.
    std::size_t run;
    RealizeError outcome;
    K kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0,
       {realize_error_eval, 0, EvalFault::NonFinite, slot, 0, ""},
       K::NotFinite,
       "evaluates to NaN or infinity at defaults"},
      {3,
       {realize_error_eval, 0, EvalFault::ClampBounds, slot, 0, ""},
       K::NotFinite,
       "clamp lower bound exceeds upper bound at velocity=0, rand=1"},
      {1,
       {realize_error_range, 0, EvalFault::NonFinite, slot, 30000, ""},
       K::OutOfRange,
       "evaluates to 30000 at defaults, rand=1, outside 10 Hz..=sr/2"},
      {21,
       {realize_error_rule, 0, EvalFault::NonFinite, slot, 0,
        "mode decay must be longer than its attack"},
       K::OutOfRange,
       "mode decay must be longer than its attack (at key=127, rand=1)"},
      {43,
       {realize_error_range, 0, EvalFault::NonFinite, slot, 0, ""},
       K::OutOfRange,
       "evaluates to 0 at all maximum, rand=1, outside 10 Hz..=sr/2"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's log; without this the run counter would continue from the old
    // count.
    fake = FakeRealize{};
    fake.fail_at_run = c.run;
    fake.failure = c.outcome;
    auto failure = instrument_probe(instrument, fake_realize);
    ASSERT_TRUE(failure.has_value()) << c.message;
    fixture::expect_diagnostic(*failure, path, c.kind, c.message, c.message);
    EXPECT_EQ(fake.draws.size(), c.run + 1) << "the probe stops at the first failure";
    EXPECT_FALSE(random_override().has_value()) << "the override is cleared after a failure";
  }
  // Reads the log of the last case, the one that reaches run 43; a shorter final case might not
  // have an entry 21.
  EXPECT_EQ(fake.keys[21], 127);
}

}  // namespace
}  // namespace vorn
