/*
 * Looks up an error code's fixed message and name in two tables indexed by the enum's numeric
 * value, and turns a status byte back into a code.
 */
#include "dsp/src/engine_error.h"

#include <array>

namespace vorn {
namespace {

// The order must follow EngineError: code 4, Capacity, reads entry 4. The same holds for kNames.
constexpr std::array<std::string_view, 9> kMessages = {
    "sample rate must be finite and positive",
    "voice parameters must be finite",
    "voice onset precedes the engine clock",
    "voice id already exists",
    "preallocated voice capacity exhausted",
    "unknown voice id",
    "output channels must have equal length",
    "instrument waveform tables must be prepared before starting a voice",
    "waveform preparation must occur before rendering starts",
};

constexpr std::array<std::string_view, 9> kNames = {
    "InvalidSampleRate", "InvalidParameter", "StartInPast",     "DuplicateVoice",        "Capacity",
    "UnknownVoice",      "UnequalChannels",  "NotPrepared",     "PreparationAfterStart",
};

}  // namespace

std::string_view engine_error_message(EngineError e) noexcept {
  const auto i = static_cast<size_t>(e);
  // EngineResult::error() on a successful result yields 255, which is no listed code; it gets an
  // empty view instead of a read past the table.
  return i < kMessages.size() ? kMessages[i] : std::string_view{};
}

std::string_view engine_error_name(EngineError e) noexcept {
  const auto i = static_cast<size_t>(e);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

std::optional<EngineError> engine_error_from_status(uint8_t status) noexcept {
  if (status < kMessages.size()) return static_cast<EngineError>(status);
  return std::nullopt;
}

}  // namespace vorn
