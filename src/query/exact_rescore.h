// Exact rescoring, on the calling thread, of the candidates a code scan of
// one segment produced: each candidate's score becomes its negated exact
// squared distance over the segment's f32 rows, and the list is cut to the
// best k, keeping every candidate tied with the k-th.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "scan/query_error.h"
#include "scan/topk.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// The work statistics a segment's scan and its rescoring share.
struct SegmentScanStatistics {
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  uint64_t distinct_workers = 0;
};

struct RescoreSummary {
  uint64_t scanned_rows = 0;        // rows scored by the preceding scan
  uint64_t selected_rows = 0;       // |A|
  uint64_t rescored_candidates = 0;
  uint64_t scan_bytes = 0;          // the scan's scanned_bytes
  uint64_t rescore_bytes = 0;       // bytes read by the rescoring
  bool all_selected_rescored = false;
  std::optional<float> lowest_exact_score;  // only with all_selected_rescored
};

struct RescoreWorkItem {
  uint64_t row = 0;
  const float* values = nullptr;
  uint64_t d = 0;
};

struct ExactRescoreInput {
  std::span<const float> rows;  // the segment's f32 rows
  std::span<const float> query;
  uint64_t d = 0;
  uint64_t k = 0;
  uint64_t selected_rows = 0;  // |A|
  uint64_t candidate_limit = 0;
  const QueryDeadline* deadline = nullptr;          // never null
  const std::atomic<bool>* close_cancel = nullptr;  // may be null
  std::shared_ptr<MemoryAccountant> accountant;
};

[[nodiscard]] Result<RescoreSummary, QueryError> run_rescore_workers(std::vector<ScoredRow>& candidates,
                                                                     SegmentScanStatistics& statistics,
                                                                     const ExactRescoreInput& input,
                                                                     MemoryReservation& reservation);

}  // namespace qe
