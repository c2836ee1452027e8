// Dropping whole sealed segments by time: qe_drop_partition drops the
// segments whose rows all lie in [start, end), qe_apply_retention those older
// than a window before a host-supplied now. Rows of the active segment and
// segments that straddle the range are never touched; straddling segments
// are counted so the host can decide about them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "segment/segment_meta.h"
#include "store/store.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

struct PartitionClassification {
  std::vector<SegmentMeta> kept;  // manifest order
  std::vector<SegmentMeta> dropped;
  std::vector<SegmentId> straddling;
  uint64_t dropped_bytes = 0;
};

// Unstamped: kept; Empty: dropped; Bounded inside [start, end): dropped;
// overlapping it: kept and straddling; outside: kept.
[[nodiscard]] Result<PartitionClassification, StoreError> partition_segments_by_time_range(
    std::span<const SegmentMeta> entries, int64_t start, int64_t end);

struct PartitionDrop {
  std::vector<SegmentId> dropped;
  std::vector<SegmentId> left_on_disk;  // dropped, but their files stayed
  std::vector<SegmentId> straddling;
  uint64_t generation = 0;
  uint64_t reclaimed_bytes = 0;
  bool changed = false;
};

[[nodiscard]] Result<PartitionDrop, StoreError> apply_partition_retention(Store& store, int64_t start, int64_t end);
[[nodiscard]] Result<PartitionDrop, StoreError> drop_partition_segments(Store& store, int64_t start, int64_t end);
// [-2^63, now - window), the subtraction saturating.
[[nodiscard]] Result<PartitionDrop, StoreError> apply_retention_window(Store& store, int64_t window, int64_t now);

}  // namespace qe
