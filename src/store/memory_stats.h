// Memory statistics of a store: the accountant's counters, what the active
// segment itself holds, how much of the published snapshot's segment
// mappings is resident (mincore), and the process's physical footprint,
// checked for consistency before they are reported.
//
// The report is built from the store's parts, which the caller reads under
// the store's locks in order: "state" → "writer lock" → "WAL writer" →
// "active segment" → ("memory accounting", taken here only to copy the
// counters) → "published snapshot" (shared). The caller holds them while
// build_resident_memory_report runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "store/active_segment.h"
#include "store/store_snapshot.h"
#include "sys/bytes.h"
#include "sys/memory.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// The figures in report order; qe_stats copies most of them.
struct MemoryReport {
  uint64_t physical_footprint = 0;
  uint64_t total_charged = 0;
  uint64_t snapshot_component = 0;
  uint64_t mapped_bytes_counter = 0;
  uint64_t resident_mapped_bytes = 0;
  uint64_t segment_mapped_bytes = 0;
  uint64_t active_owned_bytes = 0;
  uint64_t active_remainder = 0;  // "active segment" component − active-owned bytes
  uint64_t active_rows = 0;
  uint64_t active_deleted_rows = 0;
  uint64_t deleted_row_list_bytes = 0;
  uint64_t wal_component = 0;
  uint64_t cache_component = 0;
  uint64_t temporary_component = 0;
  uint64_t query_pool_component = 0;
  uint64_t native_graph_registry_component = 0;
  uint64_t writer_resources = 0;  // 2 for a writable store, 0 for a read-only one
  uint64_t store_counter = 0;
  uint64_t snapshot_sharers = 0;  // holders of the published snapshot besides the store
  std::array<uint64_t, kQueryPlanCounterCount> query_plan_counters{};
};

// What the active segment itself holds: the bytes of its reservations (one
// per accounted column, the deleted-row list, the in-memory lexical map and
// the encoded lexical contribution once filled; saturating at 2^64 − 1), its
// rows, its deleted rows and the deleted-row list's own reservation.
struct ActiveSegmentFigures {
  uint64_t owned_bytes = 0;
  uint64_t rows = 0;
  uint64_t deleted_rows = 0;
  uint64_t deleted_row_list_bytes = 0;
};
[[nodiscard]] ActiveSegmentFigures measure_active_segment(const ActiveSegment& active);

// Bytes of [address, address + length) on resident pages: the range is
// widened to whole pages (page size from sysconf), queried with mincore in
// chunks of at most 1,024 pages, and each resident page counts only with its
// overlap with the range. Failures are Statistics {"mapped resident bytes", ..}.
[[nodiscard]] Result<uint64_t, StoreError> count_resident_mapped_bytes(const void* address, uint64_t length);

struct SnapshotMappingFigures {
  uint64_t segment_mapped_bytes = 0;   // sum of the mapping lengths
  uint64_t resident_mapped_bytes = 0;  // the resident part of them
};
[[nodiscard]] Result<SnapshotMappingFigures, StoreError> measure_segment_mappings(std::span<const ByteView> mappings);
[[nodiscard]] Result<SnapshotMappingFigures, StoreError> measure_snapshot_mappings(const StoreSnapshot& snapshot);

// The store's parts as the caller read them under its locks.
struct ResidentReportParts {
  // 1 when the store has a log writer, plus 1 when it holds its writer lock.
  uint64_t writer_resources = 0;
  // The current active segment; none: the store is closed.
  const ActiveSegment* active = nullptr;
  // The store's 64-bit statistics counter (0 when the store opens).
  uint64_t store_counter = 0;
  const MemoryAccountant* accountant = nullptr;
  // The store's own slot of the published snapshot (its use count counts the
  // other holders); empty: the store is closed.
  const StoreSnapshotRef* published = nullptr;
};

// Builds the report from the parts; with the locks held by the caller.
// Conservation failures: Statistics {"resident accounting conservation", ..}
// and {"active segment accounting", ..}; no active segment or snapshot:
// Closed; a poisoned accountant: Synchronization "memory accounting".
[[nodiscard]] Result<MemoryReport, StoreError> build_resident_memory_report(const ResidentReportParts& parts);

}  // namespace qe
