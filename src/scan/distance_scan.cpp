#include "scan/distance_scan.h"

#include <algorithm>
#include <cmath>

namespace qe {
namespace {

constexpr uint64_t kMaxRowSetRow = uint64_t{1} << 32;

Result<uint64_t, QueryError> scan_allowed_rows(std::span<const float> query, AllowedRowCursor& cursor,
                                               bool pool_worker,
                                               const DistanceInterruption& interruption,
                                               ExactScanSink& sink) {
  const uint64_t n = std::min<uint64_t>(cursor.d, query.size());
  uint64_t m = 0;
  double scores[4];
  for (;;) {
    const AllowedRowBatch batch = next_allowed_rows(cursor, pool_worker);
    if (batch.count == 0) break;
    for (size_t j = 0; j < batch.count; ++j)
      rescore_detail::prefetch_row(batch.rows[j].values.data(), cursor.d);
    if (batch.count == 4) {
      const float* x[4] = {batch.rows[0].values.data(), batch.rows[1].values.data(),
                           batch.rows[2].values.data(), batch.rows[3].values.data()};
      rescore_detail::negated_squared_l2_x4(query.data(), x, n, scores);
    } else {
      for (size_t j = 0; j < batch.count; ++j)
        scores[j] = rescore_detail::negated_squared_l2(query.data(), batch.rows[j].values.data(), n);
    }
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
  while (batch.count < 4 && cursor.data.size() >= cursor.d) {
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
