// The work of a hybrid query summed over its rounds: the vector leg's plan
// words plus cross-fill's exact distances, the text leg's and the lexical
// cross-scoring's counters, the rescore sums, the legs' durations and the
// temporary bytes of cross-fill and fusion.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/hybrid_fusion.h"
#include "query/query_context.h"
#include "query/vector_search_options.h"
#include "sys/result.h"

namespace qe {

struct HybridStatistics {
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  std::vector<uint64_t> worker_ids;       // distinct, first-seen order
  std::array<uint64_t, 7> graph_words{};  // plan-summary words 4 to 10
  std::array<uint64_t, 4> lexical_counters{};  // saturating
  std::optional<RescoreSummaryWords> rescore;
  QueryDuration vector_elapsed{0, 0};
  // The text leg's reply: its queue wait summed over the rounds, and the
  // thread that ran it (the worker's name when the reply was a failure).
  QueryDuration text_queue_wait{0, 0};
  std::optional<std::string> text_thread;
  TemporaryByteCount temporary;
};

// Adds one text-leg reply's thread and queue wait.
void note_text_leg_reply(HybridStatistics& totals, const std::optional<std::string>& thread_name, bool succeeded,
                         QueryDuration queue_wait);

// One round's vector work, before it is merged.
struct HybridRoundWork {
  const VectorLegOutcome* vector = nullptr;
  uint64_t distances_computed = 0;  // by cross-fill
  uint64_t dimension = 0;
  uint64_t calling_thread = 0;      // recorded when a distance was computed
  std::array<uint64_t, 4> text_counters{};
  std::array<uint64_t, 4> scoring_counters{};
};

// Adds the round to the totals; checked additions fail with the hybrid
// arithmetic overflow, the lexical counters saturate.
[[nodiscard]] Result<void, HybridQueryError> merge_leg_statistics(HybridStatistics& totals,
                                                                  const HybridRoundWork& round);

}  // namespace qe
