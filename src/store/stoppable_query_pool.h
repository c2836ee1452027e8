// What a store needs of its query pool: the pool's workers live above the
// store, which only stops them at close and must hear when one of them
// ended by a fault.
#pragma once

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class StoppableQueryPool {
 public:
  virtual ~StoppableQueryPool() = default;
  // Stops and joins the workers; QueryPoolThreadPanicked when a worker ended
  // by a fault. A second stop succeeds at once.
  [[nodiscard]] virtual Result<void, StoreError> stop() = 0;
};

}  // namespace qe
