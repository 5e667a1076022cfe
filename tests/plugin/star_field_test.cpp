/*
 * Checks a star field against arithmetic written out again in the tests. A test stores a style and
 * key strikes in the processor's atomics, builds a StarField over that processor, advances it with
 * step and then reads its stars, lights, float buffer and finished image directly. The static
 * helpers for shapes, lights, logo points and tone indexes are called without a processor. Many
 * comparisons are exact, so the order of float operations is part of the check: regrouping a sum
 * or product, here or in the star field, can break a test although the mathematics is unchanged.
 */
#include "plugin/star_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/plugin/window_fixture.h"

namespace vorn {
namespace {

class StarFieldTest : public test::WindowFixture {
protected:

    // The style is stored before construction because the stars have their targets as soon as the
    // constructor returns; a later store starts a morph instead.
    std::unique_ptr<StarField> make(int style) {
        processor.constellationStyle.store(style);
        return std::make_unique<StarField>(processor);
    }
    void strike(int key, int velocity) {
        // The low 7 bits hold the velocity and the bits above count strikes. From 0, velocity 120
        // gives 128 | 120 = 248; a second strike at 40 gives (248 + 128) & ~127 = 256, then 296. A
        // velocity above 127 would spill into the count.
        processor.keyCounter[key].store(((processor.keyCounter[key].load() + 128u) & ~127u) | std::uint32_t(velocity));
        processor.keyHeld[key] = 1;
    }
};

// Xors and multiplies in the manner of FNV-1a, but over whole 32-bit pixels, so the result depends
// on the order of the pixels as well as their values.
std::uint64_t checksum(const juce::Image& image) {
    juce::Image::BitmapData bits(image, juce::Image::BitmapData::readOnly);
    std::uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < image.getHeight(); ++y) {
        // Each row is located through getLinePointer because a line may be longer than its pixels;
        // the cast needs an image of four bytes a pixel.
        const auto* line = reinterpret_cast<const std::uint32_t*>(bits.getLinePointer(y));
        for (int x = 0; x < image.getWidth(); ++x) h = (h ^ line[x]) * 1099511628211ull;
    }
    return h;
}

// Looks at offset and velocity only; from and target are not covered.
bool allFinite(const StarField& f) {
    for (const Star& s : f.stars)
        for (float v : {s.offset.x, s.offset.y, s.offset.z, s.velocity.x, s.velocity.y, s.velocity.z})
            if (!std::isfinite(v)) return false;
    return true;
}

TEST(StarFieldShapes, EveryStyleLiesOnTheUnitSphereAndSpiralRingsCoincide) {
    // Style 6 lies one past the styles 0 to 5 that the frame tests draw, so a point from an
    // unlisted style has to stay on the sphere too.
    for (int style = 0; style <= 6; ++style)
        for (int ring = 0; ring < 40; ring += 3)
            for (float t : {0.0f, 0.3f, 0.5f, 1.0f}) {
                const Vec3 p = StarField::shapePoint(style, ring, t);
                EXPECT_NEAR(p.x * p.x + p.y * p.y + p.z * p.z, 1.0f, 1e-5f) << style << " " << ring << " " << t;
            }
    // In style 2 the ring number must not affect x or z. Only those two are compared; the unit
    // length checked above then fixes y up to its sign.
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

TEST_F(StarFieldTest, SplatAddsTheSoftDiscPixelByPixel) {
    // Each pixel's gain is w^3 x colour with w = 1 - (di^2 + dj^2) / r^2, in that
    // rounding order, inside the truncated and clipped box, nothing outside it.
    auto f = make(0);
    struct Case { float x, y, r; };
    // The cases include discs cut by a corner and by the right edge, one wholly outside, one
    // smaller than a pixel and one covering the image. At x 262 with radius 8 the centre is column
    // 518: column 510 has w = 0, so just column 511 is lit.
    const Case cases[] = {{0.0f, 0.0f, 6.7f},     {0.37f, -0.81f, 1.15f}, {13.3f, 7.9f, 17.21f},
                          {-255.6f, 255.2f, 9.3f}, {262.0f, 0.0f, 8.0f},   {3.0f, 2.0f, 0.4f},
                          {1e6f, 0.0f, 3.0f},     {-40.5f, -33.25f, 2.8f * 4.71f},
                          {0.5f, 0.5f, 3.0f},     {-3.0f, 4.0f, 5.0f},    {10.5f, -3.25f, 1500.0f}};
    const Vec3 colour{0.61f, 1.37f, 0.093f};
    for (const Case& c : cases) {
        // splat adds to what is there, so the disc of the previous case has to be wiped first.
        std::fill(std::begin(f->buffer), std::end(f->buffer), 0.0f);
        f->splat(c.x, c.y, c.r, colour);
        // Splat coordinates have their origin at pixel (256, 256) with y upwards, while rows count
        // downwards: y = 255.2 lands near row 0.8.
        const float cx = 256.0f + c.x, cy = 256.0f - c.y;
        const int i0 = int(std::max(std::trunc(cy - c.r), 0.0f)), i1 = int(std::min(std::trunc(cy + c.r), 511.0f));
        const int j0 = int(std::max(std::trunc(cx - c.r), 0.0f)), j1 = int(std::min(std::trunc(cx + c.r), 511.0f));
        int lit = 0;
        for (int i = 0; i < 512; ++i)
            for (int j = 0; j < 512; ++j) {
                float want[3] = {0.0f, 0.0f, 0.0f};
                if (i >= i0 && i <= i1 && j >= j0 && j <= j1) {
                    const float di = float(i) - cy, dj = float(j) - cx;
                    const float w = 1.0f - (di * di + dj * dj) / (c.r * c.r);
                    // The corners of the box lie outside the disc, where w is negative; its cube
                    // would take light away. The disc (-3, 4) of radius 5 has pixels exactly on
                    // the rim, where w is 0 and nothing is added.
                    if (w > 0.0f) {
                        want[0] = w * w * w * colour.x;
                        want[1] = w * w * w * colour.y;
                        want[2] = w * w * w * colour.z;
                        ++lit;
                    }
                }
                const float* got = &f->buffer[(i * 512 + j) * 3];
                ASSERT_EQ(got[0], want[0]) << c.x << "," << c.y << " r " << c.r << " at " << j << "," << i;
                ASSERT_EQ(got[1], want[1]);
                ASSERT_EQ(got[2], want[2]);
            }
        // Guards against a case that passes because nothing was drawn. The far disc is exempt, and
        // so is a radius below 1, which may miss the pixel centres.
        if (c.x < 1e5f && c.r >= 1.0f) {
            EXPECT_GT(lit, 0) << c.x;
        }
    }
}

TEST(StarFieldGlow, LogoPointsTurnAsAFlatCard) {
    struct Case { float lx, ly, time; };
    const Case cases[] = {{59.0f, 32.0f, 0.0f}, {9.0f, 32.0f, 1.3f}, {32.0f, 9.0f, 2.7f}, {47.3f, 51.1f, 11.9f}};
    for (const Case& c : cases) {
        // The logo is centred on (32, 32) and scaled by 1.38; the sway narrows x alone. At time 0
        // the sway is 0.25, so lx = 59 gives 27 * 1.38 * cos(0.25), about 36.1, and ly = 32 gives
        // 0.
        const float sway = StarField::logoSway(c.time);
        EXPECT_EQ(sway, 0.48f * std::sin(0.6f * c.time) + 0.25f);
        const Vec3 at = StarField::logoToSplat(c.lx, c.ly, sway);
        EXPECT_EQ(at.x, (c.lx - 32.0f) * 1.38f * std::cos(sway)) << c.lx << "," << c.ly;
        EXPECT_EQ(at.y, (32.0f - c.ly) * 1.38f) << c.lx << "," << c.ly;
    }
}

TEST(StarFieldLights, EachLightPushesGlowsAndRingsAsItsFormulaSays) {
    RendererLight lights[3];
    const float dirs[3][3] = {{0.0f, 1.0f, 0.0f}, {0.6f, 0.0f, 0.8f}, {-0.48f, 0.6f, 0.64f}};
    for (int l = 0; l < 3; ++l) {
        RendererLight& L = lights[l];
        L.direction = {dirs[l][0], dirs[l][1], dirs[l][2]};
        L.intensity = 0.31f + 0.2f * float(l);
        L.sharpness = 0.5f / (0.736f * 0.736f) + float(l);
        L.swirl = l % 2 ? -0.675f : 0.55f;
        L.phase = 0.2f + 0.45f * float(l);
        L.ringScale = 2.0f / 0.26f;
        L.ringGain = 0.075f;
        L.flash = 0.9f - 0.3f * float(l);
    }
    // The first and third points lie exactly on a light, where the direction around that light has
    // no length.
    const Vec3 points[] = {{0.0f, 1.0f, 0.0f}, {0.28f, 0.96f, 0.0f}, {0.6f, 0.0f, 0.8f}, {0.0f, 0.0f, -1.0f},
                           {0.36f, 0.48f, 0.8f}};
    for (const Vec3& p : points) {
        const LightSum got = StarField::gatherLights(lights, 3, p);
        Vec3 push;
        float glow = 0.0f, ring = 0.0f, ringLight = 0.0f;
        for (const RendererLight& L : lights) {
            // Rounding can carry the dot product of two unit vectors just past 1, where acos
            // answers NaN.
            const float d = std::clamp(L.direction.x * p.x + L.direction.y * p.y + L.direction.z * p.z, -1.0f, 1.0f);
            const float alpha = std::acos(d);
            const float fall = std::exp(-alpha * alpha * L.sharpness);
            // T is the cross product of light and point, so it runs around the light. The product
            // of p and T below then points along the sphere towards the light, and swirl sets how
            // much of the push goes sideways.
            Vec3 T{L.direction.y * p.z - L.direction.z * p.y, L.direction.z * p.x - L.direction.x * p.z,
                   L.direction.x * p.y - L.direction.y * p.x};
            const float len = std::sqrt(T.x * T.x + T.y * T.y + T.z * T.z);
            T = len > 0.0f ? Vec3{T.x * (1.0f / len), T.y * (1.0f / len), T.z * (1.0f / len)} : Vec3{};
            const Vec3 pt{p.y * T.z - p.z * T.y, p.z * T.x - p.x * T.z, p.x * T.y - p.y * T.x};
            push.x = push.x + (pt.x * 0.38f + T.x * L.swirl) * fall * L.intensity;
            push.y = push.y + (pt.y * 0.38f + T.y * L.swirl) * fall * L.intensity;
            push.z = push.z + (pt.z * 0.38f + T.z * L.swirl) * fall * L.intensity;
            glow += fall * (L.flash + 0.3f * L.intensity);
            // The ring is a cosine bump that reaches 1 / ringScale = 0.13 radians either side of
            // phase. For the first light and the point (0.28, 0.96, 0), alpha is about 0.284 and u
            // about 0.64, so the bump is about 0.28 before the distance fade.
            const float u = (alpha - L.phase) * L.ringScale;
            if (std::fabs(u) < 1.0f) {
                const float r = (0.5f + 0.5f * std::cos(3.14159265358979f * u)) * std::exp(-0.55f * alpha);
                ring += r;
                ringLight += r * L.ringGain;
            }
        }
        EXPECT_EQ(got.push.x, push.x) << p.x << "," << p.y << "," << p.z;
        EXPECT_EQ(got.push.y, push.y);
        EXPECT_EQ(got.push.z, push.z);
        EXPECT_EQ(got.glow, glow);
        EXPECT_EQ(got.ring, ring);
        EXPECT_EQ(got.ringLight, ringLight);
        EXPECT_TRUE(std::isfinite(got.push.x) && std::isfinite(got.push.y) && std::isfinite(got.push.z));
    }
}

TEST_F(StarFieldTest, BandedFrameEqualsEverySplatDrawnInTurn) {
    // The frame draws its splats band by band; each pixel must still sum
    // them in the order they were made.
    for (int style : {2, 4}) {
        auto f = make(style);
        strike(60, 120);
        strike(71, 40);
        for (int i = 0; i < 4; ++i) f->step(0.04f);
        // Makes sure the frame is crowded; with few splats the comparison would prove little.
        ASSERT_GT(f->frameSplats, 9000);
        const std::vector<float> banded(std::begin(f->buffer), std::end(f->buffer));
        std::fill(std::begin(f->buffer), std::end(f->buffer), 0.0f);
        // Replays each splat over its full rows in order of creation. Float addition is not
        // associative, so a band that took its splats in another order could differ in the last
        // bits.
        for (int n = 0; n < f->frameSplats; ++n) f->splatRows(f->pending[n], f->pending[n].top, f->pending[n].bottom);
        for (std::size_t k = 0; k < banded.size(); ++k) ASSERT_EQ(f->buffer[k], banded[k]) << style << " at " << k;
    }
}

TEST_F(StarFieldTest, ToneMapEndsAndIndexClamps) {
    StarField f(processor);
    EXPECT_EQ(f.toneMap[0], 0);
    EXPECT_EQ(f.toneMap[4095], 244);
    for (int n = 1; n < 4096; ++n) ASSERT_LE(f.toneMap[n - 1], f.toneMap[n]) << n;
    struct Case { float v; int index; };
    // The cases fit v * 545 truncated and held to 0..4095: 7.5 gives 4087.5, hence 4087. NaN goes
    // to 0, and the clamp has to come before the conversion to int, which is undefined for
    // infinity.
    const Case cases[] = {{0.0f, 0},          {-3.0f, 0},       {std::nanf(""), 0}, {1.0f / 545.0f + 1e-6f, 1},
                          {7.5f, 4087},       {7.514f, 4095},   {1e30f, 4095},      {INFINITY, 4095}};
    for (const Case& c : cases) EXPECT_EQ(StarField::toneIndex(c.v), c.index) << c.v;
}

TEST_F(StarFieldTest, ToneMapTurnsEveryChannelThroughTheCurve) {
    auto f = make(0);
    const float specials[] = {0.0f, -1.0f, std::nanf(""), INFINITY, 7.514f, 1e-4f, 0.5f};
    // Every 11th value is a special one. As 11 shares no factor with the 3 channels or the 7
    // specials, each special reaches each channel. The others spread over 0 to 8.999, past the end
    // of the table.
    for (std::size_t k = 0; k < std::size(f->buffer); ++k)
        f->buffer[k] = k % 11 == 0 ? specials[(k / 11) % 7] : float((k * 2654435761u) % 9000u) * 0.001f;
    f->toneMapImage();
    // The lift is the background colour 09 08 0f, added after the curve, so an empty buffer shows
    // the background. With a table top of 244 just blue can overflow: 244 + 15 is held at 255.
    const int lift[3] = {9, 8, 15};
    for (int y = 0; y < 512; y += 3)
        for (int x = 0; x < 512; ++x) {
            int want[3];
            for (int c = 0; c < 3; ++c)
                want[c] = std::min(f->toneMap[StarField::toneIndex(f->buffer[(y * 512 + x) * 3 + c])] + lift[c], 255);
            const juce::Colour got = f->image.getPixelAt(x, y);
            ASSERT_EQ(got.getAlpha(), 255);
            ASSERT_EQ(got.getRed(), want[0]) << x << "," << y;
            ASSERT_EQ(got.getGreen(), want[1]) << x << "," << y;
            ASSERT_EQ(got.getBlue(), want[2]) << x << "," << y;
        }
}

TEST_F(StarFieldTest, FramesAreDeterministicPerStyleAndStylesDiffer) {
    std::uint64_t sums[6];
    for (int style = 0; style < 6; ++style) {
        std::uint64_t twice[2];
        for (auto& sum : twice) {
            // A fresh field for each run, since time and star positions carry over from step to
            // step.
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
    // Without lights nothing may push a star, so the offsets must be exactly zero, not merely
    // small.
    for (const Star& s : f->stars) {
        ASSERT_EQ(s.offset.x, 0.0f);
        ASSERT_EQ(s.offset.y, 0.0f);
        ASSERT_EQ(s.offset.z, 0.0f);
    }
    // The corners are the view's own background; the glow lights the logo's ring.
    EXPECT_EQ(f->image.getPixelAt(0, 0).getARGB(), 0xff09080fu);
    EXPECT_EQ(f->image.getPixelAt(511, 511).getARGB(), 0xff09080fu);
    // Repeats the logo formula for the point (59, 32) at the time of the last step; sway moves the
    // ring, so a fixed column would not do.
    const float sway = 0.48f * std::sin(0.6f * f->time) + 0.25f;
    const int gx = juce::roundToInt(256.0f + (32.0f + 27.0f - 32.0f) * 1.38f * std::cos(sway));
    EXPECT_GT(f->image.getPixelAt(gx, 256).getBrightness(), 0.3f);

    // The glow alone: an empty buffer plus the outlines, nothing but the logo's region lit.
    std::fill(std::begin(f->buffer), std::end(f->buffer), 0.0f);
    f->drawLogoGlow();
    for (int y = 0; y < 512; y += 4)
        for (int x = 0; x < 512; x += 4) {
            const float v = f->buffer[(y * 512 + x) * 3];
            // The bound is about 60.9 pixels from the centre. Pixels inside it are not checked
            // here.
            if (std::hypot(x - 256.0f, y - 256.0f) > 27.0f * 1.38f * 1.42f + 8.0f) {
                ASSERT_EQ(v, 0.0f) << x << "," << y;
            }
        }
}

TEST_F(StarFieldTest, NoteOnThePoleLeavesNoNaN) {
    // Key 108 puts its light exactly on the pole where every Meridian ring starts.
    auto f = make(0);
    // The setup has to hold exactly: the star and the light must coincide for the zero-length
    // direction to occur.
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
        // Starting at the style and stepping by 6 strikes each of the 128 keys once over the six
        // styles. Releasing a key after its step leaves fading lights overlapping the new ones.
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
    // The step that notices a strike gives it age zero, so the flash is still at its full 0.98 for
    // velocity 127.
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
    // The held flag is already clear when the field looks, so the changed strike counter alone
    // must start the light.
    processor.keyHeld[64] = 0;
    f->step(0.04f);
    EXPECT_EQ(f->lightCount, 1);
}

TEST_F(StarFieldTest, StrikesBeforeOpeningAreNotReplayedButHeldKeysAre) {
    // Both keys are struck before the field exists. Key 50 leaves a raised counter but is no
    // longer held, so that counter has to count as already seen.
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
    // The step that sees the new style starts the morph without advancing it.
    EXPECT_EQ(f->morph, 0.0f);
    for (int i = 0; i < 20; ++i) f->step(0.04f);  // about half-way
    // Star 1234 is point 34 of ring 10, at 120 stars a ring. Its from stays at the old start
    // during the morph and is replaced when the style changes again.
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
