// The organ cabinet pair of a bus (scanner chorus, then rotary cabinet): its
// compiled record and reader belong to the tonewheel family.
#pragma once
#include "dsp/src/organ_cabinet.h"
#include "instrument/src/compile/tonewheel/compile.h"
