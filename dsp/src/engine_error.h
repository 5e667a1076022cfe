// The voice engine's error vocabulary: nine codes with fixed messages, and the
// status byte (255 = success) that bare-status operations return. Pure values;
// safe on any thread, nothing allocates.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vorn {

enum class EngineError : uint8_t {
  InvalidSampleRate = 0,
  InvalidParameter = 1,
  StartInPast = 2,
  DuplicateVoice = 3,
  Capacity = 4,
  UnknownVoice = 5,
  UnequalChannels = 6,
  NotPrepared = 7,
  PreparationAfterStart = 8,
};

inline constexpr uint8_t kEngineOk = 255;

// The fixed message, nothing added.
std::string_view engine_error_message(EngineError e) noexcept;
// The variant name, for debugging.
std::string_view engine_error_name(EngineError e) noexcept;

constexpr uint8_t engine_status(EngineError e) noexcept { return static_cast<uint8_t>(e); }
// 255 and codes above 8 give no error; 255 is the only success a caller should see.
std::optional<EngineError> engine_error_from_status(uint8_t status) noexcept;

// A value or one code. `status` is 255 when `value` holds the result.
template <class T>
struct EngineResult {
  T value{};
  uint8_t status = kEngineOk;

  bool ok() const noexcept { return status == kEngineOk; }
  EngineError error() const noexcept { return static_cast<EngineError>(status); }
};

template <class T>
EngineResult<T> engine_ok(T value) {
  return EngineResult<T>{std::move(value), kEngineOk};
}

template <class T>
EngineResult<T> engine_fail(EngineError e) {
  return EngineResult<T>{T{}, engine_status(e)};
}

// Status byte of a result: its code, or 255 on success.
template <class T>
uint8_t engine_status(const EngineResult<T>& r) noexcept {
  return r.status;
}

}  // namespace vorn
