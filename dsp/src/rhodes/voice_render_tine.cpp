#include <cstdlib>

#include "dsp/src/rhodes/tine_voice.h"
#include "dsp/src/voice_render.h"

namespace vorn {

std::optional<SamplePair> voice_render_tine(Voice& v, uint64_t n, double sr,
                                            const TineResources& res) {
  if (v.state == kVoiceFinished) return std::nullopt;
  const double t = static_cast<double>(n) / sr;
  if (t >= v.end_time) {
    v.state = kVoiceFinished;
    return std::nullopt;
  }
  // Admission guarantees the part and the stage; without them the voice
  // engine itself is broken.
  if (v.tine.tag == kPartAbsent || res.bank == nullptr) std::abort();
  TineVoice& tine = v.tine.voice;

  float level;
  if (v.level.pending || v.level.active) {
    level = ramp_value_at(v.level, n, sr);
  } else {
    v.level.has_last = 1;
    v.level.last_index = n;
    level = v.level.value;
  }

  TineRenderInputs in;
  in.wavetable = &res.bank->wavetable;
  in.noise = res.layer_noise.empty() ? std::span<const float>(res.bank->noise) : res.layer_noise;
  in.curve = &res.bank->curve;
  in.fir = &res.bank->fir;
  in.line = res.line;
  in.modulators[0] = res.modulators[0];
  in.modulators[1] = res.modulators[1];
  const SamplePair frame = tine_voice_render(in, tine, n, v, level);

  // A damper model that is not cut short ends the voice once it has faded,
  // or once it is past both its silence estimate and its damper's length.
  if (tine_voice_in_damper_model(tine) && !tine.damped) {
    const double by = std::max(tine_voice_time_to_silence(tine, tine.damper_start, v.release),
                               tine.damper_start + tine.damper_duration) +
                      0.15;
    if (tine.silent || t >= by) {
      v.silent = 1;
      v.state = kVoiceFinished;
    }
  }
  return frame;
}

}  // namespace vorn
