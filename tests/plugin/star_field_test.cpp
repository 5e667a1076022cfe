#include "plugin/star_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "tests/plugin/window_fixture.h"

namespace vorn {
namespace {

class StarFieldTest : public test::WindowFixture {
protected:

    std::unique_ptr<StarField> make(int style) {
        processor.constellationStyle.store(style);
        return std::make_unique<StarField>(processor);
    }
    void strike(int key, int velocity) {
        processor.keyCounter[key].store(((processor.keyCounter[key].load() + 128u) & ~127u) | std::uint32_t(velocity));
        processor.keyHeld[key] = 1;
    }
};

std::uint64_t checksum(const juce::Image& image) {
    juce::Image::BitmapData bits(image, juce::Image::BitmapData::readOnly);
    std::uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < image.getHeight(); ++y) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(bits.getLinePointer(y));
        for (int x = 0; x < image.getWidth(); ++x) h = (h ^ line[x]) * 1099511628211ull;
    }
    return h;
}

bool allFinite(const StarField& f) {
    for (const Star& s : f.stars)
        for (float v : {s.offset.x, s.offset.y, s.offset.z, s.velocity.x, s.velocity.y, s.velocity.z})
            if (!std::isfinite(v)) return false;
    return true;
}

TEST(StarFieldShapes, EveryStyleLiesOnTheUnitSphereAndSpiralRingsCoincide) {
    for (int style = 0; style <= 6; ++style)
        for (int ring = 0; ring < 40; ring += 3)
            for (float t : {0.0f, 0.3f, 0.5f, 1.0f}) {
                const Vec3 p = StarField::shapePoint(style, ring, t);
                EXPECT_NEAR(p.x * p.x + p.y * p.y + p.z * p.z, 1.0f, 1e-5f) << style << " " << ring << " " << t;
            }
    for (int ring = 1; ring < 40; ++ring) {
        const Vec3 a = StarField::shapePoint(2, 0, 0.4f), b = StarField::shapePoint(2, ring, 0.4f);
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.z, b.z);
    }
    // An unknown style draws as Meridians.
    const Vec3 a = StarField::shapePoint(9, 7, 0.25f), b = StarField::shapePoint(0, 7, 0.25f);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
}

TEST_F(StarFieldTest, ToneMapEndsAndIndexClamps) {
    StarField f(processor);
    EXPECT_EQ(f.toneMap[0], 0);
    EXPECT_EQ(f.toneMap[4095], 244);
    for (int n = 1; n < 4096; ++n) ASSERT_LE(f.toneMap[n - 1], f.toneMap[n]) << n;
    struct Case { float v; int index; };
    const Case cases[] = {{0.0f, 0},          {-3.0f, 0},       {std::nanf(""), 0}, {1.0f / 545.0f + 1e-6f, 1},
                          {7.5f, 4087},       {7.514f, 4095},   {1e30f, 4095},      {INFINITY, 4095}};
    for (const Case& c : cases) EXPECT_EQ(StarField::toneIndex(c.v), c.index) << c.v;
}

TEST_F(StarFieldTest, FramesAreDeterministicPerStyleAndStylesDiffer) {
    std::uint64_t sums[6];
    for (int style = 0; style < 6; ++style) {
        std::uint64_t twice[2];
        for (auto& sum : twice) {
            auto f = make(style);
            for (int i = 0; i < 3; ++i) f->step(0.04f);
            sum = checksum(f->image);
        }
        EXPECT_EQ(twice[0], twice[1]) << style;
        sums[style] = twice[0];
        for (int other = 0; other < style; ++other) EXPECT_NE(sums[other], sums[style]) << other << " " << style;
    }
}

TEST_F(StarFieldTest, EmptyFrameHoldsOnlyStarsAndGlow) {
    auto f = make(0);
    f->step(0.04f);
    f->step(0.04f);
    EXPECT_EQ(f->lightCount, 0);
    for (const Star& s : f->stars) {
        ASSERT_EQ(s.offset.x, 0.0f);
        ASSERT_EQ(s.offset.y, 0.0f);
        ASSERT_EQ(s.offset.z, 0.0f);
    }
    // The corners are the view's own background; the glow lights the logo's ring.
    EXPECT_EQ(f->image.getPixelAt(0, 0).getARGB(), 0xff09080fu);
    EXPECT_EQ(f->image.getPixelAt(511, 511).getARGB(), 0xff09080fu);
    const float sway = 0.48f * std::sin(0.6f * f->time) + 0.25f;
    const int gx = juce::roundToInt(256.0f + (32.0f + 27.0f - 32.0f) * 1.38f * std::cos(sway));
    EXPECT_GT(f->image.getPixelAt(gx, 256).getBrightness(), 0.3f);

    // The glow alone: an empty buffer plus the outlines, nothing but the logo's region lit.
    std::fill(std::begin(f->buffer), std::end(f->buffer), 0.0f);
    f->drawLogoGlow();
    for (int y = 0; y < 512; y += 4)
        for (int x = 0; x < 512; x += 4) {
            const float v = f->buffer[(y * 512 + x) * 3];
            if (std::hypot(x - 256.0f, y - 256.0f) > 27.0f * 1.38f * 1.42f + 8.0f) {
                ASSERT_EQ(v, 0.0f) << x << "," << y;
            }
        }
}

TEST_F(StarFieldTest, NoteOnThePoleLeavesNoNaN) {
    // Key 108 puts its light exactly on the pole where every Meridian ring starts.
    auto f = make(0);
    ASSERT_EQ(f->stars[0].target.x, 0.0f);
    ASSERT_EQ(f->stars[0].target.y, 1.0f);
    strike(108, 100);
    for (int i = 0; i < 10; ++i) f->step(0.04f);
    EXPECT_EQ(f->lightCount, 1);
    EXPECT_TRUE(allFinite(*f));
    EXPECT_EQ(f->image.getPixelAt(0, 0).getARGB(), 0xff09080fu);
    double moved = 0;
    for (const Star& s : f->stars) moved += std::fabs(s.offset.x) + std::fabs(s.offset.z);
    EXPECT_GT(moved, 0.0);  // the light still pushes the stars around the pole
}

TEST_F(StarFieldTest, EveryKeyInEveryStyleStaysFinite) {
    for (int style = 0; style < 6; ++style) {
        auto f = make(style);
        for (int key = style; key < 128; key += 6) {
            strike(key, 1 + key % 127);
            f->step(0.05f);
            processor.keyHeld[key] = 0;
        }
        f->step(0.05f);
        EXPECT_TRUE(allFinite(*f)) << style;
        EXPECT_GT(f->lightCount, 0);
    }
}

TEST_F(StarFieldTest, LightsFollowPressReleaseAndFade) {
    auto f = make(0);
    strike(60, 127);
    f->step(0.04f);
    ASSERT_EQ(f->lightCount, 1);
    EXPECT_NEAR(f->lights[0].flash, std::exp(-3.5f * 0.0f) * 0.98f, 1e-5f);
    for (int i = 0; i < 5; ++i) f->step(0.04f);
    const float held = f->lights[0].intensity;
    EXPECT_NEAR(held, 0.98f, 1e-5f);  // past the 0.1 s attack, full while held

    processor.keyHeld[60] = 0;
    f->step(0.04f);
    const float released = f->time;
    for (int i = 0; i < 20; ++i) f->step(0.04f);  // 0.8 s of the 1.6 s release
    ASSERT_EQ(f->lightCount, 1);
    EXPECT_NEAR(f->lights[0].intensity, 0.98f * (1.0f - (f->time - released) / 1.6f), 1e-3f);
    for (int i = 0; i < 30; ++i) f->step(0.08f);
    EXPECT_EQ(f->lightCount, 0);  // faded and its ring has left the sphere

    // A strike released before the next frame still flashes once.
    strike(64, 90);
    processor.keyHeld[64] = 0;
    f->step(0.04f);
    EXPECT_EQ(f->lightCount, 1);
}

TEST_F(StarFieldTest, StrikesBeforeOpeningAreNotReplayedButHeldKeysAre) {
    strike(50, 80);
    processor.keyHeld[50] = 0;
    strike(55, 80);
    auto f = make(0);
    f->step(0.04f);
    ASSERT_EQ(f->lightCount, 1);
    EXPECT_TRUE(f->marked[55]);
    EXPECT_FALSE(f->marked[50]);
}

TEST_F(StarFieldTest, StyleChangeMorphsFromWhereStarsAre) {
    auto f = make(0);
    f->step(0.04f);
    processor.constellationStyle.store(1);
    f->step(0.04f);
    EXPECT_EQ(f->style, 1);
    EXPECT_EQ(f->previousStyle, 0);
    EXPECT_EQ(f->morph, 0.0f);
    for (int i = 0; i < 20; ++i) f->step(0.04f);  // about half-way
    const Vec3 mid = f->stars[1234].from;
    processor.constellationStyle.store(2);
    f->step(0.04f);
    const Vec3 from = f->stars[1234].from;
    // The new morph starts between the old start and the old target, not at either.
    const Vec3 oldStart = StarField::shapePoint(0, 1234 / 120, (1234 % 120) / 119.0f);
    EXPECT_GT(std::fabs(from.x - oldStart.x) + std::fabs(from.y - oldStart.y) + std::fabs(from.z - oldStart.z), 1e-3f);
    EXPECT_NEAR(mid.x, oldStart.x, 1e-6f);
    for (int i = 0; i < 60; ++i) f->step(0.04f);
    EXPECT_EQ(f->morph, 1.0f);
    EXPECT_TRUE(allFinite(*f));
}

}  // namespace
}  // namespace vorn
