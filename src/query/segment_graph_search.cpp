/*
 * Searches one sealed segment's graph for a vector query and merges the live hits into the
 * query-wide candidate list. The incoming list supplies the distance to beat, and cached norm
 * bounds may then settle the segment without a traversal. Otherwise one scratch checkout serves a
 * loop of passes, each asking for more results, while their counters add up in a single work
 * record. Scores are negated distances, so signs flip both when the list is read and when rows are
 * added to it.
 */
#include "query/segment_graph_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/graph_search_cache.h"
#include "graph/graph_search_width.h"
#include "query/graph_plan_execution.h"
#include "query/vector_search_options.h"
#include "scan/exact_scan.h"
#include "scan/norm_bounds.h"
#include "scan/rescore_source.h"
#include "segment/query_checksums.h"
#include "sys/template_text.h"

namespace qe {
namespace {

// The largest finite float, held as a double. Norm bounds above it might not narrow to a finite
// float, so pruning is then skipped.
constexpr double kLargestFloat = 3.4028234663852886e38;

// The store error is looked at first, and the graph error is dereferenced unchecked, so a failure
// must carry one of the two.
QueryError from_failure(GraphSearchFailure failure) {
  if (failure.store) return QueryError::from_store(std::move(*failure.store));
  return graph_search_error_to_query_error(std::move(*failure.graph));
}

QueryError width_fault(GraphSearchWidthError error) { return QueryError::from_graph(width_error(std::move(error))); }
QueryError geometry(std::string text) { return QueryError::from_graph(GraphSearchError::geometry(std::move(text))); }
QueryError overflow() { return QueryError::from_scan(ScanError::window_overflow()); }

// Both the deadline and the snapshot must be set, as they are dereferenced here. Expiry and the
// closing of the store stop the search in the same way.
Result<void, QueryError> poll(const SegmentGraphSearch& s) {
  if (auto stop = poll_query_interruption(*s.deadline, &s.snapshot->close_cancel))
    return Err(QueryError::interrupted(*stop, false));
  return Ok{};
}

// Returns false on overflow and leaves the wrapped sum in `total`, so the caller must give up the
// record rather than report it.
bool add(uint64_t& total, uint64_t value) { return !__builtin_add_overflow(total, value, &total); }

// The beam width of a pass asking for k results.
Result<uint64_t, QueryError> pass_width(const SegmentGraphSearch& s, uint64_t k, uint64_t rows) {
  GraphWidthRequest request;
  request.k = k;
  request.graph_profile = s.profile_flag;
  // A width set by the caller is raised to k when it is smaller: width 50 with k 80 gives 80. The
  // search loop applies the same rule to each pass.
  if (s.graph_width != 0) {
    request.explicit_ef = true;
    request.ef = std::max(s.graph_width, k);
  }
  auto width = resolve_adaptive_graph_width(request, rows);
  if (!width.ok()) return Err(width_fault(std::move(width).error()));
  return width.value();
}

}  // namespace

void sort_and_truncate_vector_candidates(std::vector<GlobalVectorCandidate>& candidates, uint64_t k) {
  const auto before = [](const GlobalVectorCandidate& a, const GlobalVectorCandidate& b) { return ranks_before(a, b); };
  // The order is total (no two candidates share source and row), so the k
  // best can be chosen first and only they sorted.
  if (candidates.size() > k) {
    // The list is longer than k here, so `cut` points at a real element. With k 0 it is the first
    // one, and the resize empties the list.
    const auto cut = candidates.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(candidates.begin(), cut, candidates.end(), before);
    candidates.resize(k);
  }
  std::sort(candidates.begin(), candidates.end(), before);
}

Result<SegmentGraphOutcome, QueryError> search_segment_graph(const SegmentGraphSearch& s,
                                                             std::vector<GlobalVectorCandidate>& candidates) {
  SealedSegment& segment = *s.segment;
  const ::Roaring& selected = *s.selected;
  const uint64_t selected_count = selected.cardinality();
  SegmentGraphOutcome out;
  // Filled in before any early return, so a pruned segment reports the same identity, reason and
  // row count as a searched one.
  out.entry.segment_id = s.id;
  out.entry.reason = ExactScanReason::NotScannedExactly;
  out.entry.selected_rows = selected_count;
  PlanWorkWords& work = out.entry.work;

  // The k-th candidate's distance, when the list is full and it is usable.
  std::optional<float> kth_distance;
  // Reading index k - 1 as the k-th best relies on the list arriving in rank order. A score of
  // -2.5 means distance 2.5; a NaN, infinite or positive score gives no usable distance and turns
  // pruning off.
  if (s.k > 0 && candidates.size() >= s.k) {
    const float score = candidates[s.k - 1].score;
    if (std::isfinite(score) && !(score > 0.0f)) kth_distance = -score;
  }
  // The search context keeps a pointer to this object, so it must live until the last pass has
  // run.
  SealedSegmentRescoreSource source(segment);
  QE_TRY_VOID(poll(s));

  const GraphSearchInterruption interruption{s.deadline, &s.snapshot->close_cancel};
  const std::shared_ptr<GraphSearchCache>& cache = graph_search_cache_of(segment);
  auto cached_or = get_or_build_graph_search_cache(*cache, segment, &interruption);
  if (!cached_or.ok()) return Err(from_failure(std::move(cached_or).error()));
  const CachedGraphRegion& cached = cached_or.value();
  auto rescore_rows = view_f32_rescore_for_query(segment);
  if (!rescore_rows.ok())
    return Err(QueryError::from_store(StoreError::segment(std::move(rescore_rows).error())));

  // Targets: the first pass asks for n; widening stops at `limit`.
  const uint64_t rows = cached.region.node_count;
  const uint64_t n = std::min(rows, s.k);
  // Also reached when k is positive but the graph has no nodes, since n is the smaller of the two.
  if (n == 0) return Err(width_fault(GraphSearchWidthError::zero_k()));
  const bool all_live = s.excluded == 0;
  uint64_t expected = n, limit = n;
  if (!all_live) {
    // At worst every excluded row ranks ahead of the wanted ones, so asking for excluded +
    // expected results is enough. With 1000 rows, 300 excluded and k 10, `expected` is 10 and
    // `limit` is 310. The outer max keeps the limit from falling below the first pass.
    expected = std::min(s.k, selected_count);
    uint64_t reach = 0;
    if (__builtin_add_overflow(s.excluded, expected, &reach)) return Err(overflow());
    limit = std::max(n, std::min(rows, reach));
  }
  // An explicit width is refused, not adjusted, when it is out of range: with n 10 and 1000 rows,
  // 10 to 1000 is accepted.
  if (s.graph_width != 0) {
    if (s.graph_width < n) return Err(width_fault(GraphSearchWidthError::ef_below_k(n, s.graph_width)));
    if (std::max(s.graph_width, n) > rows)
      return Err(width_fault(GraphSearchWidthError::ef_above_rows(std::max(s.graph_width, n), rows)));
  }
  const bool may_widen = !all_live && n < limit;
  // The scratch is acquired once, so its width is resolved for the largest pass that may follow,
  // not for the first.
  QE_TRY(const uint64_t scratch_width, pass_width(s, may_widen ? limit : n, rows));

  // Pruning by the certified norm bounds of the segment's rows.
  if (kth_distance) {
    const RowNormBounds& bounds = cached.row_norm_bounds;
    const double upper = upper_bound_squared_l2_by_norms(s.query, bounds.upper);
    const double lower = lower_bound_squared_l2_by_norms(s.query, bounds.lower, bounds.upper);
    // Rounding to float keeps order, so a row at or above `lower` cannot round below the rounded
    // bound. The comparison is strict because a row at an equal distance might still win on the
    // tie-break. A NaN `upper` fails the first test and leads to a normal search.
    if (upper <= kLargestFloat && *kth_distance < static_cast<float>(lower)) {
      QE_TRY_VOID(poll(s));
      // The candidates stay untouched and `searched` stays false, but loads done by the cache
      // lookup are still recorded.
      out.entry.branch = VectorPlanBranch::Pruned;
      work[kGraphRegionsLoadedWord] = cached.region_loaded_now ? 1 : 0;
      work[kEntrySeedsLoadedWord] = cached.seeds_loaded_now ? 1 : 0;
      work[kNormPrunedWord] = 1;
      return out;
    }
  }

  // Taken only after pruning has been ruled out, so a pruned segment never acquires scratch
  // memory.
  auto checkout_or = acquire_graph_scratch(cache, cached.region, scratch_width, s.accountant, &interruption);
  if (!checkout_or.ok()) return Err(from_failure(std::move(checkout_or).error()));
  GraphScratchCheckout& checkout = checkout_or.value();
  auto scratch = checked_out_scratch(checkout);
  if (!scratch.ok()) return Err(graph_search_error_to_query_error(std::move(scratch).error()));
  auto context_or = load_cached_graph_entry(cached.region, rescore_rows.value(), checkout.entry_seeds(), *scratch.value());
  if (!context_or.ok()) return Err(graph_search_error_to_query_error(std::move(context_or).error()));
  GraphSearchContext& context = context_or.value();
  context.rescore_source = &source;

  work[kGraphTraversalsWord] = 1;
  work[kGraphRegionsLoadedWord] = cached.region_loaded_now ? 1 : 0;
  // Seeds can be loaded by the cache lookup or by the checkout; the word is a flag, so both
  // together still give 1.
  work[kEntrySeedsLoadedWord] = cached.seeds_loaded_now || checkout.seeds_loaded_now() ? 1 : 0;
  work[kWorkerThreadsWord] = 1;
  out.searched = true;

  uint64_t k_pass = n;
  RescoredGraphResult result;
  // Every pass is a new search with a larger k, and its result replaces the previous one. With n
  // 10 and limit 310 the sizes can run 10, 20, 40, 80, 160, 310.
  for (;;) {
    GraphSearchOptions options;
    if (s.graph_width != 0) options.explicit_ef = std::max(s.graph_width, k_pass);
    options.query = s.query;
    options.k = k_pass;
    options.quantization_seed = s.seed;
    options.graph_profile = s.profile_flag;
    options.traversal_tag = 2;
    QE_TRY(result, execute_prepared_vector_plan(context, options, interruption, *s.prepared, segment, s.id));
    const GraphSearchCounters& c = result.counters;
    // The counters are summed over all passes, including those whose rows are discarded, so the
    // record shows the whole cost.
    if (!add(work[kScannedElementsWord], c.dimensions_scored) || !add(work[kScannedBytesWord], c.bytes_scored) ||
        !add(work[kVisitedClearsWord], c.visited_set_cleared ? 1 : 0) ||
        !add(work[kCodeScoredWord], c.scored_candidates) || !add(work[kExactRescoredWord], c.rescored_candidates))
      return Err(overflow());
    // With nothing excluded there is nothing to filter out, so one pass is enough.
    if (all_live) break;
    uint64_t retained = 0;
    for (const GraphDistanceRow& r : result.rows)
      if (selected.contains(r.row)) ++retained;
    if (retained >= expected) break;
    // The limit already allows for every excluded row or covers the whole graph, so falling short
    // here is reported as a geometry error instead of returning too few rows.
    if (k_pass >= limit)
      return Err(geometry(fill_template("graph traversal exhausted {} candidates but retained {} live rows, expected {}",
                                        k_pass, retained, expected)));
    // Doubling saturates instead of wrapping, and the limit caps it: 160 doubles to 320 and
    // becomes 310. The check below guarantees that the loop makes progress or ends.
    const uint64_t doubled = k_pass > UINT64_MAX / 2 ? UINT64_MAX : 2 * k_pass;
    const uint64_t next = std::min(limit, std::max(doubled, k_pass + 1));
    if (next <= k_pass) return Err(geometry(fill_template("graph traversal could not widen beyond {} candidates", k_pass)));
    k_pass = next;
  }

  // Intake of the retained rows.
  std::vector<ScoredRow> retained;
  retained.reserve(result.rows.size());
  for (const GraphDistanceRow& r : result.rows) {
    // The traversal also returns excluded rows; they are dropped here, after having used up places
    // in the pass.
    if (!selected.contains(r.row)) continue;
    const float distance = static_cast<float>(r.distance);
    if (!std::isfinite(distance))
      return Err(geometry(fill_template("graph result distance for row {} is not representable as f32", r.row)));
    retained.push_back(ScoredRow{r.row, -distance});
  }
  // Called once every distance has been converted, so an unrepresentable one fails before the
  // shared list is changed.
  QE_TRY_VOID(append_sealed_segment_candidates(segment, s.id, retained, candidates));
  out.entry.branch = VectorPlanBranch::Graph;
  // Only the lowest bit is kept, because the value 2 in this field means that the flag is absent.
  out.entry.graph_profile_flag = s.profile_flag & 1;
  // Graph results are rescored from the traversal's pool, not from every
  // selected row: never an exact top-k of the segment.
  out.entry.partial_rescore = 1;
  // Restores the rank order and length that the next segment's k-th distance lookup depends on.
  sort_and_truncate_vector_candidates(candidates, s.k);
  return out;
}

}  // namespace qe
