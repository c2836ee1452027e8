/*
 * Finds the k nearest vectors among the rows that match a filter, over the active segment and the
 * sealed segments of a snapshot. run_filtered_vector_search checks the request and pins a read
 * view; search_segments_filtered picks one way of scoring and visits the segments in turn. A
 * segment is pruned, or its filter mask is scanned exactly or guides a graph traversal.
 * Candidates, plan entries and work totals gather in one FilteredState. The candidates are sorted
 * and cut to k after each segment that adds some, because norm pruning reads the k-th best score
 * from that list.
 */
#include "query/filtered_vector_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graph/graph_build_error.h"
#include "graph/graph_search_cache.h"
#include "graph/graph_search_rescore.h"
#include "graph/graph_search_width.h"
#include "query/filter_evaluation.h"
#include "query/graph_plan_execution.h"
#include "query/query_plan_counters.h"
#include "query/row_selection.h"
#include "query/sealed_code_scan.h"
#include "query/segment_graph_search.h"
#include "query/vector_leg_completion.h"
#include "query/vector_plan_executor.h"
#include "query/vector_query.h"
#include "query/view_vector_search.h"
#include "scan/norm_bounds.h"
#include "scan/rescore_source.h"
#include "segment/query_caches.h"
#include "segment/query_checksums.h"
#include "store/read_view.h"
#include "store/snapshot_graph_profile.h"
#include "sys/template_text.h"

namespace qe {
namespace {

constexpr const char* kUnsupportedScheme = "filtered store search does not support sealed scheme {}";

// These helpers wrap the lower layers' errors, so the functions below can return the one type
// VectorPlanError.
VectorPlanError query_fault(QueryError e) { return VectorPlanError::from_query(std::move(e)); }
VectorPlanError store_fault(StoreError e) { return query_fault(QueryError::from_store(std::move(e))); }
VectorPlanError overflow() { return query_fault(QueryError::from_scan(ScanError::window_overflow())); }
VectorPlanError column_fault(ColumnAccessError e) {
  return VectorPlanError::column_access(std::make_shared<const ColumnAccessError>(std::move(e)));
}
VectorPlanError graph_fault(GraphSearchError e) { return query_fault(QueryError::from_graph(std::move(e))); }

// Returns false on overflow, when total already holds the wrapped sum. The callers then give up
// the whole search with an overflow error.
bool add(uint64_t& total, uint64_t value) { return !__builtin_add_overflow(total, value, &total); }

// Rewraps the error of a QueryError result so that QE_TRY can pass it on from functions returning
// VectorPlanError.
template <class T>
Result<T, VectorPlanError> lift(Result<T, QueryError> r) {
  if (!r.ok()) return Err(query_fault(std::move(r).error()));
  return std::move(r).value();
}
Result<void, VectorPlanError> lift(Result<void, QueryError> r) {
  if (!r.ok()) return Err(query_fault(std::move(r).error()));
  return Ok{};
}

// Deadline and cancellation reach the query as interruptions, a reader
// message as a segment error; everything else stays a graph error.
QueryError map_filtered_graph_error(GraphSearchError e) {
  if (const auto* v = e.as<GraphSearchError::DeadlineExpired>()) return QueryError::deadline_expired(v->partial);
  if (const auto* v = e.as<GraphSearchError::Cancelled>()) return QueryError::cancelled(v->partial);
  if (const auto* v = e.as<GraphSearchError::StoreClosing>()) return QueryError::store_close(v->partial);
  if (const auto* v = e.as<GraphSearchError::Message>())
    return QueryError::from_store(StoreError::segment(SegmentError::geometry(v->text)));
  return QueryError::from_graph(std::move(e));
}

// Checks the deadline and the snapshot's close signal once. It is called between larger steps, as
// the scans and traversals get their own interruption argument.
Result<void, VectorPlanError> poll(const FilteredVectorSearch& in) {
  if (auto stop = poll_query_interruption(*in.deadline, &in.snapshot->close_cancel))
    return Err(query_fault(QueryError::interrupted(*stop, false)));
  return Ok{};
}

// What one search accumulates across segments. It refers to the search input and does not copy it,
// so the input must outlive it.
struct FilteredState {
  const FilteredVectorSearch& in;
  CallQueryForms forms;
  // Settled before the first segment is visited: true scores from f32 vectors, false from stored
  // codes.
  bool exact_scoring = false;
  uint8_t disposition = 0;  // 0 automatic, 1 exact f32, 2 stored codes, 3 graph
  uint8_t profile_flag = 0;
  // Best first and at most k long after each sort_and_truncate_vector_candidates call.
  std::vector<GlobalVectorCandidate> candidates;
  std::vector<SegmentPlanEntry> entries;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0, scanned_bytes = 0;
  // run_sealed_graph fills the slots: 0 traversals, 1 regions loaded, 2 seeds loaded, 3 visited
  // sets cleared, 4 scored candidates, 5 rescored candidates.
  std::array<uint64_t, 7> graph_words{};

  explicit FilteredState(const FilteredVectorSearch& s) : in(s), forms(s.query) {}
};

Result<void, VectorPlanError> merge_scan_work_totals(FilteredState& st, const ExactNodeResult& r) {
  if (!add(st.scanned_elements, r.dimensions_scored) || !add(st.scanned_bytes, r.bytes_scored)) return Err(overflow());
  // One thread may serve several segments, so an id is added just once.
  for (uint64_t id : r.worker_ids)
    if (std::find(st.worker_ids.begin(), st.worker_ids.end(), id) == st.worker_ids.end()) st.worker_ids.push_back(id);
  return Ok{};
}

// A source of nullopt stands for the active segment. Callers pass capability 0 for the active
// segment, 1 for a sealed one that cannot use a graph in this search and 2 for one that can. The
// filtered_code of 1 set here becomes 2 when a traversal delivers the result.
SegmentPlanEntry new_entry(std::optional<SegmentId> source, VectorPlanBranch branch, uint64_t allowed,
                           uint8_t capability) {
  SegmentPlanEntry e;
  e.segment_id = source;
  e.branch = branch;
  e.selected_rows = allowed;
  e.graph_capability = capability;
  e.filtered_code = 1;
  return e;
}

// The exact scans execute the very plan stored here, so run_active and run_sealed_exact call this
// before they scan.
void set_plan(SegmentPlanEntry& e, VectorPlanNode node, const FilterExpr& filter) {
  e.plan = std::make_shared<const VectorPlanNode>(VectorPlanNode::wrap_in_filter(std::move(node), filter));
}

// Compares the branch announced in the entry with the one the executor reports, so an entry cannot
// claim an allow list scan where a masked scan ran.
Result<void, VectorPlanError> check_branch(const SegmentPlanEntry& e, VectorPlanBranch executed) {
  if (e.branch != executed)
    return Err(VectorPlanError::branch_mismatch(vector_plan_branch_name(e.branch), vector_plan_branch_name(executed)));
  return Ok{};
}

// The limit is inclusive: exactly kExactMaskRows rows still count as an allow list. run_sealed
// uses the same limit to prefer an exact scan over the graph.
VectorPlanBranch exact_branch(uint64_t allowed) {
  return allowed <= kExactMaskRows ? VectorPlanBranch::ExactAllowList : VectorPlanBranch::MaskedScan;
}

// The active segment's vectors, or its codes and factors, as flat copies
// (the segment keeps them in chunks), each charged to "temporary" before it
// is made and given back when the copy goes.
struct ActiveFlatRows {
  // Either vectors is filled, or codes and factors together; the other kind stays empty.
  AccountedVec<float> vectors;
  AccountedVec<uint8_t> codes;
  AccountedVec<Bit4Factors> factors;
};

// Walks the blocks twice: the first pass sums the sizes so that each buffer is created at its full
// capacity, the second copies the rows.
Result<ActiveFlatRows, VectorPlanError> flatten_active(const ActiveSegment& active, bool f32,
                                                       const std::shared_ptr<MemoryAccountant>& accountant) {
  uint64_t vectors = 0, codes = 0, factors = 0;
  for_each_active_row_block(active, [&](const ActiveRowBlock& b) {
    vectors += b.vectors.size();
    codes += b.codes.size();
    factors += b.factors.size();
    return true;
  });
  ActiveFlatRows out;
  auto make = [&]<class T>(AccountedVec<T>& vec, uint64_t capacity) -> Result<void, VectorPlanError> {
    auto made = AccountedVec<T>::create(accountant, capacity, MemoryComponent::Temporary);
    if (!made.ok()) return Err(store_fault(std::move(made).error()));
    vec = std::move(made).value();
    return Ok{};
  };
  if (f32) {
    QE_TRY_VOID(make(out.vectors, vectors));
  } else {
    QE_TRY_VOID(make(out.codes, codes));
    QE_TRY_VOID(make(out.factors, factors));
  }
  Result<void, StoreError> copied = Ok{};
  for_each_active_row_block(active, [&](const ActiveRowBlock& b) {
    copied = f32 ? out.vectors.append(b.vectors) : out.codes.append(b.codes);
    if (copied.ok() && !f32) copied = out.factors.append(b.factors);
    // Stopping at the first failed append keeps its error from being overwritten by the next
    // block.
    return copied.ok();
  });
  if (!copied.ok()) return Err(store_fault(std::move(copied).error()));
  return out;
}

Result<std::shared_ptr<const EncodedColumns>, VectorPlanError> active_columns(
    const ActiveSegment& active, std::span<const ColumnDefinition> columns) {
  // The builders take the attribute columns; "ts" (id 0) comes with every schema.
  std::vector<ColumnDefinition> attributes;
  for (const ColumnDefinition& c : columns)
    if (c.id != 0) attributes.push_back(c);
  // Validation takes the list by move and yields the schema the column builder wants; a fault here
  // is reported as active metadata, not as a column access error.
  auto schema = validate_column_definitions(std::move(attributes));
  if (!schema.ok()) return Err(VectorPlanError::active_metadata(schema.error().message()));
  auto built = pinned_active_segment_columns(active, schema.value());
  if (built.ok()) return std::move(built).value();
  // A store error keeps its kind; a column data error is reduced to its message.
  if (const auto* store = std::get_if<StoreError>(&built.error())) return Err(store_fault(*store));
  return Err(VectorPlanError::active_metadata(std::get<ColumnDataError>(built.error()).message()));
}

// Scans the active segment exactly, whatever the tier. The filter starts from the alive bitmap,
// and its result is a subset of that, so rows that are not alive never reach the scan.
Result<void, VectorPlanError> run_active(FilteredState& st) {
  const FilteredVectorSearch& in = st.in;
  const ActiveSegment& active = *in.active;
  auto alive = build_active_alive_bitmap(active);
  if (!alive.ok()) return Err(store_fault(std::move(alive).error()));
  // kept owns the columns that the reference below points to, so it has to stay in scope while the
  // filter is evaluated.
  QE_TRY(const std::shared_ptr<const EncodedColumns> kept, active_columns(active, in.columns));
  const EncodedColumns& columns = *kept;
  // The bitmap and the columns are addressed by the same row numbers, so differing row counts
  // would pair a row with the wrong values.
  if (columns.row_count != alive.value().row_count)
    return Err(column_fault(ColumnAccessError::row_count_mismatch(columns.row_count, alive.value().row_count)));
  auto mask_or = evaluate_filter_rows(*in.filter, columns, alive.value().alive);
  if (!mask_or.ok()) return Err(column_fault(std::move(mask_or).error()));
  const ::Roaring& mask = mask_or.value();
  const uint64_t allowed = mask.cardinality();
  SegmentPlanEntry entry = new_entry(std::nullopt, exact_branch(allowed), allowed, 0);
  entry.reason = ExactScanReason::ActiveSegment;
  set_plan(entry, VectorPlanNode::exact(std::nullopt, entry.branch), *in.filter);
  const PlanInterruption interruption{in.deadline, &in.snapshot->close_cancel};
  // admitted is not read again; it stays in scope until the scan is over.
  QE_TRY(const TemporaryScanReservations admitted, lift(new_temporary_scan_reservation(in.accountant)));
  QE_TRY(const ActiveFlatRows flat, flatten_active(active, st.exact_scoring, in.accountant));
  const uint64_t rows = active.row_count();
  ExactNodeResult result;
  if (st.exact_scoring) {
    // The row views borrow from flat, which therefore has to outlive the scan.
    const F32PlanRows f32{flat.vectors.span(), rows, in.query, in.query.size()};
    QE_TRY(result, walk_vector_plan_tree(*entry.plan, f32, mask, in.k, interruption));
  } else {
    QE_TRY(const QuantizedQuery* q, lift(st.forms.bit4()));
    ExactScanInput input;
    input.query = ExactScanQuery::of_bit4(*q);
    input.rows = ExactScanRows::of_bit4(flat.codes.span(), flat.factors.span());
    input.allow = &mask;
    input.squared_l2_query_norm = st.forms.squared_norm();
    QE_TRY(result, execute_vector_plan_node(*entry.plan, input, rows, in.k, interruption));
  }
  // The check comes before the append, so a mismatch adds no candidates.
  QE_TRY_VOID(check_branch(entry, result.executed));
  QE_TRY_VOID(lift(append_active_segment_candidates(active, result.candidates, st.candidates, st.exact_scoring)));
  QE_TRY_VOID(merge_scan_work_totals(st, result));
  st.entries.push_back(std::move(entry));
  sort_and_truncate_vector_candidates(st.candidates, in.k);
  return Ok{};
}

// The order of the tests decides the reason. A capable segment comes here because its mask was
// small. Otherwise a tier that rules graphs out is named before the segment's size, so a small
// segment under Tier1 reports TierForcesScan. Tier2 shares that reason and differs by detail 1.
void set_exact_reason(const FilteredState& st, const SealedSegment& segment, bool capable, SegmentPlanEntry& e) {
  if (capable) {
    e.reason = ExactScanReason::NotScannedExactly;
  } else if (st.in.options.tier.kind == SearchTierKind::Tier1) {
    e.reason = ExactScanReason::TierForcesScan;
  } else if (st.in.options.tier.kind == SearchTierKind::Tier2) {
    e.reason = ExactScanReason::TierForcesScan;
    e.reason_detail = 1;
  } else if (segment.meta.row_count < kGraphRowThreshold) {
    e.reason = ExactScanReason::BelowGraphThreshold;
    e.reason_values = {segment.meta.row_count, kGraphRowThreshold};
  } else {
    e.reason = ExactScanReason::NoUsableGraph;
  }
}

// capable affects just the reported capability and reason; the scan itself is the same either way.
Result<void, VectorPlanError> run_sealed_exact(FilteredState& st, SealedSegment& segment, const ::Roaring& mask,
                                               bool capable) {
  const FilteredVectorSearch& in = st.in;
  const uint64_t allowed = mask.cardinality();
  SegmentPlanEntry entry = new_entry(segment.meta.id, exact_branch(allowed), allowed, capable ? 2 : 1);
  set_exact_reason(st, segment, capable, entry);
  set_plan(entry, VectorPlanNode::exact(segment.meta.id, entry.branch), *in.filter);
  const PlanInterruption interruption{in.deadline, &in.snapshot->close_cancel};
  QE_TRY(const TemporaryScanReservations admitted, lift(new_temporary_scan_reservation(in.accountant)));
  ExactNodeResult result;
  bool exact = st.exact_scoring;
  if (st.exact_scoring) {
    auto rows = view_all_f32_rescore_for_query(segment);
    if (!rows.ok()) return Err(store_fault(StoreError::segment(std::move(rows).error())));
    const F32PlanRows f32{rows.value(), segment.meta.row_count, in.query, in.query.size()};
    QE_TRY(result, walk_vector_plan_tree(*entry.plan, f32, mask, in.k, interruption));
  } else {
    SealedCodeScan codes;
    QE_TRY_VOID(lift(open_sealed_code_scan(segment, st.forms, kUnsupportedScheme, codes)));
    codes.input.allow = &mask;
    // A code scan reports for itself whether its scores are exact, so the flag can be true here
    // although exact_scoring is false.
    exact = codes.exact_scores;
    QE_TRY(result, execute_vector_plan_node(*entry.plan, codes.input, segment.meta.row_count, in.k, interruption));
  }
  QE_TRY_VOID(check_branch(entry, result.executed));
  // Taken before the append so that the loop marks this segment's candidates alone. The marking
  // has to precede the sort, which mixes them with those of earlier segments.
  const size_t first_new = st.candidates.size();
  QE_TRY_VOID(lift(append_sealed_segment_candidates(segment, segment.meta.id, result.candidates, st.candidates)));
  for (size_t i = first_new; i < st.candidates.size(); ++i) st.candidates[i].exact = exact;
  QE_TRY_VOID(merge_scan_work_totals(st, result));
  st.entries.push_back(std::move(entry));
  sort_and_truncate_vector_candidates(st.candidates, in.k);
  return Ok{};
}

// Rounds up without forming a + b - 1, which could overflow: 7 / 2 gives 3 + 1 = 4. b must not be
// zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Traverses the graph with a width that grows as the filter gets stricter. When the traversal runs
// out of budget or fails to retain enough, the same mask is scanned exactly instead; other errors
// end the search.
Result<void, VectorPlanError> run_sealed_graph(FilteredState& st, SealedSegment& segment, const ::Roaring& mask,
                                               const CachedGraphRegion& cached) {
  const FilteredVectorSearch& in = st.in;
  const SearchTier& tier = in.options.tier;
  const uint64_t allowed = mask.cardinality();
  QE_TRY_VOID(poll(in));
  auto rescore_rows = view_f32_rescore_for_query(segment);
  if (!rescore_rows.ok()) return Err(store_fault(StoreError::segment(std::move(rescore_rows).error())));

  const uint64_t rows = cached.region.node_count;
  const uint64_t degree = cached.region.geometry.max_degree;
  // No more than this many results can come back. Past the zero check below, allowed is at least
  // 1, so it can serve as a divisor.
  const uint64_t k_eff = std::min({allowed, rows, in.k});
  if (k_eff == 0) return Err(graph_fault(GraphSearchError::geometry("filtered graph traversal was selected with an empty effective mask")));
  const bool explicit_width = tier.kind == SearchTierKind::Tier3 && tier.graph_width > 0;
  uint64_t ef = 0;
  if (explicit_width) {
    ef = tier.graph_width;
  } else if (st.profile_flag != 0) {
    // The product saturates at UINT64_MAX before the cap by rows. With this flag set there is no
    // floor of 140: k_eff 10 gives 40.
    ef = std::min(rows, k_eff > UINT64_MAX / 4 ? UINT64_MAX : 4 * k_eff);
  } else {
    // With many rows, k_eff 10 gives 140 and k_eff 100 gives 200.
    ef = std::min(rows, std::max<uint64_t>(140, k_eff > UINT64_MAX / 2 ? UINT64_MAX : 2 * k_eff));
  }
  uint64_t spread = 0;
  if (__builtin_mul_overflow(ef, rows, &spread)) return Err(overflow());
  // Widens ef by the inverse of the share of allowed rows. With ef 140, 100000 rows and 20000
  // allowed, the spread is 14000000 and the target 700, five times ef. The target never exceeds
  // allowed unless k_eff does, and k_eff is itself capped by allowed.
  const uint64_t target = std::max(k_eff, std::min(allowed, ceil_div(spread, allowed)));
  uint64_t reach = 0;
  // Keeping reach within INT64_MAX lets the next line double it without overflow. Target 700 and
  // degree 32 give 22400, hence a budget of 44800 when the segment has at least that many rows.
  if (__builtin_mul_overflow(target, degree, &reach) || reach > uint64_t{INT64_MAX}) return Err(overflow());
  const uint64_t budget = std::min(rows, 2 * reach);
  const uint64_t scratch_width = std::max(target, budget);

  const GraphSearchInterruption interruption{in.deadline, &in.snapshot->close_cancel};
  const std::shared_ptr<GraphSearchCache>& cache = graph_search_cache_of(segment);
  auto checkout_or = acquire_graph_scratch(cache, cached.region, scratch_width, in.accountant, &interruption);
  if (!checkout_or.ok()) {
    GraphSearchFailure failure = std::move(checkout_or).error();
    // A failure carries a store error or a graph error; the graph one is read just when the store
    // one is missing.
    if (failure.store) return Err(store_fault(std::move(*failure.store)));
    return Err(query_fault(map_filtered_graph_error(std::move(*failure.graph))));
  }
  GraphScratchCheckout& checkout = checkout_or.value();
  auto scratch = checked_out_scratch(checkout);
  if (!scratch.ok()) return Err(query_fault(map_filtered_graph_error(std::move(scratch).error())));
  auto context_or = load_cached_graph_entry(cached.region, rescore_rows.value(), checkout.entry_seeds(), *scratch.value());
  if (!context_or.ok()) return Err(query_fault(map_filtered_graph_error(std::move(context_or).error())));
  // The context keeps a plain pointer to source, so source must live until the search below has
  // returned.
  SealedSegmentRescoreSource source(segment);
  context_or.value().rescore_source = &source;

  GraphSearchOptions options;
  // The widened target is passed as the explicit width, also when the tier did not ask for one.
  options.explicit_ef = target;
  options.query = in.query;
  options.k = k_eff;
  options.quantization_seed = tier.kind == SearchTierKind::Tier3 ? tier.graph_extra : 0;
  options.graph_profile = st.profile_flag;
  options.traversal_tag = 2;
  auto searched = run_graph_search_with_rescore(context_or.value(), options, &mask, true, budget, &interruption);

  // Two failures do not end the query: a spent budget (detail 1) and a retention error (detail 3).
  // Both hand over their counters and lead to the exact fallback, while rows_found stays empty.
  GraphSearchCounters counters;
  std::optional<uint8_t> fallback_detail;
  std::vector<ScoredRow> rows_found;
  if (searched.ok()) {
    if (auto* rescored = std::get_if<RescoredGraphResult>(&searched.value())) {
      counters = rescored->counters;
      for (const GraphDistanceRow& r : rescored->rows) {
        const float distance = static_cast<float>(r.distance);
        // Narrowing to float can turn a very large distance into infinity, which could not be
        // ranked against other results.
        if (!std::isfinite(distance))
          return Err(graph_fault(GraphSearchError::geometry(
              fill_template("graph result distance for row {} is not representable as f32", r.row))));
        // Scores are negated distances, so a larger score is a nearer row.
        rows_found.push_back(ScoredRow{r.row, -distance});
      }
    } else {
      counters = std::get<FilteredBudgetDisposition>(searched.value()).counters;
      fallback_detail = 1;
    }
  } else if (const auto* retention = searched.error().as<GraphSearchError::FilteredRetention>()) {
    counters = retention->counters;
    fallback_detail = 3;
  } else {
    return Err(query_fault(map_filtered_graph_error(std::move(searched).error())));
  }

  // The traversal's work, also when the fallback replaces its results.
  if (counters.scored_candidates != 0 || counters.rescored_candidates != 0) {
    const uint64_t id = current_scan_thread_id();
    if (std::find(st.worker_ids.begin(), st.worker_ids.end(), id) == st.worker_ids.end()) st.worker_ids.push_back(id);
  }
  if (!add(st.scanned_elements, counters.dimensions_scored) || !add(st.scanned_bytes, counters.bytes_scored) ||
      !add(st.graph_words[0], 1) || !add(st.graph_words[1], cached.region_loaded_now ? 1 : 0) ||
      !add(st.graph_words[2], cached.seeds_loaded_now || checkout.seeds_loaded_now() ? 1 : 0) ||
      !add(st.graph_words[3], counters.visited_set_cleared ? 1 : 0) ||
      !add(st.graph_words[4], counters.scored_candidates) || !add(st.graph_words[5], counters.rescored_candidates))
    return Err(overflow());

  SegmentPlanEntry entry = new_entry(segment.meta.id, VectorPlanBranch::FilteredGraph, allowed, 2);
  entry.graph_profile_flag = st.profile_flag;
  if (!fallback_detail) {
    entry.filtered_code = 2;
    entry.partial_rescore = 1;
    // Detail 2 says that the width the caller asked for was raised, for instance from 200 to 1000
    // when a fifth of the rows is allowed.
    entry.traversal_detail = explicit_width && target > tier.graph_width ? 2 : 0;
    set_plan(entry, VectorPlanNode::graph(segment.meta.id, std::nullopt), *in.filter);
  } else {
    // The entry shows both steps: the graph node with the exact scan nested in it. The scan is
    // labelled ExactAllowList even though the mask is larger than kExactMaskRows.
    entry.branch = VectorPlanBranch::GraphExactFallback;
    entry.traversal_detail = *fallback_detail;
    set_plan(entry,
             VectorPlanNode::graph(segment.meta.id,
                                   VectorPlanNode::exact(segment.meta.id, VectorPlanBranch::ExactAllowList)),
             *in.filter);
    // The fallback reads the allowed rows beyond the traversal's pool, so
    // every chunk is verified first, as for an exact source.
    if (query_checksums_enabled()) {
      auto verified = view_all_f32_rescore_for_query(segment);
      if (!verified.ok()) return Err(store_fault(StoreError::segment(std::move(verified).error())));
    }
    const F32PlanRows f32{rescore_rows.value(), segment.meta.row_count, in.query, in.query.size()};
    const PlanInterruption plan_interruption{in.deadline, &in.snapshot->close_cancel};
    QE_TRY(ExactNodeResult fallback, run_exact_squared_l2_branch(f32, mask, VectorPlanBranch::ExactAllowList, in.k,
                                                                 plan_interruption));
    // Adds to the traversal's totals, so a fallback reports the work of both.
    QE_TRY_VOID(merge_scan_work_totals(st, fallback));
    rows_found = std::move(fallback.candidates);
  }
  QE_TRY_VOID(lift(append_sealed_segment_candidates(segment, segment.meta.id, rows_found, st.candidates)));
  st.entries.push_back(std::move(entry));
  sort_and_truncate_vector_candidates(st.candidates, in.k);
  return Ok{};
}

// Equal row counts are ordered by id bytes, so the visiting order does not depend on the order in
// the snapshot. That order matters because norm pruning can compare only with candidates already
// found.
bool larger_first(const std::shared_ptr<SealedSegment>& a, const std::shared_ptr<SealedSegment>& b) {
  if (a->meta.row_count != b->meta.row_count) return a->meta.row_count > b->meta.row_count;
  return std::memcmp(a->meta.id.bytes.data(), b->meta.id.bytes.data(), kSegmentIdSize) < 0;
}

// Decides how one sealed segment is handled, with the time bounds first as they need no column
// data. Next comes the filter mask, then an exact scan if no graph may be used or few rows are
// left, then pruning by norms, and the traversal last.
Result<void, VectorPlanError> run_sealed(FilteredState& st, SealedSegment& segment) {
  const FilteredVectorSearch& in = st.in;
  const bool has_graph = segment_has_graph_region(segment);
  // A graph counts only when the search is automatic (0) or asks for graphs (3).
  const bool capable = has_graph && (st.disposition == 0 || st.disposition == 3);
  const TimeBounds& bounds = segment.meta.clustering_key_range;
  if (bounds.kind == TimeBounds::Kind::Empty ||
      (bounds.kind == TimeBounds::Kind::Bounded && !filter_may_match_ts_range(*in.filter, bounds.min_ts, bounds.max_ts))) {
    // Zero selected rows are reported because the mask was never computed.
    SegmentPlanEntry entry = new_entry(segment.meta.id, VectorPlanBranch::Pruned, 0, capable ? 2 : 1);
    set_plan(entry, VectorPlanNode::exact(segment.meta.id, VectorPlanBranch::Pruned), *in.filter);
    st.entries.push_back(std::move(entry));
    return Ok{};
  }
  auto columns = load_columns_query_cache(segment);
  if (!columns.ok()) return Err(store_fault(std::move(columns).error()));
  auto alive = load_alive_query_cache(segment);
  if (!alive.ok()) return Err(store_fault(std::move(alive).error()));
  if (columns.value()->row_count != alive.value()->row_count)
    return Err(column_fault(ColumnAccessError::row_count_mismatch(columns.value()->row_count, alive.value()->row_count)));
  auto mask_or = evaluate_filter_rows(*in.filter, *columns.value(), alive.value()->alive);
  if (!mask_or.ok()) return Err(column_fault(std::move(mask_or).error()));
  const ::Roaring& mask = mask_or.value();
  const uint64_t allowed = mask.cardinality();
  if (!capable) return run_sealed_exact(st, segment, mask, false);

  const SearchTier& tier = in.options.tier;
  // An explicit width must lie between min(k, rows) and rows: with k 10 and 1000 rows, 10 to 1000.
  // The check precedes the shortcut for small masks, so a bad width fails even where no traversal
  // would follow; segments pruned by time skip it.
  if (tier.kind == SearchTierKind::Tier3 && tier.graph_width > 0) {
    const uint64_t rows = segment.meta.row_count;
    if (tier.graph_width < std::min(in.k, rows))
      return Err(graph_fault(width_error(GraphSearchWidthError::ef_below_k(std::min(in.k, rows), tier.graph_width))));
    if (tier.graph_width > rows)
      return Err(graph_fault(width_error(GraphSearchWidthError::ef_above_rows(tier.graph_width, rows))));
  }
  if (allowed <= kExactMaskRows) return run_sealed_exact(st, segment, mask, true);

  const GraphSearchInterruption interruption{in.deadline, &in.snapshot->close_cancel};
  auto cached = get_or_build_graph_search_cache(*graph_search_cache_of(segment), segment, &interruption);
  if (!cached.ok()) {
    GraphSearchFailure failure = std::move(cached).error();
    if (failure.store) return Err(store_fault(std::move(*failure.store)));
    return Err(query_fault(map_filtered_graph_error(std::move(*failure.graph))));
  }
  // Norm pruning against the k-th candidate so far.
  if (in.k > 0 && st.candidates.size() >= in.k && !in.query.empty()) {
    // Negating the score gives back the distance. A segment that gets here implies exact_scoring,
    // so this is an f32 distance and comparable with the bounds.
    const float kth = std::max(0.0f, -st.candidates[in.k - 1].score);
    const RowNormBounds& b = cached.value().row_norm_bounds;
    if (std::isfinite(kth) && std::isfinite(b.upper)) {
      const double upper = upper_bound_squared_l2_by_norms(in.query, b.upper);
      const double lower = lower_bound_squared_l2_by_norms(in.query, b.lower, b.upper);
      // The constant is the largest finite float; a segment whose upper bound exceeds it is not
      // pruned. The comparison is strict: with a k-th distance of 4.0, a lower bound of 4.5 prunes
      // the segment, while 4.0 does not.
      if (upper <= 3.4028234663852886e38 && kth < static_cast<float>(lower)) {
        QE_TRY_VOID(poll(in));
        // Unlike pruning by time, the mask is known here, so the entry reports the allowed rows.
        SegmentPlanEntry entry = new_entry(segment.meta.id, VectorPlanBranch::Pruned, allowed, 2);
        set_plan(entry, VectorPlanNode::exact(segment.meta.id, VectorPlanBranch::Pruned), *in.filter);
        st.entries.push_back(std::move(entry));
        return Ok{};
      }
    }
  }
  return run_sealed_graph(st, segment, mask, cached.value());
}

}  // namespace

// Settles the graph profile and the scoring for the whole search, visits the active segment and
// then the sealed ones, and builds the outcome from the collected state.
Result<VectorLegOutcome, VectorPlanError> search_segments_filtered(const FilteredVectorSearch& in) {
  FilteredState st(in);
  // Both query forms first: a query that cannot be quantized fails at once.
  QE_TRY_VOID(lift(st.forms.bit4()));
  QE_TRY_VOID(lift(st.forms.int8()));

  const auto sealed = view_sealed_segments(*in.snapshot);
  const SearchTier& tier = in.options.tier;
  const bool any_graph = std::any_of(sealed.begin(), sealed.end(),
                                     [](const auto& s) { return segment_has_graph_region(*s); });
  st.disposition = tier.route();
  // The snapshot's profile is resolved just for an automatic search with a graph present. Tier3
  // brings its own flag, and otherwise the flag stays 0.
  if (tier.automatic() && any_graph) {
    auto profile = resolve_snapshot_graph_profile(*in.snapshot);
    if (!profile.ok())
      return Err(graph_fault(
          GraphSearchError::profile(std::make_shared<const GraphProfileError>(std::move(profile).error()))));
    st.profile_flag = profile.value().angular ? 1 : 0;
  } else if (tier.kind == SearchTierKind::Tier3) {
    st.profile_flag = tier.graph_profile;
  }
  const uint64_t active_rows = in.active ? in.active->row_count() : 0;
  // Empty segments are left out, since they add no scores that would have to be comparable.
  auto with_rows = [&](QuantizationScheme scheme) {
    return std::any_of(sealed.begin(), sealed.end(),
                       [&](const auto& s) { return s->meta.row_count > 0 && s->meta.scheme == scheme; });
  };
  switch (st.disposition) {
    case 1:
    case 3: st.exact_scoring = true; break;
    case 2: st.exact_scoring = false; break;
    default:
      // Candidates of all segments are ranked in one list, so f32 segments mixed with coded or
      // active rows force exact scoring. One F32 and one Bit4 segment give true; Bit4 segments
      // with active rows but no graph give false.
      st.exact_scoring = any_graph || (with_rows(QuantizationScheme::F32) &&
                                       (active_rows > 0 || with_rows(QuantizationScheme::Int8) ||
                                        with_rows(QuantizationScheme::Bit4)));
  }

  // The active segment goes first, so its candidates already count when the sealed segments are
  // tested for norm pruning.
  if (active_rows > 0) QE_TRY_VOID(run_active(st));
  // Sorting works on a copy of the pointers; without a graph search the snapshot's order is kept.
  std::vector<std::shared_ptr<SealedSegment>> order(sealed.begin(), sealed.end());
  if ((tier.kind == SearchTierKind::Tier3 || (tier.automatic() && any_graph)) && order.size() >= 2)
    std::sort(order.begin(), order.end(), larger_first);
  for (const auto& segment : order) QE_TRY_VOID(run_sealed(st, *segment));

  sort_and_truncate_vector_candidates(st.candidates, in.k);
  // A deadline that passed during the last segment still ends the query here, before the plan
  // counters are recorded.
  QE_TRY_VOID(poll(in));
  if (auto counted = record_query_plan_counters(*in.accountant, st.entries); !counted.ok())
    return Err(store_fault(std::move(counted).error()));

  VectorLegOutcome out;
  out.sequence = view_log_sequence(*in.snapshot, in.active.get());
  out.elapsed = elapsed_since(*in.clock, in.start);
  out.k = in.k;
  // Details 1 and 3 are the two fallback causes set in run_sealed_graph; 2 marks a raised width
  // and does not count.
  out.exact_fallback = std::any_of(st.entries.begin(), st.entries.end(), [](const SegmentPlanEntry& e) {
    return e.traversal_detail == 1 || e.traversal_detail == 3;
  });
  out.epoch = in.epoch;
  out.generation = in.generation;
  // Moves the entries out of the state, so the counters and exact_fallback above have to be
  // computed first.
  complete_vector_leg_outcome(out, {std::move(st.candidates), std::move(st.entries), std::move(st.worker_ids),
                                    st.scanned_elements, st.scanned_bytes, st.graph_words});
  return out;
}

// Checks the request before any segment is searched: the filter against the schema, then, on a
// pinned view, the query's length, the graphs Tier3 needs and the deadline.
Result<VectorLegOutcome, VectorPlanError> run_filtered_vector_search(Store& store, std::span<const float> query,
                                                                     const FilterExpr& filter, uint64_t k,
                                                                     const VectorSearchOptions& options,
                                                                     const QueryDeadline& deadline) {
  // Taken before validation and pinning, so the elapsed time covers them too.
  const Instant start = store.clock->now();
  if (auto checked = validate_filter_columns(filter, store.schema.columns()); !checked.ok())
    return Err(column_fault(std::move(checked).error()));
  auto pinned = pin_read_view(store);
  if (!pinned.ok()) return Err(store_fault(std::move(pinned).error()));
  ReadView& view = pinned.value();
  // A view without a fixed dimension skips this test.
  if (auto fixed = view_vector_dimension(store, view); fixed && *fixed != query.size())
    return Err(store_fault(StoreError::dimension_mismatch(*fixed, query.size())));
  // Tier3 demands a graph in each sealed segment of the view and fails up front if one lacks it,
  // even if the filter would have pruned that segment.
  if (options.tier.kind == SearchTierKind::Tier3)
    for (const auto& segment : view_sealed_segments(*view.snapshot))
      if (!segment_has_graph_region(*segment)) return Err(store_fault(StoreError::graph_unavailable(segment->meta.id)));
  if (auto stop = poll_query_interruption(deadline, &view.snapshot->close_cancel))
    return Err(query_fault(QueryError::interrupted(*stop, false)));
  FilteredVectorSearch search;
  search.snapshot = view.snapshot;
  search.active = view.active;
  search.columns = store.schema.columns();
  search.accountant = store.accountant;
  search.generation = view.generation;
  search.epoch = read_stamped_epoch_identity(store);
  search.query = query;
  // filter and deadline are passed by address, which holds because the search finishes before this
  // function returns.
  search.filter = &filter;
  search.k = k;
  search.options = options;
  search.deadline = &deadline;
  search.start = start;
  search.clock = store.clock;
  return search_segments_filtered(search);
}

}  // namespace qe
