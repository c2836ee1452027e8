/*
 * Scores candidates against their full f32 rows, so that the final ranking rests on exact values
 * instead of coarse scores. A request is validated and sized to a pool, whose rows are scored in
 * blocks, judged in candidate order, cut to the best top_k and sorted. A second path scores rows
 * handed over by the caller into f32 slots, polling for interruption and setting aside scores too
 * large for f32. Nothing is kept between calls: results and running bests live in the caller's
 * objects.
 */
#include "scan/rescore.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernels/dispatch.h"
#include "sys/prefetch.h"

namespace qe {
namespace rescore_detail {

// The sign is flipped so that a greater score is better for both metrics: q = (1, 2) and x = (4,
// 6) give -(9 + 16) = -25. Widening before the subtraction keeps a large difference from
// overflowing f32.
double negated_squared_l2(const float* q, const float* x, uint64_t n) {
  double sum = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double diff = static_cast<double>(q[i]) - static_cast<double>(x[i]);
    sum += diff * diff;
  }
  return -sum;
}

void negated_squared_l2_x4(const float* q, const float* const x[4], uint64_t n, double out[4]) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double qi = static_cast<double>(q[i]);
    const double d0 = qi - static_cast<double>(x[0][i]);
    const double d1 = qi - static_cast<double>(x[1][i]);
    const double d2 = qi - static_cast<double>(x[2][i]);
    const double d3 = qi - static_cast<double>(x[3][i]);
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  out[0] = -s0;
  out[1] = -s1;
  out[2] = -s2;
  out[3] = -s3;
}

void prefetch_row(const float* row, uint64_t d) { prefetch_read_range(row, d * sizeof(float)); }

}  // namespace rescore_detail

namespace {

using rescore_detail::negated_squared_l2;
using rescore_detail::negated_squared_l2_x4;

using rescore_detail::kRescoreBlock;

bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool checked_add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// A key whose signed order is the IEEE total order of f64.
int64_t f64_order_key(double v) {
  const int64_t bits = std::bit_cast<int64_t>(v);
  // For a negative value the shifts yield a mask of all bits but the sign, so the XOR reverses the
  // order of magnitudes: -2 gets a smaller key than -1, and -0 gets key -1, just below the 0 of
  // +0.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Best score first, equal scores by the lower row. Comparing keys instead of doubles gives a
// strict order even for NaN, which std::sort and std::nth_element require.
bool rescored_before(const RescoredRow& a, const RescoredRow& b) {
  const int64_t ka = f64_order_key(a.score), kb = f64_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.row < b.row;
}

void sort_rescored(std::vector<RescoredRow>& rows) {
  if (rows.size() <= 1) return;
  if (rows.size() <= 20) {
    for (size_t i = 1; i < rows.size(); ++i) {
      const RescoredRow v = rows[i];
      size_t j = i;
      for (; j > 0 && rescored_before(v, rows[j - 1]); --j) rows[j] = rows[j - 1];
      rows[j] = v;
    }
    return;
  }
  std::sort(rows.begin(), rows.end(), rescored_before);
}

// Scores rows[0..count) (count <= 4) into out, four side by side when four.
void score_group(std::span<const float> query, uint64_t d, const std::span<const float>* rows,
                 size_t count, bool squared_l2, double* out) {
  const uint64_t qn = std::min<uint64_t>(d, query.size());
  if (!squared_l2) {
    const KernelTable& kernels = distance_kernels();
    for (size_t j = 0; j < count; ++j)
      out[j] = static_cast<double>(kernels.f32_dot(query.data(), qn, rows[j].data(), rows[j].size()));
    return;
  }
  if (count == 4) {
    uint64_t n = qn;
    for (size_t j = 0; j < 4; ++j) n = std::min<uint64_t>(n, rows[j].size());
    const float* x[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    negated_squared_l2_x4(query.data(), x, n, out);
    return;
  }
  for (size_t j = 0; j < count; ++j)
    out[j] = negated_squared_l2(query.data(), rows[j].data(), std::min<uint64_t>(qn, rows[j].size()));
}

}  // namespace

void score_f32_rows_by_metric(std::span<const float> query, uint64_t d,
                              std::span<const std::span<const float>> rows, bool squared_l2,
                              std::vector<double>& out) {
  out.clear();
  out.reserve(rows.size());
  double scores[4];
  size_t i = 0;
  // Ten rows go through as two groups of four and two single rows; appending in that order keeps
  // out[i] the score of rows[i].
  for (; i + 4 <= rows.size(); i += 4) {
    score_group(query, d, rows.data() + i, 4, squared_l2, scores);
    out.insert(out.end(), scores, scores + 4);
  }
  for (; i < rows.size(); ++i) {
    score_group(query, d, rows.data() + i, 1, squared_l2, scores);
    out.push_back(scores[0]);
  }
}

// Returns how many candidates to score exactly, a number between top_k and the candidate count.
// The order of the checks decides which error is reported when several apply, and the zero test on
// d has to precede the division by it.
Result<uint64_t, RescoreError> check_rescore_request(std::span<const float> query, std::span<const float> rows,
                                                     uint64_t d, const RescoreRequest& request, uint64_t top_k) {
  // 1. Geometry.
  if (d == 0) return Err(RescoreError::DimensionZero{});
  if (query.size() != d) return Err(RescoreError::query_dimension(d, query.size()));
  if (rows.size() % d != 0) return Err(RescoreError::data_length_error(d, rows.size()));
  const uint64_t row_count = rows.size() / d;
  // 2. Candidate count.
  const uint64_t candidates = request.coarse_scores.size();
  if (request.retained_rows) {
    if (request.retained_rows->size() != candidates)
      return Err(RescoreError::retained_count(candidates, request.retained_rows->size()));
  } else if (candidates != row_count) {
    return Err(RescoreError::coarse_count(row_count, candidates));
  }
  // 3, 4, 5. Pool size.
  if (top_k == 0) return Err(RescoreError::TopKZero{});
  uint64_t pool = candidates;
  if (!request.all_candidates) {
    if (request.oversample == 0) return Err(RescoreError::OversampleZero{});
    // With top_k = 10 and oversample = 4 the pool is 40, or 25 if there are just 25 candidates.
    uint64_t wanted = 0;
    if (!checked_mul(top_k, request.oversample, &wanted)) return Err(RescoreError::ByteOverflow{});
    pool = std::min(wanted, candidates);
  }
  if (pool < top_k) return Err(RescoreError::pool_too_small(top_k, pool));
  // 6. Coarse scores.
  for (uint64_t i = 0; i < candidates; ++i)
    if (!std::isfinite(request.coarse_scores[i])) return Err(RescoreError::coarse_non_finite(i));
  return pool;
}

Result<RescoreOutput, RescoreError> rescore_candidates_exact(std::span<const float> query,
                                                             std::span<const float> rows, uint64_t d,
                                                             const RescoreRequest& request,
                                                             uint64_t top_k) {
  RescoreOutput out;
  QE_TRY_VOID(rescore_candidates_exact_into(query, rows, d, request, top_k, out));
  return out;
}

Result<void, RescoreError> rescore_candidates_exact_into(std::span<const float> query, std::span<const float> rows,
                                                         uint64_t d, const RescoreRequest& request, uint64_t top_k,
                                                         RescoreOutput& out) {
  // Resetting before the check means a refused request leaves an empty result, not the previous
  // call's. A later error can leave rows already scored in out, so its contents count on success
  // alone.
  out.results.clear();
  out.exact_rows = out.coarse_bytes = out.exact_bytes = out.total_bytes = 0;
  QE_TRY(const uint64_t pool, check_rescore_request(query, rows, d, request, top_k));
  const uint64_t row_count = rows.size() / d;
  const uint64_t candidates = request.coarse_scores.size();
  // 7. Candidate order: positions, or the pool of best coarse scores.
  std::vector<ScoredRow> selected;
  if (!request.all_candidates) {
    TopKWithTies topk(pool, candidates);
    for (uint64_t i = 0; i < candidates; ++i) push_topk_with_ties(topk, i, request.coarse_scores[i]);
    selected = finish_topk_with_ties(topk);
    // data_row indexes this list for each position below pool, so it is set to exactly that
    // length, whatever the finishing step returned.
    selected.resize(pool);
  }
  auto data_row = [&](uint64_t p) -> uint64_t {
    if (!request.all_candidates) return selected[p].row;
    return request.retained_rows ? (*request.retained_rows)[p] : p;
  };

  // 8, 9. Exact scores: squared distances sixteen rows per kernel call,
  // the rows of the next sixteen asked for meanwhile. Rows are checked, and
  // their scores judged, in groups of four in candidate order: a group with
  // a row that fails the check is not scored, and the failure is reported
  // after the groups before it.
  out.results.reserve(pool);
  const KernelTable& kernels = distance_kernels();
  auto prefetch_block = [&](uint64_t from) {
    rescore_detail::prefetch_rescore_block(rows.data(), d, row_count, pool, from, data_row);
  };
  if (request.prefetch) prefetch_block(0);
  const float* block[kRescoreBlock];
  std::span<const float> group[4];
  uint64_t block_rows[kRescoreBlock];
  double scores[kRescoreBlock];
  for (uint64_t p = 0; p < pool; p += kRescoreBlock) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kRescoreBlock, pool - p));
    std::optional<RescoreError> failed;
    size_t valid = count;
    for (size_t j = 0; j < count && !failed; ++j) {
      const uint64_t row = data_row(p + j);
      uint64_t next = 0, end = 0;
      if (request.all_candidates && row >= row_count) {
        failed = RescoreError::retained_row_outside(p + j, row, row_count);
      } else if (!checked_add(row, 1, &next) || !checked_mul(next, d, &end)) {
        failed = RescoreError(RescoreError::ByteOverflow{});
      } else if (end > rows.size()) {
        failed = RescoreError::data_length_error(d, rows.size());
      } else {
        block[j] = rows.data() + row * d;
        block_rows[j] = row;
      }
      // Rounds down to the start of the failing row's group: a failure at j = 6 gives 4, so rows 0
      // to 3 are still scored and a non-finite score among them is reported first.
      if (failed) valid = j / 4 * 4;
    }
    if (request.prefetch) prefetch_block(p + kRescoreBlock);
    if (request.squared_l2) {
      kernels.f32_neg_squared_l2_rows(query.data(), d, block, valid, nullptr, scores);
    } else {
      for (size_t j = 0; j < valid; j += 4) {
        const size_t n = std::min<size_t>(4, valid - j);
        for (size_t i = 0; i < n; ++i) group[i] = std::span<const float>(block[j + i], d);
        score_group(query, d, group, n, false, scores + j);
      }
    }
    for (size_t j = 0; j < valid; j += 4) {
      const size_t n = std::min<size_t>(4, valid - j);
      if (!checked_add(out.exact_rows, n, &out.exact_rows)) return Err(RescoreError::ByteOverflow{});
      for (size_t i = j; i < j + n; ++i) {
        if (!std::isfinite(scores[i])) return Err(RescoreError::exact_non_finite(block_rows[i]));
        out.results.push_back(RescoredRow{block_rows[i], scores[i]});
      }
    }
    if (failed) return Err(std::move(*failed));
  }

  // 10. The top_k best, ties at the cut broken by row.
  if (out.results.size() > top_k) {
    // The check refused top_k = 0, so top_k - 1 does not wrap. nth_element moves the best top_k
    // rows to the front in no particular order, which leaves just those for the sort below.
    std::nth_element(out.results.begin(), out.results.begin() + static_cast<ptrdiff_t>(top_k - 1),
                     out.results.end(), rescored_before);
    out.results.resize(top_k);
  }
  sort_rescored(out.results);

  // 11. Statistics.
  uint64_t exact_scalars = 0;
  // Each f32 scalar takes 4 bytes: 40 exact rows of 128 dimensions make 5120 scalars and 20480
  // bytes. Evaluation stops at the first overflow, so no later step builds on a wrapped value.
  if (!checked_mul(request.coarse_rows, request.coarse_row_bytes, &out.coarse_bytes) ||
      !checked_mul(d, out.exact_rows, &exact_scalars) ||
      !checked_mul(exact_scalars, 4, &out.exact_bytes) ||
      !checked_add(out.coarse_bytes, out.exact_bytes, &out.total_bytes))
    return Err(RescoreError::ByteOverflow{});
  return Ok{};
}

// Compares in f64, where scores beyond the f32 range can still be told apart: -1e39 beats -1e40,
// and equal scores go to the lower row.
void note_overflow_best(std::optional<OverflowBest>& best, uint64_t row, double score) {
  if (!best || score > best->score || (score == best->score && row < best->row))
    best = OverflowBest{row, score};
}

Result<void, QueryError> test_distance_interruption(const DistanceInterruption& in) {
  // Without a deadline the store's cancel flag is the one thing to test, and if that is null too,
  // nothing can interrupt.
  if (in.deadline == nullptr) {
    if (in.store_read_cancel != nullptr && in.store_read_cancel->load(std::memory_order_acquire))
      return Err(QueryError::store_close(false));
    return Ok{};
  }
  if (auto reason = poll_query_interruption(*in.deadline, in.store_read_cancel))
    return Err(QueryError::interrupted(*reason, false));
  return Ok{};
}

// Scores candidates in groups of four but judges them one at a time, candidate m going with
// slots[m]. Success returns the candidate count. On an error, slots, lowest and overflow may
// already hold updates from earlier candidates.
Result<uint64_t, QueryError> rescore_candidate_rows_squared_l2(
    std::span<const float> query, uint64_t d, std::span<const RescoreCandidate> candidates,
    std::span<ScoredRow> slots, std::optional<float>& lowest, std::optional<OverflowBest>& overflow,
    const DistanceInterruption& interruption) {
  std::span<const float> group[4];
  double scores[4];
  uint64_t m = 0;
  for (size_t i = 0; i < candidates.size(); i += 4) {
    const size_t count = std::min<size_t>(4, candidates.size() - i);
    for (size_t j = 0; j < count; ++j) group[j] = candidates[i + j].row;
    score_group(query, d, group, count, /*squared_l2=*/true, scores);
    for (size_t j = 0; j < count; ++j) {
      // m equals the candidate's index, so the poll runs before the scores at 0, 64, 128 and so on
      // are stored; 100 candidates cost two polls.
      if (m % 64 == 0) QE_TRY_VOID(test_distance_interruption(interruption));
      const uint64_t row = candidates[i + j].row_number;
      const double score = scores[j];
      // Squared differences of finite f32 values stay far inside the f64 range, so a non-finite
      // score points to a NaN or infinity in the query or the row.
      if (!std::isfinite(score))
        return Err(QueryError::from_graph(GraphSearchError::from_rescore(RescoreError::exact_non_finite(row))));
      if (m >= slots.size()) return Err(QueryError::from_scan(ScanError::window_overflow()));
      // A finite f64 score can exceed the f32 range: a squared distance of 1e40 narrows to
      // -infinity. Its slot is then left untouched and the row goes to overflow, yet m still
      // advances to keep slots aligned with candidates.
      const float narrowed = static_cast<float>(score);
      if (std::isfinite(narrowed)) {
        slots[m].score = narrowed;
        note_lowest_score(lowest, narrowed);
      } else {
        note_overflow_best(overflow, row, score);
      }
      ++m;
    }
  }
  return m;
}

}  // namespace qe
