// Engine-wide resources, prepared once per engine on the host thread before
// rendering starts. Asking again for an equal resource succeeds; a different
// request is refused; nothing is rebuilt or dropped while the engine lives.
#include <cmath>

#include "dsp/src/dsp_engine.h"

namespace vorn {
namespace {

uint8_t fail(EngineError e) noexcept { return engine_status(e); }

// The clock moves on only at the end of a frame that renders without an error, so zero means that
// no frame has completed yet.
bool started(const DspEngine& e) noexcept { return e.clock != 0; }

// Fills only what is missing, so tine and strings can be prepared in either order and the second
// call keeps the tables the first one made.
void create_layer_tables(DspEngine& e) {
  if (!e.scopes) e.scopes.emplace();
  if (!e.layer_noise) e.layer_noise.emplace();
}

}  // namespace

EngineResult<std::array<Wavetable, 4>> waveforms_prepare(double sample_rate) {
  std::array<Wavetable, 4> bank;
  for (uint8_t variant = 0; variant < 4; ++variant) {
    auto built = wavetable_build(variant, sample_rate);
    // The first variant that fails ends the build; the partly filled bank is local and goes with
    // it, so callers store four tables or none.
    if (!built.ok()) return engine_fail<std::array<Wavetable, 4>>(built.error());
    bank[variant] = std::move(built.value);
  }
  return engine_ok(std::move(bank));
}

uint8_t dsp_prepare_waveforms(DspEngine& e) {
  if (e.waveforms) return kEngineOk;
  if (started(e) || dsp_any_live(e)) return fail(EngineError::PreparationAfterStart);
  auto bank = waveforms_prepare(e.sample_rate);
  if (!bank.ok()) return bank.status;
  e.waveforms = std::move(bank.value);
  return kEngineOk;
}

uint8_t dsp_prepare_tine(DspEngine& e, std::span<const double> host_noise,
                         const NoiseBurstKey& key) {
  // This comparison comes before the clock test, so repeating an equal request still succeeds once
  // rendering has begun.
  if (e.rhodes)
    return noise_key_eq(key, rhodes_bank_noise_key(e.rhodes->params))
               ? kEngineOk
               : fail(EngineError::InvalidParameter);
  if (started(e)) return fail(EngineError::PreparationAfterStart);
  RhodesBankParams params;
  params.hammer_fade_kind = key.kind;
  params.hammer_fade = key.fade;
  // The kind keeps a missing seed apart from an explicit seed of 0: both store 0 as the seed, but
  // with kind 0 and kind 1.
  params.hammer_random_kind = key.seed ? 1 : 0;
  params.hammer_seed = key.seed.value_or(0);
  params.hammer_seconds = key.seconds;
  params.hammer_round = key.round_up;
  auto bank = rhodes_bank_new(e.sample_rate, kEngineVoices, host_noise, params);
  if (!bank.ok()) return bank.status;
  e.rhodes = std::move(bank.value);
  create_layer_tables(e);
  return kEngineOk;
}

uint8_t dsp_prepare_strings(DspEngine& e, const NoiseBurstKey& key) {
  if (e.stage_noise)
    return noise_key_eq(key, e.stage_noise->request) ? kEngineOk
                                                     : fail(EngineError::InvalidParameter);
  if (started(e)) return fail(EngineError::PreparationAfterStart);
  // The bank may already be there from a waveform or organ request. If the next step fails, a bank
  // made here stays and a retry reuses it.
  if (!e.waveforms) {
    auto bank = waveforms_prepare(e.sample_rate);
    if (!bank.ok()) return bank.status;
    e.waveforms = std::move(bank.value);
  }
  auto ice = tape_shaper_prepare(e.sample_rate, key);
  if (!ice.ok()) return ice.status;
  e.stage_noise = std::move(ice.value);
  create_layer_tables(e);
  return kEngineOk;
}

uint8_t dsp_prepare_organ(DspEngine& e, const std::optional<NoiseBurstKey>& click) {
  if (e.organ_click) {
    const auto& held = e.organ_click->settings;
    // A table made without click settings matches only a request without them.
    if (!held) return click ? fail(EngineError::InvalidParameter) : kEngineOk;
    return click && noise_key_eq(*click, *held) ? kEngineOk : fail(EngineError::InvalidParameter);
  }
  if (started(e)) return fail(EngineError::PreparationAfterStart);
  auto table = organ_click_new(e.sample_rate, click);
  if (!table.ok()) return table.status;
  if (!e.waveforms) {
    auto bank = waveforms_prepare(e.sample_rate);
    if (!bank.ok()) return bank.status;
    e.waveforms = std::move(bank.value);
  }
  // Stored only after both fallible builds, because its presence marks the organ as prepared: a
  // failure above leaves it empty and the call can be repeated.
  e.organ_click = std::move(table.value);
  e.drawbars.emplace();
  // Share of the remaining distance each drawbar level covers per frame, for a 10 ms time
  // constant. At 48000 Hz that is 1 - exp(-1/480), about 0.00208, so some 63% of a step is covered
  // after 480 frames.
  e.drawbar_coeff = static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * e.sample_rate)));
  e.tonewheels = tonewheels_new(e.sample_rate);
  return kEngineOk;
}

uint8_t dsp_prepare_bowed(DspEngine& e) {
  if (e.bowed) return kEngineOk;
  if (started(e) || dsp_any_live(e)) return fail(EngineError::PreparationAfterStart);
  // Rendering indexes this pool by voice place, so it needs a slot for each of the kEngineVoices
  // places.
  e.bowed = bowed_pool_new(e.sample_rate, kEngineVoices);
  return kEngineOk;
}

uint8_t dsp_prepare_partials(DspEngine& e) {
  if (e.partials) return kEngineOk;
  if (started(e) || dsp_any_live(e)) return fail(EngineError::PreparationAfterStart);
  e.partials = partials_pool_new(e.sample_rate, kEngineVoices);
  return kEngineOk;
}

std::vector<OpenStrings> open_strings_banks_build(double sample_rate, uint64_t count) {
  std::vector<OpenStrings> banks;
  banks.reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    banks.push_back(open_strings_new(static_cast<float>(sample_rate)));
  return banks;
}

uint8_t dsp_prepare_resonator(DspEngine& e) {
  if (e.resonators) return kEngineOk;
  if (started(e) || dsp_any_live(e)) return fail(EngineError::PreparationAfterStart);
  auto voices = resonator_voices_new(e.sample_rate, kEngineVoices);
  if (!voices.ok()) return voices.status;
  e.resonators = std::move(voices.value);
  // The count must not exceed kOpenStringBanks, which sizes the renderer's per-bank array; a voice
  // on a bank beyond it would abort.
  e.open_strings = open_strings_banks_build(e.sample_rate, kOpenStringBanks);
  return kEngineOk;
}

uint8_t dsp_prepare_percussion(DspEngine& e) {
  if (e.percussion) return kEngineOk;
  if (started(e) || dsp_any_live(e)) return fail(EngineError::PreparationAfterStart);
  auto voices = percussion_voices_new(e.sample_rate, kEngineVoices);
  if (!voices.ok()) return voices.status;
  e.percussion = std::move(voices.value);
  e.strike_count = 0;
  // The largest index, which the clock does not reach in practice, keeps the choke pass from
  // running until an earlier start is stored here.
  e.next_choke_check = ~uint64_t{0};
  return kEngineOk;
}

}  // namespace vorn
