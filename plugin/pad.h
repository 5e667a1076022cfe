// The XY pad over the first two controls of the current instrument.
// Message thread only.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

namespace vorn {

class VornProcessor;

class Pad : public juce::Component {
public:
    explicit Pad(VornProcessor& processor);
    ~Pad() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

    VornProcessor& processor;
    bool dragging = false;

private:
    void apply(float x, float y);
    void endGestures();
};

}  // namespace vorn
