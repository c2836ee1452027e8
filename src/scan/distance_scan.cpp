#include "scan/distance_scan.h"

#include <algorithm>
#include <cmath>

#include "kernels/dispatch.h"

namespace qe {
namespace {

constexpr uint64_t kMaxRowSetRow = uint64_t{1} << 32;

Result<uint64_t, QueryError> scan_allowed_rows(std::span<const float> query, AllowedRowCursor& cursor,
                                               bool pool_worker,
                                               const DistanceInterruption& interruption,
                                               ExactScanSink& sink) {
  const uint64_t n = std::min<uint64_t>(cursor.d, query.size());
  const KernelTable& kernels = distance_kernels();
  uint64_t m = 0;
  double scores[kAllowedRowBatch];
  const float* x[kAllowedRowBatch];
  for (;;) {
    const AllowedRowBatch batch = next_allowed_rows(cursor, pool_worker);
    if (batch.count == 0) break;
    // Rows are read in block order, which the hardware prefetcher follows.
    for (size_t j = 0; j < batch.count; ++j) x[j] = batch.rows[j].values.data();
    kernels.f32_neg_squared_l2_rows(query.data(), n, x, batch.count, scores);
    for (size_t j = 0; j < batch.count; ++j) {
      if (m % 64 == 0) QE_TRY_VOID(test_distance_interruption(interruption));
      const uint64_t row = batch.rows[j].row;
      const double score = scores[j];
      if (!std::isfinite(score))
        return Err(QueryError::from_graph(GraphSearchError::from_rescore(RescoreError::exact_non_finite(row))));
      const float narrowed = static_cast<float>(score);
      if (std::isfinite(narrowed)) {
        note_lowest_score(sink.lowest_pushed_score, narrowed);
        auto pushed = push_exact_scan_collector(sink.collector, row, narrowed, sink.reservation);
        if (!pushed.ok()) return Err(QueryError::from_store(std::move(pushed).error()));
      } else {
        note_overflow_best(sink.overflow_best, row, score);
      }
      ++m;
    }
  }
  return m;
}

}  // namespace

AllowedRowBatch next_allowed_rows(AllowedRowCursor& cursor, bool pool_worker) {
  AllowedRowBatch batch;
  // A zero-width row would never consume the data: there is nothing to take.
  if (cursor.d == 0 || cursor.rows == nullptr) return batch;
  while (batch.count < kAllowedRowBatch && cursor.data.size() >= cursor.d) {
    const std::span<const float> values = cursor.data.first(cursor.d);
    const uint64_t row = pool_worker ? cursor.base_row + cursor.counter : cursor.counter;
    cursor.data = cursor.data.subspan(cursor.d);
    ++cursor.counter;
    if (row < kMaxRowSetRow && cursor.rows->contains(static_cast<uint32_t>(row)))
      batch.rows[batch.count++] = AllowedRow{row, values};
  }
  return batch;
}

Result<uint64_t, QueryError> scan_allowed_rows_squared_l2_for_dispatcher(
    std::span<const float> query, AllowedRowCursor& cursor, const DistanceInterruption& interruption,
    ExactScanSink& sink) {
  return scan_allowed_rows(query, cursor, false, interruption, sink);
}

Result<uint64_t, QueryError> scan_allowed_rows_squared_l2_for_pool_worker(
    std::span<const float> query, AllowedRowCursor& cursor, const DistanceInterruption& interruption,
    ExactScanSink& sink) {
  return scan_allowed_rows(query, cursor, true, interruption, sink);
}

}  // namespace qe
