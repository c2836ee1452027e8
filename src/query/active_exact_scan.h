// The exact top-n of the active segment's vectors over a set of its rows.
// The segment keeps its vectors in chunks, so the scan runs block by block
// (each block contiguous in memory, no copy) and merges the blocks' hits.
#pragma once

#include <cstdint>
#include <span>

#include <roaring/roaring.hh>

#include "query/exact_query.h"
#include "store/active_segment.h"

namespace qe {

// Hits carry the segment's row numbers. A segment without rows or without a
// dimension yields no hits.
[[nodiscard]] Result<ExactQueryResult, QueryError> scan_active_segment_exact(const ActiveSegment& segment,
                                                                             const ::Roaring& selection,
                                                                             std::span<const float> query,
                                                                             uint64_t n,
                                                                             const ExactDispatchContext& context,
                                                                             MemoryReservation& reservation);

}  // namespace qe
