// What the state and statistics exports read from a store.
#pragma once

#include <cstdint>

#include "store/memory_stats.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// The state byte under "state" (0 open, 1 closing, 2 closed); a closing or
// closed store is reported, not refused.
[[nodiscard]] Result<uint8_t, StoreError> read_store_state_byte(const Store& store);

struct StoreMemoryStats {
  MemoryReport report;
  uint64_t pinned_read_views = 0;
};

// Memory figures of an open store, read under "state" → "writer lock" →
// "WAL writer" → "active segment" → ("memory accounting") → "published
// snapshot" (shared), all held while the report is built. A closing or
// closed store gives Closing / Closed; a poisoned lock Synchronization with
// the lock's name.
[[nodiscard]] Result<StoreMemoryStats, StoreError> collect_store_memory_stats(const Store& store);

}  // namespace qe
