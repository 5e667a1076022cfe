#include "dsp/src/numeric.h"
