/*
 * Converts between a pointer position and the host values of the first two controls. Input runs
 * from pixels to a 0 to 1 axis position and then to a parameter value in which 0.5 stands for the
 * instrument's default; painting goes the other way through effectiveControlValue. Both parameters
 * share one change gesture span, opened on mouse down and tracked by dragging, so each begin is
 * matched by an end.
 */
#include "plugin/pad.h"

#include <algorithm>
#include <cmath>

#include "plugin/skin.h"
#include "plugin/window_services.h"

namespace vorn {

Pad::Pad(VornProcessor& p) : processor(p) {}

// Closes the gestures if the pad is destroyed in the middle of a drag.
Pad::~Pad() { endGestures(); }

void Pad::endGestures() {
    // The flag makes a second call harmless, as when mouseUp follows a reset that has already
    // ended the gestures.
    if (dragging) {
        processor.controlParams[0]->endChangeGesture();
        processor.controlParams[1]->endChangeGesture();
    }
    dragging = false;
}

void Pad::mouseDown(const juce::MouseEvent& e) {
    processor.controlParams[0]->beginChangeGesture();
    processor.controlParams[1]->beginChangeGesture();
    dragging = true;
    // A repeated click or an Alt-click returns both controls to their defaults. Ending the
    // gestures here also makes mouseDrag ignore further movement until the next press.
    if (e.getNumberOfClicks() > 1 || e.mods.isAltDown()) {
        processor.controlParams[0]->setValueNotifyingHost(0.5f);
        processor.controlParams[1]->setValueNotifyingHost(0.5f);
        endGestures();
        repaint();
        return;
    }
    apply(e.position.x, e.position.y);
    repaint();
}

void Pad::mouseDrag(const juce::MouseEvent& e) {
    if (!dragging) return;
    apply(e.position.x, e.position.y);
    repaint();
}

void Pad::mouseUp(const juce::MouseEvent&) { endGestures(); }

void Pad::apply(float x, float y) {
    // The margins, 13 pixels at the sides and 12 at top and bottom, leave room for the marker's
    // 12-pixel halo at the extremes.
    const float W = std::max(static_cast<float>(getWidth()) - 26.0f, 0.0f);
    const float H = std::max(static_cast<float>(getHeight()) - 24.0f, 0.0f);
    // The vertical axis is flipped so that the bottom edge reads 0 and the top edge 1.
    const float axis[2] = {(x - 13.0f) / W, (static_cast<float>(getHeight()) - 12.0f - y) / H};
    const int instrument = currentInstrumentIndex(processor);
    for (int a = 0; a < 2; ++a) {
        const float d = control_default(instrument, a);
        // NaN (an empty pad) clamps to 0 like any value off the left or bottom edge.
        const float p = std::isnan(axis[a]) ? 0.0f : std::clamp(axis[a], 0.0f, 1.0f);
        const float gap = p - d;
        // With a default of 0.25, a position of 0.1 gives 0.5 - 0.5 * 0.15 / 0.25 = 0.2, and 0.7
        // gives 0.5 + 0.5 * 0.45 / 0.75 = 0.8. With a default of 1, the far end has no room above
        // it, so the zero span yields 0.5 instead of dividing 0 by 0.
        const float span = gap < 0.0f ? d : 1.0f - d;
        // The inverse of the effective-value mapping: the room below the
        // default serves leftward moves, the room above it the others.
        const float value = span == 0.0f ? 0.5f : 0.5f + 0.5f * gap / span;
        processor.controlParams[a]->setValueNotifyingHost(value);
    }
}

void Pad::paint(juce::Graphics& g) {
    const float W = std::max(static_cast<float>(getWidth()) - 26.0f, 0.0f);
    const float H = std::max(static_cast<float>(getHeight()) - 24.0f, 0.0f);
    g.setColour(palettePanel);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);

    g.setColour(juce::Colour(0xff3a3a38));
    for (int i = 0; i <= 28; ++i)
        for (int j = 0; j <= 14; ++j)
            g.fillEllipse(13.0f + static_cast<float>(i) * W / 28.0f - 1.0f,
                          12.0f + static_cast<float>(j) * H / 14.0f - 1.0f, 2.0f, 2.0f);

    const int instrument = currentInstrumentIndex(processor);
    // The marker is placed from the parameters, not the pointer, so it also follows changes made
    // elsewhere whenever the pad repaints.
    const float ex = effectiveControlValue(instrument, 0, processor.controlParams[0]->get());
    const float ey = effectiveControlValue(instrument, 1, processor.controlParams[1]->get());
    const float px = 13.0f + ex * W;
    const float py = 12.0f + H * (1.0f - ey);

    g.setColour(paletteTeal.withAlpha(0.3f));
    g.drawHorizontalLine(juce::roundToInt(py), 13.0f, 13.0f + W);
    g.drawVerticalLine(juce::roundToInt(px), 12.0f, 12.0f + H);
    g.setColour(paletteTeal.withAlpha(0.18f));
    g.fillEllipse(px - 12.0f, py - 12.0f, 24.0f, 24.0f);
    g.setColour(paletteTeal);
    g.fillEllipse(px - 6.0f, py - 6.0f, 12.0f, 12.0f);
}

}  // namespace vorn
