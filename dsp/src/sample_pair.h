// One stereo sample, left then right, as blocks and the bus exchange it.
#pragma once

namespace vorn {

struct SamplePair {
  float left = 0.0f;
  float right = 0.0f;
};

}  // namespace vorn
