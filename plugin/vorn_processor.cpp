/*
 * Drives one engine from host blocks of MIDI and publishes key and level data to the window
 * through atomics. prepareToPlay builds the engine, and without one processBlock gives silence.
 * Each block handles a transport stop first, then hands over the instrument, the controls and the
 * audition note, renders in pieces between MIDI events, and last applies gain and the limit. The
 * parameters hold the instrument, control and level values, and the state functions save and
 * restore them with the two constellation settings.
 */
#include "plugin/vorn_processor.h"
#include "plugin/editor.h"

#include <cmath>
#include <cstring>

namespace vorn {
namespace {

constexpr std::uint8_t kAuditionVelocity = 88;
// Stored low byte first, so a saved state begins with the bytes 31 58 52 56.
constexpr std::uint32_t kStateMagic = 0x56525831;  // "VRX1"
// Magic, version, instrument and six floats make 9 x 4 = 36 bytes; version 2 adds the shown flag
// and the style for 44.
constexpr int kStateV1Size = 36;
constexpr int kStateV2Size = 44;

juce::NormalisableRange<float> percentRange() { return {-100.0f, 100.0f, 0.1f, 1.0f}; }

// Built byte by byte, so the result depends neither on the alignment of p nor on the machine's
// byte order; it matches the little-endian writeInt and writeFloat.
std::uint32_t readU32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

float readF32(const std::uint8_t* p) {
  const std::uint32_t bits = readU32(p);
  float f;
  // Copies the bits, since reading an integer through a float pointer would be undefined.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

float effectiveControlValue(int instrument, int control, float offset) {
  // Negative indices wrap to huge ones, which the table answers with 0.5.
  const float d = control_default(static_cast<std::uint32_t>(instrument), static_cast<std::uint32_t>(control));
  const float u = offset * 0.01f;
  // With the default at 0 or 1 one side has no room to scale, so the offset is added directly:
  // default 0 at +50 % gives 0.5, and at -50 % stays 0.
  if (d <= 0.0f || d >= 1.0f) return juce::jlimit(0.0f, 1.0f, d + u);
  // Each side is scaled by its own room: default 0.3 gives 0.15 at -50 % and 0.65 at +50 %.
  return offset < 0.0f ? d + u * d : d + u * (1.0f - d);
}

juce::String outputValueToText(float value, int) {
  if (value <= -60.0f) return "Mute";
  return juce::String(value, 1);
}

float outputTextToValue(const juce::String& input, float current) {
  juce::String text = input.trim();
  if (text.endsWithIgnoreCase("db")) text = text.dropLastCharacters(2).trimEnd();
  if (text.equalsIgnoreCase("Mute") || text.equalsIgnoreCase("-inf") ||
      text == juce::String(juce::CharPointer_UTF8("-\xe2\x88\x9e")))
    return -60.0f;

  // getFloatValue would accept a number followed by other text, so the form is checked first: one
  // optional sign, at least one digit, at most one point. "-6.5 dB" passes as -6.5, while "1e3"
  // and "--3" keep the current value.
  juce::String body = text;
  if (body.startsWithChar('-') || body.startsWithChar('+')) body = body.substring(1);
  const bool isNumber = body.containsAnyOf("0123456789") && body.containsOnly("0123456789.") &&
                        body.indexOfChar('.') == body.lastIndexOfChar('.');
  if (!isNumber) return current;
  const float value = text.getFloatValue();
  // A level above 0 is refused, but one below the range is clamped: "6" changes nothing and "-80"
  // becomes -60.
  if (!std::isfinite(value) || value > 0.0f) return current;
  return std::max(value, -60.0f);
}

VornProcessor::VornProcessor()
    : AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
  juce::StringArray names;
  // Names are added in table order, so the choice index is also the engine's instrument index.
  for (std::uint32_t i = 0; i < instrument_count(); ++i) names.add(juce::String::fromUTF8(instrument_name(i)));
  auto instrument = std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{"instrument", 1},
                                                                 "Instrument", names, 0);
  // The raw pointer stays for quick access; addParameter takes ownership, and the processor base
  // deletes the parameter.
  instrumentParam = instrument.get();
  addParameter(instrument.release());

  // The order fixes the control index used for the defaults, the engine call and the saved state.
  const char* ids[5] = {"padX", "padY", "knob1", "knob2", "knob3"};
  const char* labels[5] = {"Pad X", "Pad Y", "Control 1", "Control 2", "Control 3"};
  for (int c = 0; c < 5; ++c) {
    auto param = std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{ids[c], 1}, labels[c], percentRange(), 0.0f,
        juce::AudioParameterFloatAttributes().withLabel("%"));
    controlParams[size_t(c)] = param.get();
    addParameter(param.release());
  }

  auto output = std::make_unique<juce::AudioParameterFloat>(
      juce::ParameterID{"output", 1}, "Output", juce::NormalisableRange<float>(-60.0f, 0.0f, 0.1f, 1.0f), -6.0f,
      juce::AudioParameterFloatAttributes()
          .withLabel("dB")
          .withStringFromValueFunction(outputValueToText)
          .withValueFromStringFunction(
              [this](const juce::String& text) { return outputTextToValue(text, outputParam->get()); }));
  outputParam = output.get();
  addParameter(output.release());

  for (auto& counter : keyCounter) counter.store(0);
  clearKeyHeld();
}

VornProcessor::~VornProcessor() { engineHandle.reset(); }

const juce::String VornProcessor::getName() const { return "VORN Instruments"; }

void VornProcessor::clearKeyHeld() {
  for (auto& held : keyHeld) held.store(0, std::memory_order_relaxed);
}

float VornProcessor::outputGainTarget() const {
  const float db = outputParam->get();
  // The bottom of the range gives exactly 0 instead of 0.001, so "Mute" is true silence; -6 dB
  // gives about 0.501.
  return db > -60.0f ? std::pow(10.0f, db * 0.05f) : 0.0f;
}

void VornProcessor::strike(std::uint8_t key, std::uint8_t velocity) {
  // Changes on every strike, so the window sees a repeat of the same velocity.
  const std::uint32_t old = keyCounter[key].load(std::memory_order_relaxed);
  // Adds one to the count and replaces the velocity: 484 (count 3, velocity 100) struck at 88
  // becomes 600 (count 4, velocity 88). Velocity must fit in seven bits or it would spill into the
  // count. The separate load and store rely on a single writing thread.
  keyCounter[key].store(((old + 128u) & ~127u) | velocity, std::memory_order_relaxed);
  keyHeld[key].store(1, std::memory_order_relaxed);
}

void VornProcessor::prepareToPlay(double sampleRate, int) {
  // Frees the old engine before the new one is built, so two never exist at once.
  engineHandle.reset();
  engineHandle.reset(engine_new(sampleRate));
  Engine* engine = engineHandle.get();
  engineUnavailable.store(engine == nullptr);

  clearKeyHeld();
  // uiNoteRequested is left alone, so an audition key still pressed is struck again in the first
  // block.
  uiNoteSounding = -1;
  wasPlaying = false;
  currentInstrument = instrumentParam->getIndex();

  setLatencySamples(engine ? static_cast<int>(engine_latency(engine)) : 0);
  if (!engine) return;
  // Needed here because processBlock sends the instrument only when it differs from
  // currentInstrument.
  engine_set_instrument(engine, static_cast<std::uint32_t>(currentInstrument));

  // Rounded down: 529 samples at 44.1 kHz, 576 at 48 kHz.
  outputGain.reset(static_cast<int>(std::floor(sampleRate * 0.012)));
  // Starts at the wanted level, without a ramp from an older gain.
  outputGain.setCurrentAndTargetValue(outputGainTarget());
}

void VornProcessor::releaseResources() {
  engineHandle.reset();
  clearKeyHeld();
  uiNoteSounding = -1;
  // Drops the request as well, unlike prepareToPlay, so a later start does not strike an old
  // audition note.
  uiNoteRequested.store(-1);
}

void VornProcessor::reset() {
  if (Engine* engine = engineHandle.get()) engine_all_notes_off(engine);
  wasPlaying = false;
  uiNoteSounding = -1;
  uiNoteRequested.store(-1);
  clearKeyHeld();
  outputPeak.store(0.0f);
}

void VornProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
  juce::ScopedNoDenormals noDenormals;
  const int n = buffer.getNumSamples();
  Engine* engine = engineHandle.get();

  // The code below writes to exactly two channels, so any other layout gets silence and its events
  // are dropped.
  if (!engine || buffer.getNumChannels() != 2) {
    if (!buffer.hasBeenCleared()) buffer.clear();
    midi.clear();
    return;
  }

  if (auto* playHead = getPlayHead()) {
    if (const auto position = playHead->getPosition()) {
      const bool playing = position->getIsPlaying();
      // Acts only on the change from playing to stopped, so keys can still be played while the
      // transport stands still.
      if (wasPlaying && !playing) {
        engine_all_notes_off(engine);
        uiNoteSounding = -1;
        uiNoteRequested.store(-1);
        clearKeyHeld();
        outputPeak.store(0.0f);
      }
      wasPlaying = playing;
    }
  }

  const int instrument = instrumentParam->getIndex();
  if (instrument != currentInstrument) {
    currentInstrument = instrument;
    engine_set_instrument(engine, static_cast<std::uint32_t>(instrument));
    clearKeyHeld();
    // A still requested audition note is struck again on the new instrument.
    uiNoteSounding = -1;
  }

  float v[5];
  // Recomputed each block because the same offset gives a different value when the instrument's
  // defaults differ.
  for (int c = 0; c < 5; ++c) v[c] = effectiveControlValue(instrument, c, controlParams[size_t(c)]->get());
  engine_set_controls(engine, v[0], v[1], v[2], v[3], v[4]);

  outputGain.setTargetValue(outputGainTarget());

  // Read once, so a change by the window during this block is handled whole in the next one.
  const std::int32_t requested = uiNoteRequested.load();
  if (requested != uiNoteSounding) {
    if (uiNoteSounding >= 0 && uiNoteSounding <= 127) {
      keyHeld[size_t(uiNoteSounding)].store(0, std::memory_order_relaxed);
      // The low nibble F puts audition notes on MIDI channel 16. Going from key 60 to 64 sends the
      // off for 60 before the on for 64.
      engine_midi(engine, 0x8F, static_cast<std::uint8_t>(uiNoteSounding), 0);
    }
    if (requested >= 0 && requested <= 127) {
      strike(static_cast<std::uint8_t>(requested), kAuditionVelocity);
      engine_midi(engine, 0x9F, static_cast<std::uint8_t>(requested), kAuditionVelocity);
    }
    // Stored even when out of range, so the same request is not handled again every block.
    uiNoteSounding = requested;
  }

  float* left = buffer.getWritePointer(0);
  float* right = buffer.getWritePointer(1);
  int rendered = 0;
  // Rendering is split at each event so it takes effect on its exact sample.
  for (const auto event : midi) {
    // Passes on three-byte channel messages only; program changes, channel pressure and system
    // messages are skipped.
    if (event.numBytes != 3 || event.data[0] >= 0xF0) continue;
    // Clamped so that a position outside the block cannot make the engine write past the buffer.
    // With 512 samples and events at 100, 100 and 300, the pieces are 100, 200 and 212 samples
    // long.
    const int pos = juce::jlimit(0, n, event.samplePosition);
    if (pos > rendered) {
      engine_render(engine, left + rendered, right + rendered, static_cast<std::uint32_t>(pos - rendered));
      rendered = pos;
    }
    handleMidiForDisplay(event.data[0], event.data[1], event.data[2]);
  }
  midi.clear();
  if (rendered < n) engine_render(engine, left + rendered, right + rendered, static_cast<std::uint32_t>(n - rendered));

  float peak = 0.0f;
  for (int i = 0; i < n; ++i) {
    // Taken once per sample, so both channels share the same point of the gain ramp.
    const float g = outputGain.getNextValue();
    // A NaN or infinite sample becomes 0, since clamping would not remove a NaN. The limit comes
    // after the gain, so the peak below is at most 0.98.
    const float l = std::isfinite(left[i]) ? juce::jlimit(-0.98f, 0.98f, g * left[i]) : 0.0f;
    const float r = std::isfinite(right[i]) ? juce::jlimit(-0.98f, 0.98f, g * right[i]) : 0.0f;
    left[i] = l;
    right[i] = r;
    peak = std::max(peak, std::max(std::fabs(l), std::fabs(r)));
  }
  // Keeps the highest peak, so a quiet block does not hide a short loud one before it.
  if (peak > outputPeak.load()) outputPeak.store(peak);
}

void VornProcessor::handleMidiForDisplay(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  // Keeps the key index inside the 128-entry arrays; such a message does not reach the engine
  // either.
  if (data1 > 127 || data2 > 127) return;
  // Drops the channel, so the same key on different channels shares one display entry.
  const std::uint8_t kind = status & 0xF0;
  if (kind == 0x80) {
    keyHeld[data1].store(0, std::memory_order_relaxed);
  } else if (kind == 0x90) {
    // A note-on with velocity 0 is a note-off in MIDI.
    if (data2 > 0)
      strike(data1, data2);
    else
      keyHeld[data1].store(0, std::memory_order_relaxed);
  } else if (kind == 0xB0 && (data1 == 120 || data1 == 123)) {
    // Controllers 120 and 123 are all sound off and all notes off.
    clearKeyHeld();
  }
  engine_midi(engineHandle.get(), status, data1, data2);
}

double VornProcessor::getTailLengthSeconds() const { return 12.0; }
bool VornProcessor::acceptsMidi() const { return true; }
bool VornProcessor::producesMidi() const { return false; }

juce::AudioProcessorEditor* VornProcessor::createEditor() { return new Editor(*this); }
bool VornProcessor::hasEditor() const { return true; }

int VornProcessor::getNumPrograms() { return 1; }
int VornProcessor::getCurrentProgram() { return 0; }
void VornProcessor::setCurrentProgram(int) {}
const juce::String VornProcessor::getProgramName(int) { return {}; }
void VornProcessor::changeProgramName(int, const juce::String&) {}

bool VornProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
  // No input and stereo output, matching the two-channel check in processBlock.
  return layouts.getMainInputChannelSet().isDisabled() &&
         layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void VornProcessor::getStateInformation(juce::MemoryBlock& destData) {
  // Replaces the old contents, and the block is trimmed to what was written when the stream is
  // destroyed. The write order must match the offsets in setStateInformation.
  juce::MemoryOutputStream out(destData, false);
  out.writeInt(static_cast<int>(kStateMagic));
  out.writeInt(2);
  out.writeInt(instrumentParam->getIndex());
  for (auto* param : controlParams) out.writeFloat(param->get());
  out.writeFloat(outputParam->get());
  out.writeInt(constellationShown.load() ? 1 : 0);
  out.writeInt(constellationStyle.load());
}

void VornProcessor::setStateInformation(const void* data, int sizeInBytes) {
  // Everything is checked before anything is stored, so a rejected state changes nothing. The
  // exact size check comes first because the later reads rely on it.
  if (data == nullptr || (sizeInBytes != kStateV1Size && sizeInBytes != kStateV2Size)) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (readU32(p) != kStateMagic) return;
  const std::uint32_t version = readU32(p + 4);
  if (!((version == 1 && sizeInBytes == kStateV1Size) || (version == 2 && sizeInBytes == kStateV2Size))) return;
  const auto index = static_cast<std::int32_t>(readU32(p + 8));
  if (index < 0 || index >= static_cast<std::int32_t>(instrument_count())) return;

  float values[6];
  for (int k = 0; k < 6; ++k) {
    values[k] = readF32(p + 12 + 4 * k);
    // Must precede the range checks, where a NaN would compare false and pass.
    if (!std::isfinite(values[k])) return;
  }
  for (int k = 0; k < 5; ++k)
    if (std::fabs(values[k]) > 100.0f) return;
  if (values[5] < -60.0f || values[5] > 0.0f) return;

  // Version 1 has neither field, so it loads as shown with style 0.
  std::uint32_t shown = 1, style = 0;
  if (version == 2) {
    shown = readU32(p + 36);
    style = readU32(p + 40);
    if (style > 5 || shown > 1) return;
  }

  constellationShown.store(shown != 0);
  constellationStyle.store(static_cast<std::int32_t>(style));
  // Assigning through the parameter also tells the host about a changed value; the next
  // processBlock reads it.
  for (int k = 0; k < 5; ++k) *controlParams[size_t(k)] = values[k];
  *outputParam = values[5];
  *instrumentParam = index;
}

}  // namespace vorn

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new vorn::VornProcessor(); }
