#include "query/active_exact_scan.h"

#include <algorithm>
#include <optional>

#include "scan/rescore.h"

namespace qe {

Result<ExactQueryResult, QueryError> scan_active_segment_exact(const ActiveSegment& segment,
                                                               const ::Roaring& selection,
                                                               std::span<const float> query, uint64_t n,
                                                               const ExactDispatchContext& context,
                                                               MemoryReservation& reservation) {
  ExactQueryResult result;
  if (!segment.dims || segment.row_count() == 0) return result;
  const uint64_t d = *segment.dims;
  TopKWithTies merged(n, 0);
  std::optional<QueryError> failure;
  for_each_active_row_block(segment, [&](const ActiveRowBlock& block) {
    const uint64_t first = block.first_row, end = block.first_row + block.rows;
    if (roaring_bitmap_range_cardinality(&selection.roaring, first, end) == 0) return true;
    // The block's selected rows, numbered from the block's first row.
    ::Roaring local;
    roaring_uint32_iterator_t it;
    roaring_init_iterator(&selection.roaring, &it);
    if (roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(first))) {
      while (it.has_value && it.current_value < end) {
        local.add(static_cast<uint32_t>(it.current_value - first));
        roaring_advance_uint32_iterator(&it);
      }
    }
    auto scanned = dispatch_exact_vector_query(block.vectors, block.rows, local, query, d, n, context, reservation);
    if (!scanned.ok()) {
      failure = std::move(scanned).error();
      return false;
    }
    const ExactQueryResult& part = scanned.value();
    if (__builtin_add_overflow(result.scanned_elements, part.scanned_elements, &result.scanned_elements) ||
        __builtin_add_overflow(result.scanned_bytes, part.scanned_bytes, &result.scanned_bytes)) {
      failure = QueryError::from_scan(ScanError::window_overflow());
      return false;
    }
    for (uint64_t id : part.worker_ids)
      if (std::find(result.worker_ids.begin(), result.worker_ids.end(), id) == result.worker_ids.end())
        result.worker_ids.push_back(id);
    if (part.lowest_score) note_lowest_score(result.lowest_score, *part.lowest_score);
    for (const ScoredRow& hit : part.hits) push_topk_with_ties(merged, hit.row + first, hit.score);
    return true;
  });
  if (failure) return Err(std::move(*failure));
  result.hits = finish_topk_with_ties(merged);
  result.worker_count = result.worker_ids.size();
  return result;
}

}  // namespace qe
