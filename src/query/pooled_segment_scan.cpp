/*
 * Scans one segment exactly on the query pool: its rows are cut into contiguous ranges, each
 * posted to a different worker, and the ranges' hits are merged into one ranked list. The job
 * lives on the caller's stack and workers reach it by pointer, so the function can return only
 * once every slot is filled, by a worker or by the poster itself. Slots are read after that wait,
 * in range order.
 */
#include "query/pooled_segment_scan.h"

#include <algorithm>

#include "query/pool_job_completion.h"

namespace qe {
namespace {

using RangeOutcome = Result<ExactScanOutput, ScanError>;

class SegmentScanJob final : public QueryPoolJob {
 public:
  // Slots and pending count both start at `ranges`, so a range that cannot be posted must still be
  // filled, or the destructor waits for ever.
  SegmentScanJob(const ExactScanInput& input, uint64_t k, const QueryDeadline& deadline,
                 const std::atomic<bool>* close_cancel, uint64_t ranges)
      : input_(input), k_(k), interruption_{&deadline, close_cancel}, completion_(ranges, ranges) {}

  void run_range(uint64_t slot, uint64_t start, uint64_t end) override {
    completion_.fill(slot, scan_row_range_exact(input_, k_, start, end, &interruption_));
  }
  void fill_worker_fault(uint64_t slot) noexcept override {
    completion_.fill(slot, RangeOutcome(Err(ScanError::worker_panic())));
  }
  PoolJobCompletion<RangeOutcome>& completion() { return completion_; }

 private:
  const ExactScanInput& input_;
  const uint64_t k_;
  const ScanInterruption interruption_;
  // Last member: destroyed first, waiting for every posted range.
  PoolJobCompletion<RangeOutcome> completion_;
};

}  // namespace

// Neighbouring ranges share a bound, so no row is skipped or scanned twice: 10 rows over 4 ranges
// give [0,2), [2,5), [5,7) and [7,10).
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> split_row_ranges(uint64_t rows, uint64_t count) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t a = 0, b = 0;
    if (__builtin_mul_overflow(rows, i, &a) || __builtin_mul_overflow(rows, i + 1, &b)) return std::nullopt;
    ranges.emplace_back(a / count, b / count);
  }
  return ranges;
}

// Reads no clock: a deadline counts as passed only once the cancel state says so, which wait_all
// can bring about. The cancel state is read even without a deadline, so it must not be null.
std::optional<QueryError> pool_job_interruption(const QueryDeadline& deadline, const std::atomic<bool>* close_cancel) {
  if (close_cancel != nullptr && close_cancel->load(std::memory_order_acquire)) return QueryError::store_close(false);
  switch (deadline.cancel_state->load()) {
    case CancelValue::Cancelled: return QueryError::cancelled(false);
    case CancelValue::DeadlineExpired: return QueryError::deadline_expired(false);
    case CancelValue::Live: break;
  }
  return std::nullopt;
}

Result<PooledScanResult, QueryError> run_segment_scan_on_query_pool(QueryPool& pool, const ExactScanInput& input,
                                                                    uint64_t k, uint64_t requested_workers,
                                                                    const QueryDeadline& deadline,
                                                                    const std::atomic<bool>* close_cancel) {
  auto validated = validate_scan_input(input);
  if (!validated.ok()) return Err(QueryError::from_scan(std::move(validated).error()));
  const uint64_t rows = validated.value();
  const uint64_t n = pool.worker_count();
  const uint64_t w = requested_workers == 0 ? n : std::min(requested_workers, n);
  // At most one range per worker and per row: 3 rows on 8 workers make 3 ranges. Zero rows still
  // make one range, [0,0).
  const uint64_t count = std::max<uint64_t>(std::min(std::max<uint64_t>(rows, 1), w), 1);
  auto ranges = split_row_ranges(rows, count);
  if (!ranges) return Err(QueryError::from_scan(ScanError::window_overflow()));

  SegmentScanJob job(input, k, deadline, close_cancel, count);
  {
    // The posting holds the pool's state mutex, so stop() cannot take the workers away between two
    // sends. The block ends before the wait, which lets other queries post meanwhile.
    auto posting = pool.begin_posting();
    if (!posting.ok()) {
      // Nothing was posted: release the job's slots at once.
      for (uint64_t i = 0; i < count; ++i) job.fill_worker_fault(i);
      return Err(QueryError::from_store(std::move(posting).error()));
    }
    for (uint64_t i = 0; i < count; ++i) {
      const auto [start, end] = (*ranges)[i];
      // A refused send leaves no worker to fill the slot, so it is filled here; otherwise wait_all
      // would not return.
      if (!posting.value().send(i, job, i, start, end)) job.fill_worker_fault(i);
    }
  }
  if (!job.completion().wait_all(deadline))
    return Err(QueryError::from_store(StoreError::synchronization("query completion")));
  if (auto stop = pool_job_interruption(deadline, close_cancel)) return Err(std::move(*stop));

  auto slots = job.completion().take_slots();
  PooledScanResult result;
  result.range_count = count;
  for (auto& slot : slots) {
    if (!slot) return Err(QueryError::from_store(StoreError::synchronization("query result slot")));
    // With several failed ranges the lowest slot's error is returned, not the earliest in time.
    if (!slot->ok()) return Err(classify_scan_interruption(std::move(*slot).error()));
    const ExactScanOutput& out = slot->value();
    if (std::find(result.worker_ids.begin(), result.worker_ids.end(), out.thread) == result.worker_ids.end())
      result.worker_ids.push_back(out.thread);
    if (__builtin_add_overflow(result.scanned_elements, out.scanned_scalars, &result.scanned_elements) ||
        __builtin_add_overflow(result.scanned_bytes, out.scanned_bytes, &result.scanned_bytes))
      return Err(QueryError::from_scan(ScanError::window_overflow()));
  }
  // Capped at the row count, so k = 10 over 4 rows asks for 4.
  TopKWithTies merged(std::min(rows, k), 0);
  for (const auto& slot : slots)
    for (const ScoredRow& hit : slot->value().hits) push_topk_with_ties(merged, hit.row, hit.score);
  result.hits = finish_topk_with_ties(merged);
  return result;
}

}  // namespace qe
