// A clock that moves on by one second at every reading, starting at 0, so
// that a test sees every reading as a later instant without waiting.
#pragma once

#include <cstdint>

#include "sys/interrupt.h"

namespace qe {

class SteppingClock final : public Clock {
 public:
  Instant now() const override { return Instant{readings_++, 0}; }

 private:
  mutable uint64_t readings_ = 0;
};

}  // namespace qe
