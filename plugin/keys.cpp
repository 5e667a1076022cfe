/*
 * Turns pointer positions over the piano keys into a note number and publishes it in
 * uiNoteRequested, with -1 meaning no note. The hit test and the painting share the same key
 * rectangles, so a change to the geometry moves both together. A press or drag stores the note
 * under the pointer, while releasing the mouse, hiding the component or destroying it stores -1.
 */
#include "plugin/keys.h"

#include "plugin/skin.h"
#include "plugin/window_services.h"

namespace vorn {
namespace {

bool holds(const juce::Rectangle<float>& r, juce::Point<float> p) {
    // The vertical test uses the height as the bottom edge, which works because the key rectangles
    // start at y 0.
    return r.getX() <= p.x && p.x < r.getRight() && 0.0f <= p.y && p.y < r.getHeight();
}

}  // namespace

Keys::Keys(VornProcessor& p) : processor(p) {}

Keys::~Keys() { processor.uiNoteRequested.store(-1); }

int Keys::whiteNote(int i) {
    static constexpr int steps[7] = {0, 2, 4, 5, 7, 9, 11};
    // Seven white keys make an octave: i = 9 gives 48 + 12 + 4 = 64, and the last key, i = 21,
    // gives 48 + 36 + 0 = 84.
    return 48 + 12 * (i / 7) + steps[i % 7];
}

juce::Rectangle<float> Keys::whiteRect(int i) const {
    // One pixel is trimmed from each side, so neighbouring white keys have a two-pixel gap in
    // which noteAt finds no white key.
    const float kw = static_cast<float>(getWidth()) / 22.0f;
    return {static_cast<float>(i) * kw + 1.0f, 0.0f, kw - 2.0f, static_cast<float>(getHeight())};
}

juce::Rectangle<float> Keys::blackRect(int j) const {
    const float kw = static_cast<float>(getWidth()) / 22.0f;
    // Centres the key on the left edge of white key j, reaching 0.32 of a white key's width to
    // either side.
    return {(static_cast<float>(j) - 0.32f) * kw, 0.0f, 0.64f * kw, 0.63f * static_cast<float>(getHeight())};
}

int Keys::noteAt(juce::Point<float> p) const {
    int note = -1;
    for (int i = 0; i < 22; ++i)
        if (holds(whiteRect(i), p)) note = whiteNote(i);
    // Runs after the white keys so that a black key overwrites the white one beneath it.
    for (int j = 1; j <= 20; ++j)
        if (hasBlackBefore(j) && holds(blackRect(j), p)) note = whiteNote(j) - 1;
    return note;
}

void Keys::press(const juce::MouseEvent& e) {
    // Dragging comes through here too, so sliding across the keys changes the requested note and
    // sliding off them requests -1.
    pressedNote = noteAt(e.position);
    processor.uiNoteRequested.store(pressedNote);
    repaint();
}

void Keys::mouseDown(const juce::MouseEvent& e) { press(e); }
void Keys::mouseDrag(const juce::MouseEvent& e) { press(e); }

void Keys::mouseUp(const juce::MouseEvent&) {
    pressedNote = -1;
    processor.uiNoteRequested.store(-1);
    repaint();
}

void Keys::mouseMove(const juce::MouseEvent& e) {
    hoverNote = noteAt(e.position);
    repaint();
}

void Keys::mouseExit(const juce::MouseEvent&) {
    hoverNote = -1;
    repaint();
}

void Keys::visibilityChanged() {
    // A hidden window must not leave an audition note sounding.
    if (!isShowing()) {
        pressedNote = -1;
        processor.uiNoteRequested.store(-1);
    }
}

void Keys::paint(juce::Graphics& g) {
    for (int i = 0; i < 22; ++i) {
        const int note = whiteNote(i);
        const bool lit = keyIsHeld(processor, note) || note == pressedNote;
        juce::Colour c = lit ? paletteYellow : juce::Colour(0xff30302f);
        if (!lit && note == hoverNote) c = c.brighter(0.24f);
        const auto r = whiteRect(i);
        g.setColour(c);
        g.fillRoundedRectangle(r, 4.0f);
        if (note % 12 == 0) {
            auto box = r.toNearestInt();
            // A key shorter than 27 pixels uses its whole area for the label.
            if (box.getHeight() >= 27) box = box.removeFromBottom(27);
            g.setColour(lit ? paletteBackground : paletteMutedText);
            g.setFont(juce::Font(12.0f));
            // Note 48 reads C3 and note 84 reads C6.
            g.drawText("C" + juce::String(note / 12 - 1), box, juce::Justification::centred, false);
        }
    }
    // Painted last because black keys overlap the white ones, matching the precedence in noteAt.
    for (int j = 1; j <= 20; ++j) {
        if (!hasBlackBefore(j)) continue;
        const int note = whiteNote(j) - 1;
        const bool lit = keyIsHeld(processor, note) || note == pressedNote;
        juce::Colour c = lit ? paletteYellow : juce::Colour(0xff101010);
        if (!lit && note == hoverNote) c = c.brighter(0.24f);
        g.setColour(c);
        g.fillRoundedRectangle(blackRect(j), 4.0f);
    }
}

}  // namespace vorn
