// The audition keyboard: 22 white keys from note 48 to 84 and the 15 black
// keys between them. It writes the wanted note into the processor's atomic
// uiNoteRequested and never talks to the engine. Message thread only.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

namespace vorn {

class VornProcessor;

class Keys : public juce::Component {
public:
    explicit Keys(VornProcessor& processor);
    ~Keys() override;

    // The note under a point, or -1; a black key wins where it overlaps a white one.
    int noteAt(juce::Point<float> position) const;

    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void visibilityChanged() override;
    void paint(juce::Graphics& g) override;

    VornProcessor& processor;
    int pressedNote = -1;
    int hoverNote = -1;

    static int whiteNote(int i);
    juce::Rectangle<float> whiteRect(int i) const;
    juce::Rectangle<float> blackRect(int j) const;
    static bool hasBlackBefore(int j) { return j >= 1 && j <= 20 && j % 7 != 0 && j % 7 != 3; }

private:
    void press(const juce::MouseEvent& e);
};

}  // namespace vorn
