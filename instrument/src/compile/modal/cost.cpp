/*
 * Prices a compiled modal voice from its structure, without evaluating any expression slot. One
 * pass over the modes charges each for its oscillator kind and its optional decay, and the
 * voice-wide parts are added around that pass. The text lists the unit prices, which are the same
 * for every voice, so only the total depends on the spec.
 */
#include "instrument/src/compile/modal/cost.h"

namespace vorn {
namespace {

constexpr std::uint32_t sine_price = 153;
constexpr std::uint32_t table_price = 303;
constexpr std::uint32_t table_voice_price = 147;
constexpr std::uint32_t decay_price = 79;
constexpr std::uint32_t lowpass_price = 29;
constexpr std::uint32_t sweep_price = 305;
constexpr std::uint32_t tremolo_price = 46;
constexpr std::uint32_t pan_price = 0;
constexpr std::uint32_t envelope_price = 151;

}  // namespace

VoiceCost modal_cost(const ModalVoiceSpec& spec) {
  VoiceCost cost;
  std::uint32_t total = lowpass_price + envelope_price;
  bool any_table = false;
  for (const ModalModeSpec& mode : spec.modes) {
    const bool table = mode.waveform != modal_wave_sine;
    any_table = any_table || table;
    total += table ? table_price : sine_price;
    if (mode.decay) total += decay_price;
  }
  // Charged once, however many modes use a table: two table modes without decay, sweep or tremolo
  // cost 29 + 151 + 2 * 303 + 147 = 933.
  if (any_table) total += table_voice_price;
  if (spec.sweep) total += sweep_price;
  if (spec.tremolo) total += tremolo_price;
  cost.total = total;
  cost.text = "sine oscillator " + cost_price_text(sine_price) + ", table oscillator " +
              cost_price_text(table_price) + ", table voice " + cost_price_text(table_voice_price) +
              ", mode decay " + cost_price_text(decay_price) + ", lowpass " +
              cost_price_text(lowpass_price) + ", sweep " + cost_price_text(sweep_price) +
              ", tremolo " + cost_price_text(tremolo_price) + ", pan " +
              cost_price_text(pan_price) + ", envelope " + cost_price_text(envelope_price);
  return cost;
}

}  // namespace vorn
