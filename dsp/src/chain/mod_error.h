// How building or changing a chain fails. Plain values; the message is made
// only when a caller asks for it (build time, never the audio path).
#pragma once
#include <cstdint>
#include <string>

#include "dsp/src/engine_error.h"

namespace vorn {

enum class ChainBuildErrorCode : uint8_t {
  UnsupportedRate = 0,
  TooManyBlocks = 1,
  EqBandCount = 2,
  WrongValueCount = 3,
  ValueOutOfRange = 4,
  KeyTrackTooHigh = 5,
  SecondTrackKey = 6,
  StringResonanceRange = 7,
  UnknownParameter = 8,
  OversamplingFactor = 9,
  ImpulseRejected = 10,
  BlockOptionRejected = 11,
  DspFailure = 12,
};

// Status byte of chain_set_param for success.
inline constexpr uint8_t kChainStatusOk = 255;

inline constexpr uint64_t kChainMaxBlocks = 24;
inline constexpr uint64_t kEqMaxBands = 8;
inline constexpr uint64_t kKeyTrackCount = 8;

struct ChainBuildError {
  ChainBuildErrorCode code = ChainBuildErrorCode::UnsupportedRate;
  uint64_t block = 0;        // WrongValueCount, ValueOutOfRange
  uint64_t param = 0;        // ValueOutOfRange
  uint64_t track = 0;        // KeyTrackTooHigh
  EngineError engine_error = EngineError::InvalidParameter;  // DspFailure
  std::string text;  // ImpulseRejected, BlockOptionRejected: the message itself
};

std::string chain_build_error_message(const ChainBuildError& error);

ChainBuildError chain_error(ChainBuildErrorCode code);
ChainBuildError chain_error_text(ChainBuildErrorCode code, std::string text);
ChainBuildError chain_error_dsp(EngineError error);

}  // namespace vorn
