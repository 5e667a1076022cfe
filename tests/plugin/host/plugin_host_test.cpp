// Loads the built VST3 bundle through JUCE's VST3 hosting, as a host does, and
// checks what a host sees of the plug-in. Usage: vorn_plugin_host_test <bundle>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Failed checks are counted instead of ending the run, and main turns the count into the exit
// code.
int failures = 0;

void check(bool ok, const juce::String& what) {
  if (!ok) {
    ++failures;
    std::printf("FAIL: %s\n", what.toRawUTF8());
  }
}

// Both values must be comparable with == and convertible to juce::String for the message, which is
// why callers wrap text literals in juce::String.
template <class A, class B>
void checkEqual(const A& actual, const B& expected, const juce::String& what) {
  check(actual == expected, what + ": got '" + juce::String(actual) + "', want '" + juce::String(expected) + "'");
}

// A NaN fails here too, because its comparison with the tolerance is false.
void checkNear(double actual, double expected, double tolerance, const juce::String& what) {
  check(std::fabs(actual - expected) <= tolerance,
        what + ": got " + juce::String(actual, 6) + ", want " + juce::String(expected, 6));
}

// The plug-in's own parameters, without the MIDI CC and bypass parameters that
// JUCE's VST3 wrapper adds.
std::vector<juce::AudioProcessorParameter*> ownParameters(juce::AudioPluginInstance& plugin) {
  // The pointers still belong to the plug-in and are valid only as long as it lives.
  std::vector<juce::AudioProcessorParameter*> out;
  for (auto* param : plugin.getParameters()) {
    const auto name = param->getName(100);
    if (name.startsWith("MIDI CC") || name == "Bypass") continue;
    out.push_back(param);
  }
  return out;
}

void render(juce::AudioPluginInstance& plugin, const juce::MidiBuffer& events, juce::AudioBuffer<float>& buffer) {
  // processBlock takes a MIDI buffer it may change, so it gets a copy and the caller's events stay
  // intact.
  juce::MidiBuffer midi(events);
  plugin.processBlock(buffer, midi);
}

// The value is wrapped in a gesture, as when a user moves a control.
void setParam(juce::AudioProcessorParameter* param, float normalised) {
  param->beginChangeGesture();
  param->setValueNotifyingHost(normalised);
  param->endChangeGesture();
}

// The processor's block inside the host's state: the IComponent stream.
std::unique_ptr<juce::XmlElement> stateXml(const juce::MemoryBlock& state) {
  // Gives null when the data is not JUCE's binary XML, so callers check before use.
  return juce::AudioProcessor::getXmlFromBinary(state.getData(), int(state.getSize()));
}

// Runs in order on a single instance, with later steps building on the parameter values left by
// earlier ones. It returns early where going on would mean using a null pointer or reading past an
// array.
void runChecks(const juce::String& bundlePath) {
  juce::AudioPluginFormatManager formats;
  // The manager takes ownership of the format.
  formats.addFormat(new juce::VST3PluginFormat());
  auto* vst3 = formats.getFormat(0);

  juce::OwnedArray<juce::PluginDescription> found;
  vst3->findAllTypesForFile(found, bundlePath);
  checkEqual(found.size(), 1, "plug-in classes in the bundle");
  if (found.isEmpty()) return;
  // Refers into found, which therefore has to stay alive while desc is used.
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

  struct Param { const char* name; float normalisedDefault; const char* text; };
  // Defaults are in the host's 0 to 1 range. Pad and controls rest in the middle at 0.5, their
  // zero offset. Output spans -60 to 0 dB, so 0.9 is -60 + 54 = -6 dB. A null text is not
  // compared.
  const Param expected[] = {
      {"Instrument", 0.0f, "Piano"}, {"Pad X", 0.5f, nullptr},    {"Pad Y", 0.5f, nullptr},
      {"Control 1", 0.5f, nullptr},  {"Control 2", 0.5f, nullptr}, {"Control 3", 0.5f, nullptr},
      {"Output", 0.9f, "-6.0"},
  };
  const auto params = ownParameters(*plugin);
  checkEqual(int(params.size()), 7, "own parameters");
  // The loop below indexes expected by parameter number, so any other count has to stop here.
  if (params.size() != 7) return;
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& e = expected[i];
    checkEqual(params[i]->getName(100), juce::String(e.name), "parameter " + juce::String(int(i)) + " name");
    checkNear(params[i]->getDefaultValue(), e.normalisedDefault, 1e-6, juce::String(e.name) + " default");
    checkNear(params[i]->getValue(), e.normalisedDefault, 1e-6, juce::String(e.name) + " value");
    if (e.text) checkEqual(params[i]->getCurrentValueAsText(), juce::String(e.text), juce::String(e.name) + " text");
  }

  plugin->setRateAndBufferSizeDetails(48000.0, 512);
  plugin->prepareToPlay(48000.0, 512);
  check(plugin->getLatencySamples() >= 0, "latency");
  checkNear(plugin->getTailLengthSeconds(), 12.0, 1e-3, "tail seconds");

  // Every one of the eleven instruments sounds: a C4 and an E4, half a
  // second, finite and within full scale; then they are let go.
  juce::AudioBuffer<float> buffer(2, 512);
  for (int instrument = 0; instrument < 11; ++instrument) {
    // Eleven choices lie evenly on 0 to 1, so the step is a tenth and instrument 10 lands on 1.0.
    setParam(params[0], float(instrument) / 10.0f);
    buffer.clear();
    // An empty block lets the new instrument take effect before the first note arrives.
    render(*plugin, {}, buffer);
    juce::MidiBuffer notes;
    notes.addEvent(juce::MidiMessage::noteOn(1, 60, juce::uint8(90)), 0);
    notes.addEvent(juce::MidiMessage::noteOn(1, 64, juce::uint8(90)), 100);
    float loudest = 0.0f;
    bool finite = true;
    // 48 blocks of 512 frames are 24576 frames, or 0.512 seconds at 48 kHz.
    for (int block = 0; block < 48; ++block) {
      buffer.clear();
      // The notes go in once, with the first block; sending them again would strike them 48 times.
      render(*plugin, block == 0 ? notes : juce::MidiBuffer(), buffer);
      for (int c = 0; c < 2; ++c) {
        loudest = std::max(loudest, buffer.getMagnitude(c, 0, 512));
        // Checked sample by sample because the peak can hide a NaN: std::max(loudest, NaN) keeps
        // loudest.
        for (int i = 0; i < 512; ++i) finite = finite && std::isfinite(buffer.getSample(c, i));
      }
    }
    const juce::String which = "instrument " + juce::String(instrument);
    check(finite, which + " renders finite samples");
    check(loudest > 1e-3f, which + " sounds: loudest " + juce::String(loudest, 6));
    check(loudest <= 1.0f, which + " stays within full scale: loudest " + juce::String(loudest, 6));
    juce::MidiBuffer off;
    off.addEvent(juce::MidiMessage::noteOff(1, 60), 0);
    off.addEvent(juce::MidiMessage::noteOff(1, 64), 0);
    buffer.clear();
    render(*plugin, off, buffer);
  }

  // State round trip through the host.
  setParam(params[0], 5.0f / 10.0f);                 // instrument 5
  setParam(params[1], 0.75f);                        // pad X +50 %
  setParam(params[6], 40.0f / 60.0f);                // output -20 dB
  // Passes the three changes through a block, so that the processor has them before its state is
  // taken.
  render(*plugin, {}, buffer);
  // Keeps what the plug-in reports, not what was sent, so rounding in a parameter cannot fail the
  // comparison after restoring.
  const float saved[3] = {params[0]->getValue(), params[1]->getValue(), params[6]->getValue()};
  checkNear(saved[0], 0.5, 1e-6, "instrument set by the host");
  juce::MemoryBlock state;
  plugin->getStateInformation(state);

  // Moves all three away from the saved values; otherwise a restore that did nothing would pass.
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
  // Reads JUCE's own text form, which is not standard base64, so the changed block has to be
  // written back with toBase64Encoding.
  block.fromBase64Encoding(component->getAllSubText());
  check(block.getSize() >= 44, "processor block size");
  // The edits below reach up to byte 36, and a shorter block would not hold the fields they
  // replace.
  if (block.getSize() < 44) return;
  checkEqual(int(juce::ByteOrder::littleEndianInt(block.getData())), 0x56525831, "state magic");
  const float bad = -61.0f;
  // Bytes 32 to 35 hold the output level, and -61 is just below the range's lower end of -60.
  block.copyFrom(&bad, 32, 4);
  const int badInstrument = 2;
  // Instrument 2 is valid in itself and differs from the current one. If the state were applied
  // field by field until the bad output was met, the parameter would move to 0.2.
  block.copyFrom(&badInstrument, 8, 4);
  component->deleteAllTextElements();
  component->addTextElement(block.toBase64Encoding());
  juce::MemoryBlock rejected;
  juce::AudioProcessor::copyXmlToBinary(*xml, rejected);

  // Selects instrument 3, which is neither the saved 5 nor the 2 in the altered block, so taking
  // over either one would show.
  setParam(params[0], 0.3f);
  render(*plugin, {}, buffer);
  const float before = params[0]->getValue();
  plugin->setStateInformation(rejected.getData(), int(rejected.getSize()));
  checkNear(params[0]->getValue(), before, 1e-6, "instrument after a rejected state");
  // Pad X and output were not touched since the good restore, so they must still have the saved
  // values.
  checkNear(params[1]->getValue(), saved[1], 1e-6, "pad X after a rejected state");
  checkNear(params[6]->getValue(), saved[2], 1e-6, "output after a rejected state");

  plugin->releaseResources();
  // Teardown order matters: the instance before the format manager.
  plugin.reset();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::printf("usage: %s <path to the .vst3 bundle>\n", argv[0]);
    // Exit code 2 marks wrong usage, apart from 1 for failed checks and 0 for success.
    return 2;
  }
  {
    // JUCE's message system has to exist before a plug-in is loaded. The inner scope shuts it down
    // after runChecks has released everything and before the result is printed.
    juce::ScopedJuceInitialiser_GUI juce;
    runChecks(juce::String::fromUTF8(argv[1]));
  }
  if (failures == 0) std::printf("plug-in host checks passed\n");
  return failures == 0 ? 0 : 1;
}
