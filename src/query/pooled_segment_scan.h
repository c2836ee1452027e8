// The scan-tier exact top-k of one segment's stored codes, split into
// contiguous row ranges of equal size (up to one row), range i on worker i,
// and merged into one ranked list.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "scan/query_error.h"
#include "query/query_pool.h"
#include "scan/exact_scan.h"
#include "scan/topk.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

struct PooledScanResult {
  std::vector<ScoredRow> hits;       // score descending, then row ascending
  std::vector<uint64_t> worker_ids;  // distinct, in slot order of first appearance
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  uint64_t range_count = 0;
};

// The ranges a scan of `rows` rows over `count` ranges uses:
// [rows * i / count, rows * (i + 1) / count). None on overflow.
[[nodiscard]] std::optional<std::vector<std::pair<uint64_t, uint64_t>>> split_row_ranges(uint64_t rows,
                                                                                        uint64_t count);

// `requested_workers` 0 means all. Interruptions (partial = false) are
// reported only after every posted range reported; `close_cancel` is the
// pinned snapshot's close flag (may be null).
[[nodiscard]] Result<PooledScanResult, QueryError> run_segment_scan_on_query_pool(
    QueryPool& pool, const ExactScanInput& input, uint64_t k, uint64_t requested_workers,
    const QueryDeadline& deadline, const std::atomic<bool>* close_cancel);

// Cancel state and close flag after all ranges reported: store closing, then
// cancelled, then deadline expired; none when the query may go on.
[[nodiscard]] std::optional<QueryError> pool_job_interruption(const QueryDeadline& deadline,
                                                              const std::atomic<bool>* close_cancel);

}  // namespace qe
