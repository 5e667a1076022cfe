/*
 * Pins the byte that stands for each engine error and the conversions around it: error to byte and
 * back, and error to name and message. Results carry the same byte as their status, with 255 for
 * success, so both tests rest on one numbering.
 */
#include "dsp/src/engine_error.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(EngineError, CodesMessagesAndNames) {
  struct Case { EngineError e; uint8_t code; const char* name; const char* message; };
  const Case cases[] = {
      {EngineError::InvalidSampleRate, 0, "InvalidSampleRate", "sample rate must be finite and positive"},
      {EngineError::InvalidParameter, 1, "InvalidParameter", "voice parameters must be finite"},
      {EngineError::StartInPast, 2, "StartInPast", "voice onset precedes the engine clock"},
      {EngineError::DuplicateVoice, 3, "DuplicateVoice", "voice id already exists"},
      {EngineError::Capacity, 4, "Capacity", "preallocated voice capacity exhausted"},
      {EngineError::UnknownVoice, 5, "UnknownVoice", "unknown voice id"},
      {EngineError::UnequalChannels, 6, "UnequalChannels", "output channels must have equal length"},
      {EngineError::NotPrepared, 7, "NotPrepared",
       "instrument waveform tables must be prepared before starting a voice"},
      {EngineError::PreparationAfterStart, 8, "PreparationAfterStart",
       "waveform preparation must occur before rendering starts"},
  };
  // The round trip through the byte fails if an error is renumbered or two share a code.
  for (const auto& c : cases) {
    EXPECT_EQ(engine_status(c.e), c.code);
    EXPECT_EQ(engine_error_message(c.e), c.message);
    EXPECT_EQ(engine_error_name(c.e), c.name);
    EXPECT_EQ(engine_error_from_status(c.code), c.e);
  }
}

TEST(EngineError, StatusByteSeparatesSuccessFromCodeZero) {
  // Neither 255 nor 9, the first byte past the table, maps to an error, so an empty answer alone
  // does not mean success.
  EXPECT_EQ(engine_error_from_status(255), std::nullopt);
  EXPECT_EQ(engine_error_from_status(9), std::nullopt);
  EXPECT_EQ(engine_error_from_status(0), EngineError::InvalidSampleRate);

  const auto ok = engine_ok(3.5);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(engine_status(ok), 255);
  // This failure has status 0, so callers must test ok() or compare with 255.
  const auto bad = engine_fail<double>(EngineError::InvalidSampleRate);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(engine_status(bad), 0);
  EXPECT_EQ(bad.error(), EngineError::InvalidSampleRate);
}

}  // namespace
}  // namespace vorn
