// The layered voice's ladder filter: four saturating one-pole stages run at
// twice the sample rate, with their own filter and amplitude envelopes and
// the gliding live values. Audio thread only; allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/src/voice.h"

namespace vorn {

// One frame of the voice's ladder on input x at t seconds; renews its
// coefficients every eighth frame.
double ladder_run(Voice& voice, double x, double t, double sample_rate);

// The same frame for count voices at once, voice i on input x[i] into out[i],
// their filters side by side in vector lanes: bit for bit what ladder_run
// gives each of them, at a fraction of its cost per voice (one voice's ladder
// waits on a long chain of divisions; many fill the vector units). For the
// engine's frame, where every voice's input is ready at once. The voices are
// distinct and all have a ladder.
void ladder_run_voices(Voice* const* voices, const double* x, double t, double sample_rate, double* out,
                       size_t count);

// ladder_run_voices for `frames` frames from engine sample n, each frame at
// t = n' / sample_rate: voice i's inputs x[i][f] and outputs out[i][f] in
// single precision (the frame's own roundings). The lanes' states stay in
// place from one frame to the next.
void ladder_run_voices_frames(Voice* const* voices, const float* const* x, float* const* out,
                              uint64_t n, double sample_rate, size_t count, uint32_t frames);

// Moves the ladder's gliding values toward their targets over dt seconds.
void param_glide(VoiceLadder& ladder, double dt);

}  // namespace vorn
