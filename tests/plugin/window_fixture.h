// Shared setup for the window tests: JUCE's GUI initialiser, a real
// processor, synthetic mouse events and parameter gesture counting.
#pragma once
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "plugin/vorn_processor.h"
#include "tests/plugin/engine_double.h"

namespace vorn::test {

// JUCE's GUI services and a fresh processor over a fresh engine stand-in.
struct WindowFixture : ::testing::Test {
    WindowFixture() { engine_double() = {}; }
    juce::ScopedJuceInitialiser_GUI juce;
    VornProcessor processor;
};

inline juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> at, int clicks = 1,
                                juce::ModifierKeys mods = {}, juce::Point<float> down = {-1.0f, -1.0f}) {
    if (down.x < 0.0f) down = at;
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, down, now,
                            clicks, false);
}

// Anti-aliasing may soften a pixel slightly; a wrong colour differs by far more.
inline ::testing::AssertionResult looksLike(juce::Colour got, juce::Colour want) {
    const int d = std::max({std::abs(got.getRed() - want.getRed()), std::abs(got.getGreen() - want.getGreen()),
                            std::abs(got.getBlue() - want.getBlue())});
    if (d <= 16) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.toDisplayString(true) << " is not " << want.toDisplayString(true);
}

// Counts change gestures per parameter index.
struct GestureCounter : juce::AudioProcessorParameter::Listener {
    explicit GestureCounter(juce::AudioProcessor& p) : processor(p) {
        for (auto* param : processor.getParameters()) param->addListener(this);
    }
    ~GestureCounter() override {
        for (auto* param : processor.getParameters()) param->removeListener(this);
    }
    void parameterValueChanged(int, float) override {}
    void parameterGestureChanged(int index, bool starting) override {
        if (starting)
            ++begun[index];
        else
            ++ended[index];
    }
    int begins(const juce::AudioProcessorParameter* p) const {
        const auto it = begun.find(p->getParameterIndex());
        return it == begun.end() ? 0 : it->second;
    }
    int ends(const juce::AudioProcessorParameter* p) const {
        const auto it = ended.find(p->getParameterIndex());
        return it == ended.end() ? 0 : it->second;
    }
    juce::AudioProcessor& processor;
    std::map<int, int> begun, ended;
};

}  // namespace vorn::test
