// What the window reads and writes of the processor and the instrument table,
// gathered in one place. Message thread only; the processor's shared fields
// are read as single values without locks.
#pragma once
#include <cstdint>

#include "bridge/src/stock_instruments.h"
#include "plugin/vorn_processor.h"

namespace vorn {

inline int currentInstrumentIndex(const VornProcessor& p) { return p.instrumentParam->getIndex(); }

inline bool keyIsHeld(const VornProcessor& p, int key) { return p.keyHeld[key] != 0; }

inline std::uint32_t keyStrikes(const VornProcessor& p, int key) {
    return static_cast<std::uint32_t>(p.keyCounter[key].load(std::memory_order_relaxed));
}

}  // namespace vorn
