#include "plugin/star_field.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "plugin/logo_geometry.h"
#include "plugin/window_services.h"

namespace vorn {
namespace {

constexpr float kPi = 3.14159265358979f;

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// A zero vector has no direction: a light sitting exactly on a star (or
// opposite it) would turn 0/0 into NaN positions that never recover, so such
// a vector gives the fallback instead.
Vec3 normalizeOr(Vec3 v, Vec3 fallback) {
    const float len = std::sqrt(dot(v, v));
    if (!(len > 0.0f) || !std::isfinite(len)) return fallback;
    return v * (1.0f / len);
}

// Four lanes of the same single-precision steps as the scalar code, so the
// results are bit for bit those of one pixel at a time.
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

F4 load4(const float* from) {
    F4 v;
    std::memcpy(&v, from, sizeof v);
    return v;
}
void store4(float* to, F4 v) { std::memcpy(to, &v, sizeof v); }

// floor and ceil of values well inside the int range.
int floorToInt(float v) {
    const int n = static_cast<int>(v);
    return static_cast<float>(n) > v ? n - 1 : n;
}
int ceilToInt(float v) {
    const int n = static_cast<int>(v);
    return static_cast<float>(n) < v ? n + 1 : n;
}

float smoothstep(float x) { return x * x * (3.0f - 2.0f * x); }

struct StarClass {
    float above;
    float size;
    Vec3 colour;
};

constexpr StarClass kClasses[8] = {
    {0.9f, 6.5f, {1.45f, 0.55f, 0.85f}}, {0.8f, 4.8f, {0.6f, 0.56f, 1.28f}},
    {0.66f, 5.5f, {0.22f, 0.3f, 1.35f}}, {0.52f, 5.2f, {0.22f, 0.85f, 1.05f}},
    {0.38f, 5.0f, {0.55f, 1.05f, 1.1f}}, {0.24f, 3.8f, {1.3f, 0.95f, 0.22f}},
    {0.05f, 3.6f, {0.72f, 1.25f, 0.18f}}, {-1.0f, 5.3f, {1.55f, 0.3f, 0.08f}},
};

const StarClass& classOf(float t) {
    const float v = 2.0f * std::fabs(t - 0.5f);
    for (const StarClass& c : kClasses)
        if (v > c.above) return c;
    return kClasses[7];
}

Vec3 glowColour(float phi) {
    return {0.4f * std::cos(phi) + 0.59f, 0.33f * std::sin(phi) + 0.6f, 0.63f - 0.34f * std::cos(phi)};
}

}  // namespace

StarField::StarField(VornProcessor& p) : processor(&p), voices(constellation_new(), constellation_free) {
    std::memset(buffer, 0, sizeof buffer);
    image = juce::Image(juce::Image::ARGB, kSize, kSize, true);
    style = p.constellationStyle.load();
    for (int k = 0; k < 128; ++k) lastCounter[k] = static_cast<std::int32_t>(keyStrikes(p, k));
    for (int i = 0; i < kRings; ++i) {
        for (int j = 0; j < kPerRing; ++j) {
            Star& s = stars[i * kPerRing + j];
            const double n = 43758.5453 * std::sin((7.3 * j + 911.0 * i + 1.0) * 127.1 + 311.7);
            s.noise = static_cast<float>(n - std::floor(n));
            s.from = s.target = shapePoint(style, i, static_cast<float>(j) / 119.0f);
        }
    }
    for (int n = 0; n < 4096; ++n)
        toneMap[n] = static_cast<std::uint8_t>(std::round((1.0 - std::exp(-n / 600.0)) * 244.0));
    // Each channel's lifted level, already in its place in an opaque pixel.
    for (int n = 0; n < 4096; ++n) {
        const auto level = [&](int lift) { return static_cast<std::uint32_t>(std::min(toneMap[n] + lift, 255)); };
        toneLine[0][n] = 0xff000000u | level(9) << 16;
        toneLine[1][n] = level(8) << 8;
        toneLine[2][n] = level(15);
    }
}

Vec3 StarField::shapePoint(int style, int ring, float t) {
    const float A = kPi * t;
    const float R = static_cast<float>(ring) * kPi / 20.0f;
    const float fr = static_cast<float>(ring);
    float P = A, Z = R;
    switch (style) {
        case 1: P = R / 2.0f; Z = 2.0f * A; break;
        case 2: P = A; Z = 5.2f * A; break;
        case 3: P = A; Z = R + 0.34f * std::sin(6.0f * A + 0.35f * fr); break;
        case 5: P = 1.5708f + 0.56f * std::sin(4.0f * A + 0.35f * fr); Z = 2.7f * A + R; break;
        default: break;  // Meridians, and Shells, which turns Meridian rings in groups
    }
    return {std::cos(Z) * std::sin(P), std::cos(P), std::sin(Z) * std::sin(P)};
}

void StarField::splat(float x, float y, float r, Vec3 colour) {
    const float cx = 256.0f + x, cy = 256.0f - y;
    // Pixel indices come only from finite values, clamped while still float.
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(r) || !(r > 0.0f)) return;
    const float top = std::max(std::trunc(cy - r), 0.0f), bottom = std::min(std::trunc(cy + r), 511.0f);
    const float left = std::max(std::trunc(cx - r), 0.0f), right = std::min(std::trunc(cx + r), 511.0f);
    if (top > bottom || left > right) return;  // wholly off the buffer: nothing to see
    const PendingSplat disc{cx, cy, r, left, right, colour, static_cast<int>(top), static_cast<int>(bottom)};
    if (pendingCount >= 0) {
        if (pendingCount < kMaxPending) pending[pendingCount++] = disc;
        return;
    }
    splatRows(disc, disc.top, disc.bottom);
}

void StarField::splatRows(const PendingSplat& disc, int i0, int i1) {
    const float cx = disc.cx, cy = disc.cy, r = disc.r, left = disc.left, right = disc.right;
    const Vec3 colour = disc.colour;
    const float r2 = r * r;
    // Only the run of each row that can lie inside the disc is visited. A
    // row with (i - cy)^2 >= r^2 has w <= 0 everywhere, and a column beyond
    // the chord by a whole pixel has w below -1/r^2 before rounding, far
    // more than rounding can move it; every pixel skipped would gain 0.
    // (The largest splats are tens of pixels; a huge one takes whole rows.)
    const bool chords = r < 1000.0f;
    const F4 cxv = {cx, cx, cx, cx}, r2v = {r2, r2, r2, r2};
    const F4 pattern[3] = {{colour.x, colour.y, colour.z, colour.x},
                           {colour.y, colour.z, colour.x, colour.y},
                           {colour.z, colour.x, colour.y, colour.z}};
    const int leftColumn = static_cast<int>(left), rightColumn = static_cast<int>(right);
    for (int i = i0; i <= i1; ++i) {
        const float di = static_cast<float>(i) - cy;
        const float dd = di * di;
        int ja = leftColumn, jb = rightColumn;
        if (chords) {
            if (dd >= r2) continue;
            const float half = std::sqrt(r2 - dd);
            // floor and ceil of the chord's ends, taken after clamping them
            // next to the box so that the conversions stay in range.
            ja = std::max(floorToInt(std::max(cx - half, left - 1.0f)), leftColumn);
            jb = std::min(ceilToInt(std::min(cx + half, right + 1.0f)), rightColumn);
            if (ja > jb) continue;
        }
        // Four columns at a time; a pixel outside the disc, or a lane past
        // the run, gets exactly 0, which leaves the pixel as it was. Four
        // pixels are twelve floats: three vectors of weight x colour.
        const F4 ddv = {dd, dd, dd, dd};
        const I4 lastv = {jb, jb, jb, jb};
        float* row = buffer + static_cast<std::size_t>(i) * kSize * 3;
        for (int j = ja; j <= jb; j += 4) {
            const I4 column = I4{0, 1, 2, 3} + j;
            const F4 dj = __builtin_convertvector(column, F4) - cxv;
            const F4 w = 1.0f - (ddv + dj * dj) / r2v;
            const F4 w3 = w * w * w;
            const F4 gain = reinterpret_cast<F4>(reinterpret_cast<I4>(w3) & (w > 0.0f) & (column <= lastv));
            float* px = row + j * 3;
            if (j + 3 < kSize) {
                store4(px, load4(px) + __builtin_shuffle(gain, I4{0, 0, 0, 1}) * pattern[0]);
                store4(px + 4, load4(px + 4) + __builtin_shuffle(gain, I4{1, 1, 2, 2}) * pattern[1]);
                store4(px + 8, load4(px + 8) + __builtin_shuffle(gain, I4{2, 3, 3, 3}) * pattern[2]);
            } else {
                for (int lane = 0; lane < 4 && j + lane <= jb; ++lane, px += 3) {
                    px[0] += gain[lane] * colour.x;
                    px[1] += gain[lane] * colour.y;
                    px[2] += gain[lane] * colour.z;
                }
            }
        }
    }
}

void StarField::drawLogoGlow() {
    const float sway = logoSway(time);
    auto put = [&](float lx, float ly, float phi) {
        const Vec3 at = logoToSplat(lx, ly, sway);
        const Vec3 c = glowColour(phi);
        splat(at.x, at.y, 3.0f, c * 0.49f);
        splat(at.x, at.y, 6.7f, c * 0.028f);
    };
    for (int i = 0; i < 130; ++i) {
        const float theta = 2.0f * kPi * static_cast<float>(i) / 130.0f;
        put(logoRingCentreX + logoRingRadius * std::cos(theta), logoRingCentreY + logoRingRadius * std::sin(theta),
            3.0f * theta + 0.73f * time);
    }
    for (int j = 0; j < 176; ++j) {
        const int side = j / 44;
        const float f = static_cast<float>(j % 44) / 44.0f;
        const LogoPoint a = logoDiamond[side], b = logoDiamond[(side + 1) % 4];
        put(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, 0.11f * static_cast<float>(j) + 0.73f * time);
    }
}

void StarField::syncVoices() {
    if (!voices) return;
    for (int k = 0; k < 128; ++k) {
        const auto c = static_cast<std::int32_t>(keyStrikes(*processor, k));
        const bool held = keyIsHeld(*processor, k);
        if (c != lastCounter[k] || (held && !marked[k])) {
            const float velocity = static_cast<float>(static_cast<std::uint32_t>(c) & 127u) / 127.0f;
            constellation_note_on(voices.get(), static_cast<std::uint32_t>(k), velocity, time, yaw);
            lastCounter[k] = c;
            marked[k] = true;
        }
        if (!held && marked[k]) {
            constellation_note_off(voices.get(), static_cast<std::uint32_t>(k), time);
            marked[k] = false;
        }
    }
    LightSnapshot snap[kConstellationSlots];
    constellation_snapshot(voices.get(), snap);
    lightCount = 0;
    for (const LightSnapshot& s : snap) {
        const float age = time - s.strike_time;
        const float since = time - s.release_time;
        if (s.level <= 0.0f || age < 0.0f) continue;
        if (since > s.release && age * s.ring_speed > kPi + 0.6f) continue;
        RendererLight& L = lights[lightCount++];
        L.direction = {s.x, s.y, s.z};
        L.intensity = smoothstep(std::clamp(age / s.attack, 0.0f, 1.0f)) *
                      std::clamp(1.0f - since / s.release, 0.0f, 1.0f) * s.level;
        L.sharpness = 0.5f / (s.spread * s.spread);
        L.swirl = s.swirl;
        L.phase = age * s.ring_speed;
        L.ringScale = 2.0f / s.ring_width;
        L.ringGain = s.ring_gain;
        L.flash = std::exp(-3.5f * age) * s.level;
    }
}

float StarField::logoSway(float time) { return 0.48f * std::sin(0.6f * time) + 0.25f; }

Vec3 StarField::logoToSplat(float lx, float ly, float sway) {
    return {(lx - 32.0f) * 1.38f * std::cos(sway), (32.0f - ly) * 1.38f, 0.0f};
}

LightSum StarField::gatherLights(const RendererLight* lights, int count, Vec3 pos) {
    LightSum sum;
    for (int l = 0; l < count; ++l) {
        const RendererLight& L = lights[l];
        const float d = std::clamp(dot(L.direction, pos), -1.0f, 1.0f);
        const float alpha = std::acos(d);
        const float fall = std::exp(-alpha * alpha * L.sharpness);
        // On (or opposite) the light the tangent has no direction: no push this frame.
        const Vec3 T = normalizeOr(cross(L.direction, pos), Vec3{});
        sum.push = sum.push + (cross(pos, T) * 0.38f + T * L.swirl) * fall * L.intensity;
        sum.glow += fall * (L.flash + 0.3f * L.intensity);
        const float u = (alpha - L.phase) * L.ringScale;
        if (std::fabs(u) < 1.0f) {
            const float r = (0.5f + 0.5f * std::cos(kPi * u)) * std::exp(-0.55f * alpha);
            sum.ring += r;
            sum.ringLight += r * L.ringGain;
        }
    }
    return sum;
}

int StarField::toneIndex(float v) {
    const float f = v * 545.0f;
    if (f >= 4095.0f) return 4095;
    return f > 0.0f ? static_cast<int>(f) : 0;  // NaN and negatives read as empty
}

void StarField::step(float dt) {
    time += dt;
    yaw += 0.082f * dt;
    morph = std::min(morph + dt / 1.7f, 1.0f);

    syncVoices();

    auto morphWeight = [this](float t) { return smoothstep(std::clamp((morph - 0.6f * t) * 2.5f, 0.0f, 1.0f)); };

    const int wanted = processor->constellationStyle.load();
    if (wanted != style) {
        previousStyle = style;
        style = wanted;
        for (int s = 0; s < kStars; ++s) {
            Star& st = stars[s];
            const float t = static_cast<float>(s % kPerRing) / 119.0f;
            const float w = morphWeight(t);
            st.from = normalizeOr(st.target * w + st.from * (1.0f - w), st.from);
            st.target = shapePoint(style, s / kPerRing, t);
        }
        morph = 0.0f;
    }

    const float cyaw = std::cos(yaw), syaw = std::sin(yaw);
    const float p = pitch + 0.115f * std::sin(0.31f * time);
    const float cp = std::cos(p), sp = std::sin(p);
    const float group[3] = {0.83f * std::sin(0.54f * time), 0.62f * std::cos(0.43f * time), 0.0f};
    float groupCos[3], groupSin[3];
    for (int g = 0; g < 3; ++g) {
        groupCos[g] = std::cos(group[g]);
        groupSin[g] = std::sin(group[g]);
    }

    // The frame's splats are gathered first and then drawn one band of rows
    // at a time, so each band is cleared, filled and tone-mapped while it
    // sits in the cache. Every pixel still receives its splats in the order
    // they were made, so the sums are the same as drawing them at once.
    pendingCount = 0;
    drawLogoGlow();

    const float a = 1.0f - std::exp(-8.0f * dt);
    const float damp = std::exp(-1.75f * dt);
    const float k = 0.68f * dt;

    for (int s = 0; s < kStars; ++s) {
        Star& st = stars[s];
        const int ring = s / kPerRing;
        const int G = ring % 3;
        const float t = static_cast<float>(s % kPerRing) / 119.0f;

        const float w = morphWeight(t);
        const float W = (previousStyle == 4 ? 1.0f - w : 0.0f) + (style == 4 ? w : 0.0f);
        Vec3 pos = normalizeOr(st.target * w + st.from * (1.0f - w), st.target);
        if (W > 0.0f) {
            const float c = groupCos[G], sn = groupSin[G];
            const Vec3 turned{pos.x, c * pos.y - sn * pos.z, c * pos.z + sn * pos.y};
            pos = normalizeOr(turned * W + pos * (1.0f - W), pos);
        }

        const LightSum lit = gatherLights(lights, lightCount, pos);

        st.velocity = st.velocity * (1.0f - a) + lit.push * a;
        st.offset = st.offset * damp + st.velocity * k;

        const float scale = (1.0f + 0.12f * std::tanh(lit.ringLight / 0.12f)) *
                            (1.0f - 0.16f * static_cast<float>(2 - G) * W);
        const Vec3 q = normalizeOr(pos + st.offset, pos) * scale;

        const float X = q.x * cyaw - q.z * syaw;
        const float Z1 = q.z * cyaw + q.x * syaw;
        const float Y = q.y * cp - Z1 * sp;
        const float Z = q.y * sp + Z1 * cp;
        const float persp = 2.6f / (2.6f - Z);
        const float sx = 196.096f * X * persp, sy = 196.096f * Y * persp;

        const float facing = std::clamp(0.5f * Z + 0.5f, 0.0f, 1.0f);
        const float heat = std::clamp(0.94f * lit.ring + 0.75f * lit.glow, 0.0f, 1.0f);
        const StarClass& cls = classOf(t);
        const float R = std::max(cls.size * 0.5767529f * (0.4f * facing + 0.6f) * persp * (1.0f + 0.29f * heat), 1.15f);
        const float B = (0.6f * st.noise + 0.45f) * (0.75f * facing + 0.25f) * (1.0f + 0.66f * heat);
        const float h = 0.52f * heat;
        const Vec3 colour = (cls.colour * (1.0f - h) + Vec3{1.5f, 1.5f, 1.6f} * h) * B;

        splat(sx, sy, 0.93f * R, colour * 1.12f);
        splat(sx, sy, 2.8f * R, colour * 0.053f);
    }

    const int count = pendingCount;
    pendingCount = -1;
    frameSplats = count;
    for (int band = 0; band < kSize; band += kBandRows) {
        const int last = band + kBandRows - 1;
        std::memset(buffer + static_cast<std::size_t>(band) * kSize * 3, 0, sizeof(float) * kBandRows * kSize * 3);
        for (int n = 0; n < count; ++n) {
            const PendingSplat& disc = pending[n];
            if (disc.bottom < band || disc.top > last) continue;
            splatRows(disc, std::max(disc.top, band), std::min(disc.bottom, last));
        }
        toneMapRows(band, last);
    }
}

void StarField::toneMapImage() { toneMapRows(0, kSize - 1); }

void StarField::toneMapRows(int first, int last) {
    const F4 scale = {545.0f, 545.0f, 545.0f, 545.0f}, zero = {}, ceiling = {4095.0f, 4095.0f, 4095.0f, 4095.0f};
    juce::Image::BitmapData bits(image, 0, first, kSize, last - first + 1, juce::Image::BitmapData::writeOnly);
    for (int y = first; y <= last; ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(bits.getLinePointer(y - first));
        const float* row = buffer + static_cast<std::size_t>(y) * kSize * 3;
        // Four pixels, twelve channel values at a time, each indexed as
        // toneIndex does: NaN and values <= 0 read 0, the top clamps to 4095.
        for (int x = 0; x < kSize; x += 4) {
            std::int32_t index[12];
            for (int part = 0; part < 3; ++part) {
                F4 f = load4(row + 3 * x + 4 * part) * scale;
                f = f > zero ? f : zero;
                f = f < ceiling ? f : ceiling;
                const I4 n = __builtin_convertvector(f, I4);
                std::memcpy(index + 4 * part, &n, sizeof n);
            }
            for (int p = 0; p < 4; ++p)
                line[x + p] = toneLine[0][index[3 * p]] | toneLine[1][index[3 * p + 1]] | toneLine[2][index[3 * p + 2]];
        }
    }
}

}  // namespace vorn
