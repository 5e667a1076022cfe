// The host-facing processor. Host thread: construction, prepareToPlay,
// releaseResources and the state functions. Audio thread: processBlock and
// reset; the audio path allocates nothing and takes no lock. The window thread
// touches only the public atomics below and the table functions.
#pragma once
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "bridge/src/engine_interface.h"

namespace vorn {

// Engine value 0..1 that a control's percent offset gives for an instrument;
// 0 % is the instrument's default exactly, -100 % reaches 0 and +100 % reaches 1.
float effectiveControlValue(int instrument, int control, float offset);

// Text of the output level: "Mute" at or below -60 dB, else one decimal.
juce::String outputValueToText(float value, int maximumLength);
// Parses an edited output level; anything that is not a finite level at or
// below 0 dB gives back `current`, so the edit changes nothing.
float outputTextToValue(const juce::String& text, float current);

class VornProcessor : public juce::AudioProcessor {
 public:
  VornProcessor();
  ~VornProcessor() override;

  const juce::String getName() const override;
  void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
  void releaseResources() override;
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
  using AudioProcessor::processBlock;
  double getTailLengthSeconds() const override;
  bool acceptsMidi() const override;
  bool producesMidi() const override;
  void reset() override;
  juce::AudioProcessorEditor* createEditor() override;
  bool hasEditor() const override;
  int getNumPrograms() override;
  int getCurrentProgram() override;
  void setCurrentProgram(int index) override;
  const juce::String getProgramName(int index) override;
  void changeProgramName(int index, const juce::String& newName) override;
  void getStateInformation(juce::MemoryBlock& destData) override;
  void setStateInformation(const void* data, int sizeInBytes) override;
  bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

  // One three-byte MIDI message: display bookkeeping, then the engine.
  void handleMidiForDisplay(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);

  // The engine built by the last successful prepareToPlay, or null.
  Engine* engine() const { return engineHandle.get(); }
  // Instrument index last handed to the engine (-1 before the first prepare).
  int getCurrentInstrument() const { return currentInstrument; }
  // Audition key the engine is sounding (-1 none).
  int getUiNoteSounding() const { return uiNoteSounding; }

  juce::AudioParameterChoice* instrumentParam = nullptr;
  std::array<juce::AudioParameterFloat*, 5> controlParams{};  // padX, padY, knob1, knob2, knob3
  juce::AudioParameterFloat* outputParam = nullptr;
  std::atomic<bool> constellationShown{true};
  std::atomic<std::int32_t> constellationStyle{0};

 private:
  struct EngineDeleter {
    void operator()(Engine* engine) const { engine_free(engine); }
  };
  std::unique_ptr<Engine, EngineDeleter> engineHandle;
  juce::SmoothedValue<float> outputGain;
  std::int32_t currentInstrument = -1;
  std::int32_t uiNoteSounding = -1;
  bool wasPlaying = false;

 public:
  std::atomic<bool> engineUnavailable{false};
  std::atomic<float> outputPeak{0.0f};
  // Written by the window: the audition key 0..127 while pressed, -1 otherwise.
  std::atomic<std::int32_t> uiNoteRequested{-1};
  // Per key: 1 while it sounds. Display only, hence relaxed.
  std::array<std::atomic<std::uint8_t>, 128> keyHeld{};
  // Per key: bits 7 and up count strikes, bits 0..6 hold the last velocity.
  std::array<std::atomic<std::uint32_t>, 128> keyCounter{};

 private:
  void clearKeyHeld();
  float outputGainTarget() const;
  void strike(std::uint8_t key, std::uint8_t velocity);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VornProcessor)
};

}  // namespace vorn
