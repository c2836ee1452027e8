// Document scans: one page of the live documents that match an optional
// filter and time range, in storage, timestamp or attribute order, resumed
// from the cursor of the previous page under the same view generation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/scan_types.h"
#include "segment/segment_reader.h"
#include "store/active_segment.h"
#include "store/read_view.h"
#include "sys/result.h"

namespace qe {

class Store;

[[nodiscard]] Result<ScanPage, QueryError> scan_documents(Store& store, const ScanRequest& request);

// What both candidate walks read: the pinned view's sources, the store's
// schema, the effective filter and the page's cursor and bound.
struct ScanSources {
  const ReadView* view = nullptr;
  const Schema* schema = nullptr;
  const FilterExpr* filter = nullptr;
  const std::optional<ScanCursor>* cursor = nullptr;
  uint64_t limit = 0;
};

// Up to limit + 1 positions in view order (sealed segments in snapshot
// order, then the active segment), the first being the cursor's row. A
// cursor seeks: rows before it are never visited.
[[nodiscard]] Result<std::vector<ScanPosition>, QueryError> scan_in_storage_order(const ScanSources& sources,
                                                                                 ScanProbe& probe);

// The row's id (document versions) and timestamp ("ts" column) without key.
[[nodiscard]] Result<ScanPosition, StoreError> read_sealed_row_identity_and_ts(SealedSegment& segment, uint32_t row);

// The refusal of a cursor that names no row the scan would visit.
[[nodiscard]] QueryError unmatched_cursor();

// The view's sealed segments (null entries left out), in snapshot order.
[[nodiscard]] std::vector<SealedSegment*> view_sealed_segments(const ReadView& view);

}  // namespace qe
