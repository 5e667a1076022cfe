// Runs a test body once per instruction set this machine can run, the plain
// one-lane form included, so every dispatched kernel is checked on each.
#pragma once
#include <hwy/targets.h>

#include <cstdint>

namespace vorn {

// `body(target, name)`; the dispatch is left free again afterwards.
template <class F>
void for_each_target(F body) {
  for (const int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    body(target, hwy::TargetName(target));
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace vorn
