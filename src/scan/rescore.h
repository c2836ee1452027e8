// Exact rescoring of approximate candidates on the f32 vectors: a candidate
// pool is scored exactly and the top k by exact score returned; the step the
// rescore workers run writes negated squared distances into output slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scan/query_error.h"
#include "scan/rescore_error.h"
#include "scan/topk.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

struct RescoreRequest {
  // Set: every coarse candidate is rescored. Clear: the pool is the
  // top_k * oversample best coarse scores.
  bool all_candidates = false;
  uint64_t oversample = 1;
  std::span<const float> coarse_scores;  // one per candidate, higher is better
  // With all_candidates: the data row of each candidate position (absent:
  // candidate i is row i).
  std::optional<std::span<const uint32_t>> retained_rows;
  uint64_t coarse_rows = 0;       // statistics only
  uint64_t coarse_row_bytes = 0;  // statistics only
  bool squared_l2 = false;        // score by negated squared distance
  bool prefetch = false;
};

struct RescoredRow {
  uint64_t row = 0;
  double score = 0.0;
  bool operator==(const RescoredRow&) const = default;
};

struct RescoreOutput {
  std::vector<RescoredRow> results;  // top_k, score descending then row ascending
  uint64_t exact_rows = 0;
  uint64_t coarse_bytes = 0;
  uint64_t exact_bytes = 0;
  uint64_t total_bytes = 0;
};

// One score per row, appended to `out` after clearing it: with squared_l2,
// -sum (q_i - x_i)^2 in f64 over i < min(d, row length) in index order
// (four rows side by side, each in the same order); otherwise the f32 dot
// product of the installed kernels.
void score_f32_rows_by_metric(std::span<const float> query, uint64_t d,
                              std::span<const std::span<const float>> rows, bool squared_l2,
                              std::vector<double>& out);

// The checks of a rescoring before any row is scored, in order: the
// geometry of query and rows, the candidate count, top_k, the pool size and
// the coarse scores. Returns the pool size (the number of candidates that
// will be scored).
[[nodiscard]] Result<uint64_t, RescoreError> check_rescore_request(std::span<const float> query,
                                                                   std::span<const float> rows, uint64_t d,
                                                                   const RescoreRequest& request, uint64_t top_k);

// rows: R x d values, row-major.
[[nodiscard]] Result<RescoreOutput, RescoreError> rescore_candidates_exact(
    std::span<const float> query, std::span<const float> rows, uint64_t d,
    const RescoreRequest& request, uint64_t top_k);

// The same into `out` (cleared first), reusing the capacity of its result
// list: with all_candidates and a list that holds the pool, no allocation.
[[nodiscard]] Result<void, RescoreError> rescore_candidates_exact_into(
    std::span<const float> query, std::span<const float> rows, uint64_t d, const RescoreRequest& request,
    uint64_t top_k, RescoreOutput& out);

// The best row whose exact score does not fit a finite f32.
struct OverflowBest {
  uint64_t row = 0;
  double score = 0.0;
};
// Replaces `best` when unset, or by a greater score, or an equal one with a
// lower row.
void note_overflow_best(std::optional<OverflowBest>& best, uint64_t row, double score);
// Lowers `lowest` to `score` (IEEE total order) when unset or higher.
inline void note_lowest_score(std::optional<float>& lowest, float score) {
  if (!lowest || score_order_key(score) < score_order_key(*lowest)) lowest = score;
}

// The interruption context of the exact-distance steps: the call's deadline
// (whose clock these steps read) and the store's read-cancel flag.
struct DistanceInterruption {
  const QueryDeadline* deadline = nullptr;          // never null in use
  const std::atomic<bool>* store_read_cancel = nullptr;
};
// The test every 64 rows: expires a passed deadline, then the read-cancel
// flag, a cancelled state and an expired one stop the call (partial = false).
[[nodiscard]] Result<void, QueryError> test_distance_interruption(const DistanceInterruption& in);

struct RescoreCandidate {
  std::span<const float> row;
  uint64_t row_number = 0;
};

// The rescore workers' step: scores the candidates by negated squared
// distance, in order, writing each f32-finite score into the next slot's
// score. Returns the number of candidates scored.
[[nodiscard]] Result<uint64_t, QueryError> rescore_candidate_rows_squared_l2(
    std::span<const float> query, uint64_t d, std::span<const RescoreCandidate> candidates,
    std::span<ScoredRow> slots, std::optional<float>& lowest,
    std::optional<OverflowBest>& overflow, const DistanceInterruption& interruption);

namespace rescore_detail {
// -sum (q_i - x_i)^2 over i < n, f64, index order.
double negated_squared_l2(const float* q, const float* x, uint64_t n);
// The same for four rows side by side over their common n.
void negated_squared_l2_x4(const float* q, const float* const x[4], uint64_t n, double out[4]);
void prefetch_row(const float* row, uint64_t d);

// Exact rescoring scores candidates this many at a time in one kernel call,
// the next block's rows asked for meanwhile.
inline constexpr uint64_t kRescoreBlock = 16;
// Asks for the rows of the candidates [from, from + kRescoreBlock) below
// `count` whose row (row_of(position)) lies among the table's `rows` rows of
// d values; rows outside are left to the caller's checks.
template <class RowOf>
void prefetch_rescore_block(const float* values, uint64_t d, uint64_t rows, uint64_t count, uint64_t from,
                            RowOf row_of) {
  if (from >= count) return;
  const uint64_t end = count - from < kRescoreBlock ? count : from + kRescoreBlock;
  for (uint64_t p = from; p < end; ++p)
    if (const uint64_t row = row_of(p); row < rows) prefetch_row(values + row * d, d);
}
}  // namespace rescore_detail

}  // namespace qe
