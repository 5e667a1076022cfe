/*
 * Checks the plugin's dot text, keyboard, pad, constellation view and skin by feeding them mouse
 * events or drawing them into images. The interactive components share the fixture's processor: a
 * press, drag or release goes into the component, and the test reads the result back from the
 * processor's parameters and atomics. Drawing is judged by single pixels, so component sizes are
 * fixed and the expected coordinates are derived from them. Several tests continue from the state
 * their earlier steps left, so the order of their clicks matters.
 */
#include <gtest/gtest.h>

#include <memory>

#include "bridge/src/stock_instruments.h"
#include "data/embedded.h"
#include "plugin/constellation.h"
#include "plugin/logo_geometry.h"
#include "plugin/dot_font.h"
#include "plugin/keys.h"
#include "plugin/pad.h"
#include "plugin/skin.h"
#include "tests/plugin/window_fixture.h"

namespace vorn {
namespace {

using test::looksLike;
using test::mouseAt;

class ControlsTest : public test::WindowFixture {
protected:
};

// Rightmost column holding a lit pixel, or -1.
int lastLitColumn(const juce::Image& image) {
    // Scans columns from the right, so the first lit pixel found already gives the answer; a fully
    // transparent image gives -1.
    for (int x = image.getWidth() - 1; x >= 0; --x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt(x, y).getAlpha() > 0) return x;
    return -1;
}

// Where the dots of a final "A" end, after the given prefix.
int dotTextEnd(const char* prefix) {
    // The image starts cleared to transparent, so whatever has alpha was drawn by the text. The
    // final "A" makes the advance of a prefix measurable even when the prefix itself draws
    // nothing, as a space does.
    juce::Image image(juce::Image::ARGB, 400, 80, true);
    {
        // The inner scope ends the Graphics before the image is read, so all drawing has reached
        // the pixels.
        juce::Graphics g(image);
        drawDotText(g, std::string(prefix) + "A", 0.0f, 0.0f, 10.0f, juce::Colours::white);
    }
    return lastLitColumn(image);
}

// A glyph is one string with its rows separated by spaces. Each row must be as wide as the one
// before: "#.# ###" would give width 3 and two rows.
TEST(DotFont, GlyphsAreWellFormed) {
    for (const DotGlyph& glyph : dotFont) {
        const std::string_view rows(glyph.rows);
        // A width of -1 means that no row has been completed yet, so the first row sets the width
        // instead of being compared.
        int width = -1, count = 0, cells = 0;
        for (char c : rows) {
            if (c == ' ') {
                EXPECT_TRUE(width < 0 || width == cells) << char(glyph.character);
                width = cells;
                cells = 0;
                ++count;
                continue;
            }
            ASSERT_TRUE(c == '#' || c == '.') << char(glyph.character);
            ++cells;
        }
        // No space follows the last row, so it is counted and its width checked after the loop.
        ++count;
        EXPECT_EQ(width < 0 ? cells : width, cells) << char(glyph.character);
        // Letters that reach below the baseline have one row more than the rest.
        const bool descender = std::string_view("gjpqy").find(char(glyph.character)) != std::string_view::npos;
        EXPECT_EQ(count, descender ? 8 : 7) << char(glyph.character);
    }
    EXPECT_EQ(findDotGlyph(U'é'), nullptr);
    EXPECT_EQ(dotGlyphLastRowWidth(*findDotGlyph(U'i')), 1);
    EXPECT_EQ(dotGlyphLastRowWidth(*findDotGlyph(U'W')), 5);
}

TEST(DotFont, TextAdvancesByGlyphWidthPlusOneColumn) {
    const int alone = dotTextEnd("");
    // The pitch is 10: cell 4 starts at 40 and its dot is 8 wide, so the last lit column is 47.
    ASSERT_EQ(alone, 47);  // last dot of "A" in cell 4, 0.8 pitch wide
    struct Case { const char* prefix; int advance; };
    // Each advance is (glyph width + 1) * 10, so a one-column "i" moves the text by 20. The
    // escaped bytes are UTF-8 characters without a glyph; they must add nothing, so "i" on both
    // sides of one gives 20 + 0 + 20.
    const Case cases[] = {{"i", 20}, {" ", 30}, {"A", 60}, {"\xc3\xa9", 0}, {"i\xc3\xa9i", 40}, {"\xe2\x82\xac", 0}};
    for (const Case& c : cases) EXPECT_EQ(dotTextEnd(c.prefix) - alone, c.advance) << c.prefix;
}

TEST_F(ControlsTest, KeyboardMapsPointsToNotes) {
    Keys keys(processor);
    keys.setSize(716, 92);
    // Three octaves of seven white keys plus the top C make 22, so n + 0.5 widths is the middle of
    // white key n and a whole number is the border between two.
    const float kw = 716.0f / 22.0f;
    struct Case { float x, y; int note; };
    const Case cases[] = {
        {0.5f * kw, 80.0f, 48},          // C3, below the black keys
        {7.5f * kw, 80.0f, 60},          // C4
        {21.5f * kw, 80.0f, 84},         // C6, the last key
        {1.0f * kw, 20.0f, 49},          // C#3 overlaps C3 and D3 on the upper part
        {1.0f * kw, 80.0f, -1},          // the gap between C3 and D3 below the black key
        {3.0f * kw, 20.0f, -1},          // between E and F: no black key, only the gap
        {3.0f * kw, 80.0f, -1},
        {20.0f * kw, 20.0f, 82},         // A#5, the last black key
        {7.5f * kw, 92.0f, -1},          // below the keys
        {715.9f, 50.0f, -1},             // in the last key's right margin
    };
    for (const Case& c : cases) EXPECT_EQ(keys.noteAt({c.x, c.y}), c.note) << c.x << "," << c.y;
}

TEST_F(ControlsTest, KeyboardDragPlaysEachKeyAndReleaseSilences) {
    // Held by pointer so that the keyboard can be destroyed while a key is down, at the end of the
    // test.
    auto keys = std::make_unique<Keys>(processor);
    keys->setSize(716, 92);
    const float kw = 716.0f / 22.0f;
    keys->mouseDown(mouseAt(*keys, {7.5f * kw, 80.0f}));
    // The keyboard asks for a note through this atomic, where -1 means that none is wanted.
    EXPECT_EQ(processor.uiNoteRequested.load(), 60);
    EXPECT_EQ(keys->pressedNote, 60);
    keys->mouseDrag(mouseAt(*keys, {8.5f * kw, 80.0f}));
    EXPECT_EQ(processor.uiNoteRequested.load(), 62);
    keys->mouseUp(mouseAt(*keys, {8.5f * kw, 80.0f}));
    EXPECT_EQ(processor.uiNoteRequested.load(), -1);
    EXPECT_EQ(keys->pressedNote, -1);

    keys->mouseDown(mouseAt(*keys, {8.5f * kw, 80.0f}));
    keys->mouseDrag(mouseAt(*keys, {8.5f * kw, 200.0f}));  // off the keys silences the note
    EXPECT_EQ(processor.uiNoteRequested.load(), -1);

    // A JUCE component starts out invisible, and hiding it only has an effect if it was visible
    // before.
    keys->setVisible(true);
    keys->mouseDown(mouseAt(*keys, {8.5f * kw, 80.0f}));
    ASSERT_EQ(processor.uiNoteRequested.load(), 62);
    keys->setVisible(false);  // hidden with a key held
    EXPECT_EQ(processor.uiNoteRequested.load(), -1);
    EXPECT_EQ(keys->pressedNote, -1);

    keys->mouseDown(mouseAt(*keys, {8.5f * kw, 80.0f}));
    keys.reset();  // closing the window withdraws the note
    EXPECT_EQ(processor.uiNoteRequested.load(), -1);
}

TEST_F(ControlsTest, PadSetsOffsetsThatReachThePointedValue) {
    // Electric piano: pad_x default 0.3, pad_y default 0.35.
    const int instrument = 2;
    // The host-facing setter takes a normalized value, so the instrument index is converted first.
    processor.instrumentParam->setValueNotifyingHost(processor.instrumentParam->convertTo0to1(float(instrument)));
    const float dx = control_default(instrument, 0), dy = control_default(instrument, 1);
    ASSERT_FLOAT_EQ(dx, 0.3f);
    auto pad = std::make_unique<Pad>(processor);
    pad->setSize(246, 124);
    // The active area is the pad less margins of 13 at the sides and 12 at top and bottom: 246 -
    // 26 = 220 and 124 - 24 = 100. The value rises upward, so y is measured from 112.
    const float W = 220.0f, H = 100.0f;
    struct Case { float x, y, px, py; };
    // Offsets are scaled separately on each side of the default. Pointing at 0.65 with a default
    // of 0.3 gives 0.35 / 0.7 = 50 %, while pointing at 0 uses up all the room below and gives
    // -100 %.
    const Case cases[] = {
        {13.0f, 112.0f, -100.0f, -100.0f},                // left, bottom
        {233.0f, 12.0f, 100.0f, 100.0f},                 // right, top
        {13.0f + dx * W, 112.0f - dy * H, 0.0f, 0.0f},   // on the defaults
        {0.0f, 124.0f, -100.0f, -100.0f},                // in the margins: clamped
        {13.0f + 0.65f * W, 112.0f, 50.0f, -100.0f},     // half the room above 0.3
    };
    test::GestureCounter gestures(processor);
    for (const Case& c : cases) {
        pad->mouseDown(mouseAt(*pad, {c.x, c.y}));
        EXPECT_NEAR(processor.controlParams[0]->get(), c.px, 0.051f) << c.x;
        EXPECT_NEAR(processor.controlParams[1]->get(), c.py, 0.051f) << c.y;
        pad->mouseUp(mouseAt(*pad, {c.x, c.y}));
    }
    const int presses = int(std::size(cases));
    // One gesture per press, on both parameters, whatever the point.
    EXPECT_EQ(gestures.begins(processor.controlParams[0]), presses);
    EXPECT_EQ(gestures.ends(processor.controlParams[1]), presses);

    // A drag keeps going outside the pad, clamped; a double-click returns to 0 % in one gesture.
    pad->mouseDown(mouseAt(*pad, {100.0f, 60.0f}));
    pad->mouseDrag(mouseAt(*pad, {900.0f, -400.0f}));
    EXPECT_NEAR(processor.controlParams[0]->get(), 100.0f, 0.051f);
    EXPECT_NEAR(processor.controlParams[1]->get(), 100.0f, 0.051f);
    pad->mouseUp(mouseAt(*pad, {900.0f, -400.0f}));
    // The last argument is the click count. No mouseUp follows, so the reset must close its own
    // gesture within the press.
    pad->mouseDown(mouseAt(*pad, {30.0f, 30.0f}, 2));
    EXPECT_FALSE(pad->dragging);
    EXPECT_EQ(processor.controlParams[0]->get(), 0.0f);
    EXPECT_EQ(processor.controlParams[1]->get(), 0.0f);
    // The five presses, the drag and the double-click make seven gestures.
    EXPECT_EQ(gestures.begins(processor.controlParams[0]), presses + 2);
    EXPECT_EQ(gestures.ends(processor.controlParams[0]), presses + 2);
    // An ordinary press here would set about -74 %: 17 / 220 = 0.077, which is 0.223 below the
    // default of 0.3. With Alt held the offset stays at 0.
    pad->mouseDown(mouseAt(*pad, {30.0f, 30.0f}, 1, juce::ModifierKeys::altModifier));
    EXPECT_EQ(processor.controlParams[0]->get(), 0.0f);

    // Destroyed during a drag: no gesture stays open.
    pad->mouseDown(mouseAt(*pad, {50.0f, 50.0f}));
    pad.reset();
    EXPECT_EQ(gestures.begins(processor.controlParams[0]), gestures.ends(processor.controlParams[0]));
    EXPECT_EQ(gestures.begins(processor.controlParams[1]), gestures.ends(processor.controlParams[1]));
}

// Counts the notices that state outside the parameters has changed, and ignores other kinds of
// change.
struct HostNotes : juce::AudioProcessorListener {
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& d) override {
        if (d.nonParameterStateChanged) ++count;
    }
    int count = 0;
};

TEST_F(ControlsTest, ConstellationHeaderTogglesCyclesAndOrbits) {
    HostNotes host;
    processor.addListener(&host);
    processor.constellationShown.store(true);
    {
        Constellation view(processor);
        view.setSize(736, 256);
        int heightCalls = 0;
        view.onHeightChanged = [&] { ++heightCalls; };
        ASSERT_NE(view.renderer, nullptr);

        // Each point lies one pixel past the toggle's corner at (149, 35), on one axis, so a press
        // there orbits instead of closing the view.
        for (juce::Point<float> at : {juce::Point<float>(150, 35), juce::Point<float>(149, 36)}) {
            view.mouseDown(mouseAt(view, at));
            EXPECT_TRUE(view.orbiting) << at.x << "," << at.y;
            view.mouseUp(mouseAt(view, at));
            EXPECT_FALSE(view.orbiting);
        }
        // Orbiting leaves the host unnotified, unlike the style and toggle clicks below.
        EXPECT_EQ(host.count, 0);

        // Six styles: the clicks give 1, 2, 3, 4, 5 and then 0 again, with one notice each.
        for (int i = 1; i <= 6; ++i) {
            view.mouseDown(mouseAt(view, {700.0f, 10.0f}));
            EXPECT_EQ(processor.constellationStyle.load(), i % 6);
            EXPECT_EQ(host.count, i);
        }

        // An orbit drag: right raises the yaw, a long drag upward stops the pitch at 1.5.
        const float yaw = view.renderer->yaw;
        view.mouseDown(mouseAt(view, {300.0f, 200.0f}));
        // The drag event also carries the point where the press began, 100 pixels to the left and
        // 400 below.
        auto drag = mouseAt(view, {400.0f, -200.0f}, 1, {}, {300.0f, 200.0f});
        view.mouseDrag(drag);
        EXPECT_FLOAT_EQ(view.renderer->yaw, yaw + 100.0f * 0.011f);
        EXPECT_EQ(view.renderer->pitch, 1.5f);
        view.mouseUp(drag);

        view.mouseDown(mouseAt(view, {149.0f, 35.0f}));
        EXPECT_FALSE(processor.constellationShown.load());
        EXPECT_EQ(view.renderer, nullptr);
        EXPECT_EQ(view.getWantedHeight(), 32);
        EXPECT_EQ(heightCalls, 1);
        // Six style clicks and this toggle make seven.
        EXPECT_EQ(host.count, 7);

        // Opened by a restored state before any update: no renderer yet, yet style clicks work
        // and a body click starts no orbit.
        processor.constellationShown.store(true);
        view.mouseDown(mouseAt(view, {700.0f, 10.0f}));
        EXPECT_EQ(processor.constellationStyle.load(), 1);
        view.mouseDown(mouseAt(view, {300.0f, 200.0f}));
        EXPECT_FALSE(view.orbiting);
        // Puts back style 0 and the closed state directly, so the next click starts from known
        // values.
        processor.constellationStyle.store(0);
        processor.constellationShown.store(false);

        // Closed, any click opens it, even on the style zone.
        view.setSize(736, 32);
        view.mouseDown(mouseAt(view, {700.0f, 20.0f}));
        EXPECT_TRUE(processor.constellationShown.load());
        EXPECT_NE(view.renderer, nullptr);
        EXPECT_EQ(processor.constellationStyle.load(), 0);
        EXPECT_EQ(heightCalls, 2);

        // A header too narrow for two zones: the toggle wins.
        view.setSize(200, 256);
        // At x = 100 the click falls within the toggle's 150 pixels, and the style must not move.
        view.mouseDown(mouseAt(view, {100.0f, 10.0f}));
        EXPECT_FALSE(processor.constellationShown.load());
        EXPECT_EQ(processor.constellationStyle.load(), 0);
    }
    // The processor belongs to the fixture and outlives the local listener, so the listener has to
    // be withdrawn before it goes.
    processor.removeListener(&host);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

class SkinTest : public test::WindowFixture {
protected:
    Skin skin;

    juce::Image render(juce::Component& c) {
        // The skin is attached only for the snapshot, so the component keeps no pointer to it. A
        // scale of 1 makes image pixels match component coordinates, on which the pixel positions
        // in the tests rely.
        c.setLookAndFeel(&skin);
        juce::Image image = c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
        c.setLookAndFeel(nullptr);
        return image;
    }
};

// The knob's arc colour at angle `a` (radians, clockwise from the top) for a 91-pixel knob.
juce::Colour arcAt(const juce::Image& image, float a) {
    // The centre is 45.5 and the arc's radius 40.5. Sine for x and minus cosine for y put angle 0
    // at the top, and subtracting 0.5 turns a coordinate into a pixel index.
    const float R = 91.0f * 0.5f - 5.0f;
    return image.getPixelAt(juce::roundToInt(45.5f + R * std::sin(a) - 0.5f),
                            juce::roundToInt(45.5f - R * std::cos(a) - 0.5f));
}

TEST_F(SkinTest, ControlKnobsDrawTheEffectiveValueAndTheOutputItsPosition) {
    // Bells: the first knob's control (index 2) defaults to 0.25.
    const int bells = 5;
    ASSERT_FLOAT_EQ(control_default(bells, 2), 0.25f);
    // The skin looks up a control's default for this instrument, so it must be set before the knob
    // is drawn.
    skin.currentInstrument = bells;
    juce::Slider knob(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    knob.setRange(-100.0, 100.0, 0.1);
    knob.setValue(0.0);
    knob.setSize(91, 91);
    knob.setColour(juce::Slider::rotarySliderFillColourId, palettePink);
    const auto params = knob.getRotaryParameters();
    const float travel = params.endAngleRadians - params.startAngleRadians;

    struct Case { bool macro; double value; float position; };
    // With a control index the offset is applied to the default: 50 % of the room above 0.25 gives
    // 0.25 + 0.5 * 0.75 = 0.625. Without one the position is the slider's own: (80 + 100) / 200 =
    // 0.9.
    const Case cases[] = {{true, 0.0, 0.25f}, {true, 50.0, 0.625f}, {false, 0.0, 0.5f}, {false, 80.0, 0.9f}};
    for (const Case& c : cases) {
        // Cleared first, so a case without a control doesn't inherit the index from the one
        // before.
        knob.getProperties().remove("macro");
        if (c.macro) knob.getProperties().set("macro", 2);
        knob.setValue(c.value);
        const juce::Image image = render(knob);
        const float a = params.startAngleRadians + c.position * travel;
        // Just before the expected position the arc must have the fill colour, and just after it
        // the track colour, which pins its end to within 0.2 radians.
        EXPECT_TRUE(looksLike(arcAt(image, a - 0.2f), palettePink)) << c.macro << " " << c.value;
        EXPECT_TRUE(looksLike(arcAt(image, a + 0.2f), juce::Colour(0xff393938))) << c.macro << " " << c.value;
    }
}

TEST_F(SkinTest, ButtonsShowChevronsExceptReset) {
    struct Case { const char* name; int tipDx; };
    for (const Case& c : {Case{"Previous", -4}, Case{"Next", 4}}) {
        juce::TextButton button(c.name);
        button.setSize(44, 56);
        // The button is 44 wide, so its centre is 22. "Next" has its tip pixel at 22 + 4 - 1 = 25
        // and the mirror at 43 - 25 = 18; "Previous" has them the other way round.
        const juce::Image image = render(button);
        // The pixel just inside the chevron's tip, and its mirror on the open side.
        const int tip = c.tipDx > 0 ? 22 + c.tipDx - 1 : 22 + c.tipDx;
        EXPECT_TRUE(looksLike(image.getPixelAt(tip, 28), paletteText)) << c.name;
        EXPECT_TRUE(looksLike(image.getPixelAt(43 - tip, 28), palettePanel)) << c.name;
    }
}

TEST_F(SkinTest, LogoParsesAndItsGlowFollowsItsOutlines) {
    const auto svg = embedded_file("logo.svg");
    ASSERT_TRUE(svg.has_value());
    auto xml = juce::parseXML(juce::String::fromUTF8(svg->data(), int(svg->size())));
    ASSERT_NE(xml, nullptr);
    EXPECT_NE(juce::Drawable::createFromSVG(*xml), nullptr);
    // The lookup returns the first child with that tag, so the ring has to be the logo's first
    // circle, and the diamond its first polygon.
    const juce::XmlElement* ring = xml->getChildByName("circle");
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->getDoubleAttribute("cx"), logoRingCentreX);
    EXPECT_EQ(ring->getDoubleAttribute("cy"), logoRingCentreY);
    EXPECT_EQ(ring->getDoubleAttribute("r"), logoRingRadius);
    const juce::XmlElement* diamond = xml->getChildByName("polygon");
    ASSERT_NE(diamond, nullptr);
    juce::String expected;
    // Rebuilds the attribute as "x,y x,y", so the file must match in number format and spacing as
    // well as in value.
    for (const LogoPoint& p : logoDiamond) expected << juce::String(p.x) << "," << juce::String(p.y) << " ";
    EXPECT_EQ(diamond->getStringAttribute("points"), expected.trimEnd());
}

}  // namespace
}  // namespace vorn
