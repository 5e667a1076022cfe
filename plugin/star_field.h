// The star-field renderer: 4800 stars on the unit sphere in one of six shapes,
// lit by the notes played, splatted in software into a float RGB buffer and
// tone-mapped into a 512 x 512 image. Made when the view opens; `step`
// allocates nothing. Message thread only.
#pragma once
#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <memory>

#include "src/constellation_voices.h"

namespace vorn {

class VornProcessor;

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct Star {
    Vec3 from;
    Vec3 target;
    Vec3 offset;
    Vec3 velocity;
    float noise = 0.0f;
};

struct RendererLight {
    Vec3 direction;
    float intensity = 0.0f;
    float sharpness = 0.0f;
    float swirl = 0.0f;
    float phase = 0.0f;
    float ringScale = 0.0f;
    float ringGain = 0.0f;
    float flash = 0.0f;
};

// A splat clipped to the buffer: its centre in buffer pixels, radius, column
// bounds (whole numbers as floats), colour and row bounds.
struct PendingSplat {
    float cx = 0.0f, cy = 0.0f, r = 0.0f, left = 0.0f, right = 0.0f;
    Vec3 colour;
    int top = 0, bottom = 0;
};

// What the lights do to one star: the push, the glow and the rings.
struct LightSum {
    Vec3 push;
    float glow = 0.0f;
    float ring = 0.0f;
    float ringLight = 0.0f;
};

class StarField {
public:
    static constexpr int kSize = 512;
    static constexpr int kRings = 40;
    static constexpr int kPerRing = 120;
    static constexpr int kStars = kRings * kPerRing;
    // Two splats per star and per logo point (130 + 176 of them).
    static constexpr int kMaxPending = 2 * (kStars + 306);
    static constexpr int kBandRows = 32;

    explicit StarField(VornProcessor& processor);

    void step(float dt);
    static Vec3 shapePoint(int style, int ring, float t);
    void splat(float x, float y, float radius, Vec3 colour);
    void syncVoices();
    void drawLogoGlow();
    // The logo card's turn at a time, and a logo point (64-unit space, y down)
    // in splat coordinates (y up) for that turn.
    static float logoSway(float time);
    static Vec3 logoToSplat(float lx, float ly, float sway);
    static LightSum gatherLights(const RendererLight* lights, int count, Vec3 pos);
    // Buffer value to tone-map index: trunc(v * 545) within 0..4095.
    static int toneIndex(float v);
    // The buffer through the tone curve into the image, row by row.
    void toneMapImage();
    void toneMapRows(int first, int last);
    // Draws rows i0..i1 of a clipped splat into the buffer.
    void splatRows(const PendingSplat& disc, int i0, int i1);

    VornProcessor* processor;
    std::unique_ptr<ConstellationVoices, void (*)(ConstellationVoices*)> voices;
    std::int32_t lastCounter[128] = {};
    bool marked[128] = {};
    RendererLight lights[kConstellationSlots];
    int lightCount = 0;
    Star stars[kStars];
    std::uint8_t toneMap[4096] = {};
    // toneMap lifted per channel (+9, +8, +15, at most 255) and shifted into an
    // opaque ARGB pixel: red with the alpha, green, blue.
    std::uint32_t toneLine[3][4096] = {};
    alignas(32) float buffer[kSize * kSize * 3];
    juce::Image image;
    // While a frame is being built (count >= 0) splats wait here; -1 draws
    // each splat at once.
    PendingSplat pending[kMaxPending];
    int pendingCount = -1;
    int frameSplats = 0;  // splats of the last frame, first ones in `pending`
    int style = 0;
    int previousStyle = 0;
    float time = 0.0f;
    float yaw = 0.46f;
    float pitch = -0.11f;
    float morph = 1.0f;
};

}  // namespace vorn
