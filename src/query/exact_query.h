// The exact squared-L2 top-n of a flat block of f32 rows restricted to a set
// of selected rows. A large block is split into up to four chunks scanned by
// query-pool workers (chosen by rotation from the query's ticket, so that
// concurrent queries start on different workers); a small one, or one
// without a usable pool, is scanned on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "query/pool_job_completion.h"
#include "scan/query_error.h"
#include "query/query_pool.h"
#include "scan/topk.h"
#include "sys/interrupt.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

// Below either bound a query never leaves the calling thread.
inline constexpr uint64_t kMinParallelExactRows = 256;
inline constexpr uint64_t kMinParallelExactScalars = 262144;
inline constexpr uint64_t kMaxExactChunks = 4;
inline constexpr uint64_t kExactQueryJobBytes = 184;
inline constexpr uint64_t kExactQuerySlotBytes = 128;

struct ExactQueryResult {
  std::vector<ScoredRow> hits;  // score descending (float total order), row ascending
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  uint64_t worker_count = 0;
  std::optional<float> lowest_score;  // the lowest finite score seen
};

struct ExactChunkResult {
  std::vector<ScoredRow> hits;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  uint64_t chunk_count = 1;
  std::optional<float> lowest_score;
};

// A chunk's failure: a query error (interruption, store or scan), or a
// distance that is not finite as an f32 score.
struct ExactChunkError {
  std::optional<QueryError> error;
  bool non_finite_distance = false;
  uint64_t row = 0;
  double value = 0.0;

  static ExactChunkError of(QueryError e) { return ExactChunkError{std::move(e), false, 0, 0.0}; }
  static ExactChunkError non_finite(uint64_t row, double value) { return ExactChunkError{std::nullopt, true, row, value}; }
};
using ExactChunkOutcome = Result<ExactChunkResult, ExactChunkError>;

struct ExactDispatchContext {
  std::shared_ptr<MemoryAccountant> accountant;
  const QueryDeadline* deadline = nullptr;          // never null
  const std::atomic<bool>* close_cancel = nullptr;  // the pinned snapshot's flag, may be null
  QueryPool* pool = nullptr;                        // none: always serial
  uint64_t max_scan_workers = 0;                    // 0 means 4
  uint64_t exact_worker_ticket = 0;
  // The rows the caller scans after this block on the same thread (same
  // width, may be empty): a scan on the calling thread asks for their first
  // ones while it scores its last rows. A hint only.
  std::span<const float> following = {};
};

// The shared state of one exact query on the pool. Its owner posts chunks
// (adding to `pending` first) and waits; releasing the job waits until every
// posted chunk has reported.
class ExactQueryJob final : public QueryPoolJob {
 public:
  ExactQueryJob(std::span<const float> block, uint64_t rows, const ::Roaring& allow, std::span<const float> query,
                uint64_t d, uint64_t k, const ExactDispatchContext& context, uint64_t slots,
                float* scores_out = nullptr);

  void run_range(uint64_t slot, uint64_t start, uint64_t end) override;
  void fill_worker_fault(uint64_t slot) noexcept override;

  const std::span<const float> block;
  const uint64_t rows;
  const ::Roaring& allow;
  const std::span<const float> query;
  const uint64_t d;
  const uint64_t k;
  const QueryDeadline& deadline;
  const std::atomic<bool>* const close_cancel;
  const std::shared_ptr<MemoryAccountant> accountant;
  float* const scores_out;  // see dispatch_exact_vector_query; may be null
  // Last member: destroyed first, waiting for every posted chunk.
  PoolJobCompletion<ExactChunkOutcome> completion;
};

// The exact scan of rows [start, end) of the job's block, as a worker runs it.
[[nodiscard]] ExactChunkOutcome compute_exact_chunk(const ExactQueryJob& job, uint64_t start, uint64_t end);

void fill_exact_query_slot(ExactQueryJob& job, uint64_t slot, ExactChunkOutcome outcome);

// Waits for every posted chunk, then merges them: interruptions first, then
// the first failed slot, then the greatest non-finite distance (float total
// order, smaller row on ties) as "scan score is non-finite at row {}".
[[nodiscard]] Result<ExactQueryResult, QueryError> await_exact_query_completion(ExactQueryJob& job, uint64_t k,
                                                                                MemoryReservation& reservation);

// What a job on the pool is charged to "temporary" while it lives: the job
// itself, then one result slot per chunk.
struct ExactJobReservations {
  MemoryReservation job;
  MemoryReservation slots;
};
[[nodiscard]] Result<ExactJobReservations, QueryError> reserve_exact_query_job(const ExactDispatchContext& context,
                                                                               uint64_t chunks);

// How many chunks a dispatch would use (1: the calling thread alone).
[[nodiscard]] uint64_t exact_query_chunk_count(uint64_t rows, uint64_t d, const ExactDispatchContext& context);

// The worker chunk i of a dispatch goes to.
[[nodiscard]] inline uint64_t exact_chunk_worker(uint64_t ticket, uint64_t chunk, uint64_t v) {
  return (ticket % v + chunk) % v;
}

// With `scores_out` (as many entries as the selection has rows below
// `rows`), a successful query has also written every selected row's score
// there, in row order.
[[nodiscard]] Result<ExactQueryResult, QueryError> dispatch_exact_vector_query(
    std::span<const float> block, uint64_t rows, const ::Roaring& selection, std::span<const float> query,
    uint64_t d, uint64_t n, const ExactDispatchContext& context, MemoryReservation& reservation,
    std::span<float> scores_out = {});

}  // namespace qe
