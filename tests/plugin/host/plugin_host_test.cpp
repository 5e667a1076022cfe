// Loads the built VST3 bundle through JUCE's VST3 hosting, as a host does, and
// checks what a host sees and hears of the plug-in. The bundle's path is
// compiled in. The tests that need sound skip while engine_new answers null.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bridge/src/engine_interface.h"
#include "tests/dsp/pitch_measure.h"

namespace juce {
// JUCE's own step of its message loop (its run loop calls it), declared in no header.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace {

// Delivers what reached this, the host's message thread.
void dispatchPendingMessages() {
  while (juce::dispatchNextMessageOnSystemQueue(true)) {
  }
}

// The plug-in's wrapper tells the host of a new latency from its own message
// thread, and the host takes it on its message thread: wait (at most 10 s)
// until the host has been told, as a host's message loop would be.
int latencyOnceToldBy(juce::AudioPluginInstance& plugin, int want) {
  for (int i = 0; i < 1000 && plugin.getLatencySamples() != want; ++i) {
    dispatchPendingMessages();
    juce::Thread::sleep(10);
  }
  return plugin.getLatencySamples();
}

void check(bool ok, const juce::String& what) {
  if (!ok) ADD_FAILURE() << what.toRawUTF8();
}

template <class A, class B>
void checkEqual(const A& actual, const B& expected, const juce::String& what) {
  check(actual == expected,
        what + ": got '" + juce::String(actual) + "', want '" + juce::String(expected) + "'");
}

void checkNear(double actual, double expected, double tolerance, const juce::String& what) {
  check(std::fabs(actual - expected) <= tolerance,
        what + ": got " + juce::String(actual, 6) + ", want " + juce::String(expected, 6));
}

// The plug-in's own parameters, without the MIDI CC and bypass parameters that
// JUCE's VST3 wrapper adds.
std::vector<juce::AudioProcessorParameter*> ownParameters(juce::AudioPluginInstance& plugin) {
  std::vector<juce::AudioProcessorParameter*> out;
  for (auto* param : plugin.getParameters()) {
    const auto name = param->getName(100);
    if (name.startsWith("MIDI CC") || name == "Bypass") continue;
    out.push_back(param);
  }
  return out;
}

void render(juce::AudioPluginInstance& plugin, const juce::MidiBuffer& events,
            juce::AudioBuffer<float>& buffer) {
  juce::MidiBuffer midi(events);
  plugin.processBlock(buffer, midi);
}

void setParam(juce::AudioProcessorParameter* param, float normalised) {
  param->beginChangeGesture();
  param->setValueNotifyingHost(normalised);
  param->endChangeGesture();
}

// The processor's block inside the host's state: the IComponent stream.
std::unique_ptr<juce::XmlElement> stateXml(const juce::MemoryBlock& state) {
  return juce::AudioProcessor::getXmlFromBinary(state.getData(), int(state.getSize()));
}

// The latency of an engine built at a rate, or 0 when engine_new answers null.
std::uint32_t engineLatencyAt(double rate) {
  vorn::Engine* engine = vorn::engine_new(rate);
  const std::uint32_t latency = vorn::engine_latency(engine);
  vorn::engine_free(engine);
  return engine ? latency : 0;
}

#define SKIP_WITHOUT_ENGINE(rate)                                                                 \
  if (vorn::Engine* probe = vorn::engine_new(rate)) {                                             \
    vorn::engine_free(probe);                                                                     \
  } else {                                                                                        \
    GTEST_SKIP() << "engine_new answers null at " << (rate) << " Hz: not every stock instrument " \
                 << "builds yet, so the plug-in makes no sound";                                  \
  }

// One MIDI message at a sample of the whole run.
struct Timed {
  int at;
  juce::MidiMessage message;
};

// Both channels of a rendered run.
struct Take {
  std::vector<float> left, right;
};

// Renders `total` samples in blocks of `block` (the last one shorter), each
// event in the block that holds its sample, at its offset there.
Take renderRun(juce::AudioPluginInstance& plugin, int total, int block,
               const std::vector<Timed>& events) {
  Take run{std::vector<float>(size_t(total)), std::vector<float>(size_t(total))};
  juce::AudioBuffer<float> buffer(2, block);
  for (int start = 0; start < total; start += block) {
    const int n = std::min(block, total - start);
    buffer.setSize(2, n, false, false, true);
    buffer.clear();
    juce::MidiBuffer midi;
    for (const auto& e : events)
      if (e.at >= start && e.at < start + n) midi.addEvent(e.message, e.at - start);
    plugin.processBlock(buffer, midi);
    std::copy_n(buffer.getReadPointer(0), n, run.left.begin() + start);
    std::copy_n(buffer.getReadPointer(1), n, run.right.begin() + start);
  }
  return run;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

float peak(const Take& run) {
  float loudest = 0.0f;
  for (size_t i = 0; i < run.left.size(); ++i)
    loudest = std::max({loudest, std::fabs(run.left[i]), std::fabs(run.right[i])});
  return loudest;
}

bool allFinite(const Take& run) {
  return std::all_of(run.left.begin(), run.left.end(), [](float v) { return std::isfinite(v); }) &&
         std::all_of(run.right.begin(), run.right.end(), [](float v) { return std::isfinite(v); });
}

// A fresh instance of the bundle's one class for each use, each with its own
// engine, torn down before the format manager.
class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    formats.addFormat(new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> found;
    formats.getFormat(0)->findAllTypesForFile(found, juce::String::fromUTF8(VORN_BUNDLE_PATH));
    ASSERT_EQ(found.size(), 1);
    desc = *found[0];
  }

  // An instance playing `instrument`, prepared at a rate for blocks up to `maxBlock`.
  std::unique_ptr<juce::AudioPluginInstance> open(int instrument, double rate, int maxBlock) {
    juce::String error;
    auto plugin = formats.createPluginInstance(desc, rate, maxBlock, error);
    EXPECT_NE(plugin, nullptr) << error;
    if (!plugin) return plugin;
    setParam(ownParameters(*plugin)[0], float(instrument) / float(vorn::instrument_count() - 1));
    prepare(*plugin, rate, maxBlock);
    return plugin;
  }

  // JUCE's VST3 hosting skips a prepare at the rate and block size it already
  // holds, so they are not set beforehand.
  static void prepare(juce::AudioPluginInstance& plugin, double rate, int maxBlock) {
    plugin.prepareToPlay(rate, maxBlock);
    latencyOnceToldBy(plugin, int(engineLatencyAt(rate)));
  }

  juce::AudioPluginFormatManager formats;
  juce::PluginDescription desc;
};

// Pitch of the left channel over [from, to) s, searched within a fifth of `near`.
double pitchOf(const Take& run, double rate, double from, double to, double near) {
  return vorn::test::autocorrelation_hz(run.left, rate, size_t(from * rate), size_t(to * rate),
                                        size_t(rate / (near * 1.5)), size_t(rate / (near / 1.5)));
}

// The period over 0.2..0.6 s within 5 cents of `want`, and real energy at
// `want` itself: a run at the wrong rate an octave up has a period twice as
// long inside the search too, but nothing at the fundamental.
void expectPitch(const Take& run, double rate, double want, const char* what) {
  const double hz = pitchOf(run, rate, 0.2, 0.6, want);
  EXPECT_NEAR(vorn::test::cents_between(hz, want), 0.0, 5.0)
      << what << " at " << rate << ": " << hz << " Hz";
  const size_t from = size_t(0.2 * rate), to = size_t(0.6 * rate);
  EXPECT_GE(vorn::test::tone_level(run.left, want, rate, from, to), 0.15 * rms(run.left, from, to))
      << what << " at " << rate << ": little energy at " << want << " Hz";
}

TEST_F(PluginHost, LoadsTheBundle) {
  const juce::String bundlePath = juce::String::fromUTF8(VORN_BUNDLE_PATH);
  const std::uint32_t latency48k = engineLatencyAt(48000.0);
  juce::AudioPluginFormatManager formats;
  formats.addFormat(new juce::VST3PluginFormat());
  auto* vst3 = formats.getFormat(0);

  juce::OwnedArray<juce::PluginDescription> found;
  vst3->findAllTypesForFile(found, bundlePath);
  checkEqual(found.size(), 1, "plug-in classes in the bundle");
  if (found.isEmpty()) return;
  const auto& desc = *found[0];
  checkEqual(desc.name, juce::String("VORN Instruments"), "name");
  checkEqual(desc.manufacturerName, juce::String("Pelvaro"), "vendor");
  checkEqual(desc.version, juce::String("0.1.1"), "version");
  checkEqual(desc.category, juce::String("Instrument|Synth"), "category");
  check(desc.isInstrument, "described as an instrument");
  checkEqual(desc.numInputChannels, 0, "input channels");
  checkEqual(desc.numOutputChannels, 2, "output channels");

  juce::String error;
  auto plugin = formats.createPluginInstance(desc, 48000.0, 512, error);
  check(plugin != nullptr, "instance created: " + error);
  if (!plugin) return;

  checkEqual(plugin->getName(), juce::String("VORN Instruments"), "instance name");
  checkEqual(plugin->getBusCount(true), 0, "input buses");
  checkEqual(plugin->getBusCount(false), 1, "output buses");
  if (auto* bus = plugin->getBus(false, 0)) {
    checkEqual(bus->getName(), juce::String("Output"), "output bus name");
    check(bus->getCurrentLayout() == juce::AudioChannelSet::stereo(), "output bus is stereo");
  }
  check(plugin->acceptsMidi(), "accepts MIDI");
  check(!plugin->producesMidi(), "produces no MIDI");

  struct Param {
    const char* name;
    float normalisedDefault;
    const char* text;
  };
  const Param expected[] = {
      {"Instrument", 0.0f, "Piano"}, {"Pad X", 0.5f, nullptr},     {"Pad Y", 0.5f, nullptr},
      {"Control 1", 0.5f, nullptr},  {"Control 2", 0.5f, nullptr}, {"Control 3", 0.5f, nullptr},
      {"Output", 0.9f, "-6.0"},
  };
  const auto params = ownParameters(*plugin);
  checkEqual(int(params.size()), 7, "own parameters");
  if (params.size() != 7) return;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& e = expected[i];
    checkEqual(params[i]->getName(100), juce::String(e.name),
               "parameter " + juce::String(int(i)) + " name");
    checkNear(params[i]->getDefaultValue(), e.normalisedDefault, 1e-6,
              juce::String(e.name) + " default");
    checkNear(params[i]->getValue(), e.normalisedDefault, 1e-6, juce::String(e.name) + " value");
    if (e.text)
      checkEqual(params[i]->getCurrentValueAsText(), juce::String(e.text),
                 juce::String(e.name) + " text");
  }

  plugin->setRateAndBufferSizeDetails(48000.0, 512);
  plugin->prepareToPlay(48000.0, 512);
  checkEqual(latencyOnceToldBy(*plugin, int(latency48k)), int(latency48k),
             "latency (0 without an engine)");
  checkNear(plugin->getTailLengthSeconds(), 12.0, 1e-3, "tail seconds");

  // Without an engine a note-on block is silence, whatever the buffer held;
  // with one it sounds.
  juce::AudioBuffer<float> buffer(2, 512);
  for (int c = 0; c < 2; ++c)
    juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.5f, 512);
  juce::MidiBuffer notes;
  notes.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(100)), 0);
  notes.addEvent(juce::MidiMessage::noteOn(1, 64, juce::uint8(100)), 100);
  render(*plugin, notes, buffer);
  float loudest = 0.0f;
  for (int c = 0; c < 2; ++c) loudest = std::max(loudest, buffer.getMagnitude(c, 0, 512));
  // The engine's latency delays the notes past the first block.
  for (int b = 0; b < 4 && latency48k > 0; ++b) {
    render(*plugin, {}, buffer);
    for (int c = 0; c < 2; ++c) loudest = std::max(loudest, buffer.getMagnitude(c, 0, 512));
  }
  if (latency48k == 0)
    checkEqual(loudest, 0.0f, "largest sample of a note-on block without an engine");
  else
    check(loudest > 1e-3f, "a note-on block sounds: largest sample " + juce::String(loudest));

  // State round trip through the host.
  setParam(params[0], 5.0f / 10.0f);   // instrument 5
  setParam(params[1], 0.75f);          // pad X +50 %
  setParam(params[6], 40.0f / 60.0f);  // output -20 dB
  render(*plugin, {}, buffer);
  const float saved[3] = {params[0]->getValue(), params[1]->getValue(), params[6]->getValue()};
  checkNear(saved[0], 0.5, 1e-6, "instrument set by the host");
  juce::MemoryBlock state;
  plugin->getStateInformation(state);

  setParam(params[0], 0.0f);
  setParam(params[1], 0.5f);
  setParam(params[6], 0.9f);
  render(*plugin, {}, buffer);
  checkNear(params[0]->getValue(), 0.0, 1e-6, "instrument changed before restoring");
  plugin->setStateInformation(state.getData(), int(state.getSize()));
  checkNear(params[0]->getValue(), saved[0], 1e-6, "instrument restored");
  checkNear(params[1]->getValue(), saved[1], 1e-6, "pad X restored");
  checkNear(params[6]->getValue(), saved[2], 1e-6, "output restored");

  // The same state with an output of -61 dB is refused as a whole.
  auto xml = stateXml(state);
  auto* component = xml ? xml->getChildByName("IComponent") : nullptr;
  check(component != nullptr, "host state holds the processor's block");
  if (!component) return;
  juce::MemoryBlock block;
  block.fromBase64Encoding(component->getAllSubText());
  check(block.getSize() >= 44, "processor block size");
  if (block.getSize() < 44) return;
  checkEqual(int(juce::ByteOrder::littleEndianInt(block.getData())), 0x56525831, "state magic");
  const float bad = -61.0f;
  block.copyFrom(&bad, 32, 4);
  const int badInstrument = 2;
  block.copyFrom(&badInstrument, 8, 4);
  component->deleteAllTextElements();
  component->addTextElement(block.toBase64Encoding());
  juce::MemoryBlock rejected;
  juce::AudioProcessor::copyXmlToBinary(*xml, rejected);

  setParam(params[0], 0.3f);
  render(*plugin, {}, buffer);
  const float before = params[0]->getValue();
  plugin->setStateInformation(rejected.getData(), int(rejected.getSize()));
  checkNear(params[0]->getValue(), before, 1e-6, "instrument after a rejected state");
  checkNear(params[1]->getValue(), saved[1], 1e-6, "pad X after a rejected state");
  checkNear(params[6]->getValue(), saved[2], 1e-6, "output after a rejected state");

  plugin->releaseResources();
  // Teardown order matters: the instance before the format manager.
  plugin.reset();
}

// Every instrument plays A4 through the host at both rates, at its pitch where
// it has one: the organ's 16' bar sounds the octave below, and the bells'
// partials are inharmonic, so they are only heard.
TEST_F(PluginHost, ANotePlaysAtItsPitchAt44100And96000) {
  SKIP_WITHOUT_ENGINE(44100.0);
  SKIP_WITHOUT_ENGINE(96000.0);
  const double expected[] = {440.0, 440.0, 440.0, 220.0, 440.0, 0.0,
                             440.0, 440.0, 440.0, 440.0, 440.0};
  ASSERT_EQ(std::size(expected), size_t(vorn::instrument_count()));
  for (double rate : {44100.0, 96000.0}) {
    for (int instrument = 0; instrument < int(vorn::instrument_count()); ++instrument) {
      const char* name = vorn::instrument_name(std::uint32_t(instrument));
      auto plugin = open(instrument, rate, 512);
      ASSERT_NE(plugin, nullptr);
      const Take run = renderRun(*plugin, int(0.6 * rate), 512,
                                 {{0, juce::MidiMessage::noteOn(1, 69, juce::uint8(100))}});
      plugin->releaseResources();
      EXPECT_TRUE(allFinite(run)) << name << " at " << rate;
      EXPECT_LE(peak(run), 1.0f) << name << " at " << rate << " stays within full scale";
      EXPECT_GT(rms(run.left, size_t(0.1 * rate), size_t(0.6 * rate)), 1e-3)
          << name << " at " << rate;
      const double want = expected[instrument];
      if (want > 0.0) expectPitch(run, rate, want, name);
    }
  }
}

// CC 64 in the host's MIDI buffer reaches the plug-in as VST3 parameter
// changes and back as MIDI: a key released under the pedal keeps sounding
// until the pedal lifts.
TEST_F(PluginHost, SustainPedalInTheHostsMidiHoldsAReleasedNote) {
  SKIP_WITHOUT_ENGINE(48000.0);
  const double rate = 48000.0;
  for (int instrument : {0, 3}) {
    const char* name = vorn::instrument_name(std::uint32_t(instrument));
    for (int pedal = 0; pedal < 2; ++pedal) {
      auto plugin = open(instrument, rate, 512);
      ASSERT_NE(plugin, nullptr);
      std::vector<Timed> events = {{0, juce::MidiMessage::noteOn(1, 60, juce::uint8(100))},
                                   {int(0.3 * rate), juce::MidiMessage::noteOff(1, 60)}};
      if (pedal) {
        events.push_back({int(0.1 * rate), juce::MidiMessage::controllerEvent(1, 64, 127)});
        events.push_back({int(1.0 * rate), juce::MidiMessage::controllerEvent(1, 64, 0)});
      }
      const Take run = renderRun(*plugin, int(2.0 * rate), 512, events);
      const double before = rms(run.left, size_t(0.2 * rate), size_t(0.3 * rate));
      const double after = rms(run.left, size_t(0.8 * rate), size_t(1.0 * rate));
      const double lifted = rms(run.left, size_t(1.8 * rate), size_t(2.0 * rate));
      if (pedal) {
        EXPECT_GE(after, 0.4 * before) << name << ": the pedal holds the released key";
        EXPECT_LE(lifted, 0.05 * after) << name << ": lifting the pedal releases it";
      } else {
        EXPECT_LE(after, 0.15 * before) << name << ": without the pedal the key is released";
      }
      plugin->releaseResources();
    }
  }
}

// With constant controls the block size changes nothing: blocks of 1, 7 and
// 511 samples and of the prepared maximum give the audio of one long render.
TEST_F(PluginHost, BlockSizesGiveTheAudioOfOneLongRender) {
  SKIP_WITHOUT_ENGINE(48000.0);
  const double rate = 48000.0;
  const int total = 24000, maxBlock = 4096;
  const std::vector<Timed> events = {
      {0, juce::MidiMessage::noteOn(1, 60, juce::uint8(90))},
      {333, juce::MidiMessage::noteOn(1, 64, juce::uint8(70))},
      {5000, juce::MidiMessage::noteOff(1, 60)},
      {9001, juce::MidiMessage::noteOn(1, 67, juce::uint8(110))},
      {15111, juce::MidiMessage::noteOff(1, 64)},
      {18000, juce::MidiMessage::noteOff(1, 67)},
  };
  for (int instrument = 0; instrument < int(vorn::instrument_count()); ++instrument) {
    const char* name = vorn::instrument_name(std::uint32_t(instrument));
    auto whole = open(instrument, rate, total);
    ASSERT_NE(whole, nullptr);
    const Take reference = renderRun(*whole, total, total, events);
    whole.reset();
    EXPECT_GT(rms(reference.left, 0, size_t(total)), 1e-3) << name;
    for (int block : {1, 7, 511, maxBlock}) {
      auto plugin = open(instrument, rate, maxBlock);
      ASSERT_NE(plugin, nullptr);
      const Take run = renderRun(*plugin, total, block, events);
      plugin.reset();
      float worst = 0.0f;
      int at = -1;
      for (int i = 0; i < total; ++i) {
        const float d = std::max(std::fabs(run.left[size_t(i)] - reference.left[size_t(i)]),
                                 std::fabs(run.right[size_t(i)] - reference.right[size_t(i)]));
        if (d > worst) worst = d, at = i;
      }
      EXPECT_LE(worst, 1e-6f) << name << ", blocks of " << block
                              << ": first largest difference at sample " << at;
    }
  }
}

// A second prepare at another rate, without a release between, rebuilds the
// engine at the new rate: the note keeps its pitch and the host learns the new
// latency.
TEST_F(PluginHost, ASecondPrepareAtAnotherRatePlaysAtTheNewRate) {
  SKIP_WITHOUT_ENGINE(96000.0);
  const std::uint32_t latency48k = engineLatencyAt(48000.0), latency96k = engineLatencyAt(96000.0);
  ASSERT_NE(latency48k, latency96k);
  auto plugin = open(2, 48000.0, 512);  // the electric piano: one clear pitch
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(latencyOnceToldBy(*plugin, int(latency48k)), int(latency48k));
  const auto note = std::vector<Timed>{{0, juce::MidiMessage::noteOn(1, 69, juce::uint8(100))}};
  const Take first = renderRun(*plugin, 28800, 512, note);
  plugin->prepareToPlay(96000.0, 512);
  EXPECT_EQ(latencyOnceToldBy(*plugin, int(latency96k)), int(latency96k));
  const Take second = renderRun(*plugin, 57600, 512, note);
  EXPECT_GT(rms(second.left, 9600, 57600), 1e-3);
  expectPitch(first, 48000.0, 440.0, "at 48000 Hz");
  expectPitch(second, 96000.0, 440.0, "prepared again at 96000 Hz");
  plugin->releaseResources();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = 0;
  {
    juce::ScopedJuceInitialiser_GUI juce;
    status = RUN_ALL_TESTS();
  }
  return status;
}
