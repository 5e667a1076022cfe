// The layered voice's ladder filter: four saturating one-pole stages run at
// twice the sample rate, with their own filter and amplitude envelopes and
// the gliding live values. Audio thread only; allocates nothing.
#pragma once
#include "dsp/src/voice.h"

namespace vorn {

// One frame of the voice's ladder on input x at t seconds; renews its
// coefficients every eighth frame.
double ladder_run(Voice& voice, double x, double t, double sample_rate);

// Moves the ladder's gliding values toward their targets over dt seconds.
void param_glide(VoiceLadder& ladder, double dt);

}  // namespace vorn
