/*
 * Finds the nearest selected rows of a flat f32 block, in one pass on the calling thread or in
 * chunks posted to pool workers. Both paths run through scan_exact_rows and so share its checks
 * and error mapping; dispatch_exact_vector_query picks the path from the chunk count. On the pool,
 * a job in the caller's stack frame lends its inputs to the workers, each chunk fills one
 * completion slot, and the caller waits, ranks the failures and merges the partial hits through
 * one more collector. The job has to be charged, built, posted and awaited in that order.
 */
#include "query/exact_query.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "query/pooled_segment_scan.h"
#include "query/query_plan_counters.h"
#include "scan/distance_scan.h"
#include "scan/exact_scan.h"
#include "scan/exact_scan_collector.h"
#include "scan/rescore_scan_error.h"

namespace qe {
namespace {

// Row numbers in a Roaring bitmap are 32-bit, so a range may end at 2^32 but not past it.
constexpr uint64_t kRowLimit = uint64_t{1} << 32;
constexpr uint64_t kPollRows = 64;
// At four bytes an element, 2^62 elements would be 2^64 bytes, the first byte count that does not
// fit in 64 bits.
constexpr uint64_t kMaxScannedElements = uint64_t{1} << 62;

// The inputs of one scan, all borrowed, so they must outlive it. allow is dereferenced without a
// check and has to be set although it defaults to null.
struct ExactRowsInput {
  std::span<const float> block;
  uint64_t rows = 0;
  const ::Roaring* allow = nullptr;
  std::span<const float> query;
  uint64_t d = 0;
  uint64_t k = 0;
  DistanceInterruption interruption;
  std::span<const float> following = {};
  float* scores_out = nullptr;  // the first selected row's entry
};

ExactChunkError scan_failure(ScanError e) { return ExactChunkError::of(QueryError::from_scan(std::move(e))); }

// A scan's own failure as the exact engines report it: rescoring faults
// become the matching scan errors.
QueryError as_scan_failure(QueryError e) {
  const auto* graph = e.as<QueryError::Graph>();
  if (graph == nullptr) return e;
  if (const auto* rescore = graph->error.as<GraphSearchError::Rescore>())
    return QueryError::from_scan(convert_rescore_error_to_scan_error(rescore->error));
  return e;
}

// The f64 total order (NaN with the sign bit clear above +inf).
int64_t double_order_key(double v) {
  // Flipping the low 63 bits of a negative value reverses the order among negatives, so that plain
  // integer comparison ranks them. The bits of -0.0 are INT64_MIN and its key becomes -1, just
  // below the 0 of +0.0.
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// The slice, the count and the score offset in scan_exact_rows use start, end and d unchecked and
// rest on these tests. An empty range passes.
Result<void, ExactChunkError> check_geometry(const ExactRowsInput& in, uint64_t start, uint64_t end) {
  if (in.d == 0) return Err(scan_failure(ScanError::zero_dimension()));
  uint64_t scalars = 0;
  // A wrapped product could happen to equal the block's length, so overflow is refused before the
  // comparison.
  if (__builtin_mul_overflow(in.rows, in.d, &scalars)) return Err(scan_failure(ScanError::window_overflow()));
  if (scalars != in.block.size()) return Err(scan_failure(ScanError::row_length(in.d, in.block.size())));
  if (start > end || end > in.rows) return Err(scan_failure(ScanError::window_overflow()));
  return Ok{};
}

// The selected rows of [start, end), polling before every 64th row.
Result<uint64_t, ExactChunkError> count_selected(const ExactRowsInput& in, uint64_t start, uint64_t end) {
  uint64_t n = 0;
  uint64_t row = start;
  while (row < end) {
    // Steps end on multiples of 64 wherever the range starts: [100, 200) is walked as [100, 128),
    // [128, 192) and [192, 200), with polls at 128 and 192.
    const uint64_t step_end = std::min(end, (row / kPollRows + 1) * kPollRows);
    if (row % kPollRows == 0) {
      auto polled = test_distance_interruption(in.interruption);
      if (!polled.ok()) return Err(ExactChunkError::of(std::move(polled).error()));
    }
    if (step_end > kRowLimit) return Err(scan_failure(ScanError::window_overflow()));
    n += roaring_bitmap_range_cardinality(&in.allow->roaring, row, step_end);
    row = step_end;
  }
  return n;
}

// Steps shared by a worker's chunk and the calling thread's whole scan.
ExactChunkOutcome scan_exact_rows(const ExactRowsInput& in, uint64_t start, uint64_t end, bool pool_worker,
                                  MemoryReservation& reservation) {
  QE_TRY_VOID(check_geometry(in, start, end));
  // The collector is given this count besides k, so that it can be sized for a selection smaller
  // than k.
  QE_TRY(uint64_t n, count_selected(in, start, end));
  if (auto polled = test_distance_interruption(in.interruption); !polled.ok())
    return Err(ExactChunkError::of(std::move(polled).error()));
  auto collector = new_exact_scan_collector(in.k, n, reservation);
  if (!collector.ok()) return Err(ExactChunkError::of(QueryError::from_store(std::move(collector).error())));
  ExactScanSink sink{std::move(collector).value(), std::move(reservation), std::nullopt, std::nullopt};
  // The reservation travels with the sink and comes back on every way out.
  struct GiveBack {
    ExactScanSink& sink;
    MemoryReservation& home;
    // give_back is declared after sink and so destroyed before it, while the reservation is still
    // there to be moved. Without this, an early return would leave the caller holding a moved-from
    // reservation.
    ~GiveBack() { home = std::move(sink.reservation); }
  } give_back{sink, reservation};

  AllowedRowCursor cursor;
  // The data begins at the range's own first value: with start 100 and d 8 that is value 800.
  cursor.data = in.block.subspan(start * in.d, (end - start) * in.d);
  cursor.d = in.d;
  // counter and base_row add up to start in both modes. A worker counts from 0 on a base of start,
  // the calling thread from start on a base of 0.
  cursor.counter = pool_worker ? 0 : start;
  cursor.base_row = pool_worker ? start : 0;
  cursor.rows = in.allow;
  if (!pool_worker) cursor.following = in.following;
  // A worker's rows come after the selected rows of the chunks before it.
  if (in.scores_out != nullptr)
    cursor.scores_out =
        in.scores_out + (start == 0 ? 0 : roaring_bitmap_range_cardinality(&in.allow->roaring, 0, start));
  // If 30 selected rows lie below start, this scan writes its scores from entry 30 on. Chunks over
  // disjoint row ranges therefore write disjoint entries and need no lock.
  auto scanned = pool_worker ? scan_allowed_rows_squared_l2_for_pool_worker(in.query, cursor, in.interruption, sink)
                             : scan_allowed_rows_squared_l2_for_dispatcher(in.query, cursor, in.interruption, sink);
  if (!scanned.ok()) return Err(ExactChunkError::of(as_scan_failure(std::move(scanned).error())));
  // Polled before the sink is examined, so an interrupted scan reports the interruption even if it
  // also met a non-finite distance.
  if (auto stop = poll_query_interruption(*in.interruption.deadline, in.interruption.store_read_cancel))
    return Err(ExactChunkError::of(QueryError::interrupted(*stop, false)));
  // Row and value are passed on instead of a finished error, because the merge has to compare them
  // with those of other chunks.
  if (sink.overflow_best) return Err(ExactChunkError::non_finite(sink.overflow_best->row, sink.overflow_best->score));

  auto hits = finish_exact_scan_collector(std::move(sink.collector), sink.reservation);
  if (!hits.ok()) return Err(ExactChunkError::of(QueryError::from_store(std::move(hits).error())));
  ExactChunkResult result;
  result.hits = std::move(hits).value();
  // 1000 scanned rows of width 128 give 128000 elements and 512000 bytes.
  if (__builtin_mul_overflow(scanned.value(), in.d, &result.scanned_elements) ||
      result.scanned_elements >= kMaxScannedElements ||
      __builtin_mul_overflow(result.scanned_elements, uint64_t{4}, &result.scanned_bytes))
    return Err(scan_failure(ScanError::window_overflow()));
  result.worker_ids.push_back(current_scan_thread_id());
  result.lowest_score = sink.lowest_pushed_score;
  return result;
}

// The result borrows from the job and must not outlive it. following stays empty, as a chunk on
// the pool has no next block of the caller's to prepare for.
ExactRowsInput rows_input(const ExactQueryJob& job) {
  return ExactRowsInput{job.block, job.rows, &job.allow, job.query, job.d, job.k,
                        DistanceInterruption{&job.deadline, job.close_cancel}, {}, job.scores_out};
}

}  // namespace

// The bitmap and the deadline are kept as references and the vectors as views, so the caller's
// data must outlive the job. context.deadline is dereferenced here.
ExactQueryJob::ExactQueryJob(std::span<const float> block_, uint64_t rows_, const ::Roaring& allow_,
                             std::span<const float> query_, uint64_t d_, uint64_t k_,
                             const ExactDispatchContext& context, uint64_t slots, float* scores_out_)
    : block(block_),
      rows(rows_),
      allow(allow_),
      query(query_),
      d(d_),
      k(k_),
      deadline(*context.deadline),
      close_cancel(context.close_cancel),
      accountant(context.accountant),
      scores_out(scores_out_),
      completion(slots, 0) {}

// Success and failure both go into the slot, since the owner waits for a report from each posted
// chunk.
void ExactQueryJob::run_range(uint64_t slot, uint64_t start, uint64_t end) {
  fill_exact_query_slot(*this, slot, compute_exact_chunk(*this, start, end));
}

// Dispatch calls this for a chunk it could not send, so that a slot already counted as pending is
// still reported.
void ExactQueryJob::fill_worker_fault(uint64_t slot) noexcept {
  completion.fill(slot, ExactChunkOutcome(Err(scan_failure(ScanError::worker_panic()))));
}

// Workers run at the same time, so each chunk takes its own reservation from the accountant
// instead of sharing the caller's.
ExactChunkOutcome compute_exact_chunk(const ExactQueryJob& job, uint64_t start, uint64_t end) {
  auto reservations = new_temporary_scan_reservation(job.accountant);
  if (!reservations.ok()) return Err(ExactChunkError::of(std::move(reservations).error()));
  return scan_exact_rows(rows_input(job), start, end, true, reservations.value().entries);
}

void fill_exact_query_slot(ExactQueryJob& job, uint64_t slot, ExactChunkOutcome outcome) {
  job.completion.fill(slot, std::move(outcome));
}

Result<ExactQueryResult, QueryError> await_exact_query_completion(ExactQueryJob& job, uint64_t k,
                                                                  MemoryReservation& reservation) {
  (void)job.completion.wait_all(job.deadline);
  // The result of the wait can be dropped because the deadline and the cancel flag are tested
  // here, before a slot is read.
  if (auto stop = pool_job_interruption(job.deadline, job.close_cancel)) return Err(std::move(*stop));
  if (job.completion.poisoned())
    return Err(QueryError::from_store(StoreError::synchronization("exact query completion")));

  auto slots = job.completion.take_slots();
  std::optional<QueryError> recorded;
  std::optional<ExactChunkError> worst_non_finite;
  uint64_t total_hits = 0;
  // Slots are walked in chunk order, so the recorded error does not depend on which worker
  // finished first.
  for (auto& slot : slots) {
    // An empty slot is recorded as a failure, which lets the merge below dereference each slot
    // without a test.
    if (!slot) {
      if (!recorded) recorded = QueryError::from_store(StoreError::synchronization("exact query result slot"));
      continue;
    }
    if (slot->ok()) {
      if (__builtin_add_overflow(total_hits, static_cast<uint64_t>(slot->value().hits.size()), &total_hits))
        return Err(QueryError::from_scan(ScanError::window_overflow()));
      continue;
    }
    ExactChunkError& e = slot->error();
    if (e.non_finite_distance) {
      // With +inf at rows 12 and 40, row 12 wins the tie; a NaN with a clear sign bit at row 90
      // would beat both.
      const bool wins = !worst_non_finite || double_order_key(e.value) > double_order_key(worst_non_finite->value) ||
                        (double_order_key(e.value) == double_order_key(worst_non_finite->value) &&
                         e.row < worst_non_finite->row);
      if (wins) worst_non_finite = e;
    } else if (!recorded) {
      recorded = std::move(*e.error);
    }
  }
  // A recorded error outranks a non-finite distance, even one from an earlier chunk.
  if (recorded) return Err(std::move(*recorded));
  if (worst_non_finite) return Err(QueryError::from_scan(ScanError::non_finite_score(worst_non_finite->row)));

  // The overall best k lie within the union of the chunks' own best k, so ranking those hits again
  // gives the answer of a single scan. With k 10 and four full chunks, 40 hits are cut to 10.
  auto collector = new_exact_scan_collector(k, total_hits, reservation);
  if (!collector.ok()) return Err(QueryError::from_store(std::move(collector).error()));
  ExactQueryResult result;
  for (auto& slot : slots) {
    const ExactChunkResult& chunk = slot->value();
    if (__builtin_add_overflow(result.scanned_elements, chunk.scanned_elements, &result.scanned_elements) ||
        __builtin_add_overflow(result.scanned_bytes, chunk.scanned_bytes, &result.scanned_bytes))
      return Err(QueryError::from_scan(ScanError::window_overflow()));
    // This can't be read off the hits, as the lowest score may belong to a row that missed the top
    // k.
    if (chunk.lowest_score) note_lowest_score(result.lowest_score, *chunk.lowest_score);
    // Ids are kept unique because worker_count is taken from the length of this list.
    for (uint64_t id : chunk.worker_ids)
      if (std::find(result.worker_ids.begin(), result.worker_ids.end(), id) == result.worker_ids.end())
        result.worker_ids.push_back(id);
    for (const ScoredRow& hit : chunk.hits) {
      auto pushed = push_exact_scan_collector(collector.value(), hit.row, hit.score, reservation);
      if (!pushed.ok()) return Err(QueryError::from_store(std::move(pushed).error()));
    }
  }
  auto hits = finish_exact_scan_collector(std::move(collector).value(), reservation);
  if (!hits.ok()) return Err(QueryError::from_store(std::move(hits).error()));
  result.hits = std::move(hits).value();
  result.worker_count = result.worker_ids.size();
  return result;
}

// Both bounds must be met to leave the calling thread: 1000 rows of width 128 are 128000 scalars
// and stay serial, while 4000 such rows are 512000 and qualify.
uint64_t exact_query_chunk_count(uint64_t rows, uint64_t d, const ExactDispatchContext& context) {
  if (context.pool == nullptr || rows < kMinParallelExactRows) return 1;
  uint64_t scalars = 0;
  const bool large = __builtin_mul_overflow(rows, d, &scalars) || scalars >= kMinParallelExactScalars;
  if (!large) return 1;
  // With 8 pool workers, a setting of 0 gives 4 chunks, 3 gives 3, 6 is capped to 4, and 1 means
  // the serial path.
  const uint64_t limit = context.max_scan_workers == 0 ? kMaxExactChunks : context.max_scan_workers;
  const uint64_t w = std::min(context.pool->worker_count(), limit);
  return w >= 2 ? std::min(w, kMaxExactChunks) : 1;
}

// Both charges are made before the job is built. Four chunks cost 184 + 4 * 128 = 696 bytes.
Result<ExactJobReservations, QueryError> reserve_exact_query_job(const ExactDispatchContext& context,
                                                                 uint64_t chunks) {
  auto job = adopt_memory_reservation(context.accountant, kExactQueryJobBytes, MemoryComponent::Temporary);
  if (!job.ok()) return Err(QueryError::from_store(std::move(job).error()));
  auto slots = adopt_memory_reservation(context.accountant, chunks * kExactQuerySlotBytes, MemoryComponent::Temporary);
  if (!slots.ok()) return Err(QueryError::from_store(std::move(slots).error()));
  return ExactJobReservations{std::move(job).value(), std::move(slots).value()};
}

Result<ExactQueryResult, QueryError> dispatch_exact_vector_query(std::span<const float> block, uint64_t rows,
                                                                 const ::Roaring& selection,
                                                                 std::span<const float> query, uint64_t d,
                                                                 uint64_t n, const ExactDispatchContext& context,
                                                                 MemoryReservation& reservation,
                                                                 std::span<float> scores_out) {
  const uint64_t chunks = exact_query_chunk_count(rows, d, context);
  float* const scores = scores_out.empty() ? nullptr : scores_out.data();
  // The serial path needs no job or slot charge. It turns a chunk error into a query error itself,
  // since no merge follows.
  if (chunks == 1) {
    const ExactRowsInput in{block, rows, &selection, query, d, n,
                            DistanceInterruption{context.deadline, context.close_cancel}, context.following, scores};
    auto scanned = scan_exact_rows(in, 0, rows, false, reservation);
    if (!scanned.ok()) {
      ExactChunkError e = std::move(scanned).error();
      if (e.non_finite_distance) return Err(QueryError::from_scan(ScanError::non_finite_score(e.row)));
      return Err(std::move(*e.error));
    }
    ExactChunkResult chunk = std::move(scanned).value();
    ExactQueryResult result;
    result.hits = std::move(chunk.hits);
    result.worker_ids = std::move(chunk.worker_ids);
    result.scanned_elements = chunk.scanned_elements;
    result.scanned_bytes = chunk.scanned_bytes;
    result.worker_count = 1;
    result.lowest_score = chunk.lowest_score;
    return result;
  }

  // Declared before the job and so released after it: the charge has to last while the job's
  // destructor may still be waiting for chunks.
  QE_TRY(const ExactJobReservations charged, reserve_exact_query_job(context, chunks));
  // Workers hold references to this stack object. On an early return below, the completion's
  // destructor waits for the chunks already posted.
  ExactQueryJob job(block, rows, selection, query, d, n, context, chunks, scores);
  auto ranges = split_row_ranges(rows, chunks);
  if (!ranges) return Err(QueryError::from_scan(ScanError::window_overflow()));
  {
    auto posting = context.pool->begin_posting();
    if (!posting.ok()) return Err(QueryError::from_store(std::move(posting).error()));
    // Chunk i goes to worker (ticket % v + i) % v: with v 4 and ticket 6, chunks 0 to 3 go to
    // workers 2, 3, 0 and 1. v may exceed the chunk count, so the rotation is not confined to the
    // first few workers.
    const uint64_t v = std::min(context.pool->worker_count(), kMaxExactChunks);
    if (v == 0 || posting.value().worker_count() < v) return Err(QueryError::from_scan(ScanError::window_overflow()));
    for (uint64_t i = 0; i < chunks; ++i) {
      // Counted before it is sent; otherwise a fast worker could report a chunk that the
      // completion does not yet expect.
      if (!job.completion.add_pending())
        return Err(QueryError::from_store(StoreError::synchronization("exact query completion")));
      const auto [start, end] = (*ranges)[i];
      // A failed send does not end the loop. The remaining chunks are still posted and the merge
      // reports the fault.
      if (!posting.value().send(exact_chunk_worker(context.exact_worker_ticket, i, v), job, i, start, end))
        job.fill_worker_fault(i);
    }
  }
  return await_exact_query_completion(job, n, reservation);
}

}  // namespace qe
