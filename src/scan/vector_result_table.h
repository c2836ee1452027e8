// The exact results of one segment pass, tied to document versions: each
// entry records the row's document version (when the segment has them), the
// caller's scope, the row, the segment and the exact squared distance. A
// lookup finds a row already scored in an earlier pass by binary search over
// the table's sorted prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "scan/query_error.h"
#include "segment/document_versions_region.h"
#include "sys/segment_id.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

class SealedSegment;

using ResultScope = std::pair<uint64_t, uint64_t>;

struct VectorResultEntry {
  std::optional<DocumentVersion> version;
  std::optional<ResultScope> scope;
  uint32_t row = 0;
  std::optional<SegmentId> segment;  // absent for the active segment
  double distance = 0.0;
};

// The lookup order: segment (absent first; ids as 16-byte big-endian
// numbers), row, version (absent first; document id as a little-endian
// 128-bit number, then revision), scope (absent first; lexicographic).
// Callers sort the table's prefix with it.
[[nodiscard]] bool vector_result_entry_less(const VectorResultEntry& a, const VectorResultEntry& b);

struct VectorResultTableContext {
  std::optional<ResultScope> scope;
  std::optional<SegmentId> segment;
  // Reads the rows' document versions; null when the segment has none.
  const SealedSegment* versions = nullptr;
  // Charged to the "temporary" component of `accountant`; grown by
  // push_vector_result_row.
  AccountedVec<VectorResultEntry>* table = nullptr;
  std::shared_ptr<MemoryAccountant> accountant;
  // The number of leading entries kept sorted for lookups.
  uint64_t sorted_prefix = 0;
};

// The distance recorded for this row (in the context's segment and scope, at
// the row's current version), or none.
[[nodiscard]] Result<std::optional<double>, QueryError> lookup_row_in_version_table(
    const VectorResultTableContext& context, uint64_t row);

// Appends the row's entry, growing the table to max(16, 2 x length) entries
// when it is full.
[[nodiscard]] Result<void, QueryError> push_vector_result_row(VectorResultTableContext& context,
                                                              uint64_t row, double distance);

}  // namespace qe
