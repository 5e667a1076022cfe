// The collapsible star-field view at the top of the window: a 32-pixel header
// when closed, 256 pixels with the rendered star field when open. Its open
// state and style live in the processor so the host saves them. Message
// thread only.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

#include "plugin/star_field.h"

namespace vorn {

class VornProcessor;

inline constexpr const char* constellationStyleNames[6] = {"Meridians", "Latitude", "Spiral",
                                                           "Waves",     "Shells",   "Harmonic"};

class Constellation : public juce::Component {
public:
    explicit Constellation(VornProcessor& processor);
    ~Constellation() override;

    int getWantedHeight() const;
    void update(float seconds);

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

    std::function<void()> onHeightChanged;
    VornProcessor& processor;
    std::unique_ptr<StarField> renderer;
    float dragStartYaw = 0.0f;
    float dragStartPitch = 0.0f;
    bool orbiting = false;
};

}  // namespace vorn
