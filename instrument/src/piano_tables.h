// The piano tables: the "vorn.piano-tables/2" (and "/1") reader, and the
// one-time load of the compiled-in set "vorn-grand" into a PianoModel.
//
// Threads: piano_tables_get may be called from any thread; the first caller
// runs the load (allocates) and callers arriving meanwhile wait for it.
// piano_tables_find never starts or waits for the load and allocates nothing,
// so it is safe on the audio thread. The reader functions allocate and are
// meant for the load only.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/src/resonator_piano.h"

namespace vorn {

struct PianoKeyRole {
  std::uint8_t midi = 0;
  std::string role;
};

struct PianoTablesRead {
  PianoModel model;
  std::vector<PianoKeyRole> roles;
};

// A reader's answer: a value, or the failure text.
template <class T>
struct PianoParsed {
  std::optional<T> value;
  std::string error;
};

PianoParsed<PianoTablesRead> piano_tables_read(const nlohmann::json& root);

// Element readers. `value` is null when the key is missing. Each returns
// false and sets `error` at the first failure.
bool piano_tables_number(const nlohmann::json* value, std::string_view label, float& out, std::string& error);
bool piano_partials_read(std::uint8_t midi, const nlohmann::json& rows, bool version2, std::vector<PianoPartial>& out,
                         std::string& error);
bool piano_image_read(std::uint8_t midi, const nlohmann::json& image, PianoImage& out, std::string& error);
bool piano_numbers_read(const nlohmann::json& element, std::uint8_t midi, std::string_view list, std::size_t n,
                        float* out, std::string& error);
bool image_pan_read(const nlohmann::json& element, std::uint8_t midi, std::string_view list, PianoPan& out,
                    std::string& error);
bool image_row_read(const nlohmann::json& element, std::uint8_t midi, std::string_view list, PianoImageEntry& out,
                    std::string& error);
bool image_noise_read(const nlohmann::json& element, std::uint8_t midi, PianoNoiseImage& out, std::string& error);
bool knock_entry_read(const nlohmann::json& element, std::uint8_t midi, std::string_view list, PianoKnockEntry& out,
                      std::string& error);
bool knock_law_read(const nlohmann::json& element, std::uint8_t midi, std::string_view list, PianoKnockLaw& out,
                    std::string& error);
bool damper_rate_read(const nlohmann::json& element, float& out, std::string& error);
bool longitudinal_mode_read(const nlohmann::json& element, std::uint8_t midi, PianoLongitudinalMode& out,
                            std::string& error);

// Where a one-time load keeps its result. The process has one for the
// compiled-in set; tests make their own to load other texts.
struct PianoTablesSlot {
  std::once_flag once;
  std::atomic<bool> finished{false};  // set after the result is stored
  std::optional<PianoModel> model;
  std::string error;
};

// A model found by name, or the failure text (a copy).
struct PianoTablesLookup {
  const PianoModel* model = nullptr;
  std::string error;
};

inline constexpr std::string_view kPianoTablesName = "vorn-grand";
inline constexpr std::string_view kPianoTablesPath = "piano/vorn-grand.json";

// The body of a one-time load: parse `text`, read it, store model or error.
void piano_tables_load_text(PianoTablesSlot& slot, std::string_view text);
PianoTablesLookup piano_tables_get_from(PianoTablesSlot& slot, std::string_view name, std::string_view text);
const PianoModel* piano_tables_find_in(const PianoTablesSlot& slot, std::string_view name);

// The process-wide set, loaded from the compiled-in text.
PianoTablesLookup piano_tables_get(std::string_view name);
const PianoModel* piano_tables_find(std::string_view name);

}  // namespace vorn
