/*
 * Carries one instrument's stereo signal through a fixed series of stages, one frame at a time or
 * a block in place, with the same result. Construction designs the filter and compressor;
 * instrument_bus_align then sizes the delay ring, which needs the finished compressor and chain to
 * know their latency. Filter, compressor, chain and ring keep state from frame to frame, so both
 * render paths must use the same stage order and float rounding.
 */
#include "bridge/src/instrument_bus.h"

#include <algorithm>

namespace vorn {

EngineResult<InstrumentBus> instrument_bus_new(const BusHeadSpec& head, double sample_rate,
                                               Chain chain) {
  InstrumentBus bus;
  bus.lowpass = head.lowpass ? 1 : 0;
  bus.lowpass_hz = head.lowpass.value_or(0.0);
  bus.gain = head.gain;
  bus.trim = head.trim;
  bus.compressor_settings = head.compressor;
  if (head.lowpass) {
    const auto design =
        voice_biquad_design(FilterShape::Lowpass, sample_rate, *head.lowpass, 1.0, 0.0);
    if (!design.ok()) return engine_fail<InstrumentBus>(design.error());
    biquad_channel_set(bus.lowpass_left, design.value);
    biquad_channel_set(bus.lowpass_right, design.value);
    bus.lowpass_on = 1;
  }
  const auto& c = head.compressor;
  auto compressor = compressor_new(sample_rate, CompressorSettings{c[0], c[1], c[2], c[3], c[4]});
  if (!compressor.ok()) return engine_fail<InstrumentBus>(compressor.error());
  bus.compressor = compressor.value;
  // The chain is moved in only once both fallible steps have passed; after an earlier return it
  // simply dies with the parameter.
  bus.chain = std::move(chain);
  return engine_ok(std::move(bus));
}

std::uint64_t instrument_bus_latency(const InstrumentBus& bus) noexcept {
  return bus.compressor.lookahead + chain_latency(bus.chain);
}

void instrument_bus_align(InstrumentBus& bus, std::uint64_t common) {
  // The subtraction is unsigned, so a common below the bus's own latency would wrap to a huge
  // length. With common 100 and an own latency of 64 the ring gets 36 silent pairs; equal values
  // leave it empty, and rendering skips it.
  bus.ring.assign(common - instrument_bus_latency(bus), SamplePair{});
  bus.ring_pos = 0;
}

namespace {

// The filter state stays in double while the output is rounded to float; both render paths call
// this, which keeps their rounding alike.
float lowpass_step(BiquadChannel& ch, float x) noexcept {
  return static_cast<float>(biquad_channel_process(ch, static_cast<double>(x)));
}

}  // namespace

SamplePair instrument_bus_frame(InstrumentBus& bus, SamplePair in,
                                const KeySignals& keys) noexcept {
  const float gain = static_cast<float>(bus.gain);
  const float trim = static_cast<float>(bus.trim);
  float x = in.left * gain;
  float y = in.right * gain;
  if (bus.lowpass_on) {
    x = lowpass_step(bus.lowpass_left, x);
    y = lowpass_step(bus.lowpass_right, y);
  }
  SamplePair p = compressor_process(bus.compressor, x, y);
  p.left *= trim;
  p.right *= trim;
  p = chain_process(bus.chain, p, keys);
  if (!bus.ring.empty()) {
    // The oldest pair is read before its slot is overwritten, so the delay is the full ring
    // length: with 3 slots, a pair stored at frame 0 leaves at frame 3.
    const SamplePair out = bus.ring[bus.ring_pos];
    bus.ring[bus.ring_pos] = p;
    bus.ring_pos = bus.ring_pos + 1 == bus.ring.size() ? 0 : bus.ring_pos + 1;
    p = out;
  }
  return p;
}

void instrument_bus_block(InstrumentBus& bus, float* left, float* right, std::uint32_t n,
                          const KeySignals& first, const KeySignals& rest) noexcept {
  const float gain = static_cast<float>(bus.gain);
  const float trim = static_cast<float>(bus.trim);
  for (std::uint32_t k = 0; k < n; ++k) {
    left[k] *= gain;
    right[k] *= gain;
  }
  if (bus.lowpass_on) {
    for (std::uint32_t k = 0; k < n; ++k) {
      left[k] = lowpass_step(bus.lowpass_left, left[k]);
      right[k] = lowpass_step(bus.lowpass_right, right[k]);
    }
  }
  // Gain, filter and compressor can each run over the whole block because no later stage feeds
  // back into them.
  compressor_process_block(bus.compressor, left, right, n);
  for (std::uint32_t k = 0; k < n; ++k) {
    SamplePair p{left[k] * trim, right[k] * trim};
    p = chain_process(bus.chain, p, k == 0 ? first : rest);
    if (!bus.ring.empty()) {
      const SamplePair out = bus.ring[bus.ring_pos];
      bus.ring[bus.ring_pos] = p;
      bus.ring_pos = bus.ring_pos + 1 == bus.ring.size() ? 0 : bus.ring_pos + 1;
      p = out;
    }
    left[k] = p.left;
    right[k] = p.right;
  }
}

void instrument_bus_reset(InstrumentBus& bus) noexcept {
  compressor_reset(bus.compressor);
  if (bus.lowpass_on) {
    for (BiquadChannel* ch : {&bus.lowpass_left, &bus.lowpass_right})
      ch->x1 = ch->x2 = ch->y1 = ch->y2 = 0.0;
  }
  chain_reset(bus.chain);
  // Only the contents are zeroed; the length has to stay, or the bus would lose its alignment.
  std::fill(bus.ring.begin(), bus.ring.end(), SamplePair{});
  bus.ring_pos = 0;
}

}  // namespace vorn
