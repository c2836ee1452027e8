#include "scan/distance_scan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "kernels/dispatch.h"

namespace qe {
namespace {

constexpr uint64_t kMaxRowSetRow = uint64_t{1} << 32;

// The walk of one scan through the row set: an iterator that reads the set's
// rows many at a time into a buffer the batches are taken from, in place of
// one membership test per row.
constexpr uint32_t kWalkBuffer = 256;
struct AllowedRowWalk {
  roaring_uint32_iterator_t iterator{};
  bool started = false;
  // Every row from the first one to the scan's end is in the set (a scan
  // without a filter or deletes): the rows are taken in order, unread.
  bool every_row = false;
  uint32_t next = 0, filled = 0;
  uint32_t rows[kWalkBuffer];
};

// A batch as the scan uses it: row numbers and row starts, filled up to count.
struct RowBatch {
  size_t count = 0;
  uint64_t row[kAllowedRowBatch];
  const float* x[kAllowedRowBatch];
};

void take_allowed_rows(AllowedRowCursor& cursor, bool pool_worker, AllowedRowWalk& walk, RowBatch& batch) {
  batch.count = 0;
  // A zero-width row would never consume the data: there is nothing to take.
  if (cursor.d == 0 || cursor.rows == nullptr) return;
  const uint64_t left = cursor.data.size() / cursor.d;
  if (left == 0) return;
  const uint64_t first = pool_worker ? cursor.base_row + cursor.counter : cursor.counter;
  uint64_t end = 0;
  if (__builtin_add_overflow(first, left, &end)) end = UINT64_MAX;
  const uint64_t limit = std::min(end, kMaxRowSetRow);
  uint64_t consumed = left;  // unless sixteen rows are taken before the end
  if (first < limit) {
    // The scan's end stays where it is as the cursor moves, so what the
    // first call finds holds for the whole walk.
    if (!walk.started) {
      walk.every_row = roaring_bitmap_range_cardinality(&cursor.rows->roaring, first, limit) == limit - first;
      if (!walk.every_row) {
        roaring_init_iterator(&cursor.rows->roaring, &walk.iterator);
        roaring_move_uint32_iterator_equalorlarger(&walk.iterator, static_cast<uint32_t>(first));
      }
      walk.started = true;
    }
    const float* data = cursor.data.data();
    if (walk.every_row) {
      const auto take = static_cast<size_t>(std::min<uint64_t>(kAllowedRowBatch, limit - first));
      for (size_t j = 0; j < take; ++j) {
        batch.row[j] = first + j;
        batch.x[j] = data + j * cursor.d;
      }
      batch.count = take;
    }
    while (!walk.every_row && batch.count < kAllowedRowBatch) {
      if (walk.next == walk.filled) {
        walk.next = 0;
        walk.filled = walk.iterator.has_value ? roaring_read_uint32_iterator(&walk.iterator, walk.rows, kWalkBuffer) : 0;
        if (walk.filled == 0) break;
      }
      const uint32_t row = walk.rows[walk.next];
      if (row >= limit) break;  // the rest of the set lies past this scan
      ++walk.next;
      batch.row[batch.count] = row;
      batch.x[batch.count++] = data + (row - first) * cursor.d;
    }
    if (batch.count == kAllowedRowBatch) consumed = batch.row[kAllowedRowBatch - 1] - first + 1;
  }
  cursor.data = cursor.data.subspan(consumed * cursor.d);
  cursor.counter += consumed;
}

// The batch's scores narrowed to f32, and whether every score is finite in
// both widths; with `highest` and `lowest` the batch's extremes (IEEE total
// order) when it is.
struct NarrowedBatch {
  float scores[kAllowedRowBatch];
  bool finite = true;
  float highest = 0.0f, lowest = 0.0f;
};

// The score whose score_order_key is `key`: the key flips only bits below
// the sign, which it keeps, so the same flip undoes it (in integers, since a
// key's bits may spell a NaN).
float score_from_order_key(int32_t key) {
  return std::bit_cast<float>(key ^ static_cast<int32_t>(static_cast<uint32_t>(key >> 31) >> 1));
}

void narrow_batch(const double* scores, size_t count, NarrowedBatch& out) {
  int32_t high = INT32_MIN, low = INT32_MAX;
  bool finite = true;
  for (size_t j = 0; j < count; ++j) {
    const float narrowed = static_cast<float>(scores[j]);
    out.scores[j] = narrowed;
    // A finite f32 comes only from a finite f64.
    finite &= std::isfinite(narrowed);
    const int32_t key = score_order_key(narrowed);
    high = std::max(high, key);
    low = std::min(low, key);
  }
  out.finite = finite;
  out.highest = score_from_order_key(high);
  out.lowest = score_from_order_key(low);
}

// Offers the batch's rows whose bits are set, in row order.
Result<void, QueryError> offer_rows(ExactScanSink& sink, const RowBatch& batch, const NarrowedBatch& narrowed,
                                    uint32_t rows) {
  for (; rows != 0; rows &= rows - 1) {
    const auto j = static_cast<size_t>(std::countr_zero(rows));
    auto pushed = push_exact_scan_collector(sink.collector, batch.row[j], narrowed.scores[j], sink.reservation);
    if (!pushed.ok()) return Err(QueryError::from_store(std::move(pushed).error()));
  }
  return Ok{};
}

Result<uint64_t, QueryError> scan_allowed_rows(std::span<const float> query, AllowedRowCursor& cursor,
                                               bool pool_worker,
                                               const DistanceInterruption& interruption,
                                               ExactScanSink& sink) {
  const uint64_t n = std::min<uint64_t>(cursor.d, query.size());
  const KernelTable& kernels = distance_kernels();
  uint64_t m = 0;
  double scores[kAllowedRowBatch];
  NarrowedBatch narrowed;
  AllowedRowWalk walk;
  RowBatch batches[2];
  RowBatch* batch = &batches[0];
  RowBatch* next = &batches[1];
  const uint64_t following = cursor.d == 0 ? 0 : cursor.following.size() / cursor.d;
  take_allowed_rows(cursor, pool_worker, walk, *batch);
  for (; batch->count != 0; std::swap(batch, next)) {
    // The next batch's rows are asked for while this one is scored, by the
    // kernel, a line of each as it reads the same place in its own rows (a
    // short next batch repeats its last row): asked for at once, even just
    // their heads, they would fill the miss queue and stall the kernel.
    // After the last batch come the caller's following rows.
    take_allowed_rows(cursor, pool_worker, walk, *next);
    const size_t count = batch->count;
    const float* ahead[kAllowedRowBatch];
    const float* const* hint = ahead;
    if (next->count != 0) {
      for (size_t j = 0; j < count; ++j) ahead[j] = next->x[std::min(j, next->count - 1)];
    } else if (following != 0) {
      for (size_t j = 0; j < count; ++j) ahead[j] = cursor.following.data() + std::min<uint64_t>(j, following - 1) * cursor.d;
    } else {
      hint = nullptr;
    }
    kernels.f32_neg_squared_l2_rows(query.data(), n, batch->x, count, hint, scores);
    narrow_batch(scores, count, narrowed);
    if (cursor.scores_out != nullptr) std::memcpy(cursor.scores_out + m, narrowed.scores, count * sizeof(float));
    // The common case of a long scan: every score finite and none good
    // enough to be kept. The rows are counted and the lowest score noted as
    // the row-by-row steps below would, with the same interruption tests.
    if (narrowed.finite && sink.collector.drops(narrowed.highest)) {
      if ((m + 63) / 64 * 64 < m + count) QE_TRY_VOID(test_distance_interruption(interruption));
      note_lowest_score(sink.lowest_pushed_score, narrowed.lowest);
      m += count;
      continue;
    }
    // A full bounded collector with every score finite: only the rows at or
    // above its floor can be kept, and the rows below it are only counted
    // and noted. The rows that may be kept are offered in order, with the
    // interruption test where the row-by-row steps below would make it.
    if (narrowed.finite && sink.collector.has_floor()) {
      const int32_t floor = sink.collector.floor_key();
      uint32_t offered = 0;
      for (size_t j = 0; j < count; ++j)
        offered |= static_cast<uint32_t>(score_order_key(narrowed.scores[j]) >= floor) << j;
      const uint64_t test_at = (m + 63) / 64 * 64;
      const size_t test_row = test_at < m + count ? static_cast<size_t>(test_at - m) : count;
      const uint32_t before_test = test_row >= 32 ? offered : offered & ((uint32_t{1} << test_row) - 1);
      QE_TRY_VOID(offer_rows(sink, *batch, narrowed, before_test));
      if (test_row < count) {
        QE_TRY_VOID(test_distance_interruption(interruption));
        QE_TRY_VOID(offer_rows(sink, *batch, narrowed, offered & ~before_test));
      }
      note_lowest_score(sink.lowest_pushed_score, narrowed.lowest);
      m += count;
      continue;
    }
    for (size_t j = 0; j < count; ++j) {
      if (m % 64 == 0) QE_TRY_VOID(test_distance_interruption(interruption));
      const uint64_t row = batch->row[j];
      const double score = scores[j];
      if (!std::isfinite(score))
        return Err(QueryError::from_graph(GraphSearchError::from_rescore(RescoreError::exact_non_finite(row))));
      if (std::isfinite(narrowed.scores[j])) {
        note_lowest_score(sink.lowest_pushed_score, narrowed.scores[j]);
        auto pushed = push_exact_scan_collector(sink.collector, row, narrowed.scores[j], sink.reservation);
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
