// The outlines of the logo in its own 64-unit space (x right, y down), as
// drawn in data/files/logo.svg: the outer ring and the diamond's corners in
// drawing order. The star field's glow traces them.
#pragma once

namespace vorn {

struct LogoPoint {
    float x, y;
};

inline constexpr float logoRingCentreX = 32.0f;
inline constexpr float logoRingCentreY = 32.0f;
inline constexpr float logoRingRadius = 27.0f;
inline constexpr LogoPoint logoDiamond[4] = {{32.0f, 9.0f}, {55.0f, 32.0f}, {32.0f, 55.0f}, {9.0f, 32.0f}};

}  // namespace vorn
