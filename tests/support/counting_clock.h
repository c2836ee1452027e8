// A clock that counts how often it is read and always reads 0, so a deadline
// measured against it is never reached: tests pin where the stop checks come.
#pragma once

#include <cstdint>

#include "sys/interrupt.h"

namespace qe {

class CountingClock final : public Clock {
 public:
  Instant now() const override {
    ++readings;
    return Instant{0, 0};
  }
  mutable uint64_t readings = 0;
};

}  // namespace qe
