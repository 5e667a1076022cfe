/*
 * Drives the processor over an engine double that logs calls and whose latency, rendered value and
 * refusal the tests choose. The usual path is to set parameters, prepare, clear the log, run a
 * block, then compare the log, the samples and the atomics holding display and audition state. The
 * double is one shared object, so the fixture resets it before a test and afterwards checks that
 * no engine is left alive. Preparing primes the output gain, so it matters whether a level is set
 * before or after it. Other tests cover text conversion, control values and the saved state.
 */
#include "plugin/vorn_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/plugin/engine_double.h"

namespace vorn {
namespace {

using test::EngineCall;
using test::engine_double;

// The processor keeps a plain pointer to its play head, so a test with a local one sets it back to
// nullptr before the head goes out of scope; the processor outlives the test body.
class FakePlayHead : public juce::AudioPlayHead {
 public:
  bool playing = false;
  // Always answers a position, with the playing flag as its one filled field.
  juce::Optional<PositionInfo> getPosition() const override {
    PositionInfo info;
    info.setIsPlaying(playing);
    return info;
  }
};

class Processor : public ::testing::Test {
 protected:
  // The processor is a member and is built before this runs, so anything its constructor did to
  // the double is wiped as well.
  void SetUp() override { engine_double() = {}; }
  void TearDown() override {
    // The processor has to go first: it frees its engine on destruction, and the live count would
    // otherwise still include it.
    p.reset();
    EXPECT_EQ(engine_double().live, 0) << "an engine was not freed";
  }

  // Prepares at a rate and forgets the calls the preparation made.
  void prepare(double rate = 48000.0) {
    p->prepareToPlay(rate, 512);
    // After this the log starts with the first block. A test that examines the preparation itself
    // calls prepareToPlay directly.
    engine_double().calls.clear();
  }

  juce::AudioBuffer<float> run(int n, juce::MidiBuffer midi = {}, int channels = 2) {
    juce::AudioBuffer<float> buffer(channels, n);
    // Filling with 0.3 makes a block that was neither cleared nor overwritten show up in the
    // samples.
    for (int c = 0; c < channels; ++c) juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.3f, n);
    p->processBlock(buffer, midi);
    // The processor may alter the buffer it is given, so what is left of it is kept for tests that
    // expect it to be emptied.
    lastMidi = midi;
    return buffer;
  }

  std::vector<EngineCall> midiCalls() const { return engine_double().of(EngineCall::Midi); }

  std::unique_ptr<VornProcessor> p = std::make_unique<VornProcessor>();
  juce::MidiBuffer lastMidi;
};

// Each expected row is status, first data byte, second data byte. The size assertion leaves this
// helper before the loop could index past a list, but the calling test carries on.
void expectMidi(const std::vector<EngineCall>& calls, const std::vector<std::vector<std::uint32_t>>& expected) {
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].a, expected[i][0]) << "message " << i;
    EXPECT_EQ(calls[i].b, expected[i][1]) << "message " << i;
    EXPECT_EQ(calls[i].c, expected[i][2]) << "message " << i;
  }
}

TEST_F(Processor, DeclaresItsIdentityAndBuses) {
  EXPECT_EQ(p->getName(), "VORN Instruments");
  EXPECT_EQ(p->getTailLengthSeconds(), 12.0);
  EXPECT_TRUE(p->acceptsMidi());
  EXPECT_FALSE(p->producesMidi());
  EXPECT_TRUE(p->hasEditor());
  EXPECT_EQ(p->getNumPrograms(), 1);
  EXPECT_EQ(p->getCurrentProgram(), 0);
  EXPECT_EQ(p->getProgramName(0), "");
  EXPECT_EQ(p->getBusCount(true), 0);
  ASSERT_EQ(p->getBusCount(false), 1);
  EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
  EXPECT_EQ(p->getBus(false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
  EXPECT_TRUE(p->getBus(false, 0)->isEnabledByDefault());

  using Set = juce::AudioChannelSet;
  struct Case { Set input, output; bool supported; };
  const Case layouts[] = {
      {Set::disabled(), Set::stereo(), true}, {Set::disabled(), Set::mono(), false},
      {Set::stereo(), Set::stereo(), false},  {Set::disabled(), Set::create5point1(), false},
      {Set::disabled(), Set::disabled(), false},
  };
  for (const auto& c : layouts) {
    juce::AudioProcessor::BusesLayout layout;
    // A disabled input is expressed here as no input bus at all; an input bus that exists but is
    // disabled is the separate case below.
    if (!c.input.isDisabled()) layout.inputBuses.add(c.input);
    layout.outputBuses.add(c.output);
    EXPECT_EQ(p->isBusesLayoutSupported(layout), c.supported) << c.input.getDescription() << " -> "
                                                               << c.output.getDescription();
  }
  juce::AudioProcessor::BusesLayout withEmptyInput;
  withEmptyInput.inputBuses.add(Set::disabled());
  withEmptyInput.outputBuses.add(Set::stereo());
  EXPECT_TRUE(p->isBusesLayoutSupported(withEmptyInput));
}

TEST_F(Processor, DeclaresTheSevenParameters) {
  struct Case { const char* id; const char* name; float lo, hi, step, def; const char* label; };
  const Case cases[] = {
      {"padX", "Pad X", -100, 100, 0.1f, 0, "%"},         {"padY", "Pad Y", -100, 100, 0.1f, 0, "%"},
      {"knob1", "Control 1", -100, 100, 0.1f, 0, "%"},    {"knob2", "Control 2", -100, 100, 0.1f, 0, "%"},
      {"knob3", "Control 3", -100, 100, 0.1f, 0, "%"},    {"output", "Output", -60, 0, 0.1f, -6, "dB"},
  };
  // The order is fixed: instrument at 0, the five controls at 1 to 5, the output at 6.
  const auto& params = p->getParameters();
  ASSERT_EQ(params.size(), 7);

  auto* instrument = dynamic_cast<juce::AudioParameterChoice*>(params[0]);
  ASSERT_NE(instrument, nullptr);
  EXPECT_EQ(instrument, p->instrumentParam);
  EXPECT_EQ(instrument->getParameterID(), "instrument");
  EXPECT_EQ(instrument->getVersionHint(), 1);
  EXPECT_EQ(instrument->getName(100), "Instrument");
  EXPECT_EQ(instrument->getIndex(), 0);
  ASSERT_EQ(instrument->choices.size(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(instrument->choices[i], juce::String::fromUTF8(instrument_name(i)));

  for (int k = 0; k < 6; ++k) {
    const auto& c = cases[k];
    auto* param = dynamic_cast<juce::AudioParameterFloat*>(params[k + 1]);
    ASSERT_NE(param, nullptr) << c.id;
    // Case k belongs to parameter k + 1, so k = 5 is the output parameter and the smaller ones are
    // controls.
    EXPECT_EQ(param, k < 5 ? p->controlParams[size_t(k)] : p->outputParam);
    EXPECT_EQ(param->getParameterID(), c.id);
    EXPECT_EQ(param->getVersionHint(), 1) << c.id;
    EXPECT_EQ(param->getName(100), c.name);
    EXPECT_EQ(param->getLabel(), c.label) << c.id;
    EXPECT_EQ(param->range.start, c.lo) << c.id;
    EXPECT_EQ(param->range.end, c.hi) << c.id;
    EXPECT_FLOAT_EQ(param->range.interval, c.step) << c.id;
    EXPECT_EQ(param->range.skew, 1.0f) << c.id;
    EXPECT_EQ(param->get(), c.def) << c.id;
    // AudioParameterFloat makes getDefaultValue private, so it is reached through the base class.
    // It answers on the 0 to 1 scale: -6 dB in -60..0 is 0.9.
    const juce::AudioProcessorParameter& base = *param;
    EXPECT_FLOAT_EQ(param->convertFrom0to1(base.getDefaultValue()), c.def) << c.id;
  }
}

TEST(OutputText, ConvertsBothWays) {
  struct Case { const char* text; float value; };
  // Returned for text that is refused. It differs from the accepted results, so keeping the value
  // cannot be mistaken for a parse.
  const float current = -20.0f;
  // The two ends differ: a level below the range is held at -60, as with -80, while one above 0 is
  // refused and keeps the current value, as with 3.
  const Case cases[] = {
      {"-12 dB", -12.0f}, {" -3.5DB ", -3.5f}, {"mute", -60.0f},  {"MUTE", -60.0f},
      {"-inf", -60.0f},   {"-INF", -60.0f},    {"-80", -60.0f},   {"+0", 0.0f},
      {"0", 0.0f},        {"-0.5db", -0.5f},   {"-.5", -0.5f},    {"3", current},
      {"1.2.3", current}, {"abc", current},    {"", current},     {"-", current},
      {".", current},     {"--3", current},    {"-3x", current},  {"1e-3", current},
      {"+3 dB", current},
      {"-1000000000000000000000000000000000000000", current},  // overflows to -inf as a float
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(outputTextToValue(c.text, current), c.value) << "'" << c.text << "'";
  // The bytes are the UTF-8 infinity sign. With a minus it means mute; alone it lies above the
  // range and is refused.
  EXPECT_EQ(outputTextToValue(juce::String(juce::CharPointer_UTF8("-\xe2\x88\x9e")), current), -60.0f);
  EXPECT_EQ(outputTextToValue(juce::String(juce::CharPointer_UTF8("\xe2\x88\x9e")), current), current);

  struct Shown { float value; const char* text; };
  // Anything at or below -60 reads as Mute; other levels show one decimal, even a whole number.
  const Shown shown[] = {{-60.0f, "Mute"}, {-75.0f, "Mute"}, {-6.0f, "-6.0"}, {-12.5f, "-12.5"}, {0.0f, "0.0"}};
  for (const auto& s : shown) EXPECT_EQ(outputValueToText(s.value, 2), s.text) << s.value;
}

TEST_F(Processor, OutputParameterUsesItsTextConversions) {
  auto* out = p->outputParam;
  const juce::AudioProcessorParameter& base = *out;
  // The text is made from the 0 to 1 value, so the level passes through the range conversion
  // first: -6 becomes 0.9 and must come back as -6.0.
  EXPECT_EQ(base.getText(out->convertTo0to1(-60.0f), 100), "Mute");
  EXPECT_EQ(base.getText(out->convertTo0to1(-6.0f), 100), "-6.0");
  EXPECT_FLOAT_EQ(out->convertFrom0to1(base.getValueForText("-12 dB")), -12.0f);
  // A text that is not a level leaves the current value.
  *out = -18.0f;
  EXPECT_FLOAT_EQ(out->convertFrom0to1(base.getValueForText("abc")), -18.0f);
  EXPECT_FLOAT_EQ(out->convertFrom0to1(base.getValueForText("3")), -18.0f);
}

TEST(EffectiveControlValue, OffsetsScaleTowardsTheEnds) {
  struct Case { int instrument, control; float offset, value; };
  // A positive offset covers its share of the way from the default to 1, a negative one of the way
  // to 0. With a default of 0.4, +50 gives 0.4 + 0.6 * 0.5 = 0.7 and -50 gives 0.2. An unknown
  // instrument or control counts as a default of 0.5, and an offset beyond 100 stops at 1.
  const Case cases[] = {
      {0, 3, 50.0f, 0.7f},   {0, 3, -50.0f, 0.2f},  {8, 3, 30.0f, 0.3f},  {8, 3, -30.0f, 0.0f},
      {0, 3, 100.0f, 1.0f},  {0, 3, -100.0f, 0.0f}, {8, 3, 100.0f, 1.0f}, {8, 3, 150.0f, 1.0f},
      {11, 0, 0.0f, 0.5f},   {-1, 0, 0.0f, 0.5f},   {0, 5, 50.0f, 0.75f}, {0, -1, -50.0f, 0.25f},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(effectiveControlValue(c.instrument, c.control, c.offset), c.value, 1e-6f)
        << c.instrument << "/" << c.control << " " << c.offset;
  for (int i = 0; i < 11; ++i)
    for (int c = 0; c < 5; ++c) {
      // Offset 0 must give the default bit for bit, and -100 exactly 0; the upper end is allowed
      // rounding.
      EXPECT_EQ(effectiveControlValue(i, c, 0.0f), control_default(i, c));
      EXPECT_EQ(effectiveControlValue(i, c, -100.0f), 0.0f);
      EXPECT_NEAR(effectiveControlValue(i, c, 100.0f), 1.0f, 1e-6f);
    }
}

TEST_F(Processor, PrepareBuildsAnEngineAndReportsItsLatency) {
  // Set before preparing, because the latency is taken from the engine built there.
  engine_double().latency = 312;
  *p->instrumentParam = 4;
  p->prepareToPlay(44100.0, 256);
  EXPECT_FALSE(p->engineUnavailable.load());
  EXPECT_EQ(p->getLatencySamples(), 312);
  EXPECT_EQ(p->getCurrentInstrument(), 4);
  auto set = engine_double().of(EngineCall::SetInstrument);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].a, 4u);

  // Every prepare replaces the engine, even at the same rate.
  engine_double().calls.clear();
  p->prepareToPlay(44100.0, 256);
  ASSERT_GE(engine_double().calls.size(), 2u);
  // The old engine is freed before the new one is made, so two are never alive together.
  EXPECT_EQ(engine_double().calls[0].kind, EngineCall::Free);
  EXPECT_EQ(engine_double().calls[1].kind, EngineCall::New);
  EXPECT_EQ(engine_double().live, 1);
}

TEST_F(Processor, RefusedEngineMeansSilenceAndTheBanner) {
  // A latency the refused engine could never report; the processor must answer 0 instead.
  engine_double().latency = 99;
  engine_double().refuse = true;
  p->prepareToPlay(48000.0, 512);
  EXPECT_TRUE(p->engineUnavailable.load());
  EXPECT_EQ(p->getLatencySamples(), 0);
  EXPECT_TRUE(engine_double().of(EngineCall::SetInstrument).empty());

  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 3);
  const auto out = run(64, midi);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out.getSample(c, i), 0.0f);
  EXPECT_TRUE(lastMidi.isEmpty());
  // Without an engine a note must not light the display either, so neither the counter nor the
  // held flag moves.
  EXPECT_EQ(p->keyCounter[60].load(), 0u);
  EXPECT_EQ(p->keyHeld[60].load(), 0);

  // Released, the banner stays; a later successful prepare clears it.
  p->releaseResources();
  EXPECT_TRUE(p->engineUnavailable.load());
  engine_double().refuse = false;
  p->prepareToPlay(48000.0, 512);
  EXPECT_FALSE(p->engineUnavailable.load());
}

TEST_F(Processor, WrongChannelCountIsClearedAndNothingReachesTheEngine) {
  prepare();
  for (int channels : {1, 3}) {
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, 0.8f), 0);
    // An audition request is pending as well, so the empty call log shows that neither source of
    // notes gets through.
    p->uiNoteRequested.store(64);
    const auto out = run(32, midi, channels);
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < 32; ++i) ASSERT_EQ(out.getSample(c, i), 0.0f) << channels << " channels";
    EXPECT_TRUE(lastMidi.isEmpty());
    EXPECT_TRUE(engine_double().calls.empty()) << channels << " channels";
    EXPECT_EQ(p->keyHeld[60].load(), 0);
  }
}

TEST_F(Processor, OutputRampLengthFollowsTheRate) {
  struct Case { double rate; int steps; };
  // 22050 Hz gives 264.6 samples: the length is rounded down, not to nearest.
  const float g6 = std::pow(10.0f, -6.0f * 0.05f);
  // The ramp lasts 12 ms: 44100 * 0.012 = 529.2 gives 529 steps and 48000 * 0.012 gives 576. The
  // block of 1024 samples is longer than each of these ramps.
  for (const auto c : {Case{44100.0, 529}, Case{48000.0, 576}, Case{22050.0, 264}}) {
    engine_double().renderValue = 0.5f;
    *p->outputParam = -6.0f;
    // Preparing with -6 dB set primes the gain there; the change to 0 dB that follows is what
    // starts the ramp.
    prepare(c.rate);
    *p->outputParam = 0.0f;
    const auto out = run(1024);
    // Linear ramp from the primed gain: rising strictly until the last step lands on the target exactly.
    for (int i = 1; i < c.steps; ++i) ASSERT_GT(out.getSample(0, i), out.getSample(0, i - 1)) << c.rate << " " << i;
    // Sample i already carries i + 1 steps, so the first sample has left the old gain and sample
    // steps - 1 reaches the new one.
    for (int i = 0; i < c.steps; ++i)
      ASSERT_NEAR(out.getSample(1, i), 0.5f * (g6 + (1.0f - g6) * float(i + 1) / float(c.steps)), 1e-5f)
          << c.rate << " " << i;
    EXPECT_LT(out.getSample(0, c.steps - 2), 0.5f) << c.rate;
    // Exact equality needs the last step to land on the target itself; the sum of many small steps
    // would be off by rounding.
    EXPECT_EQ(out.getSample(0, c.steps - 1), 0.5f) << c.rate;
    EXPECT_EQ(out.getSample(1, 1023), 0.5f) << c.rate;
  }
}

TEST_F(Processor, OutputStageGainsClampsAndDropsNonFiniteSamples) {
  struct Case { float rendered, outputDb, expected; };
  const float g6 = std::pow(10.0f, -6.0f * 0.05f);
  // Gain comes before the clamp: 4 at -6 dB is about 2.0 and is held at 0.98. Non-finite samples
  // become 0 instead of the limit. At -60 dB the result is exactly 0, where the plain formula
  // would leave 0.0005.
  const Case cases[] = {
      {0.5f, -6.0f, 0.5f * g6},  {-0.5f, -6.0f, -0.5f * g6},
      {4.0f, -6.0f, 0.98f},      {-4.0f, 0.0f, -0.98f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f},
      {std::numeric_limits<float>::infinity(), 0.0f, 0.0f},
      {-std::numeric_limits<float>::infinity(), 0.0f, 0.0f},
      {0.5f, -60.0f, 0.0f},
      {1e-40f, 0.0f, 0.0f},  // denormals are flushed inside the block
  };
  for (const auto& c : cases) {
    engine_double().renderValue = c.rendered;
    *p->outputParam = c.outputDb;
    prepare();  // primes the gain at the level, no ramp
    // The peak does not fall by itself, so a louder earlier case would hide this one.
    p->outputPeak.store(0.0f);
    const auto out = run(16);
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 16; ++i) ASSERT_EQ(out.getSample(ch, i), c.expected) << c.rendered << " at " << c.outputDb;
    EXPECT_EQ(p->outputPeak.load(), std::fabs(c.expected)) << c.rendered;
  }
}

TEST_F(Processor, PeakOnlyRisesUntilTaken) {
  prepare();
  engine_double().renderValue = 4.0f;
  run(8);
  EXPECT_EQ(p->outputPeak.load(), 0.98f);
  engine_double().renderValue = 0.1f;
  run(8);
  EXPECT_EQ(p->outputPeak.load(), 0.98f);
  // A reader takes the peak and clears it in one exchange, so a peak stored between a separate
  // load and store cannot be lost.
  EXPECT_EQ(p->outputPeak.exchange(0.0f), 0.98f);
  run(8);
  // The peak is measured after the gain: 0.1 at the default -6 dB is about 0.05.
  EXPECT_FLOAT_EQ(p->outputPeak.load(), 0.1f * std::pow(10.0f, -0.3f));
  p->reset();
  EXPECT_EQ(p->outputPeak.load(), 0.0f);
}

TEST_F(Processor, ControlsAndInstrumentReachTheEngineEveryBlock) {
  prepare();
  *p->controlParams[0] = 50.0f;
  *p->controlParams[4] = -100.0f;
  run(8);
  auto controls = engine_double().of(EngineCall::SetControls);
  ASSERT_EQ(controls.size(), 1u);
  // Control 0 goes half-way from 0.5 to 1 and control 4 all the way down; the other three stay at
  // their defaults for instrument 0.
  const float expected0[5] = {0.75f, 0.5f, 0.45f, 0.4f, 0.0f};
  for (int c = 0; c < 5; ++c) EXPECT_FLOAT_EQ(controls[0].controls[c], expected0[c]) << c;
  // The instrument was already sent during preparation, and an unchanged one is not sent again.
  EXPECT_TRUE(engine_double().of(EngineCall::SetInstrument).empty());

  engine_double().calls.clear();
  *p->instrumentParam = 8;
  // Two blocks follow the change: the controls are sent in both, the instrument just in the first.
  run(8);
  run(8);
  auto set = engine_double().of(EngineCall::SetInstrument);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].a, 8u);
  EXPECT_EQ(engine_double().calls[0].kind, EngineCall::SetInstrument);
  controls = engine_double().of(EngineCall::SetControls);
  ASSERT_EQ(controls.size(), 2u);
  // The offsets stay while the defaults change with the instrument: +50 on a default of 0.35 gives
  // 0.35 + 0.65 * 0.5 = 0.675.
  const float expected8[5] = {0.675f, 0.35f, 0.4f, 0.0f, 0.0f};
  for (int c = 0; c < 5; ++c) EXPECT_FLOAT_EQ(controls[1].controls[c], expected8[c]) << c;
}

TEST_F(Processor, OneBlockTakesItsStepsInOrder) {
  FakePlayHead head;
  p->setPlayHead(&head);
  prepare();
  head.playing = true;
  // A playing block has to come first, since a stop is recognised by the change from playing to
  // stopped.
  run(16);

  using K = EngineCall::Kind;
  struct Expected { K kind; std::uint32_t a, b, c; };
  struct Block { bool playing; int instrument, request; std::vector<Expected> calls; };
  // A stop, an instrument change and a MIDI event at 4; then an audition note and an event at 0.
  const Block blocks[] = {
      {false, 3, -1, {{K::AllNotesOff, 0, 0, 0}, {K::SetInstrument, 3, 0, 0}, {K::SetControls, 0, 0, 0},
                      {K::Render, 4, 0, 0}, {K::Midi, 0x90, 60, 100}, {K::Render, 12, 0, 0}}},
      {false, 3, 50, {{K::SetControls, 0, 0, 0}, {K::Midi, 0x9F, 50, 88}, {K::Midi, 0x90, 60, 100},
                      {K::Render, 16, 0, 0}}},
  };
  for (size_t k = 0; k < std::size(blocks); ++k) {
    const auto& b = blocks[k];
    head.playing = b.playing;
    *p->instrumentParam = b.instrument;
    p->uiNoteRequested.store(b.request);
    engine_double().calls.clear();
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)), k == 0 ? 4 : 0);
    run(16, midi);
    const auto& calls = engine_double().calls;
    ASSERT_EQ(calls.size(), b.calls.size()) << "block " << k;
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "block " << k << " call " << i);
      EXPECT_EQ(calls[i].kind, b.calls[i].kind);
      // The control values are not in a, b and c but in their own array, so for this call the kind
      // alone is compared.
      if (b.calls[i].kind == K::SetControls) continue;
      EXPECT_EQ(calls[i].a, b.calls[i].a);
      EXPECT_EQ(calls[i].b, b.calls[i].b);
      EXPECT_EQ(calls[i].c, b.calls[i].c);
    }
  }
  p->setPlayHead(nullptr);
}

TEST_F(Processor, TransportStopSilencesNotesOnce) {
  FakePlayHead head;
  p->setPlayHead(&head);
  prepare();
  head.playing = false;
  run(8);
  EXPECT_TRUE(engine_double().of(EngineCall::AllNotesOff).empty()) << "stopped from the start is no stop";

  head.playing = true;
  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)), 0);
  run(8, midi);
  p->uiNoteRequested.store(70);
  run(8);
  // Raises the peak above 0, so that its fall to 0 at the stop can be seen.
  engine_double().renderValue = 0.5f;
  run(8);
  ASSERT_EQ(p->keyHeld[60].load(), 1);
  ASSERT_EQ(p->keyHeld[70].load(), 1);
  ASSERT_GT(p->outputPeak.load(), 0.0f);

  // The stopping block must render silence, or its own samples would raise the peak again after
  // the stop has cleared it.
  engine_double().renderValue = 0.0f;
  head.playing = false;
  engine_double().calls.clear();
  run(8);
  ASSERT_EQ(engine_double().of(EngineCall::AllNotesOff).size(), 1u);
  EXPECT_EQ(engine_double().calls[0].kind, EngineCall::AllNotesOff);
  // The request is dropped along with the note; left in place, it would start the note again at
  // the next block.
  EXPECT_EQ(p->uiNoteRequested.load(), -1);
  EXPECT_EQ(p->getUiNoteSounding(), -1);
  EXPECT_EQ(p->keyHeld[60].load(), 0);
  EXPECT_EQ(p->keyHeld[70].load(), 0);
  EXPECT_EQ(p->outputPeak.load(), 0.0f);
  EXPECT_TRUE(midiCalls().empty()) << "the forgotten audition note gets no note off";
  run(8);
  // The log was not cleared since the stop, so a size of 1 means the second stopped block added
  // nothing.
  EXPECT_EQ(engine_double().of(EngineCall::AllNotesOff).size(), 1u);
  p->setPlayHead(nullptr);
}

TEST_F(Processor, AuditionNoteFollowsTheRequest) {
  prepare();
  struct Step { int request; std::vector<std::vector<std::uint32_t>> midi; int sounding; };
  // 0x9F and 0x8F are note on and note off on channel 16, with velocity 88 for the strike. A
  // repeated request sends nothing, and a new key releases the old one before it strikes. An
  // out-of-range request is remembered as sounding but sends neither message.
  const Step steps[] = {
      {60, {{0x9F, 60, 88}}, 60},
      {60, {}, 60},
      {62, {{0x8F, 60, 0}, {0x9F, 62, 88}}, 62},
      {-1, {{0x8F, 62, 0}}, -1},
      {300, {}, 300},  // only keys 0..127 sound; 300 must not index past the key arrays
      {-1, {}, -1},
      {128, {}, 128},
      {127, {{0x9F, 127, 88}}, 127},
      {-2, {{0x8F, 127, 0}}, -2},
      {0, {{0x9F, 0, 88}}, 0},
  };
  for (const auto& s : steps) {
    engine_double().calls.clear();
    p->uiNoteRequested.store(s.request);
    run(16);
    SCOPED_TRACE(s.request);
    expectMidi(midiCalls(), s.midi);
    EXPECT_EQ(p->getUiNoteSounding(), s.sounding);
  }
  EXPECT_EQ(p->keyHeld[0].load(), 1);
  EXPECT_EQ(p->keyHeld[60].load(), 0);
  EXPECT_EQ(p->keyCounter[60].load(), 128u | 88u);
  EXPECT_EQ(p->keyCounter[127].load(), 128u | 88u);
  // Key 44 is where 300 would land if it were masked to 7 bits (300 - 256), so an untouched
  // counter shows the request was refused and not wrapped.
  EXPECT_EQ(p->keyCounter[44].load(), 0u);
}

TEST_F(Processor, InstrumentChangeStrikesTheHeldAuditionNoteAgain) {
  prepare();
  p->uiNoteRequested.store(64);
  run(16);
  engine_double().calls.clear();
  *p->instrumentParam = 2;
  run(16);
  const auto& calls = engine_double().calls;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, EngineCall::SetInstrument);
  EXPECT_EQ(calls[0].a, 2u);
  // The note is struck again without a note off before it, because the audition request itself has
  // not changed.
  expectMidi(midiCalls(), {{0x9F, 64, 88}});
  // A count of two strikes above the velocity: the new strike reaches the display as well.
  EXPECT_EQ(p->keyCounter[64].load(), 256u | 88u);
  EXPECT_EQ(p->keyHeld[64].load(), 1);
}

TEST_F(Processor, ResetAndReleaseForgetTheAuditionNote) {
  prepare();
  p->uiNoteRequested.store(64);
  run(16);
  p->reset();
  EXPECT_EQ(engine_double().of(EngineCall::AllNotesOff).size(), 1u);
  EXPECT_EQ(p->uiNoteRequested.load(), -1);
  EXPECT_EQ(p->getUiNoteSounding(), -1);
  EXPECT_EQ(p->keyHeld[64].load(), 0);

  p->uiNoteRequested.store(65);
  run(16);
  p->releaseResources();
  EXPECT_EQ(engine_double().live, 0);
  EXPECT_EQ(p->engine(), nullptr);
  EXPECT_EQ(p->uiNoteRequested.load(), -1);
  EXPECT_EQ(p->keyHeld[65].load(), 0);
  // Releasing frees the engine, yet this is not a refusal, so the flag for an unavailable engine
  // stays clear.
  EXPECT_FALSE(p->engineUnavailable.load());
}

TEST_F(Processor, MidiSplitsTheRenderAtExactPositions) {
  prepare();
  juce::MidiBuffer midi;
  const std::uint8_t early[3] = {0x90, 40, 90};
  // A position before the block is taken as 0, so this note precedes the first render; the event
  // at 600 lies beyond the 256 samples and comes after the last one.
  midi.addEvent(early, 3, -5);
  midi.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)), 10);
  midi.addEvent(juce::MidiMessage::noteOn(2, 62, juce::uint8(101)), 10);
  midi.addEvent(juce::MidiMessage::noteOff(1, 60, juce::uint8(0)), 30);
  midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, 127), 600);
  juce::AudioBuffer<float> buffer(2, 256);
  // Kept to show that the engine renders straight into the caller's buffer: each render must start
  // where the previous one ended.
  const float* left = buffer.getReadPointer(0);
  const float* right = buffer.getReadPointer(1);
  p->processBlock(buffer, midi);
  EXPECT_TRUE(midi.isEmpty()) << "the processor outputs no MIDI";

  struct Expected { EngineCall::Kind kind; std::uint32_t a, b, c; long offset; };
  // Two events at 10 come in a row with no empty render between them, and the render lengths 10 +
  // 20 + 226 make up the whole block.
  const Expected expected[] = {
      {EngineCall::Midi, 0x90, 40, 90, 0},  {EngineCall::Render, 10, 0, 0, 0},
      {EngineCall::Midi, 0x90, 60, 100, 0}, {EngineCall::Midi, 0x91, 62, 101, 0},
      {EngineCall::Render, 20, 0, 0, 10},   {EngineCall::Midi, 0x80, 60, 0, 0},
      {EngineCall::Render, 226, 0, 0, 30},  {EngineCall::Midi, 0xB0, 64, 127, 0},
  };
  std::vector<EngineCall> seen;
  for (const auto& call : engine_double().calls)
    if (call.kind == EngineCall::Midi || call.kind == EngineCall::Render) seen.push_back(call);
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].kind, expected[i].kind);
    EXPECT_EQ(seen[i].a, expected[i].a);
    if (seen[i].kind == EngineCall::Midi) {
      EXPECT_EQ(seen[i].b, expected[i].b);
      EXPECT_EQ(seen[i].c, expected[i].c);
    } else {
      EXPECT_EQ(seen[i].left - left, expected[i].offset);
      EXPECT_EQ(seen[i].right - right, expected[i].offset);
    }
  }
}

TEST_F(Processor, MessagesThatAreNotThreeChannelBytesAreSkipped) {
  prepare();
  juce::MidiBuffer midi;
  midi.addEvent(juce::MidiMessage::programChange(1, 5), 1);
  midi.addEvent(juce::MidiMessage::channelPressureChange(1, 40), 2);
  midi.addEvent(juce::MidiMessage::midiClock(), 3);
  // Song position also has three bytes, but its status is a system one, so length alone does not
  // decide what is passed on.
  midi.addEvent(juce::MidiMessage::songPositionPointer(4), 4);
  const std::uint8_t sysex[] = {0xF0, 0x7D, 0x01, 0xF7};
  midi.addEvent(sysex, 4, 5);
  // Channel status with a data byte above 127: the message must reach neither the engine nor the
  // display.
  const std::uint8_t badKey[3] = {0x90, 128, 100};
  const std::uint8_t badVelocity[3] = {0x90, 61, 200};
  midi.addEvent(badKey, 3, 6);
  midi.addEvent(badVelocity, 3, 7);
  midi.addEvent(juce::MidiMessage::pitchWheel(1, 9000), 8);
  juce::AudioBuffer<float> buffer(2, 32);
  p->processBlock(buffer, midi);
  // The 14-bit wheel value goes low part first: 9000 is 70 * 128 + 40, so the data bytes are 40
  // and 70.
  expectMidi(midiCalls(), {{0xE0, 9000 & 127, 9000 >> 7}});
  EXPECT_EQ(p->keyHeld[61].load(), 0);
  EXPECT_EQ(p->keyCounter[61].load(), 0u);
  // Key 128 masked to 7 bits would be key 0.
  EXPECT_EQ(p->keyCounter[0].load(), 0u);
  // Skipped messages do not split the render; dropped channel messages do.
  const std::uint32_t lengths[] = {6, 1, 1, 24};
  auto renders = engine_double().of(EngineCall::Render);
  ASSERT_EQ(renders.size(), std::size(lengths));
  for (size_t i = 0; i < renders.size(); ++i) EXPECT_EQ(renders[i].a, lengths[i]) << i;
}

TEST_F(Processor, NotesKeepTheDisplayCounters) {
  prepare();
  struct Step { std::uint8_t status, data1, data2; std::uint8_t held60, held61; std::uint32_t counter60; };
  // The held flags ignore the channel, so a release or all notes off on another channel clears
  // them too. The counter moves on strikes alone: the first gives 128 | 100 = 228, and the next,
  // at velocity 5, gives 256 | 5.
  const Step steps[] = {
      {0x90, 60, 100, 1, 0, 228},       // one strike of velocity 100
      {0x95, 60, 0, 0, 0, 228},         // velocity 0 is a release; the counter stays
      {0x93, 60, 5, 1, 0, 256 | 5},
      {0x80, 60, 64, 0, 0, 256 | 5},
      {0x9F, 60, 127, 1, 0, 384 | 127},
      {0x91, 61, 1, 1, 1, 384 | 127},
      {0xB0, 7, 100, 1, 1, 384 | 127},  // other controllers leave the display
      {0xB4, 123, 0, 0, 0, 384 | 127},  // all notes off
      {0x90, 60, 100, 1, 0, 512 | 100},
      {0x90, 61, 100, 1, 1, 512 | 100},
      {0xB0, 120, 0, 0, 0, 512 | 100},  // all sound off
      {0xA0, 60, 100, 0, 0, 512 | 100}, // aftertouch changes no display state
  };
  for (const auto& s : steps) {
    engine_double().calls.clear();
    p->handleMidiForDisplay(s.status, s.data1, s.data2);
    SCOPED_TRACE(int(s.status));
    EXPECT_EQ(p->keyHeld[60].load(), s.held60);
    EXPECT_EQ(p->keyHeld[61].load(), s.held61);
    EXPECT_EQ(p->keyCounter[60].load(), s.counter60);
    // Each accepted message also goes to the engine unchanged, including those that leave the
    // display as it was.
    expectMidi(midiCalls(), {{s.status, s.data1, s.data2}});
  }
  engine_double().calls.clear();
  p->handleMidiForDisplay(0x90, 128, 100);
  p->handleMidiForDisplay(0x90, 60, 128);
  EXPECT_TRUE(midiCalls().empty());
  EXPECT_EQ(p->keyCounter[60].load(), 512u | 100u);
}

TEST_F(Processor, StrikeCounterWrapsWithoutDisturbingTheVelocity) {
  prepare();
  // The strike count is at its largest here. Adding 128 wraps the unsigned value to 33, the mask
  // clears that old velocity, and the new velocity 9 is all that remains.
  p->keyCounter[70].store(0xFFFFFF80u | 33u);
  p->handleMidiForDisplay(0x90, 70, 9);
  EXPECT_EQ(p->keyCounter[70].load(), 9u);
}

// Saved state: little-endian 32-bit fields.
std::vector<std::uint8_t> stateBlock(std::int32_t version, std::int32_t instrument, const float (&values)[6],
                                     std::int32_t shown, std::int32_t style, size_t size) {
  std::vector<std::uint8_t> out;
  // Writes the low byte first by shifting, so the bytes do not depend on the byte order of the
  // machine.
  auto put = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(v >> (8 * b)));
  };
  put(0x56525831);
  put(std::uint32_t(version));
  put(std::uint32_t(instrument));
  for (float f : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put(bits);
  }
  put(std::uint32_t(shown));
  put(std::uint32_t(style));
  // The eleven fields take 44 bytes. A size of 36 cuts off the last two, shown and style, as in
  // version 1; a larger size is padded with zeros.
  out.resize(size, 0);
  return out;
}

// Values 0 to 4 are the controls and value 5 is the output, in the order of the saved block.
struct Settings {
  int instrument;
  float values[6];
  bool shown;
  int style;
};

Settings settingsOf(const VornProcessor& p) {
  Settings s{p.instrumentParam->getIndex(), {}, p.constellationShown.load(), p.constellationStyle.load()};
  for (int k = 0; k < 5; ++k) s.values[k] = p.controlParams[size_t(k)]->get();
  s.values[5] = p.outputParam->get();
  return s;
}

void expectSettings(const VornProcessor& p, const Settings& e) {
  const auto s = settingsOf(p);
  EXPECT_EQ(s.instrument, e.instrument);
  // The values pass through the 0 to 1 scale and the 0.1 grid, so they may differ by rounding.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.values[k], e.values[k], 1e-4f) << "value " << k;
  EXPECT_EQ(s.shown, e.shown);
  EXPECT_EQ(s.style, e.style);
}

TEST_F(Processor, StateIsWrittenAsFortyFourBytes) {
  *p->instrumentParam = 7;
  *p->controlParams[1] = -42.5f;
  *p->outputParam = -60.0f;
  p->constellationShown.store(false);
  p->constellationStyle.store(3);
  juce::MemoryBlock block;
  // The block starts with other content: saving has to replace it, since appending would give 52
  // bytes.
  block.append("leftover", 8);
  p->getStateInformation(block);
  const auto expected = stateBlock(2, 7, {0, -42.5f, 0, 0, 0, -60}, 0, 3, 44);
  ASSERT_EQ(block.getSize(), 44u);
  EXPECT_EQ(std::memcmp(block.getData(), expected.data(), 44), 0);
  const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
  EXPECT_EQ(bytes[0], 0x31);
  EXPECT_EQ(bytes[3], 0x56);
}

TEST_F(Processor, StateRoundTripsAndAcceptsVersionOne) {
  auto source = std::make_unique<VornProcessor>();
  *source->instrumentParam = 10;
  const float values[6] = {12.3f, -99.9f, 100.0f, -100.0f, 0.1f, -23.4f};
  for (int k = 0; k < 5; ++k) *source->controlParams[size_t(k)] = values[k];
  *source->outputParam = values[5];
  source->constellationShown.store(false);
  source->constellationStyle.store(5);
  juce::MemoryBlock block;
  source->getStateInformation(block);
  p->setStateInformation(block.getData(), int(block.getSize()));
  expectSettings(*p, settingsOf(*source));
  source.reset();

  // Both start away from what version 1 must produce, so it shows if loading left them alone.
  p->constellationShown.store(false);
  p->constellationStyle.store(4);
  const auto v1 = stateBlock(1, 3, {-50, 50, 12.34f, 0, -0.05f, -60}, 0, 0, 36);
  p->setStateInformation(v1.data(), int(v1.size()));
  // Values snap to the 0.1 step; version 1 opens the star field with style 0.
  expectSettings(*p, {3, {-50, 50, 12.3f, 0, -0.1f, -60}, true, 0});
  EXPECT_EQ(p->controlParams[2]->get(), p->controlParams[2]->range.snapToLegalValue(12.34f));
}

TEST_F(Processor, RejectedStatesChangeNothing) {
  const float good[6] = {10, 20, 30, 40, 50, -12};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { const char* what; std::vector<std::uint8_t> block; };
  // Swaps just the first four bytes of an otherwise valid block. The case that uses it holds the
  // same magic with its bytes reversed.
  auto withMagic = [&](std::uint32_t magic) {
    auto b = stateBlock(2, 1, good, 1, 2, 44);
    for (int i = 0; i < 4; ++i) b[size_t(i)] = std::uint8_t(magic >> (8 * i));
    return b;
  };
  // The version and the size must agree: 1 with 36 bytes, 2 with 44. Values outside a range, even
  // by half a unit, reject the whole block instead of being clamped.
  const Case cases[] = {
      {"version 1 in 44 bytes", stateBlock(1, 1, good, 1, 2, 44)},
      {"version 2 in 36 bytes", stateBlock(2, 1, good, 1, 2, 36)},
      {"version 3", stateBlock(3, 1, good, 1, 2, 44)},
      {"version 0", stateBlock(0, 1, good, 1, 2, 36)},
      {"40 bytes with a valid version 1 prefix", stateBlock(1, 1, good, 0, 0, 40)},
      {"45 bytes", stateBlock(2, 1, good, 1, 2, 45)},
      {"empty", {}},
      {"bad magic", withMagic(0x31585256)},
      {"instrument 11", stateBlock(2, 11, good, 1, 2, 44)},
      {"instrument -1", stateBlock(2, -1, good, 1, 2, 44)},
      {"output -61", stateBlock(2, 1, {10, 20, 30, 40, 50, -61}, 1, 2, 44)},
      {"output +0.5", stateBlock(2, 1, {10, 20, 30, 40, 50, 0.5f}, 1, 2, 44)},
      {"control 100.5", stateBlock(2, 1, {10, 20, 100.5f, 40, 50, -12}, 1, 2, 44)},
      {"control -100.5", stateBlock(2, 1, {-100.5f, 20, 30, 40, 50, -12}, 1, 2, 44)},
      {"NaN control", stateBlock(2, 1, {10, 20, 30, 40, nan, -12}, 1, 2, 44)},
      {"NaN output", stateBlock(2, 1, {10, 20, 30, 40, 50, nan}, 1, 2, 44)},
      {"infinite control", stateBlock(2, 1, {inf, 20, 30, 40, 50, -12}, 1, 2, 44)},
      {"NaN in version 1", stateBlock(1, 1, {10, nan, 30, 40, 50, -12}, 0, 0, 36)},
      {"style 6", stateBlock(2, 1, good, 1, 6, 44)},
      {"style -1", stateBlock(2, 1, good, 1, -1, 44)},
      {"shown 2", stateBlock(2, 1, good, 2, 2, 44)},
      {"shown -1", stateBlock(2, 1, good, -1, 2, 44)},
  };
  *p->instrumentParam = 6;
  *p->controlParams[3] = -7.5f;
  *p->outputParam = -30.0f;
  p->constellationShown.store(false);
  p->constellationStyle.store(4);
  // These settings differ from those in the blocks, so a block that was applied in part before its
  // rejection would show.
  const auto before = settingsOf(*p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p->setStateInformation(c.block.empty() ? nullptr : c.block.data(), int(c.block.size()));
    expectSettings(*p, before);
  }
  const auto valid = stateBlock(2, 1, good, 1, 2, 44);
  // A null pointer with a plausible size must be turned away before any byte is read.
  p->setStateInformation(nullptr, 44);
  expectSettings(*p, before);
  // The same base block loads without its altered field, so the rejections above came from that
  // field and not from the rest.
  p->setStateInformation(valid.data(), 44);
  expectSettings(*p, {1, {10, 20, 30, 40, 50, -12}, true, 2});
}

}  // namespace
}  // namespace vorn
