/*
 * Runs one unfiltered graph search over a sealed segment and rescores the candidates it finds with
 * exact distances. The caller's PreparedVectorContext carries state from pass to pass: quantized
 * queries, and a memo of exact scores. A pass takes its quantized query from there, traverses the
 * graph, turns the candidates into a rescore request, and computes only the scores the memo lacks.
 * Memory for both lists is charged to their reservations before they grow. The memo must be sorted
 * when rescoring starts, since lookups are binary searches, while new scores are appended unsorted
 * and sorted when the pass ends.
 */
#include "query/graph_plan_execution.h"

#include <algorithm>
#include <cmath>

#include "graph/graph_search_width.h"
#include "kernels/dispatch.h"
#include "scan/rescore.h"
#include "segment/segment_error.h"

namespace qe {
namespace {

using rescore_detail::kRescoreBlock;
constexpr const char* kForeignContext = "prepared vector context belongs to another query or epoch";

QueryError graph_fault(std::string text) { return QueryError::from_graph(GraphSearchError::geometry(std::move(text))); }

// Compares address and length, not contents, so an equal copy of the query in another buffer is
// refused. Memo entries do not name their query, so this check is what ties recorded scores to the
// query being searched.
bool owns_query(const PreparedVectorContext& prepared, const GraphSearchOptions& options) {
  return options.query.data() == prepared.query.data() && options.query.size() == prepared.query.size();
}

// The context's prepared query for (seed, P, query length, epoch), made now
// when there is none.
Result<const PreparedGraphQuery*, QueryError> prepared_query_for(PreparedVectorContext& prepared,
                                                                 const GraphSearchOptions& options,
                                                                 uint32_t padded_dims) {
  const uint64_t length = options.query.size();
  // A different padded width, seed, length or epoch needs its own entry. The query values are not
  // compared here; the caller has already checked ownership.
  for (const PreparedGraphQueryEntry& e : prepared.prepared_graph_queries)
    if (e.seed == options.quantization_seed && e.padded_dims == padded_dims && e.query_length == length &&
        e.epoch == prepared.epoch)
      return &e.prepared;
  const uint64_t entries = prepared.prepared_graph_queries.size() + 1;
  if (auto grown = prepared.prepared_list_reservation.resize(entries * sizeof(PreparedGraphQueryEntry)); !grown.ok())
    return Err(QueryError::from_store(std::move(grown).error()));
  const bool nonzero = std::any_of(options.query.begin(), options.query.end(), [](float x) { return x != 0.0f; });
  const uint64_t padded_copy = padded_dims != length ? 1 : 0;
  // Reserves an upper estimate before preparing: one byte per padded dimension, as much again if
  // the query has a nonzero value, and four more per dimension when padding needs a float copy. A
  // nonzero query of 100 dimensions padded to 128 reserves 128 * (1 + 1 + 4) = 768 bytes; an
  // unpadded one of 128 reserves 256. The reservation is then cut to the real size.
  auto reservation = adopt_memory_reservation(prepared.accountant,
                                              uint64_t{padded_dims} * (1 + (nonzero ? 1 : 0) + 4 * padded_copy),
                                              MemoryComponent::Temporary);
  if (!reservation.ok()) return Err(QueryError::from_store(std::move(reservation).error()));
  auto made = prepare_graph_query(options.query, padded_dims, options.quantization_seed);
  if (!made.ok()) return Err(graph_search_error_to_query_error(std::move(made).error()));
  const uint64_t bytes = made.value().quantized.codes.size() + made.value().padded.size() * sizeof(float);
  (void)reservation.value().resize(bytes);  // shrinking (or equal) never fails
  // The entry owns its reservation, so the bytes stay charged as long as the entry lives. The
  // pointer returned below leads into this list, not to a copy.
  prepared.prepared_graph_queries.push_back(PreparedGraphQueryEntry{
      prepared.epoch, padded_dims, length, options.quantization_seed, std::move(made).value(),
      std::move(reservation).value()});
  if (prepared.prepared_graph_queries.size() != entries)
    return Err(QueryError::from_store(StoreError::synchronization("prepared vector layout")));
  return &prepared.prepared_graph_queries.back().prepared;
}

// Room in the memo for one more entry: doubling, at least 16.
Result<void, QueryError> memo_room(PreparedVectorContext& prepared) {
  auto& memo = prepared.exact_scores;
  if (memo.size() < memo.capacity()) return Ok{};
  // A full memo of 16 entries grows to 32, an empty one starts at 16. The new capacity is charged
  // first, so a refused reservation leaves the memo as it was.
  const uint64_t capacity = std::max<uint64_t>(16, 2 * memo.size());
  if (auto grown = prepared.exact_scores_reservation.resize(capacity * kExactScoreEntryBytes); !grown.ok())
    return Err(QueryError::from_store(std::move(grown).error()));
  memo.reserve(capacity);
  return Ok{};
}

}  // namespace

// Scores the requested candidate rows exactly and returns the best k, best first. A row whose
// document version is already in the memo for this segment reuses that value; the others are
// computed and appended. The caller must sort the memo before the next call, because entries
// appended here are invisible to this call's lookups.
Result<RescoreOutput, QueryError> rescore_through_exact_scores(const GraphSearchContext& context,
                                                               const GraphSearchOptions& options,
                                                               const RescoreRequest& request,
                                                               PreparedVectorContext& prepared,
                                                               const SealedSegment& segment,
                                                               const SegmentId& segment_id) {
  const uint64_t d = context.region.geometry.logical_dims;
  const std::span<const float> values = context.rescore_values;
  // The request is checked before anything is derived from it: the row count below divides by d,
  // and the loop indexes values by row.
  auto checked = check_rescore_request(options.query, values, d, request, options.k);
  if (!checked.ok()) return Err(QueryError::from_graph(GraphSearchError::from_rescore(std::move(checked).error())));
  const uint64_t rows = values.size() / d;
  const uint64_t count = request.coarse_scores.size();
  auto versions_region = read_document_versions_region(segment);
  if (!versions_region.ok()) return Err(QueryError::from_store(StoreError::segment(std::move(versions_region).error())));

  // Lookups see only the entries present when rescoring began (sorted).
  const size_t known = prepared.exact_scores.size();
  // Searches only the first known entries, since the tail appended during this call is unsorted.
  // The iterators are taken afresh each time because an append may reallocate the memo. The last
  // comparison accepts a value only if the document version matches too.
  auto lookup = [&](const DocumentVersion& v, uint32_t row) -> std::optional<double> {
    ExactScoreEntry probe{v, segment_id, row, 0.0};
    auto begin = prepared.exact_scores.begin(), end = begin + static_cast<std::ptrdiff_t>(known);
    auto it = std::lower_bound(begin, end, probe, exact_score_before);
    if (it != end && !exact_score_before(probe, *it) && it->version == v) return it->value;
    return std::nullopt;
  };

  RescoreOutput out;
  std::vector<RescoredRow> all;
  all.reserve(count);
  // Sixteen rows at a time: the rows without a recorded value are scored
  // side by side in one kernel call while the next sixteen rows are asked
  // for. Rows are checked in groups of four in candidate order: a group with
  // a row that fails the check is not scored, and the failure is reported
  // after the groups before it.
  const KernelTable& kernels = distance_kernels();
  // Without a retained list, candidate i is simply row i.
  auto row_at = [&](uint64_t i) { return request.retained_rows ? (*request.retained_rows)[i] : i; };
  auto prefetch_block = [&](uint64_t from) {
    rescore_detail::prefetch_rescore_block(values.data(), d, rows, count, from, row_at);
  };
  if (!options.disable_prefetch) prefetch_block(0);
  for (uint64_t first = 0; first < count; first += kRescoreBlock) {
    const uint64_t n = std::min<uint64_t>(kRescoreBlock, count - first);
    uint32_t group_rows[kRescoreBlock];
    std::optional<DocumentVersion> group_versions[kRescoreBlock];
    std::optional<double> group_values[kRescoreBlock];
    std::optional<QueryError> failed;
    uint64_t valid = n;
    for (uint64_t j = 0; j < n && !failed; ++j) {
      const uint64_t i = first + j;
      const uint64_t row = row_at(i);
      // Rows are kept as 32-bit numbers in the memo and the results, so a larger one is refused
      // here instead of being truncated by the cast below.
      if (row >= rows || row > UINT32_MAX) {
        failed = QueryError::from_graph(
            GraphSearchError::from_rescore(RescoreError::retained_row_outside(i, row, rows)));
      } else {
        group_rows[j] = static_cast<uint32_t>(row);
        auto version = document_version_at(versions_region.value(), row);
        if (!version.ok()) {
          failed = QueryError::from_store(StoreError::segment(std::move(version).error()));
        } else {
          group_versions[j] = version.value();
          // A row without a document version has no memo key: it is neither looked up nor
          // recorded, and is computed again in each pass.
          if (group_versions[j]) group_values[j] = lookup(*group_versions[j], group_rows[j]);
        }
      }
      // Rounds down to a whole group of four. A failure at j = 6 gives valid = 4, so rows 0 to 3
      // are still scored and rows 4 and 5 are dropped; a failure at j = 3 scores none of the
      // block.
      if (failed) valid = j / 4 * 4;
    }
    if (!options.disable_prefetch) prefetch_block(first + kRescoreBlock);
    const float* x[kRescoreBlock];
    double computed[kRescoreBlock];
    size_t scored = 0;
    // Packs the rows without a recorded value together, so 16 rows with 3 memo hits hand the
    // kernel 13 pointers. The next loop skips the same hits, which keeps computed[scored] in step
    // with its row.
    for (uint64_t j = 0; j < valid; ++j)
      if (!group_values[j]) x[scored++] = values.data() + uint64_t{group_rows[j]} * d;
    kernels.f32_neg_squared_l2_rows(options.query.data(), d, x, scored, nullptr, computed);
    scored = 0;
    for (uint64_t j = 0; j < valid; ++j) {
      if (group_values[j]) {
        all.push_back(RescoredRow{group_rows[j], *group_values[j]});
        continue;
      }
      const double value = computed[scored++];
      // This test comes before the append, so no non-finite value enters the memo from here. It
      // also precedes the report of a failed row check, so a bad score in an earlier group wins
      // over that failure.
      if (!std::isfinite(value))
        return Err(QueryError::from_graph(GraphSearchError::from_rescore(RescoreError::exact_non_finite(group_rows[j]))));
      ++out.exact_rows;
      if (group_versions[j]) {
        // Room is made before the append, so the memo never outgrows its charged capacity.
        QE_TRY_VOID(memo_room(prepared));
        prepared.exact_scores.push_back(ExactScoreEntry{*group_versions[j], segment_id, group_rows[j], value});
      }
      all.push_back(RescoredRow{group_rows[j], value});
    }
    if (failed) return Err(std::move(*failed));
  }
  // Scores are negated squared distances, so the larger one is nearer. Equal scores go to the
  // lower row, which makes the order independent of candidate order.
  auto better = [](const RescoredRow& a, const RescoredRow& b) {
    return a.score != b.score ? a.score > b.score : a.row < b.row;
  };
  // With more than k rows, the best k are first moved to the front and the rest dropped, so the
  // sort handles k rows only.
  if (all.size() > options.k) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(options.k), all.end(), better);
    all.resize(options.k);
  }
  std::sort(all.begin(), all.end(), better);
  out.results = std::move(all);
  // Exact bytes count computed rows alone, at four bytes per dimension: 13 rows of 768 dimensions
  // give 39936. Memo hits add nothing. A product or sum that does not fit 64 bits is an error, not
  // a wrapped count.
  uint64_t exact_scalars = 0;
  if (__builtin_mul_overflow(request.coarse_rows, request.coarse_row_bytes, &out.coarse_bytes) ||
      __builtin_mul_overflow(d, out.exact_rows, &exact_scalars) ||
      __builtin_mul_overflow(exact_scalars, uint64_t{4}, &out.exact_bytes) ||
      __builtin_add_overflow(out.coarse_bytes, out.exact_bytes, &out.total_bytes))
    return Err(QueryError::from_graph(GraphSearchError::from_rescore(RescoreError(RescoreError::ByteOverflow{}))));
  return out;
}

// Deadline, cancellation and store closing keep their partial payload and become the query's own
// kinds of error. A plain message turns into a segment geometry error, and a scan error is moved
// out unchanged; the remaining kinds stay graph errors.
QueryError graph_search_error_to_query_error(GraphSearchError error) {
  if (const auto* v = error.as<GraphSearchError::DeadlineExpired>()) return QueryError::deadline_expired(v->partial);
  if (const auto* v = error.as<GraphSearchError::Cancelled>()) return QueryError::cancelled(v->partial);
  if (const auto* v = error.as<GraphSearchError::StoreClosing>()) return QueryError::store_close(v->partial);
  if (const auto* v = error.as<GraphSearchError::Message>())
    return QueryError::from_store(StoreError::segment(SegmentError::geometry(v->text)));
  if (auto* v = std::get_if<GraphSearchError::Scan>(&error.value)) return QueryError::from_scan(std::move(v->error));
  return QueryError::from_graph(std::move(error));
}

Result<RescoredGraphResult, QueryError> execute_prepared_vector_plan(GraphSearchContext& context,
                                                                     const GraphSearchOptions& options,
                                                                     const GraphSearchInterruption& interruption,
                                                                     PreparedVectorContext& prepared,
                                                                     const SealedSegment& segment,
                                                                     const SegmentId& segment_id) {
  // Whatever happens, the memo leaves sorted so the next call finds every row.
  struct SortOnExit {
    PreparedVectorContext& prepared;
    // The destructor also covers early error returns, where rescoring may have appended scores
    // from earlier blocks before it failed.
    ~SortOnExit() {
      if (prepared.exact_scores.size() > 1)
        std::sort(prepared.exact_scores.begin(), prepared.exact_scores.end(), exact_score_before);
    }
  } sort_on_exit{prepared};

  const GraphNodeGeometry& g = context.region.geometry;
  auto width = resolve_graph_search_width(g.logical_dims, context.region.node_count, options, &interruption);
  if (!width.ok()) return Err(graph_search_error_to_query_error(std::move(width).error()));
  // Checked before a prepared query is looked up, because that lookup does not compare query
  // values.
  if (!owns_query(prepared, options)) return Err(graph_fault(kForeignContext));
  QE_TRY(const PreparedGraphQuery* query, prepared_query_for(prepared, options, g.padded_dims));

  auto beam = run_graph_beam_search(context, options, nullptr, false, std::nullopt, &interruption, width.value(), *query);
  if (!beam.ok()) return Err(graph_search_error_to_query_error(std::move(beam).error()));
  // No filter is passed to the traversal, so an outcome about a filtered budget can only be an
  // internal fault.
  if (std::holds_alternative<FilteredBudgetDisposition>(beam.value()))
    return Err(graph_fault("unfiltered traversal produced a filtered-budget disposition"));
  auto& candidates = std::get<GraphSearchCandidates>(beam.value());

  auto request = rescore_graph_candidates(context, !options.disable_prefetch, &interruption,
                                          candidates.counters.scored_candidates);
  if (!request.ok()) return Err(graph_search_error_to_query_error(std::move(request).error()));
  // Checked again right before the memo is read and extended, as scores of another query there
  // would be returned as this one's.
  if (!owns_query(prepared, options)) return Err(graph_fault(kForeignContext));

  QE_TRY(RescoreOutput rescored,
         rescore_through_exact_scores(context, options, request.value(), prepared, segment, segment_id));
  RescoredGraphResult out;
  // A failed rescoring has already returned above, so the assembly is always told that it
  // succeeded.
  const Result<void, RescoreError> rescoring = Ok{};
  auto assembled = assemble_graph_search_result(g.logical_dims, g.padded_dims, nullptr, &interruption,
                                                candidates.counters, options.k, rescoring, rescored, out);
  if (!assembled.ok()) return Err(graph_search_error_to_query_error(std::move(assembled).error()));
  // The assembly counts the rows it returns as rescored. This pass scored
  // exactly only the pool rows the memo did not hold yet (a widening pass
  // reuses the rows of the passes before it), so those are its rescored
  // candidates, and the dimensions it scored are theirs beside the
  // code-space candidates', as its bytes are.
  GraphSearchCounters& counters = out.counters;
  // If 40 rows are rescored and the memo held 27, this is 13. With 500 code-space candidates at
  // 768 dimensions, dimensions_scored becomes (500 + 13) * 768 = 393984.
  counters.rescored_candidates = rescored.exact_rows;
  uint64_t rows_scored = 0;
  if (__builtin_add_overflow(counters.scored_candidates, rescored.exact_rows, &rows_scored) ||
      __builtin_mul_overflow(rows_scored, uint64_t{g.logical_dims}, &counters.dimensions_scored))
    return Err(graph_fault("dimension counter overflow"));
  out.scored_rows = std::move(candidates.scored_rows);
  return out;
}

}  // namespace qe
