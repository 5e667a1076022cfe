// One real processor over the real engine, driven from three threads the way a
// host drives it: the audio thread renders blocks of random lengths with random
// MIDI and parameter automation, a host thread saves and restores the state,
// and the window thread (the message thread) ticks the editor and presses
// audition keys. Built with ThreadSanitizer, which stops the run at the first
// race. The threads run for a fixed amount of work, not for a time.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>

#include "bridge/src/stock_instruments.h"
#include "plugin/editor.h"
#include "plugin/vorn_processor.h"

namespace vorn {
namespace {

constexpr int kMaxBlock = 512;
constexpr int kBlocks = 200;      // audio blocks at the least
constexpr int kHostRounds = 40;   // state saves and restores at the least
constexpr int kWindowTicks = 12;  // editor ticks at the least (each draws the star field)

// A few random events for one block: notes, the pedal, the mod wheel, pitch
// bend, now and then all notes off.
void randomMidi(std::mt19937& rng, int n, juce::MidiBuffer& midi) {
  midi.clear();
  const int events = static_cast<int>(rng() % 4);
  for (int e = 0; e < events; ++e) {
    const int at = static_cast<int>(rng() % static_cast<unsigned>(n));
    const int channel = 1 + static_cast<int>(rng() % 2);
    const int key = 36 + static_cast<int>(rng() % 61);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        midi.addEvent(juce::MidiMessage::noteOn(channel, key, juce::uint8(1 + rng() % 127)), at);
        break;
      case 3:
      case 4:
        midi.addEvent(juce::MidiMessage::noteOff(channel, key), at);
        break;
      case 5:
        midi.addEvent(juce::MidiMessage::controllerEvent(channel, 64, rng() % 2 ? 127 : 0), at);
        break;
      case 6:
        midi.addEvent(juce::MidiMessage::pitchWheel(channel, static_cast<int>(rng() % 16384)), at);
        break;
      default:
        midi.addEvent(rng() % 4 ? juce::MidiMessage::controllerEvent(channel, 1,
                                                                     static_cast<int>(rng() % 128))
                                : juce::MidiMessage::allNotesOff(channel),
                      at);
        break;
    }
  }
}

TEST(Stress, AudioHostAndWindowThreadsShareOneProcessor) {
  juce::ScopedJuceInitialiser_GUI juce;
  VornProcessor processor;
  processor.prepareToPlay(48000.0, kMaxBlock);
  if (processor.engine() == nullptr)
    GTEST_SKIP() << "engine_new answers null at 48 kHz: not every stock instrument builds yet";
  auto editor = std::make_unique<Editor>(processor);

  std::atomic<int> started{0};
  std::atomic<int> hostRounds{0};
  std::atomic<int> windowTicks{0};
  std::atomic<bool> audioDone{false};
  int blocks = 0;
  int nonFinite = 0;

  std::thread audio([&] {
    std::mt19937 rng(2101);
    juce::AudioBuffer<float> buffer(2, kMaxBlock);
    juce::MidiBuffer midi;
    const auto params = processor.getParameters();
    ++started;
    while (started.load() < 3) std::this_thread::yield();
    while (blocks < kBlocks || hostRounds.load() < kHostRounds ||
           windowTicks.load() < kWindowTicks) {
      const int n = 1 + static_cast<int>(rng() % kMaxBlock);
      // Automation arrives with the block, as a host's does; the instrument
      // switches now and then.
      if (rng() % 3 == 0) {
        const int k = static_cast<int>(rng() % static_cast<unsigned>(params.size()));
        if (k != 0 || rng() % 8 == 0)
          params[k]->setValueNotifyingHost(static_cast<float>(rng() % 1001) * 0.001f);
      }
      randomMidi(rng, n, midi);
      buffer.setSize(2, n, false, false, true);
      processor.processBlock(buffer, midi);
      for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
          if (!std::isfinite(buffer.getSample(c, i))) ++nonFinite;
      ++blocks;
    }
    audioDone = true;
  });

  std::thread host([&] {
    std::mt19937 rng(2102);
    ++started;
    while (started.load() < 3) std::this_thread::yield();
    while (!audioDone.load()) {
      juce::MemoryBlock state;
      processor.getStateInformation(state);
      // Restore either what was saved or a state with another instrument.
      if (rng() % 2 == 0 && state.getSize() >= 12) {
        const int instrument = static_cast<int>(rng() % instrument_count());
        state.copyFrom(&instrument, 8, 4);
      }
      processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
      ++hostRounds;
    }
  });

  // This thread is the message thread: the editor lives here.
  std::mt19937 rng(2103);
  ++started;
  while (started.load() < 3) std::this_thread::yield();
  while (!audioDone.load()) {
    editor->tick(0.04f);
    const int r = static_cast<int>(rng() % 40);
    processor.uiNoteRequested.store(r < 25 ? 48 + r : -1);
    ++windowTicks;
  }

  audio.join();
  host.join();
  editor.reset();
  EXPECT_EQ(nonFinite, 0);
  EXPECT_GE(blocks, kBlocks);
  processor.releaseResources();
}

}  // namespace
}  // namespace vorn
