/*
 * Drives the editor window against a processor held by the fixture. A test changes the processor's
 * flags, parameters or key state, calls tick by hand so the result does not depend on timing, and
 * then reads bounds, captions, the meter level or snapshot pixels. Mouse events on the star field
 * act at once, before a tick. The keyboard test runs the other way, from a mouse event through
 * processBlock to the MIDI calls recorded by the engine double. The window is built on the
 * processor, so it has to be destroyed first.
 */
#include "plugin/editor.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "bridge/src/stock_instruments.h"
#include "tests/plugin/window_fixture.h"

namespace vorn {
namespace {

using test::looksLike;
using test::mouseAt;

class EditorTest : public test::WindowFixture {
protected:
    std::unique_ptr<Editor> editor;

    // The flag is stored before construction because the constructor already sizes the window from
    // it. To reopen, call editor.reset() first: the assignment alone would build the new window
    // while the old one still exists.
    void open(bool shown) {
        processor.constellationShown.store(shown);
        editor = std::make_unique<Editor>(processor);
    }
    // Runs before any fixture member is destroyed, so the window never outlives its processor.
    void TearDown() override { editor.reset(); }

    // Goes through the host's 0 to 1 range, so index 3 of 0 to 10 is sent as 0.3. The tick then
    // brings captions and skin up to date.
    void setInstrument(int i) {
        processor.instrumentParam->setValueNotifyingHost(processor.instrumentParam->convertTo0to1(float(i)));
        editor->tick(0.04f);
    }
    // At scale 1.0 one image pixel is one window pixel, so component coordinates can index the
    // image directly.
    juce::Image snapshot() { return editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f); }
    // A meter segment's centre in window pixels.
    juce::Point<int> segment(int k) const {
        // Segments are 7.8 pixels apart: segment 0 is sampled at x = 300 (299.8 rounded) and
        // segment 54 at x = 721. The row is measured from the star field's bottom, so it holds for
        // both window heights.
        return {juce::roundToInt(297.0f + 7.8f * float(k) + 2.8f), editor->constellation.getBottom() + 251};
    }
};

TEST_F(EditorTest, WindowSizeFollowsTheStarFieldView) {
    open(true);
    EXPECT_EQ(editor->getWidth(), 752);
    EXPECT_EQ(editor->getHeight(), 654);
    // Closing shrinks the star field from 256 to 32 pixels, and the controls below must move up by
    // that same 224, which is also 654 - 430.
    const int padY = editor->pad.getY();

    // A click on the left of the open header closes the view within the same event.
    editor->constellation.mouseDown(mouseAt(editor->constellation, {149.0f, 35.0f}));
    EXPECT_FALSE(processor.constellationShown.load());
    EXPECT_EQ(editor->getHeight(), 430);
    EXPECT_EQ(editor->pad.getY(), padY - 224);
    EXPECT_EQ(editor->constellation.renderer, nullptr);

    // A restored state that opens the view is picked up by the next tick.
    processor.constellationShown.store(true);
    editor->tick(0.04f);
    EXPECT_EQ(editor->getHeight(), 654);
    EXPECT_NE(editor->constellation.renderer, nullptr);

    editor.reset();
    open(false);
    EXPECT_EQ(editor->getHeight(), 430);
    EXPECT_EQ(editor->constellation.renderer, nullptr);
}

TEST_F(EditorTest, LayoutFollowsTheViewHeight) {
    for (bool shown : {true, false}) {
        open(shown);
        // Height of the star field. It starts at y = 8 and everything below is placed relative to
        // it; the pad, for instance, is at y = 360 when open and 136 when closed.
        const int b = shown ? 256 : 32;
        struct Case { juce::Component* c; juce::Rectangle<int> r; };
        const Case cases[] = {
            {&editor->constellation, {8, 8, 736, b}},      {&editor->previousButton, {173, b + 24, 44, 56}},
            {&editor->instrumentBox, {224, b + 24, 310, 56}}, {&editor->nextButton, {541, b + 24, 44, 56}},
            {&editor->resetButton, {663, b + 33, 69, 38}}, {&editor->pad, {20, b + 104, 246, 124}},
            {&editor->keys, {18, b + 290, 716, 92}},       {&editor->knobs[0], {291, b + 129, 91, 91}},
            {&editor->knobs[3], {291 + 339, b + 129, 91, 91}},
        };
        // The message gives the view state and the component's name, since all cases share this
        // one line.
        for (const Case& c : cases) EXPECT_EQ(c.c->getBounds(), c.r) << shown << " " << c.c->getName();
        editor.reset();
    }
}

TEST_F(EditorTest, PreviousAndNextWrapInOneGestureEach) {
    open(true);
    test::GestureCounter gestures(processor);
    // Calling onClick directly runs the handler at once, whereas JUCE's triggerClick would wait
    // for the message loop. The parameter starts at index 0, so one step back wraps to 10.
    editor->previousButton.onClick();
    EXPECT_EQ(processor.instrumentParam->getIndex(), 10);
    EXPECT_EQ(gestures.begins(processor.instrumentParam), 1);
    EXPECT_EQ(gestures.ends(processor.instrumentParam), 1);
    editor->nextButton.onClick();
    EXPECT_EQ(processor.instrumentParam->getIndex(), 0);
    // The counts add up over both clicks, so 2 here means the second click made exactly one more
    // gesture.
    EXPECT_EQ(gestures.begins(processor.instrumentParam), 2);
    EXPECT_EQ(gestures.ends(processor.instrumentParam), 2);
}

TEST_F(EditorTest, ResetReturnsTheFiveControlsOnlyInFiveGestures) {
    open(true);
    // Instrument and output are moved off their defaults so that a reset reaching too far would
    // show.
    setInstrument(3);
    for (auto* p : processor.controlParams) *p = 42.0f;
    *processor.outputParam = -20.0f;
    // Created after the setup, so that the counts cover the reset alone.
    test::GestureCounter gestures(processor);
    editor->resetButtonClick();
    for (auto* p : processor.controlParams) {
        EXPECT_EQ(p->get(), 0.0f) << p->getName(20);
        EXPECT_EQ(gestures.begins(p), 1);
        EXPECT_EQ(gestures.ends(p), 1);
    }
    EXPECT_EQ(processor.outputParam->get(), -20.0f);
    EXPECT_EQ(processor.instrumentParam->getIndex(), 3);
    EXPECT_EQ(gestures.begins(processor.outputParam), 0);
    EXPECT_EQ(gestures.begins(processor.instrumentParam), 0);
}

TEST_F(EditorTest, CaptionsAndValuesFollowTheInstrument) {
    open(true);
    // Knob 0 shows control 2 and knob 1 shows control 3; knob 3 shows the output level.
    EXPECT_EQ(editor->knobs[0].getTitle(), juce::String(control_name(0, 2)));
    EXPECT_EQ(editor->knobs[3].getTitle(), "Output");
    EXPECT_EQ(editor->knobValueText(0), "45%");  // default 0.45 at offset 0
    EXPECT_EQ(editor->knobValueText(3), "-6.0 dB");

    // Finds the instrument by its control's name, so the test does not depend on the instrument
    // order. If none matches, -1 stops the test below before it is used as an unsigned index.
    int glide = -1;
    for (int i = 0; i < 11; ++i)
        if (juce::String(control_name(std::uint32_t(i), 3)) == "Glide (one note at a time)") glide = i;
    ASSERT_GE(glide, 0);
    setInstrument(glide);
    EXPECT_EQ(editor->shownInstrument, glide);
    EXPECT_EQ(editor->skin.currentInstrument, glide);
    // The caption drops the bracketed part of the full name, while the next check shows control
    // 2's name passing through unchanged.
    EXPECT_EQ(editor->knobs[1].getTitle(), "Glide");
    EXPECT_EQ(Editor::shortControlName(glide, 2), juce::String(control_name(std::uint32_t(glide), 2)));
    // A default of 0 moved by +30 % reads 30%.
    ASSERT_EQ(control_default(std::uint32_t(glide), 3), 0.0f);
    *processor.controlParams[3] = 30.0f;
    // The text is the instrument's default plus the offset in percent: 0 + 30 here, and 45 + 0 for
    // the first instrument above. It is read from the parameter, so no tick is needed.
    EXPECT_EQ(editor->knobValueText(1), "30%");

    *processor.outputParam = -60.0f;
    // The bottom of the output range means silence and is shown as a word, not as a level.
    EXPECT_EQ(editor->knobValueText(3), "Mute");
    *processor.outputParam = -12.5f;
    EXPECT_EQ(editor->knobValueText(3), "-12.5 dB");
}

TEST_F(EditorTest, MeterRisesAtOnceAndFallsToDarkInTwentyTicks) {
    open(true);
    processor.outputPeak.store(0.98f);
    editor->tick(0.04f);
    EXPECT_EQ(processor.outputPeak.load(), 0.0f);  // taken by the tick
    // Above 54 of 55 segments means that even the last one is lit. The raw peak would give only
    // 0.98 * 55 = 53.9, so the level is not simply the peak.
    EXPECT_GT(editor->meterLevel * 55.0f, 54.0f);
    juce::Image lit = snapshot();
    // One sample from each colour zone of the bar: low, upper and top.
    EXPECT_TRUE(looksLike(lit.getPixelAt(segment(0).x, segment(0).y), paletteTeal));
    EXPECT_TRUE(looksLike(lit.getPixelAt(segment(45).x, segment(45).y), paletteYellow));
    EXPECT_TRUE(looksLike(lit.getPixelAt(segment(54).x, segment(54).y), palettePink));

    // The tick that raised the meter does not count. With the peak already taken, these ticks see
    // silence: after 19 the level is still above zero, and the twentieth ends it.
    for (int i = 0; i < 19; ++i) editor->tick(0.04f);
    EXPECT_GT(editor->meterLevel * 55.0f, 0.0f);
    editor->tick(0.04f);
    EXPECT_LE(editor->meterLevel * 55.0f, 0.0f);
    juce::Image dark = snapshot();
    for (int k : {0, 30, 54}) EXPECT_TRUE(looksLike(dark.getPixelAt(segment(k).x, segment(k).y), juce::Colour(0xff2e2e2d))) << k;
}

TEST_F(EditorTest, BannerCoversTheMeterWithoutAnEngine) {
    test::engine_double().refuse = true;  // as for a sample rate no engine supports
    // The double's refusal has to be set before this call, which is where the processor asks for
    // an engine.
    processor.prepareToPlay(8000.0, 256);
    ASSERT_TRUE(processor.engineUnavailable.load());
    open(true);
    editor->tick(0.04f);
    EXPECT_FALSE(editor->engineAvailable);
    juce::Image image = snapshot();
    const int y0 = editor->constellation.getBottom();
    int yellow = 0;
    // Scans the band around the meter row, which lies at 251 below the star field. Only exact
    // matches count, so the blended edges of the lettering are left out. No peak was set, so lit
    // segments cannot add yellow pixels.
    for (int y = y0 + 235; y < y0 + 270; ++y)
        for (int x = 285; x < 736; ++x)
            if (image.getPixelAt(x, y) == paletteYellow) ++yellow;
    EXPECT_GT(yellow, 50);
    // Plain background where segment 0 would be shows that the meter is not drawn behind the
    // banner, not even its unlit segments.
    EXPECT_TRUE(looksLike(image.getPixelAt(segment(0).x, segment(0).y), paletteBackground));

    processor.engineUnavailable.store(false);
    editor->tick(0.04f);
    EXPECT_TRUE(editor->engineAvailable);
    EXPECT_TRUE(looksLike(snapshot().getPixelAt(segment(0).x, segment(0).y), juce::Colour(0xff2e2e2d)));
}

TEST_F(EditorTest, HeldKeysLightTheKeyboard) {
    open(true);
    processor.keyHeld[60] = 1;
    processor.keyHeld[40] = 1;  // below the keyboard: lights nothing
    editor->tick(0.04f);
    // Bit 0 stands for note 48, so note 60 sets bit 12. The 22 white keys run from 48 up to 84,
    // which makes 37 keys and needs more than 32 bits.
    EXPECT_EQ(editor->heldBits, std::uint64_t{1} << 12);
    juce::Image image = snapshot();
    // White keys count from the C at note 48, seven to the octave, so 7 is note 60 and 8 is note
    // 62. Adding the keyboard's position turns its own coordinates into window pixels.
    const auto c4 = editor->keys.whiteRect(7).getCentre().toInt() + editor->keys.getPosition();
    const auto d4 = editor->keys.whiteRect(8).getCentre().toInt() + editor->keys.getPosition();
    EXPECT_TRUE(looksLike(image.getPixelAt(c4.x, c4.y), paletteYellow));
    EXPECT_TRUE(looksLike(image.getPixelAt(d4.x, d4.y), juce::Colour(0xff30302f)));
    processor.keyHeld[60] = 0;
    editor->tick(0.04f);
    EXPECT_EQ(editor->heldBits, 0u);
}

TEST_F(EditorTest, ScreenshotsOfTheOpenAndClosedWindow) {
    open(true);
    processor.outputPeak.store(0.5f);
    processor.keyCounter[64].store(128 + 100);
    processor.keyHeld[64] = 1;
    for (int i = 0; i < 12; ++i) editor->tick(0.04f);
    const auto save = [](const juce::Image& image, const char* name) {
        const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(name);
        // A JUCE FileOutputStream appends to an existing file, so an earlier picture has to go
        // first.
        file.deleteFile();
        juce::FileOutputStream out(file);
        // A failed ASSERT inside the lambda leaves only the lambda; the test itself carries on.
        ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
        juce::PNGImageFormat png;
        ASSERT_TRUE(png.writeImageToStream(image, out));
    };
    juce::Image opened = snapshot();
    EXPECT_EQ(opened.getHeight(), 654);
    save(opened, "window_open.png");
    editor->constellation.mouseDown(mouseAt(editor->constellation, {20.0f, 10.0f}));
    editor->tick(0.04f);
    juce::Image closed = snapshot();
    EXPECT_EQ(closed.getHeight(), 430);
    save(closed, "window_closed.png");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

using test::mouseAt;

class WindowWithProcessorTest : public test::WindowFixture {};

TEST_F(WindowWithProcessorTest, CreateEditorOpensTheWindow) {
    // createEditor hands over a raw pointer that the caller owns. The cast below is just a view of
    // the same object.
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    auto* window = dynamic_cast<Editor*>(editor.get());
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->logo, nullptr);
    EXPECT_EQ(&window->getLookAndFeel(), &window->skin);
    EXPECT_EQ(window->skin.findColour(juce::PopupMenu::highlightedBackgroundColourId), paletteYellow);
    // A JUCE component without a look of its own asks its parent, which is how a skin set on the
    // window reaches the knobs.
    EXPECT_EQ(&window->knobs[0].getLookAndFeel(), &window->skin);
}

TEST_F(WindowWithProcessorTest, KeyboardDragReachesTheEngineAsNoteOffAndOn) {
    processor.prepareToPlay(48000.0, 64);
    Editor editor(processor);
    juce::AudioBuffer<float> audio(2, 64);
    juce::MidiBuffer midi;
    // Runs one block and returns just the MIDI it sent to the engine. The record is cleared first,
    // so each result belongs to a single block.
    const auto block = [&] {
        test::engine_double().calls.clear();
        processor.processBlock(audio, midi);
        std::vector<std::array<std::uint32_t, 3>> out;
        for (const auto& c : test::engine_double().of(test::EngineCall::Midi)) out.push_back({c.a, c.b, c.c});
        return out;
    };
    using Midi = std::vector<std::array<std::uint32_t, 3>>;
    Keys& keys = editor.keys;
    // Width of one white key. At 7.5 widths the mouse is in the middle of white key 7, note 60,
    // and at 8.5 in the middle of key 8, note 62.
    const float kw = float(keys.getWidth()) / 22.0f;
    keys.mouseDown(mouseAt(keys, {7.5f * kw, 80.0f}));
    // 0x9F is note-on and 0x8F note-off, both on MIDI channel 16.
    EXPECT_EQ(block(), (Midi{{0x9F, 60, 88}}));
    keys.mouseDrag(mouseAt(keys, {8.5f * kw, 80.0f}));
    // The old note ends before the new one starts, within the same block, so a drag never leaves
    // two notes sounding.
    EXPECT_EQ(block(), (Midi{{0x8F, 60, 0}, {0x9F, 62, 88}}));
    keys.mouseDrag(mouseAt(keys, {8.6f * kw, 80.0f}));
    // 8.6 widths is still on the same key, so the note must not be struck again.
    EXPECT_EQ(block(), Midi{});
    keys.mouseUp(mouseAt(keys, {8.6f * kw, 80.0f}));
    EXPECT_EQ(block(), (Midi{{0x8F, 62, 0}}));

    // The audition note lights its key through the processor's held flags.
    keys.mouseDown(mouseAt(keys, {7.5f * kw, 80.0f}));
    // The block lets the processor handle the queued note before the tick reads the held flags.
    block();
    editor.tick(0.04f);
    EXPECT_EQ(editor.heldBits, std::uint64_t{1} << 12);
}

TEST_F(WindowWithProcessorTest, RestoredStateReshapesTheOpenWindow) {
    processor.constellationShown.store(false);
    processor.constellationStyle.store(3);
    juce::MemoryBlock state;
    processor.getStateInformation(state);

    VornProcessor restored;
    Editor editor(restored);
    // A new processor opens with the star field shown, so the smaller height below can only come
    // from the restored state.
    ASSERT_EQ(editor.getHeight(), 654);
    restored.setStateInformation(state.getData(), int(state.getSize()));
    editor.tick(0.04f);
    EXPECT_EQ(editor.getHeight(), 430);
    EXPECT_EQ(editor.constellation.renderer, nullptr);
    // The style is restored although the closed view has no renderer to show it.
    EXPECT_EQ(restored.constellationStyle.load(), 3);
}

}  // namespace
}  // namespace vorn
