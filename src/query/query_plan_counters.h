// The store-wide plan counters that every vector search advances from its
// plan entries, and the pair of zero-byte "temporary" reservations an exact
// scan starts with.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "scan/query_error.h"
#include "query/segment_plan_entry.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// Counts one query's entries, all or none: a counter at the largest u64
// fails the whole call (Statistics "scan reason counter" or "graph segment
// counter") and leaves all eight as they were.
[[nodiscard]] Result<void, StoreError> record_query_plan_counters(MemoryAccountant& accountant,
                                                                  std::span<const SegmentPlanEntry> entries);

// The same arithmetic on a copy of the counters (the accountant runs it
// under its lock).
[[nodiscard]] Result<void, StoreError> advance_query_plan_counters(
    std::array<uint64_t, kQueryPlanCounterCount>& counters, std::span<const SegmentPlanEntry> entries);

struct TemporaryScanReservations {
  MemoryReservation entries;     // the collector or the rescoring's candidate slots
  MemoryReservation worker_ids;  // the list of worker thread identities
};

// Two zero-byte reservations on "temporary": admitted only while the
// accountant is within both budgets.
[[nodiscard]] Result<TemporaryScanReservations, QueryError> new_temporary_scan_reservation(
    const std::shared_ptr<MemoryAccountant>& accountant);

}  // namespace qe
