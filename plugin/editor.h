// The plug-in window. It writes host parameters only through attachments and
// change gestures and learns everything else by polling the processor 25
// times a second. Message thread only.
#pragma once
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>
#include <memory>

#include "plugin/constellation.h"
#include "plugin/keys.h"
#include "plugin/pad.h"
#include "plugin/skin.h"

namespace vorn {

class VornProcessor;

// The window's abstract base: an editor that the processor can tick.
class VornEditor : public juce::AudioProcessorEditor {
public:
    using juce::AudioProcessorEditor::AudioProcessorEditor;
    virtual void tick(float seconds) = 0;
};

class Editor : public VornEditor, private juce::Timer {
public:
    static constexpr int kWidth = 752;
    static constexpr int kBaseHeight = 398;

    explicit Editor(VornProcessor& processor);
    ~Editor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void tick(float seconds) override;

    void stepInstrument(int delta);
    void resetButtonClick();
    void refreshInstrumentLabels();
    void constellationHeightChanged();

    // The name of a control up to its first " (": "Glide (one note at a time)" reads "Glide".
    static juce::String shortControlName(int instrument, int control);
    // The value row under knob j: the output in dB (or "Mute"), a control at its effective percent.
    juce::String knobValueText(int j) const;

    VornProcessor& processor;
    Skin skin;
    std::unique_ptr<juce::Drawable> logo;
    Pad pad;
    Keys keys;
    Constellation constellation;
    double lastTimerMs = 0.0;
    juce::ComboBox instrumentBox;
    juce::TextButton previousButton{"Previous"}, nextButton{"Next"}, resetButton{"Reset"};
    std::array<juce::Slider, 4> knobs;
    std::unique_ptr<juce::ComboBoxParameterAttachment> comboAttachment;
    std::array<std::unique_ptr<juce::SliderParameterAttachment>, 4> knobAttachments;
    int shownInstrument = 0;
    float meterLevel = 0.0f;
    bool engineAvailable = true;
    std::uint64_t heldBits = 0;
    std::array<float, 6> lastValues{};

private:
    void timerCallback() override;
};

}  // namespace vorn
