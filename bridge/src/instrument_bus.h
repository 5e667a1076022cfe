// One instrument's bus: gain, optional low-pass, compressor, trim, the
// instrument's effect chain and the delay that aligns its latency with the
// slowest instrument. Built on the host thread with the engine; the frame
// step and the reset run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "dsp/src/biquad.h"
#include "dsp/src/chain/mod.h"
#include "dsp/src/compressor.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/sample_pair.h"
#include "instrument/src/compile/bus.h"

namespace vorn {

struct InstrumentBus {
  std::uint64_t lowpass = 0;  // 1 when the bus head has a low-pass
  double lowpass_hz = 0.0;
  double gain = 1.0;
  double trim = 1.0;
  std::array<float, 5> compressor_settings{};  // threshold dB, knee dB, ratio, attack s, release s
  std::uint64_t lowpass_on = 0;                // 1 when the coefficients were designed
  BiquadChannel lowpass_left;
  BiquadChannel lowpass_right;
  std::vector<SamplePair> ring;  // latency alignment; its length is this bus's extra delay
  Compressor compressor;
  Chain chain;
  std::uint64_t ring_pos = 0;
};

// Designs the low-pass (q 1, 0 dB) and builds the compressor; the chain is
// taken over. Fails with the designer's or the compressor's code.
EngineResult<InstrumentBus> instrument_bus_new(const BusHeadSpec& head, double sample_rate,
                                               Chain chain);

// The bus's own latency: the compressor's look-ahead plus the chain's.
std::uint64_t instrument_bus_latency(const InstrumentBus& bus) noexcept;

// Sizes the ring so the bus reaches `common` samples; common must not be
// below the bus's own latency.
void instrument_bus_align(InstrumentBus& bus, std::uint64_t common);

// Gain, low-pass, compressor, trim, chain and the alignment delay for one
// frame; the result is not clamped.
SamplePair instrument_bus_frame(InstrumentBus& bus, SamplePair in, const KeySignals& keys) noexcept;

// n frames in place, bit for bit n calls of instrument_bus_frame: the first
// frame sees `first`, the others `rest`.
void instrument_bus_block(InstrumentBus& bus, float* left, float* right, std::uint32_t n,
                          const KeySignals& first, const KeySignals& rest) noexcept;

// Clears the low-pass, compressor, chain and ring state; settings stay.
void instrument_bus_reset(InstrumentBus& bus) noexcept;

}  // namespace vorn
