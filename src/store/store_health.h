// The store's "health state" record: what the last maintenance cycle and
// the last partition drop or retention left behind. It starts empty at open
// and is written under its own mutex, which is always taken alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// One maintenance cycle: its error message when it failed, otherwise its
// outcome (0 complete, 1 incomplete) and counters.
struct MaintenanceHealth {
  std::optional<std::string> error;
  uint32_t outcome = 0;
  uint64_t graphs_built = 0;
  uint64_t work_bytes = 0;
  uint64_t checkpoints_resumed = 0;
};

struct StoreHealth {
  std::optional<MaintenanceHealth> last_maintenance;
  // The exclusive upper time bound of the last successful drop, whether or
  // not it dropped anything.
  std::optional<int64_t> last_retention_bound;
};

// Each replaces its part of the record; a poisoned "health state" mutex is
// Synchronization naming it.
[[nodiscard]] Result<void, StoreError> record_maintenance_health(Store& store, MaintenanceHealth health);
[[nodiscard]] Result<void, StoreError> record_retention_bound(Store& store, int64_t end);

}  // namespace qe
