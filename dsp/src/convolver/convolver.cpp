/*
 * Convolves a stereo stream with a long response without added delay by splitting the response by
 * distance from its start. The first 128 taps are summed directly for each sample; later parts run
 * as FFT products over input blocks, whose results are added ahead of time into a shared output
 * ring. convolver_new lays out stages and buffers, and convolver_process joins the head sum with
 * the ring slot due now. Timing hangs on one sample clock, which a reset must zero together with
 * each stage's block fill.
 */
#include "dsp/src/convolver/convolver.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn {
namespace {

struct StageRow {
  uint64_t block, offset, end;  // covers offset .. end - 1
};

// Each offset is at least its block length, so a block's first output is due only after its last
// input has come in. Blocks are multiples of 128, so each one ends on a 128-sample tick.
constexpr StageRow kStages[] = {{128, 128, 256},
                                {256, 256, 512},
                                {512, 512, 1024},
                                {1024, 1024, 4096},
                                {2048, 4096, kConvolverMaxLength}};

// acc += a * b over n complex values, written out so it vectorises.
void multiply_add(Complex32* acc, const Complex32* a, const Complex32* b, uint64_t n) noexcept {
  auto* o = reinterpret_cast<float*>(acc);
  const auto* x = reinterpret_cast<const float*>(a);
  const auto* y = reinterpret_cast<const float*>(b);
  for (uint64_t i = 0; i < 2 * n; i += 2) {
    const float xr = x[i], xi = x[i + 1], yr = y[i], yi = y[i + 1];
    o[i] += xr * yr - xi * yi;
    o[i + 1] += xr * yi + xi * yr;
  }
}

float channel(const SamplePair& p, int ch) noexcept { return ch == 0 ? p.left : p.right; }
float& channel(SamplePair& p, int ch) noexcept { return ch == 0 ? p.left : p.right; }

void clear_state(ConvolverStageState& s) noexcept {
  std::fill_n(s.history.data.get(), s.history.size, Complex32{});
  std::fill(s.active.begin(), s.active.end(), uint8_t{0});
  std::fill_n(s.accumulator.data.get(), s.accumulator.size, Complex32{});
  s.slot = s.fill = 0;
  s.block_flags = {false, false};
  s.last_slot = s.progress = s.output_base = 0;
  // 2 means no block is pending. A 256-sample stage meets its first tick at clock 127, before it
  // has a full block, and must skip it.
  s.accumulated = {2, 0};
}

}  // namespace

// Success shows only in response being set; error keeps its default either way.
ImpulseResponseResult impulse_response_new(double sample_rate, std::vector<float> left,
                                           std::optional<std::vector<float>> right) {
  ImpulseResponseResult r;
  const auto finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  if (!(std::isfinite(sample_rate) && sample_rate >= 8000.0 && sample_rate <= 384000.0)) return r;
  if (left.empty() || left.size() > kConvolverMaxLength || !finite(left)) return r;
  if (right && (right->size() != left.size() || !finite(*right))) return r;
  ImpulseResponse ir;
  ir.sample_rate = static_cast<float>(sample_rate);
  ir.channels = right ? 2 : 1;
  ir.pairs.resize(left.size());
  for (size_t i = 0; i < left.size(); ++i) ir.pairs[i] = {left[i], right ? (*right)[i] : left[i]};
  r.response = std::move(ir);
  return r;
}

ConvolverResult convolver_new(const ImpulseResponse& response) {
  ConvolverResult result;
  auto c = std::make_unique<Convolver>();
  const uint64_t n = response.pairs.size();
  c->head_len = std::min<uint64_t>(n, kConvolverHead);
  for (uint64_t i = 0; i < c->head_len; ++i) {
    c->head[i] = response.pairs[i];
    c->head_active[0] = c->head_active[0] || response.pairs[i].left != 0.0f;
    c->head_active[1] = c->head_active[1] || response.pairs[i].right != 0.0f;
  }
  const uint8_t channels = response.channels == 2 ? 2 : 1;
  uint64_t longest = 0;
  for (const StageRow& row : kStages) {
    // A response of 300 samples uses the head, one segment for 128 to 255 and one for 256 to 299,
    // and stops at the 512 row.
    if (n <= row.offset) break;
    const uint64_t end = std::min(n, row.end);
    bool any = false;
    for (uint64_t i = row.offset; i < end && !any; ++i)
      any = response.pairs[i].left != 0.0f || response.pairs[i].right != 0.0f;
    // A silent range gets no stage, but a later range may still hold sound.
    if (!any) continue;
    ConvolverStage st;
    st.block = row.block;
    st.offset = row.offset;
    st.segments = (end - row.offset + row.block - 1) / row.block;
    st.spectrum_channels = channels;
    const uint64_t size = 2 * row.block;
    st.fft = fft_pair_new(size);
    if (!st.fft.forward) {
      result.error = EngineError::Capacity;
      return result;
    }
    st.spectra = complex_buffer_new(channels * st.segments * size);
    if (!st.spectra.data) {
      result.error = EngineError::Capacity;
      return result;
    }
    for (uint8_t ch = 0; ch < channels; ++ch) {
      for (uint64_t j = 0; j < st.segments; ++j) {
        Complex32* seg = st.spectra.data.get() + (ch * st.segments + j) * size;
        const uint64_t first = row.offset + j * row.block;
        for (uint64_t k = 0; k < row.block && first + k < end; ++k)
          seg[k] = {channel(response.pairs[first + k], ch), 0.0f};
        fft_forward(st.fft, seg);
        for (uint64_t k = 0; k < size; ++k) {
          // The transform pair's scale factor is folded in here, so the process step can add
          // inverse results unscaled.
          seg[k] = {seg[k].real() / static_cast<float>(size),
                    seg[k].imag() / static_cast<float>(size)};
          // Finite samples can still overflow when the transform sums them.
          if (!std::isfinite(seg[k].real()) || !std::isfinite(seg[k].imag())) {
            result.error = EngineError::InvalidParameter;
            return result;
          }
        }
      }
    }
    longest = std::max(longest, row.offset + size);
    c->stages.push_back(std::move(st));
  }
  // A power of two lets the clock be masked into a slot, and the length exceeds how far ahead a
  // stage writes, so no result wraps onto a slot still to be read. A longest reach of 384 gives
  // 512 slots.
  c->ring_len = c->stages.empty() ? 1 : std::bit_ceil(longest + 1);
  for (const ConvolverStage& st : c->stages) {
    ConvolverStageState s;
    const uint64_t size = 2 * st.block;
    // The input is stereo even for a mono response, so history has two channels. The extra slot
    // takes the incoming block while products still read the older ones.
    s.history = complex_buffer_new(2 * (st.segments + 1) * size);
    s.accumulator = complex_buffer_new(2 * size);
    if (!s.history.data || !s.accumulator.data) {
      result.error = EngineError::Capacity;
      return result;
    }
    s.active.assign(2 * (st.segments + 1), 0);
    c->states.push_back(std::move(s));
  }
  c->ring.assign(c->ring_len, SamplePair{});
  result.convolver = std::move(c);
  return result;
}

SamplePair convolver_process(Convolver& c, SamplePair x) noexcept {
  const uint64_t t = c.clock;
  c.history[t & (kConvolverHead - 1)] = x;
  SamplePair s{};
  for (int ch = 0; ch < 2; ++ch) {
    if (!c.head_active[ch]) continue;
    double sum = 0.0;
    for (uint64_t i = 0; i < c.head_len; ++i)
      sum += double(channel(c.head[i], ch)) *
             double(channel(c.history[(t - i) & (kConvolverHead - 1)], ch));
    channel(s, ch) = static_cast<float>(sum);
  }
  const uint64_t ring_mask = c.ring_len - 1;
  const SamplePair r = c.ring[t & ring_mask];
  c.ring[t & ring_mask] = {};

  for (size_t k = 0; k < c.stages.size(); ++k) {
    const ConvolverStage& st = c.stages[k];
    ConvolverStageState& ss = c.states[k];
    const uint64_t size = 2 * st.block, slots = st.segments + 1;
    Complex32* hist = ss.history.data.get();
    if (ss.fill == 0) {
      for (int ch = 0; ch < 2; ++ch) {
        // The slot may still hold an old block's spectrum. Its second half must be zero so that
        // the product gives a linear, not a circular, convolution.
        std::fill_n(hist + (ch * slots + ss.slot) * size, size, Complex32{});
        ss.active[ch * slots + ss.slot] = 0;
      }
      ss.block_flags = {false, false};
    }
    for (int ch = 0; ch < 2; ++ch) {
      const float v = channel(x, ch);
      hist[(ch * slots + ss.slot) * size + ss.fill] = {v, 0.0f};
      if (v != 0.0f) ss.block_flags[ch] = true;
    }
    if (++ss.fill == st.block) {
      for (int ch = 0; ch < 2; ++ch) {
        ss.active[ch * slots + ss.slot] = ss.block_flags[ch] ? 1 : 0;
        // A silent block costs neither a transform nor any products.
        if (ss.block_flags[ch]) {
          fft_forward(st.fft, hist + (ch * slots + ss.slot) * size);
          ++c.transforms;
        }
      }
      std::fill_n(ss.accumulator.data.get(), 2 * size, Complex32{});
      ss.last_slot = ss.slot;
      ss.progress = 0;
      // Output starts at the block's first input time plus the stage's offset. For block 128
      // ending at clock 127 that is 128, the very next sample; for block 2048 ending at 2047 it is
      // 4096.
      ss.output_base = t + 1 - st.block + st.offset;
      ss.accumulated = {0, 0};
      ss.slot = (ss.slot + 1) % slots;
      ss.fill = 0;
    }
    if ((t & 127) == 127 && ss.accumulated[0] != 2) {
      // Where output is due at once, all segments run in this tick. The 2048 stage has 2048
      // samples in hand and spreads its work over up to 16 ticks: 510 segments go 32 at a time,
      // done before the next block ends.
      const uint64_t chunk =
          st.offset < size ? st.segments : (st.segments + st.block / 128 - 1) / (st.block / 128);
      const uint64_t stop = std::min(ss.progress + chunk, st.segments);
      for (uint64_t j = ss.progress; j < stop; ++j) {
        // Segment j meets the input block j blocks before the newest, stepping back around the
        // slots: with 4 slots, last_slot 1 and j 2 give slot 3.
        const uint64_t d = (ss.last_slot + slots - j % slots) % slots;
        for (int ch = 0; ch < 2; ++ch) {
          if (!ss.active[ch * slots + d]) continue;
          const uint64_t sc = st.spectrum_channels == 2 ? uint64_t(ch) : 0;
          multiply_add(ss.accumulator.data.get() + ch * size, hist + (ch * slots + d) * size,
                       st.spectra.data.get() + (sc * st.segments + j) * size, size);
          ss.accumulated[ch] = 1;
        }
      }
      ss.progress = stop;
      if (ss.progress == st.segments) {
        for (int ch = 0; ch < 2; ++ch) {
          if (ss.accumulated[ch] != 1) continue;
          Complex32* acc = ss.accumulator.data.get() + ch * size;
          fft_inverse(st.fft, acc);
          ++c.transforms;
          for (uint64_t i = 0; i < size; ++i)
            channel(c.ring[(ss.output_base + i) & ring_mask], ch) += acc[i].real();
        }
        // Set after both channels are handled, as the left entry is the pending mark for the pair.
        ss.accumulated[0] = 2;
      }
    }
  }
  ++c.clock;
  return {s.left + r.left, s.right + r.right};
}

void convolver_reset(Convolver& c) noexcept {
  c.history = {};
  std::fill(c.ring.begin(), c.ring.end(), SamplePair{});
  c.clock = 0;
  for (ConvolverStageState& s : c.states) clear_state(s);
}

}  // namespace vorn
