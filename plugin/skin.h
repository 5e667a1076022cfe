// The window's look: the palette, the dot-matrix text and the look and feel
// that draws buttons, the instrument picker and the knobs. Message thread only.
#pragma once
#include <juce_gui_basics/juce_gui_basics.h>

#include <string_view>

namespace vorn {

inline const juce::Colour paletteBackground{0xff0d0d0c};
inline const juce::Colour palettePanel{0xff1a1a19};
inline const juce::Colour paletteText{0xfff3f2ed};
inline const juce::Colour paletteMutedText{0xffaaa9a6};
inline const juce::Colour paletteYellow{0xfff8df55};
inline const juce::Colour paletteTeal{0xff4cddbe};
inline const juce::Colour paletteBlue{0xff94cff3};
inline const juce::Colour palettePink{0xfff0a6cf};

// Draws UTF-8 text in the dot font with its top-left cell at (x, y); pitch is
// the distance between cell centres. Characters the font lacks take no space.
void drawDotText(juce::Graphics& g, std::string_view text, float x, float y, float pitch, juce::Colour colour);

class Skin : public juce::LookAndFeel_V4 {
public:
    int currentInstrument = 0;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                              bool highlighted, bool down) override;
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;
    void drawComboBox(juce::Graphics& g, int width, int height, bool down, int buttonX, int buttonY, int buttonW,
                      int buttonH, juce::ComboBox& box) override;
    void positionComboBoxText(juce::ComboBox& box, juce::Label& label) override;
    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position, float start,
                          float end, juce::Slider& slider) override;
};

}  // namespace vorn
