// Zero-latency stereo convolution with a mono or stereo response of up to
// 1,048,576 samples: a 128-tap direct head and up to five FFT stages whose
// blocks grow with their distance from the start of the response. Built (and
// the transforms planned) on the engine-building thread; processing and reset
// run on the audio thread and allocate nothing.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/src/convolver/fft.h"
#include "dsp/src/engine_error.h"
#include "dsp/src/sample_pair.h"

namespace vorn {

inline constexpr uint64_t kConvolverMaxLength = 1048576;
inline constexpr uint64_t kConvolverHead = 128;

struct ImpulseResponse {
  std::vector<SamplePair> pairs;  // right equals left for a mono response
  float sample_rate = 48000.0f;
  uint8_t channels = 1;
};

struct ConvolverStage {
  uint64_t block = 0;   // M; the transforms have 2M points
  uint64_t offset = 0;  // first response sample covered
  uint64_t segments = 0;
  FftPair fft;
  ComplexBuffer
      spectra;  // [channel][segment][2M], scaled by 1 / 2M; one channel for a mono response
  uint8_t spectrum_channels = 1;
};

struct ConvolverStageState {
  ComplexBuffer history;        // [channel][P + 1 slots][2M]
  std::vector<uint8_t> active;  // [channel][P + 1]
  ComplexBuffer accumulator;    // [channel][2M]
  uint64_t slot = 0;
  uint64_t fill = 0;
  std::array<bool, 2> block_flags{};
  uint64_t last_slot = 0;
  uint64_t progress = 0;
  uint64_t output_base = 0;
  std::array<uint8_t, 2> accumulated{2, 0};  // a left byte of 2: nothing pending
};

struct Convolver {
  std::vector<ConvolverStage> stages;
  std::array<SamplePair, kConvolverHead> head{};
  uint64_t head_len = 0;
  uint64_t ring_len = 1;
  std::array<bool, 2> head_active{};
  std::vector<ConvolverStageState> states;
  std::vector<SamplePair> ring;
  std::array<SamplePair, kConvolverHead> history{};
  uint64_t clock = 0;
  uint64_t transforms = 0;  // transforms run since construction, for tests and benchmarks
};

struct ImpulseResponseResult {
  std::optional<ImpulseResponse> response;
  EngineError error = EngineError::InvalidParameter;
};

// The rate within 8000..384000, 1..1,048,576 finite samples, a right channel
// of the same length; otherwise InvalidParameter.
ImpulseResponseResult impulse_response_new(double sample_rate, std::vector<float> left,
                                           std::optional<std::vector<float>> right);

struct ConvolverResult {
  std::unique_ptr<Convolver> convolver;  // null on failure
  EngineError error = EngineError::InvalidParameter;
};

ConvolverResult convolver_new(const ImpulseResponse& response);
SamplePair convolver_process(Convolver& convolver, SamplePair in) noexcept;
void convolver_reset(Convolver& convolver) noexcept;

}  // namespace vorn
