// The graph branch of a vector search for one sealed segment: skipped when
// its certified norm bounds show that no row can beat the current k-th
// candidate, otherwise searched in passes that ask for more results each
// time (at least doubling) until enough selected rows are retained; the
// retained rows join the global candidate list.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "query/prepared_vector_context.h"
#include "query/segment_plan_entry.h"
#include "query/vector_candidates.h"
#include "scan/query_error.h"
#include "segment/segment_reader.h"
#include "store/store_snapshot.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

struct SegmentGraphSearch {
  SealedSegment* segment = nullptr;
  SegmentId id;
  const ::Roaring* selected = nullptr;  // A
  uint64_t excluded = 0;               // |B|: rows present but deleted or filtered out
  uint64_t k = 0;
  uint64_t graph_width = 0;  // 0: adaptive
  uint8_t profile_flag = 0;  // the 4k width rule
  uint64_t seed = 0;         // quantization seed of the graph query
  std::span<const float> query;
  PreparedVectorContext* prepared = nullptr;
  const QueryDeadline* deadline = nullptr;
  const StoreSnapshot* snapshot = nullptr;
  std::shared_ptr<MemoryAccountant> accountant;
};

struct SegmentGraphOutcome {
  SegmentPlanEntry entry;  // reason 6, branch Graph or Pruned, its work record
  bool searched = false;   // the calling thread did work
};

// Appends the retained rows to `candidates`, then sorts it and cuts it to k.
[[nodiscard]] Result<SegmentGraphOutcome, QueryError> search_segment_graph(
    const SegmentGraphSearch& search, std::vector<GlobalVectorCandidate>& candidates);

// The candidate list in rank order, cut to its first k entries.
void sort_and_truncate_vector_candidates(std::vector<GlobalVectorCandidate>& candidates, uint64_t k);

}  // namespace qe
