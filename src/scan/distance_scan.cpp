#include "scan/distance_scan.h"

#include <algorithm>
#include <cmath>

#include "kernels/dispatch.h"
#include "sys/prefetch.h"

namespace qe {
namespace {

constexpr uint64_t kMaxRowSetRow = uint64_t{1} << 32;
// The bytes of a row asked for ahead of the kernel: four cache lines.
constexpr size_t kRowHeadBytes = 256;

// The walk of one scan through the row set: an iterator that reads the set's
// rows a batch at a time, in place of one membership test per row.
struct AllowedRowWalk {
  roaring_uint32_iterator_t iterator{};
  bool started = false;
};

AllowedRowBatch take_allowed_rows(AllowedRowCursor& cursor, bool pool_worker, AllowedRowWalk& walk) {
  AllowedRowBatch batch;
  // A zero-width row would never consume the data: there is nothing to take.
  if (cursor.d == 0 || cursor.rows == nullptr) return batch;
  const uint64_t left = cursor.data.size() / cursor.d;
  if (left == 0) return batch;
  const uint64_t first = pool_worker ? cursor.base_row + cursor.counter : cursor.counter;
  uint64_t end = 0;
  if (__builtin_add_overflow(first, left, &end)) end = UINT64_MAX;
  const uint64_t limit = std::min(end, kMaxRowSetRow);
  uint64_t consumed = left;  // unless sixteen rows are taken before the end
  if (first < limit) {
    if (!walk.started) {
      roaring_init_iterator(&cursor.rows->roaring, &walk.iterator);
      roaring_move_uint32_iterator_equalorlarger(&walk.iterator, static_cast<uint32_t>(first));
      walk.started = true;
    }
    uint32_t rows[kAllowedRowBatch];
    const uint32_t read =
        walk.iterator.has_value ? roaring_read_uint32_iterator(&walk.iterator, rows, kAllowedRowBatch) : 0;
    for (uint32_t j = 0; j < read && rows[j] < limit; ++j)
      batch.rows[batch.count++] =
          AllowedRow{rows[j], cursor.data.subspan((rows[j] - first) * cursor.d, cursor.d)};
    if (batch.count == kAllowedRowBatch) consumed = batch.rows[kAllowedRowBatch - 1].row - first + 1;
  }
  cursor.data = cursor.data.subspan(consumed * cursor.d);
  cursor.counter += consumed;
  return batch;
}

Result<uint64_t, QueryError> scan_allowed_rows(std::span<const float> query, AllowedRowCursor& cursor,
                                               bool pool_worker,
                                               const DistanceInterruption& interruption,
                                               ExactScanSink& sink) {
  const uint64_t n = std::min<uint64_t>(cursor.d, query.size());
  const KernelTable& kernels = distance_kernels();
  uint64_t m = 0;
  double scores[kAllowedRowBatch];
  const float* x[kAllowedRowBatch];
  AllowedRowWalk walk;
  AllowedRowBatch batch = take_allowed_rows(cursor, pool_worker, walk), next;
  for (; batch.count != 0; batch = next) {
    // The heads of the next batch's rows are asked for while this one is
    // scored: the kernel reads sixteen rows side by side, and a stream the
    // hardware prefetcher has seen start it follows by itself. Asking for
    // whole rows fills the miss queue and stalls the kernel behind it.
    next = take_allowed_rows(cursor, pool_worker, walk);
    for (size_t j = 0; j < next.count; ++j)
      prefetch_read_range(next.rows[j].values.data(), std::min(kRowHeadBytes, next.rows[j].values.size_bytes()));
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
  AllowedRowWalk walk;
  return take_allowed_rows(cursor, pool_worker, walk);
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
