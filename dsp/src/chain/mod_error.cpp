/*
 * Builds chain errors and turns them into text. The three makers start from a default
 * ChainBuildError and fill only what their code needs; chain_build_error_message later picks the
 * wording by code and reads the matching fields. An error whose fields were left unset still gives
 * a message, but with the defaults in it, such as block 0.
 */
#include "dsp/src/chain/mod_error.h"

#include <utility>

namespace vorn {

std::string chain_build_error_message(const ChainBuildError& e) {
  using C = ChainBuildErrorCode;
  switch (e.code) {
    case C::UnsupportedRate: return "chains run at 8-384 kHz";
    case C::TooManyBlocks: return "a chain holds at most " + std::to_string(kChainMaxBlocks) + " blocks";
    case C::EqBandCount: return "an EQ holds 1-" + std::to_string(kEqMaxBands) + " bands";
    case C::WrongValueCount: return "block " + std::to_string(e.block) + " has the wrong number of values";
    case C::ValueOutOfRange:
      return "block " + std::to_string(e.block) + " parameter " + std::to_string(e.param) +
             " is not finite or out of range";
    case C::KeyTrackTooHigh:
      return "key track " + std::to_string(e.track) + " is not below " + std::to_string(kKeyTrackCount);
    case C::SecondTrackKey: return "a chain listens to at most one track key";
    case C::StringResonanceRange:
      return "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys";
    case C::UnknownParameter: return "unknown parameter";
    case C::OversamplingFactor: return "oversampling is 1, 2 or 4";
    // For these two codes the stored text is the whole message, so it must be filled in when the
    // error is made.
    case C::ImpulseRejected:
    case C::BlockOptionRejected: return e.text;
    case C::DspFailure: return std::string(engine_error_message(e.engine_error));
  }
  // Reached only when code holds a value outside the enumerators.
  return e.text;
}

ChainBuildError chain_error(ChainBuildErrorCode code) {
  ChainBuildError e;
  e.code = code;
  return e;
}

ChainBuildError chain_error_text(ChainBuildErrorCode code, std::string text) {
  ChainBuildError e;
  e.code = code;
  e.text = std::move(text);
  return e;
}

ChainBuildError chain_error_dsp(EngineError error) {
  ChainBuildError e;
  e.code = ChainBuildErrorCode::DspFailure;
  e.engine_error = error;
  return e;
}

}  // namespace vorn
