// The last step every vector leg shares: turning what its search gathered
// into the outcome's flags, plan words and query context.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "query/segment_plan_entry.h"
#include "query/vector_candidates.h"
#include "query/vector_search_options.h"

namespace qe {

// What a vector leg gathered over the view's sources.
struct VectorLegTally {
  std::vector<GlobalVectorCandidate> candidates;  // ranked, at most k
  std::vector<SegmentPlanEntry> entries;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  std::array<uint64_t, 7> graph_words{};
};

// Sets out's partial_rescore, all_exact, plan words and query context from
// the tally and moves its candidates, entries and workers into `out`. The
// caller has set out's k, sequence, elapsed, epoch, generation and
// exact_fallback; the context reports them.
void complete_vector_leg_outcome(VectorLegOutcome& out, VectorLegTally tally);

}  // namespace qe
