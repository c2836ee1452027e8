// Exact squared-distance scans of the f32 rows in a row set, feeding an
// ExactScanCollector: the exact fallback of vector search, run over a whole
// block by the dispatcher and over slices of it by query-pool workers.
// Scores are negated squared distances (higher is better).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <roaring/roaring.hh>

#include "scan/query_error.h"
#include "scan/exact_scan_collector.h"
#include "scan/rescore.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// The row source: the remaining f32 data, d values per row. Taking a row
// advances the data by d values and the counter by one, whether or not the
// row set holds it.
struct AllowedRowCursor {
  std::span<const float> data;  // what is left of the block
  uint64_t d = 0;
  uint64_t counter = 0;         // next row (dispatcher) or offset in the slice (worker)
  uint64_t base_row = 0;        // a worker slice's first row; 0 for the dispatcher
  const ::Roaring* rows = nullptr;  // the row set; never null in use
  // The rows the caller scans after these (d values each, may be empty):
  // their first ones are asked for from memory while the last batch is
  // scored. A hint only.
  std::span<const float> following = {};
  // When set, every scored row's f32 score is also written here, one after
  // another in row order (room for every row of the set left in the cursor).
  float* scores_out = nullptr;
};

// Rows scored together: the vector distance kernel runs sixteen side by side.
inline constexpr size_t kAllowedRowBatch = 16;

// What a scan writes to.
struct ExactScanSink {
  ExactScanCollector collector;
  MemoryReservation reservation;
  std::optional<float> lowest_pushed_score;
  std::optional<OverflowBest> overflow_best;
};

// Scores every row of the set left in the cursor; returns how many. The
// interruption test reads the clock every 64 rows. On failure the rows pushed
// so far stay in the sink, which the caller discards.
[[nodiscard]] Result<uint64_t, QueryError> scan_allowed_rows_squared_l2_for_dispatcher(
    std::span<const float> query, AllowedRowCursor& cursor, const DistanceInterruption& interruption,
    ExactScanSink& sink);

// The same over a worker's slice: row numbers are base_row + counter.
[[nodiscard]] Result<uint64_t, QueryError> scan_allowed_rows_squared_l2_for_pool_worker(
    std::span<const float> query, AllowedRowCursor& cursor, const DistanceInterruption& interruption,
    ExactScanSink& sink);

}  // namespace qe
