/*
 * Builds the window's controls, ties them to the processor's parameters and paints the captions,
 * values and level meter around them. Edits reach the parameters through attachments or change
 * gestures. In the other direction a 25 Hz timer polls the processor and repaints just the areas
 * whose values differ from the last ones seen. The vertical layout hangs from the constellation
 * view: when its wanted height changes, the window is resized and the controls below it move by
 * the same amount.
 */
#include "plugin/editor.h"

#include <cmath>

#include "data/embedded.h"
#include "plugin/window_services.h"

namespace vorn {
namespace {

// Knobs 0 to 2 drive controls 2 to 4, because controls 0 and 1 belong to the pad's X and Y; knob 3
// is the output level.
juce::RangedAudioParameter* knobParameter(VornProcessor& p, int j) {
    return j < 3 ? static_cast<juce::RangedAudioParameter*>(p.controlParams[j + 2]) : p.outputParam;
}


}  // namespace

Editor::Editor(VornProcessor& p)
    : VornEditor(p), processor(p), pad(p), keys(p), constellation(p),
      lastTimerMs(juce::Time::getMillisecondCounterHiRes()) {
    skin.setColour(juce::PopupMenu::backgroundColourId, palettePanel);
    skin.setColour(juce::PopupMenu::textColourId, paletteText);
    skin.setColour(juce::PopupMenu::highlightedBackgroundColourId, paletteYellow);
    skin.setColour(juce::PopupMenu::highlightedTextColourId, paletteBackground);

    pad.setMouseCursor(juce::MouseCursor::CrosshairCursor);
    pad.setTitle("Sound pad");
    keys.setTitle("Audition keyboard");
    keys.setMouseCursor(juce::MouseCursor::PointingHandCursor);

    setLookAndFeel(&skin);

    // If the file is absent or does not parse, logo stays empty and paint() leaves it out.
    if (const auto svg = embedded_file("logo.svg")) {
        if (auto xml = juce::parseXML(juce::String::fromUTF8(svg->data(), static_cast<int>(svg->size()))))
            logo = juce::Drawable::createFromSVG(*xml);
    }

    for (int i = 0; i < static_cast<int>(instrument_count()); ++i) instrumentBox.addItem(juce::String::fromUTF8(instrument_name(i)), i + 1);
    instrumentBox.setTitle("Instrument");
    // The items must be in the box first: the attachment sets the current selection as it is built
    // and works out the item from the number of entries.
    comboAttachment = std::make_unique<juce::ComboBoxParameterAttachment>(*processor.instrumentParam, instrumentBox);

    addAndMakeVisible(instrumentBox);
    addAndMakeVisible(pad);
    addAndMakeVisible(keys);
    addAndMakeVisible(constellation);

    constellation.onHeightChanged = [this] { constellationHeightChanged(); };

    for (juce::TextButton* b : {&previousButton, &nextButton, &resetButton}) {
        addAndMakeVisible(*b);
        b->setMouseCursor(juce::MouseCursor::PointingHandCursor);
    }
    previousButton.onClick = [this] { stepInstrument(-1); };
    nextButton.onClick = [this] { stepInstrument(+1); };
    resetButton.setTitle("Reset sound controls");
    resetButton.onClick = [this] { resetButtonClick(); };

    const juce::Colour fills[4] = {palettePink, paletteBlue, paletteTeal, paletteYellow};
    for (int j = 0; j < 4; ++j) {
        juce::Slider& knob = knobs[static_cast<std::size_t>(j)];
        knob.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
        // The skin draws a control knob at the control's effective value.
        if (j < 3) knob.getProperties().set("macro", j + 2);
        knob.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        knob.setColour(juce::Slider::rotarySliderFillColourId, fills[j]);
        knobAttachments[static_cast<std::size_t>(j)] =
            std::make_unique<juce::SliderParameterAttachment>(*knobParameter(processor, j), knob);
        // This has to follow the attachment, whose constructor installs the parameter's default as
        // the return value. A double-click or Alt-click then gives 0 for a control and -6 dB for
        // the output.
        knob.setDoubleClickReturnValue(true, j < 3 ? 0.0 : -6.0, juce::ModifierKeys::altModifier);
        addAndMakeVisible(knob);
    }

    // Gives the window its first size, which runs resized() and places the children, so they must
    // all be set up by now.
    constellation.onHeightChanged();
    refreshInstrumentLabels();
    startTimerHz(25);
}

// The timer stops first so that no tick runs during teardown. The skin is detached before it is
// destroyed as a member, and the attachments go while the knobs and box they refer to still exist.
Editor::~Editor() {
    stopTimer();
    setLookAndFeel(nullptr);
    for (auto& a : knobAttachments) a.reset();
    comboAttachment.reset();
}

void Editor::constellationHeightChanged() { setSize(kWidth, kBaseHeight + constellation.getWantedHeight()); }

void Editor::stepInstrument(int delta) {
    const int n = static_cast<int>(instrument_count());
    // Adding n keeps the sum from going negative, so stepping wraps both ways: with 12
    // instruments, index 0 and delta -1 give 23 % 12 = 11. It needs at least one instrument.
    const int next = (n + currentInstrumentIndex(processor) + delta) % n;
    auto* param = processor.instrumentParam;
    param->beginChangeGesture();
    param->setValueNotifyingHost(param->convertTo0to1(static_cast<float>(next)));
    param->endChangeGesture();
}

void Editor::resetButtonClick() {
    for (auto* param : processor.controlParams) {
        param->beginChangeGesture();
        // Zero is the control's real value, which need not be 0 on the host's normalised scale,
        // hence the conversion. The output level and instrument are left alone.
        param->setValueNotifyingHost(param->convertTo0to1(0.0f));
        param->endChangeGesture();
    }
}

juce::String Editor::shortControlName(int instrument, int control) {
    const juce::String name = juce::String::fromUTF8(control_name(instrument, control));
    const int cut = name.indexOf(" (");
    return cut < 0 ? name : name.substring(0, cut);
}

// The index is stored before the titles are built from it. tick() compares against it to notice a
// change, and paint() draws the knob titles as captions.
void Editor::refreshInstrumentLabels() {
    shownInstrument = currentInstrumentIndex(processor);
    skin.currentInstrument = shownInstrument;
    repaint();
    for (int j = 0; j < 3; ++j) knobs[static_cast<std::size_t>(j)].setTitle(shortControlName(shownInstrument, j + 2));
    knobs[3].setTitle("Output");
}

// Offsets here count from the window top, while paint() counts from the constellation's bottom,
// which is b + 8. The buttons at b + 24 therefore line up with text painted at 16; move both
// together.
void Editor::resized() {
    const int b = constellation.getWantedHeight();
    constellation.setBounds(8, 8, 736, b);
    previousButton.setBounds(173, b + 24, 44, 56);
    instrumentBox.setBounds(224, b + 24, 310, 56);
    nextButton.setBounds(541, b + 24, 44, 56);
    resetButton.setBounds(663, b + 33, 69, 38);
    pad.setBounds(20, b + 104, 246, 124);
    keys.setBounds(18, b + 290, 716, 92);
    for (int j = 0; j < 4; ++j) knobs[static_cast<std::size_t>(j)].setBounds(291 + 113 * j, b + 129, 91, 91);
}

void Editor::timerCallback() {
    const double now = juce::Time::getMillisecondCounterHiRes();
    const auto seconds = static_cast<float>((now - lastTimerMs) * 0.001);
    // Updated even while hidden, so the first tick after the window reappears gets one timer
    // interval and not the whole hidden time.
    lastTimerMs = now;
    if (isShowing()) tick(seconds);
}

void Editor::tick(float seconds) {
    // Catches an open flag changed by something other than a click. It runs before y0 is taken,
    // since the repaint areas below depend on the new height.
    if (constellation.getHeight() != constellation.getWantedHeight() && constellation.onHeightChanged)
        constellation.onHeightChanged();
    const int y0 = constellation.getBottom();

    constellation.update(seconds);

    if (currentInstrumentIndex(processor) != shownInstrument) refreshInstrumentLabels();

    // Reading also clears the peak, so each tick sees only what arrived since the previous one.
    const float peak = processor.outputPeak.exchange(0.0f);
    const float dB = peak > 0.0f ? std::max(20.0f * std::log10(peak), -60.0f) : -60.0f;
    // Maps -60 to 0 dB onto 0 to 1, so a peak of 0.5 (about -6 dB) gives 0.9. Rises show at once;
    // falls are limited to 0.05 a tick, about 0.8 s from full to empty at 25 Hz.
    const float level = std::max(meterLevel - 0.05f, (dB + 60.0f) / 60.0f);
    const bool available = !processor.engineUnavailable.load();
    const bool levelChanged = !(level == meterLevel);
    meterLevel = level;
    if (levelChanged || available != engineAvailable) {
        engineAvailable = available;
        repaint(284, y0 + 234, 455, 35);
    }

    const float values[6] = {processor.controlParams[0]->get(), processor.controlParams[1]->get(),
                             processor.controlParams[2]->get(), processor.controlParams[3]->get(),
                             processor.controlParams[4]->get(), processor.outputParam->get()};
    for (std::size_t i = 0; i < 6; ++i) {
        if (values[i] == lastValues[i]) continue;
        lastValues[i] = values[i];
        // The first two values are the pad's position; the others appear in the row of value texts
        // under the knobs.
        if (i < 2)
            pad.repaint();
        else
            repaint(280, y0 + 208, 452, 24);
    }

    // One bit per key from 48 to 84, 37 in all, so key 60 is bit 12. Comparing the whole word
    // repaints the keyboard once however many keys changed.
    std::uint64_t bits = 0;
    for (int k = 48; k <= 84; ++k)
        if (keyIsHeld(processor, k)) bits |= std::uint64_t{1} << (k - 48);
    if (bits != heldBits) {
        heldBits = bits;
        keys.repaint();
    }
}

juce::String Editor::knobValueText(int j) const {
    const float v = static_cast<float>(knobs[static_cast<std::size_t>(j)].getValue());
    if (j == 3) return v <= -60.0f ? juce::String("Mute") : juce::String(v, 1) + " dB";
    // The text shows the effective value for the shown instrument, not the raw knob position; an
    // effective 0.125 reads "12%" and 0.375 reads "38%".
    const float effective = effectiveControlValue(shownInstrument, j + 2, v);
    // Halves round to even, as the default rounding mode does.
    return juce::String(static_cast<int>(std::nearbyint(effective * 100.0f))) + "%";
}

void Editor::paint(juce::Graphics& g) {
    g.fillAll(paletteBackground);
    const int y0 = constellation.getBottom();
    // From here on y is measured from the constellation's bottom; tick() adds the same y0 to its
    // repaint areas.
    g.addTransform(juce::AffineTransform::translation(0.0f, static_cast<float>(y0)));

    if (logo) logo->drawWithin(g, {19.0f, 20.0f, 46.0f, 48.0f}, juce::RectanglePlacement::centred, 1.0f);

    drawDotText(g, "VORN", 76.0f, 34.0f, 2.9f, paletteText);

    g.setColour(paletteMutedText);
    g.setFont(juce::Font(14.0f));
    g.drawText(juce::String(shownInstrument + 1).paddedLeft('0', 2) + " / " + juce::String(instrument_count()),
               juce::Rectangle<int>(593, 16, 60, 56), juce::Justification::centred, true);

    for (int i = 0; i < 2; ++i) {
        const int y = i == 0 ? 228 : 247;
        g.setColour(paletteTeal);
        g.setFont(juce::Font(13.0f, juce::Font::bold));
        g.drawText(i == 0 ? "X" : "Y", juce::Rectangle<int>(22, y, 14, 18), juce::Justification::centredLeft, false);
        g.setColour(paletteText);
        g.setFont(juce::Font(14.0f));
        g.drawText(shortControlName(shownInstrument, i), juce::Rectangle<int>(42, y, 213, 18),
                   juce::Justification::centredLeft, false);
    }

    for (int j = 0; j < 4; ++j) {
        const juce::Slider& knob = knobs[static_cast<std::size_t>(j)];
        g.setColour(paletteText);
        g.setFont(juce::Font(15.0f, juce::Font::bold));
        g.drawText(knob.getTitle(), juce::Rectangle<int>(280 + 113 * j, 95, 113, 22), juce::Justification::centred,
                   false);
        g.setFont(juce::Font(15.0f));
        g.setColour(knob.findColour(juce::Slider::rotarySliderFillColourId));
        g.drawText(knobValueText(j), juce::Rectangle<int>(280 + 113 * j, 209, 113, 21), juce::Justification::centred,
                   false);
    }

    for (int k = 0; k < 55; ++k) {
        juce::Colour c(0xff2e2e2d);
        // Segment k lights when the level passes k / 55: at 0.9 the product is 49.5, so segments 0
        // to 49 light. Pink starts at segment 51, a level just above -4.4 dB.
        if (meterLevel * 55.0f > static_cast<float>(k)) c = k <= 42 ? paletteTeal : k <= 50 ? paletteYellow : palettePink;
        g.setColour(c);
        g.fillRoundedRectangle(297.0f + 7.8f * static_cast<float>(k), 247.0f, 5.6f, 9.0f, 1.0f);
    }

    if (processor.engineUnavailable.load()) {
        // The fill hides the meter segments already drawn in this area, so the message must come
        // last.
        g.setColour(paletteBackground);
        g.fillRect(285, 235, 451, 35);
        g.setColour(paletteYellow);
        g.drawText("Engine unavailable at this sample rate", juce::Rectangle<int>(285, 235, 451, 35),
                   juce::Justification::centred, false);
    }
}

}  // namespace vorn
