/*
 * Presses and releases keys through the constellation_* functions, then reads back the 16 light
 * slots they fill and checks each value. A press takes the next slot round the ring, records its
 * strike time and sets a release time 1,000,000 seconds later, which stands for "still held" until
 * a release overwrites it. A held-key list in the model decides which slot a release reaches, so
 * several tests check that slots and list stay in step. Times are passed in by the caller, so no
 * clock is involved.
 */
#include "src/constellation_voices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace vorn {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Owns one model, freed by constellation_free. Each slot() call refills the whole snap array, so a
// returned reference shows the latest state; copy the value to keep an earlier one.
struct Model {
    std::unique_ptr<ConstellationVoices, void (*)(ConstellationVoices*)> p{constellation_new(), constellation_free};
    LightSnapshot snap[16];
    const LightSnapshot& slot(int i) {
        constellation_snapshot(p.get(), snap);
        return snap[i];
    }
};

// Reads the last slot, so defaults must reach the whole array. The strike time of -10 lies before
// time zero, and (0, 1) in x and y is a point on the unit sphere.
TEST(ConstellationVoices, FreshModelHoldsCreationValues) {
    Model m;
    const LightSnapshot& s = m.slot(15);
    EXPECT_EQ(s.x, 0.0f);
    EXPECT_EQ(s.y, 1.0f);
    EXPECT_EQ(s.strike_time, -10.0f);
    EXPECT_EQ(s.release_time, -10.0f);
    EXPECT_EQ(s.level, 0.0f);
    EXPECT_EQ(s.spread, 0.5f);
    EXPECT_EQ(s.release, 2.0f);
    EXPECT_FLOAT_EQ(s.ring_speed, static_cast<float>(kPi / 2));
    EXPECT_FLOAT_EQ(s.ring_width, 0.26f);
}

TEST(ConstellationVoices, MiddleCAtFullVelocity) {
    Model m;
    constellation_note_on(m.p.get(), 60, 1.0f, 3.0, 0.0);
    const LightSnapshot& s = m.slot(0);
    EXPECT_NEAR(s.level, 0.98, 1e-6);
    EXPECT_NEAR(s.spread, 0.736, 1e-6);
    EXPECT_NEAR(s.swirl, 0.675, 1e-6);
    EXPECT_NEAR(s.attack, 0.1, 1e-6);
    EXPECT_NEAR(s.release, 1.6, 1e-6);
    EXPECT_NEAR(s.ring_speed, kPi / 2, 1e-6);
    EXPECT_NEAR(s.ring_width, 0.26, 1e-6);
    EXPECT_NEAR(s.ring_gain, 0.075, 1e-6);
    EXPECT_EQ(s.strike_time, 3.0f);
    // Held is strike time plus 1,000,000: 3 + 1,000,000 = 1,000,003. Floats of this size step by
    // 1/16, so the exact comparison holds.
    EXPECT_EQ(s.release_time, 1000003.0f);
    // Keys 24 to 100 span the sphere from bottom to top: key 60 is 36 of 76 steps up, so theta is
    // about 0.526 pi and y about -0.083.
    const double theta = (1.0 - 36.0 / 76.0) * kPi;
    const double phi = kPi / 2 - kPi / 3;
    EXPECT_NEAR(s.x, std::cos(phi) * std::sin(theta), 1e-6);
    EXPECT_NEAR(s.y, std::cos(theta), 1e-6);
    EXPECT_NEAR(s.z, std::sin(phi) * std::sin(theta), 1e-6);
}

TEST(ConstellationVoices, YawTurnsTheLightAboutTheVerticalAxis) {
    Model a, b;
    constellation_note_on(a.p.get(), 67, 0.5f, 0.0, 0.0);
    constellation_note_on(b.p.get(), 67, 0.5f, 0.0, 0.9);
    // Copies from two models that differ only in yaw, so the rotation is the sole cause of any
    // change. A light at x = 0, z = 1 would move to x = 0.783, z = 0.622.
    const LightSnapshot s0 = a.slot(0), s1 = b.slot(0);
    EXPECT_NEAR(s1.x, s0.x * std::cos(0.9) + s0.z * std::sin(0.9), 1e-6);
    EXPECT_NEAR(s1.z, s0.z * std::cos(0.9) - s0.x * std::sin(0.9), 1e-6);
    EXPECT_FLOAT_EQ(s1.y, s0.y);
}

// Keys outside 24 to 100 clamp to a pole rather than wrapping round the sphere.
TEST(ConstellationVoices, KeyRangeMapsPolesAndSharesHighKeyShape) {
    struct Case { std::uint32_t key; double y; };
    const Case cases[] = {{0, -1.0}, {24, -1.0}, {100, 1.0}, {108, 1.0}, {127, 1.0}};
    for (const Case& c : cases) {
        Model m;
        constellation_note_on(m.p.get(), c.key, 1.0f, 0.0, 0.0);
        EXPECT_NEAR(m.slot(0).y, c.y, 1e-6) << c.key;
    }
    Model m;
    constellation_note_on(m.p.get(), 84, 0.8f, 0.0, 0.0);
    constellation_note_on(m.p.get(), 96, 0.8f, 0.0, 0.0);
    const LightSnapshot a = m.slot(0), b = m.slot(1);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.spread, b.spread);
    EXPECT_EQ(a.ring_gain, b.ring_gain);
    // The velocity part is 0.68 + 0.44 * 0.8 = 1.032, and the high-key factor 0.75 brings it to
    // 0.774.
    EXPECT_NEAR(a.level, (0.68 + 0.44 * 0.8) * 0.75, 1e-6);
}

TEST(ConstellationVoices, NeighbouringSemitonesSwirlOppositeWays) {
    Model m;
    constellation_note_on(m.p.get(), 60, 1.0f, 0.0, 0.0);
    constellation_note_on(m.p.get(), 61, 1.0f, 0.0, 0.0);
    EXPECT_GT(m.slot(0).swirl, 0.0f);
    EXPECT_LT(m.slot(1).swirl, 0.0f);
}

TEST(ConstellationVoices, SeventeenthPressReusesSlotZero) {
    Model m;
    // Keys 40 to 56 at times 0 to 16: the last press wraps round to slot 0 and overwrites key 40's
    // light.
    for (std::uint32_t i = 0; i < 17; ++i) constellation_note_on(m.p.get(), 40 + i, 1.0f, double(i), 0.0);
    EXPECT_EQ(m.slot(0).strike_time, 16.0f);
    EXPECT_EQ(m.slot(1).strike_time, 1.0f);
    // Key 40 lost its slot: releasing it must not end the 17th press's light.
    constellation_note_off(m.p.get(), 40, 20.0);
    EXPECT_EQ(m.slot(0).release_time, 1000016.0f);
    constellation_note_off(m.p.get(), 41, 21.0);
    EXPECT_EQ(m.slot(1).release_time, 21.0f);
}

TEST(ConstellationVoices, PressingAHeldKeyAgainReleasesTheEarlierLight) {
    Model m;
    constellation_note_on(m.p.get(), 60, 1.0f, 1.0, 0.0);
    constellation_note_on(m.p.get(), 60, 0.5f, 2.5, 0.0);
    EXPECT_EQ(m.slot(0).release_time, 2.5f);
    EXPECT_EQ(m.slot(1).strike_time, 2.5f);
    EXPECT_EQ(m.slot(1).release_time, 1000002.5f);
    // The key now belongs to slot 1 alone, so this release must leave slot 0 at 2.5.
    constellation_note_off(m.p.get(), 60, 4.0);
    EXPECT_EQ(m.slot(1).release_time, 4.0f);
    EXPECT_EQ(m.slot(0).release_time, 2.5f);
}

TEST(ConstellationVoices, VelocityZeroReleasesLikeNoteOff) {
    Model m;
    constellation_note_on(m.p.get(), 72, 1.0f, 1.0, 0.0);
    constellation_note_on(m.p.get(), 72, 0.0f, 3.0, 0.0);
    EXPECT_EQ(m.slot(0).release_time, 3.0f);
    EXPECT_EQ(m.slot(1).level, 0.0f);  // no second light
    // Releasing a key that is not held does nothing.
    constellation_note_off(m.p.get(), 72, 5.0);
    EXPECT_EQ(m.slot(0).release_time, 3.0f);
}

TEST(ConstellationVoices, InvalidArgumentsAreIgnored) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Model m;
    constellation_note_on(m.p.get(), 128, 1.0f, 0.0, 0.0);
    constellation_note_on(m.p.get(), 60, nan, 0.0, 0.0);
    constellation_note_on(m.p.get(), 60, 1.0f, 1e39, 0.0);  // finite double, infinite as f32
    constellation_note_on(m.p.get(), 60, 1.0f, 0.0, double(inf));
    // None of the four rejected presses may write a light; the valid press that follows still
    // lands in slot 0.
    EXPECT_EQ(m.slot(0).level, 0.0f);
    constellation_note_on(m.p.get(), 60, 1.0f, 0.0, 0.0);
    constellation_note_off(m.p.get(), 60, 1e39);
    // 188 is 60 + 128, so masking the key to seven bits would wrongly release key 60.
    constellation_note_off(m.p.get(), 188, 1.0);
    EXPECT_EQ(m.slot(0).release_time, 1000000.0f);
}

TEST(ConstellationVoices, NullHandleAndNullBufferAreSafe) {
    LightSnapshot snap[16];
    // Non-zero filler proves that the null-handle call itself writes the zeros, over the full byte
    // size of the array.
    std::memset(snap, 0xab, sizeof snap);
    constellation_snapshot(nullptr, snap);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(snap);
    for (std::size_t i = 0; i < sizeof snap; ++i) ASSERT_EQ(bytes[i], 0) << i;
    constellation_note_on(nullptr, 60, 1.0f, 0.0, 0.0);
    constellation_note_off(nullptr, 60, 0.0);
    constellation_free(nullptr);
    Model m;
    constellation_snapshot(m.p.get(), nullptr);
}

TEST(ConstellationVoices, ExhaustedHeldListStillLightsButDoesNotHold) {
    Model m;
    // With the serial counter at its maximum the held list refuses the key, so the later release
    // finds nothing and the light keeps its held time of 1 + 1,000,000.
    m.p->held.counter = std::numeric_limits<std::uint64_t>::max();
    constellation_note_on(m.p.get(), 60, 1.0f, 1.0, 0.0);
    EXPECT_GT(m.slot(0).level, 0.0f);
    constellation_note_off(m.p.get(), 60, 2.0);
    EXPECT_EQ(m.slot(0).release_time, 1000001.0f);
}

}  // namespace
}  // namespace vorn
