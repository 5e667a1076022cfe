/*
 * Draws the window's dot-matrix text and its custom buttons, instrument picker and knobs. The
 * picker's text goes through drawDotText, so the combo box's own label is collapsed to nothing.
 * Knobs carrying a "macro" property convert their slider value through effectiveControlValue for
 * currentInstrument, so that field must match the displayed instrument before they are painted.
 */
#include "plugin/skin.h"

#include <cmath>

#include "plugin/dot_font.h"
#include "plugin/window_services.h"

namespace vorn {

void drawDotText(juce::Graphics& g, std::string_view text, float x, float y, float pitch, juce::Colour colour) {
    g.setColour(colour);
    std::size_t pos = 0;
    // Only decodeUtf8 moves pos, so the loop depends on it advancing even for characters without a
    // glyph.
    while (pos < text.size()) {
        const DotGlyph* glyph = findDotGlyph(decodeUtf8(text, pos));
        if (glyph == nullptr) continue;
        int c = 0, r = 0;
        for (const char* cell = glyph->rows; *cell != '\0'; ++cell) {
            // In the glyph string a space ends a row, '#' is a lit dot, and other characters are
            // blank cells that still take a column.
            if (*cell == ' ') {
                ++r;
                c = 0;
                continue;
            }
            // Dots are 0.8 of the pitch wide, leaving a gap between neighbours: at a pitch of 3.25
            // they measure 2.6 pixels.
            if (*cell == '#') g.fillEllipse(x + c * pitch, y + r * pitch, 0.8f * pitch, 0.8f * pitch);
            ++c;
        }
        // Advances by the width of the glyph's last row plus one blank column, so a width of 5 at
        // pitch 3.25 moves x by 19.5 pixels.
        x += static_cast<float>(dotGlyphLastRowWidth(*glyph) + 1) * pitch;
    }
}

void Skin::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted,
                                bool down) {
    juce::Colour c = palettePanel;
    // The pressed look takes precedence over the hover look.
    if (down)
        c = c.brighter(0.25f);
    else if (highlighted)
        c = c.brighter(0.1f);
    g.setColour(c);
    g.fillRoundedRectangle(button.getLocalBounds().toFloat(), 9.0f);
}

void Skin::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool) {
    g.setColour(highlighted ? paletteYellow : paletteText);
    const auto bounds = button.getLocalBounds();
    // The component name selects the drawing: "Reset" gets text, "Next" a right-pointing chevron
    // and other names a left-pointing one. Renaming a button therefore changes its appearance.
    if (button.getName() == "Reset") {
        g.setFont(juce::Font(14.0f, juce::Font::bold));
        g.drawText("Reset", bounds, juce::Justification::centred, true);
        return;
    }
    const float cx = bounds.toFloat().getCentreX(), cy = bounds.toFloat().getCentreY();
    // The sign of d mirrors the chevron, whose tip lies at cx + d.
    const float d = button.getName() == "Next" ? 4.0f : -4.0f;
    juce::Path chevron;
    chevron.startNewSubPath(cx - d, cy - 8.0f);
    chevron.lineTo(cx + d, cy);
    chevron.lineTo(cx - d, cy + 8.0f);
    g.strokePath(chevron, juce::PathStrokeType(2.3f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

void Skin::drawComboBox(juce::Graphics& g, int width, int height, bool down, int, int, int, int,
                        juce::ComboBox& box) {
    juce::Colour c = palettePanel;
    // Passing true counts the pointer over child components as over the box.
    if (down || box.isMouseOver(true)) c = c.brighter(0.08f);
    g.setColour(c);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 10.0f);
    drawDotText(g, box.getText().toStdString(), 16.0f, 16.0f, 3.25f, paletteBlue);
    const float w = static_cast<float>(width);
    juce::Path chevron;
    chevron.startNewSubPath(w - 30.0f, 24.0f);
    chevron.lineTo(w - 24.0f, 30.0f);
    chevron.lineTo(w - 18.0f, 24.0f);
    g.setColour(paletteBlue);
    g.strokePath(chevron, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// A label with no area shows nothing, which keeps the standard text from appearing over the dot
// text drawn by drawComboBox.
void Skin::positionComboBoxText(juce::ComboBox&, juce::Label& label) { label.setBounds(0, 0, 0, 0); }

namespace {

void strokeArc(juce::Graphics& g, float cx, float cy, float radius, float from, float to, juce::Colour colour) {
    juce::Path arc;
    // Angles are in radians, clockwise from twelve o'clock; the final true starts a new sub-path
    // at the arc's beginning.
    arc.addCentredArc(cx, cy, radius, radius, 0.0f, from, to, true);
    g.setColour(colour);
    g.strokePath(arc, juce::PathStrokeType(4.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

}  // namespace

void Skin::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float position, float start,
                            float end, juce::Slider& slider) {
    const float cx = static_cast<float>(x) + static_cast<float>(width) * 0.5f;
    const float cy = static_cast<float>(y) + static_cast<float>(height) * 0.5f;
    // The five-pixel inset keeps the arc inside the bounds, since half of its 4.5-pixel stroke
    // falls outside the radius.
    const float R = static_cast<float>(juce::jmin(width, height)) * 0.5f - 5.0f;
    const juce::Colour fill = slider.findColour(juce::Slider::rotarySliderFillColourId);

    // A control knob shows where the control really stands, not its offset.
    if (const juce::var* macro = slider.getProperties().getVarPointer("macro"))
        position = effectiveControlValue(currentInstrument, static_cast<int>(*macro),
                                         static_cast<float>(slider.getValue()));
    // Interpolates linearly between the end angles, so a position of 0.5 points midway along the
    // track.
    const float a = start + position * (end - start);

    // The full track goes down first and the filled part covers it from the start to the current
    // angle.
    strokeArc(g, cx, cy, R, start, end, juce::Colour(0xff393938));
    strokeArc(g, cx, cy, R, start, a, fill);

    g.setColour(juce::Colour(slider.isMouseOverOrDragging() ? 0xff333331 : 0xff242423));
    g.fillEllipse(cx - R + 7.0f, cy - R + 7.0f, 2.0f * R - 14.0f, 2.0f * R - 14.0f);

    g.setColour(paletteText);
    // Sine gives x and negated cosine gives y because angle 0 points up while y grows downwards. A
    // 70-pixel knob has R = 30, so the pointer runs from 8 to 19 pixels from the centre, inside
    // the disc of radius 23.
    g.drawLine(cx + (R - 22.0f) * std::sin(a), cy - (R - 22.0f) * std::cos(a), cx + (R - 11.0f) * std::sin(a),
               cy - (R - 11.0f) * std::cos(a), 3.0f);
}

}  // namespace vorn
