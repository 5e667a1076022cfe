/*
 * Draws a collapsible panel with a star field and turns clicks and drags on it into open, style
 * and view-angle changes. The open flag and style index stay in the processor and are read afresh
 * at each use. update() builds the renderer while open and drops it while closed, so code that
 * uses it elsewhere tests the pointer first.
 */
#include "plugin/constellation.h"

#include <algorithm>

#include "plugin/window_services.h"

namespace vorn {
namespace {

const juce::Colour kHeaderText{0xffc1c0c9};

// The open flag and style are not host parameters, so without this call the host may not learn
// that there is new state to save.
void tellHost(VornProcessor& p) {
    p.updateHostDisplay(juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged(true));
}

}  // namespace

Constellation::Constellation(VornProcessor& p) : processor(p) {
    setTitle("Constellation");
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
    if (processor.constellationShown.load()) update(0.0f);
}

Constellation::~Constellation() {
    renderer.reset();
    onHeightChanged = nullptr;
}

int Constellation::getWantedHeight() const { return processor.constellationShown.load() ? 256 : 32; }

void Constellation::update(float seconds) {
    if (!processor.constellationShown.load()) {
        renderer.reset();
        return;
    }
    if (!renderer) renderer = std::make_unique<StarField>(processor);
    // A late caller moves the view on by at most 0.08 s: a gap of 0.5 s counts as 0.08.
    renderer->step(std::clamp(seconds, 0.0f, 0.08f));
    repaint();
}

void Constellation::mouseDown(const juce::MouseEvent& e) {
    const bool open = processor.constellationShown.load();
    // The toggle zone wins where a narrow header makes the two zones overlap.
    if (!open || (e.x < 150 && e.y < 36)) {
        processor.constellationShown.exchange(!open);
        tellHost(processor);
        // The flag is already flipped here, so this builds or drops the renderer, and
        // getWantedHeight() gives the new height to the callback below.
        update(0.0f);
        if (onHeightChanged) onHeightChanged();
        repaint();
        return;
    }
    if (e.x > getWidth() - 150 && e.y < 36) {
        processor.constellationStyle.exchange((processor.constellationStyle.load() + 1) % 6);
        tellHost(processor);
        return;
    }
    if (renderer) {
        // Drags are measured from these angles, not added up step by step: 100 pixels right of the
        // press gives the starting yaw plus 1.1.
        dragStartYaw = renderer->yaw;
        dragStartPitch = renderer->pitch;
        orbiting = true;
    }
}

void Constellation::mouseDrag(const juce::MouseEvent& e) {
    if (!orbiting || !renderer) return;
    renderer->yaw = dragStartYaw + static_cast<float>(e.getDistanceFromDragStartX()) * 0.011f;
    renderer->pitch =
        std::clamp(dragStartPitch - static_cast<float>(e.getDistanceFromDragStartY()) * 0.009f, -1.5f, 1.5f);
}

void Constellation::mouseUp(const juce::MouseEvent&) { orbiting = false; }

void Constellation::paint(juce::Graphics& g) {
    const int w = getWidth(), h = getHeight();
    g.setColour(juce::Colour(0xff09080f));
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);
    const bool open = processor.constellationShown.load();
    if (open && renderer)
        g.drawImage(renderer->image,
                    juce::Rectangle<float>(static_cast<float>((w - 256) / 2), static_cast<float>((h - 256) / 2),
                                           256.0f, 256.0f),
                    juce::RectanglePlacement::stretchToFit, false);

    g.setColour(kHeaderText);
    g.setFont(juce::Font(14.0f));
    g.drawText("Constellation", juce::Rectangle<int>(32, 0, 117, 32), juce::Justification::centredLeft, true);

    juce::Path triangle;
    triangle.addTriangle(13.0f, 13.0f, 21.0f, 13.0f, 17.0f, 19.0f);
    // A quarter turn anticlockwise about (17, 16) moves the tip from (17, 19) to (20, 16), so the
    // closed triangle points right.
    if (!open) triangle.applyTransform(juce::AffineTransform::rotation(-juce::MathConstants<float>::halfPi, 17.0f, 16.0f));
    g.fillPath(triangle);

    if (open) {
        const int styleIndex = processor.constellationStyle.load();
        // Folds the stored index into 0 to 5, negatives included: -1 gives 5 and 8 gives 2.
        g.drawText(constellationStyleNames[(styleIndex % 6 + 6) % 6], juce::Rectangle<int>(w - 135, 0, 103, 32),
                   juce::Justification::centredRight, false);
        const float fw = static_cast<float>(w);
        juce::Path chevron;
        chevron.startNewSubPath(fw - 23.0f, 12.0f);
        chevron.lineTo(fw - 19.0f, 16.0f);
        chevron.lineTo(fw - 23.0f, 20.0f);
        g.strokePath(chevron, juce::PathStrokeType(1.8f));
    }
}

}  // namespace vorn
