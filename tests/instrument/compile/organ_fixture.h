// The organ family definition's bus pair (scanner chorus, then rotary
// cabinet), as JSON text for tests that need a valid pair.
#pragma once

namespace vorn::test {

inline constexpr const char* organ_scanner_chorus = R"({"type": "scanner_chorus",
    "input_gain": 0.65, "rate": 6.8, "delay": 0.003, "max_delay": 0.02,
    "initial": {"mix": 0, "depth": 0.00035}, "ramp": 0.03,
    "settings": {"off": {"mix": 0, "depth": 0.0003}, "warm": {"mix": 0.3, "depth": 0.0003},
                 "wide": {"mix": 0.5, "depth": 0.00065}},
    "default": "off"})";

inline constexpr const char* organ_rotary_cabinet = R"({"type": "rotary_cabinet",
    "crossover": {"frequency": 800, "q": 0.707},
    "drum": {"initial_rate": 0.65, "ramp": 0.7, "delay": 0.008, "max_delay": 0.03,
             "doppler": 0.00015, "amplitude": 0.85, "tremolo": 0.12, "width": 0.18},
    "horn": {"initial_rate": 0.82, "ramp": 0.35, "delay": 0.008, "max_delay": 0.03,
             "doppler": 0.00045, "amplitude": 0.85, "tremolo": 0.12, "width": 0.55},
    "speeds": {"slow": {"drum": 0.65, "horn": 0.82}, "fast": {"drum": 5.2, "horn": 6.7},
               "still": {"drum": 0, "horn": 0}},
    "default": "slow"})";

}  // namespace vorn::test
