/*
 * Runs one vector query over a pinned view and gathers its k best candidates. search_view_vectors
 * checks the input, decides between graph search and scanning, and picks one scan engine for the
 * whole call; it then visits the active segment and after it the sealed ones. Every source adds
 * its candidates, work figures and plan entry to one shared SearchState. Scans append to the
 * candidate list without ordering it, while a graph search needs it ranked and cut to k, so the
 * list has to be settled before each graph search and at the end. The first error ends the call
 * without an outcome.
 */
#include "query/view_vector_search.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>

#include "graph/graph_build_error.h"
#include "query/active_exact_scan.h"
#include "query/exact_query.h"
#include "query/exact_rescore.h"
#include "query/kept_exact_scan.h"
#include "query/pooled_segment_scan.h"
#include "query/query_plan_counters.h"
#include "query/row_selection.h"
#include "query/sealed_code_scan.h"
#include "query/segment_graph_search.h"
#include "query/vector_leg_completion.h"
#include "scan/rescore_error.h"
#include "segment/query_checksums.h"
#include "store/snapshot_graph_profile.h"
#include "store/view_norm_enclosure.h"

namespace qe {
namespace {

constexpr const char* kUnsupportedScheme = "store search does not support sealed scheme {}";

QueryError overflow() { return QueryError::from_scan(ScanError::window_overflow()); }
QueryError store_fault(StoreError e) { return QueryError::from_store(std::move(e)); }
QueryError segment_fault(SegmentError e) { return store_fault(StoreError::segment(std::move(e))); }
QueryError rescore_fault(RescoreError e) { return QueryError::from_scan(ScanError::from_rescore(std::move(e))); }

// Returns false on overflow. The builtin stores the wrapped sum even then, so a caller must give
// up the total when this fails.
bool add(uint64_t& total, uint64_t value) { return !__builtin_add_overflow(total, value, &total); }

// Keeps first-seen order and drops repeats: [7, 3] with {3, 9} becomes [7, 3, 9]. The list's size
// can therefore serve as the number of distinct workers.
void note_workers(std::vector<uint64_t>& list, std::span<const uint64_t> ids) {
  for (uint64_t id : ids)
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// What one exact scan of a source produced.
struct SourceScan {
  std::vector<ScoredRow> hits;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  // Whether the hits carry exact scores: set by the exact query, by rescoring, or by a code scan
  // that reports exact scores. It ends up on each candidate taken from this scan.
  bool exact = false;
  bool partial_rescore = false;
};

// The call's state across sources.
struct SearchState {
  // Held by reference, so the caller's search description must outlive the state.
  const ViewVectorSearch& in;
  CallQueryForms forms;
  ExactDispatchContext dispatch;
  bool use_exact_query = false;
  std::vector<GlobalVectorCandidate> candidates;
  std::vector<SegmentPlanEntry> entries;
  std::vector<uint64_t> worker_ids;
  uint64_t scanned_elements = 0;
  uint64_t scanned_bytes = 0;
  // Plan words 3 to 9, summed over the graph searches; index i holds word kGraphTraversalsWord +
  // i.
  std::array<uint64_t, 7> graph_words{};
  std::optional<RescoreSummaryWords> rescore_summary;
  // Whether `candidates` is in ranking order and cut to k. Scanned sources
  // only append; the list is settled when a graph search needs its k-th
  // candidate, when it grows past three times k, and at the end.
  bool settled = true;

  explicit SearchState(const ViewVectorSearch& s) : in(s), forms(s.query) {}
};

// Costs nothing when the list is already settled, so it can be called before any step that needs
// the ranking.
void settle_candidates(SearchState& st) {
  if (!st.settled) sort_and_truncate_vector_candidates(st.candidates, st.in.k);
  st.settled = true;
}

// The score order key of the k-th best candidate so far, when there are k:
// a row scoring below it has k candidates ranked before it already, and
// the list only ever loses candidates to better ones, so it cannot be
// among the k the search returns.
std::optional<int32_t> kth_candidate_key(const SearchState& st) {
  const uint64_t k = st.in.k;
  // With fewer than k candidates any row may still get in, so there is no floor. The k == 0 test
  // also protects the k - 1 index below.
  if (k == 0 || st.candidates.size() < k) return std::nullopt;
  if (st.settled) return score_order_key(st.candidates[k - 1].score);
  // An unsettled list has no order to index into, so the k-th key is selected from a copy and the
  // list stays as it is. Keys 9, 4, 7, 1 with k = 2 give 7.
  std::vector<int32_t> keys;
  keys.reserve(st.candidates.size());
  for (const GlobalVectorCandidate& c : st.candidates) keys.push_back(score_order_key(c.score));
  const auto kth = keys.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(keys.begin(), kth, keys.end(), std::greater<>());
  return *kth;
}

// Drops the hits that cannot be among the k best (see kth_candidate_key):
// their document versions are then never read, a miss each.
void drop_hits_outranked(const SearchState& st, std::vector<ScoredRow>& hits) {
  const std::optional<int32_t> floor = kth_candidate_key(st);
  if (!floor) return;
  // Strictly below only: a hit that ties with the k-th candidate may still win on the ranking's
  // tie-break. With a floor of 7, a key of 6 goes and a key of 7 stays.
  std::erase_if(hits, [&](const ScoredRow& h) { return score_order_key(h.score) < *floor; });
}

// After a scanned source's rows were appended.
void note_appended_candidates(SearchState& st) {
  st.settled = false;
  // Dividing the size avoids overflowing 3 * k for a huge k. With k = 10, 32 candidates are left
  // alone (32 / 3 = 10) and 33 are settled (11 > 10), which bounds the list without sorting after
  // every source.
  if (st.candidates.size() / 3 > st.in.k) settle_candidates(st);
}

// n: k, or with rescore min(|A|, k * oversample) within the candidate limit.
Result<uint64_t, QueryError> candidate_count(const ViewVectorSearch& in, uint64_t selected) {
  // Without rescoring the answer is k even when fewer rows are selected; the scan then just
  // returns fewer hits.
  if (!in.options.rescore) return in.k;
  uint64_t wanted = 0;
  if (__builtin_mul_overflow(in.k, in.options.rescore->oversample, &wanted))
    return Err(rescore_fault(RescoreError(RescoreError::ByteOverflow{})));
  // With k = 10 and oversample 4, 40 rows are wanted; if 25 are selected, n is 25. The limit is
  // compared with n and not with the 40, so a limit of 30 accepts this source.
  const uint64_t n = std::min(selected, wanted);
  if (n > in.options.rescore->candidate_limit)
    return Err(rescore_fault(RescoreError::candidate_limit(n, in.options.rescore->candidate_limit)));
  return n;
}

// Sums the summaries of the rescored sources word by word, creating the words at the first one. An
// overflow can leave some words already raised, which does no harm because the error ends the
// query.
Result<void, QueryError> add_rescore_summary(SearchState& st, const RescoreSummary& r) {
  if (!st.rescore_summary) st.rescore_summary = RescoreSummaryWords{};
  RescoreSummaryWords& w = *st.rescore_summary;
  if (!add(w[0], r.scanned_rows) || !add(w[1], r.selected_rows) || !add(w[2], r.rescored_candidates) ||
      !add(w[3], r.scan_bytes) || !add(w[4], r.rescore_bytes))
    return Err(overflow());
  return Ok{};
}

// Exact rescoring of a scan's hits against flat f32 rows, keeping k.
Result<void, QueryError> rescore_hits(SearchState& st, SourceScan& scan, std::span<const float> rows,
                                      uint64_t selected, MemoryReservation& reservation) {
  SegmentScanStatistics statistics;
  // The scan's figures go in and are replaced by what comes back, so a source's work may be added
  // to the call's totals only after rescoring.
  statistics.worker_ids = scan.worker_ids;
  statistics.scanned_elements = scan.scanned_elements;
  statistics.scanned_bytes = scan.scanned_bytes;
  statistics.distinct_workers = scan.worker_ids.size();
  ExactRescoreInput input;
  input.rows = rows;
  input.query = st.in.query;
  input.d = st.in.query.size();
  input.k = st.in.k;
  input.selected_rows = selected;
  input.candidate_limit = st.in.options.rescore->candidate_limit;
  input.deadline = st.in.deadline;
  input.close_cancel = &st.in.snapshot->close_cancel;
  input.accountant = st.in.accountant;
  QE_TRY(RescoreSummary summary, run_rescore_workers(scan.hits, statistics, input, reservation));
  scan.worker_ids = std::move(statistics.worker_ids);
  scan.scanned_elements = statistics.scanned_elements;
  scan.scanned_bytes = statistics.scanned_bytes;
  // Rescoring makes the scores exact whichever engine found the hits.
  scan.exact = true;
  scan.partial_rescore = !summary.all_selected_rescored;
  return add_rescore_summary(st, summary);
}

// The scan tier over the active segment's Bit4 codes, block by block on the pool.
Result<SourceScan, QueryError> scan_active_codes(SearchState& st, const ::Roaring& selection, uint64_t n) {
  const ViewVectorSearch& in = st.in;
  // The block scans below dereference the pool, so a view pinned without one is an error here
  // instead of a null access.
  if (in.pool == nullptr) return Err(store_fault(StoreError::synchronization("active scan-tier query pool")));
  QE_TRY(const QuantizedQuery* q, st.forms.bit4());
  SourceScan out;
  // Merges the blocks' hits. Each block is asked for n hits of its own, because all n best rows
  // may lie in a single block.
  TopKWithTies merged(n, 0);
  std::optional<QueryError> failure;
  for_each_active_row_block(*in.active, [&](const ActiveRowBlock& block) {
    const uint64_t first = block.first_row, end = block.first_row + block.rows;
    // A block without selected rows costs no pool work; returning true moves on to the next block.
    if (roaring_bitmap_range_cardinality(&selection.roaring, first, end) == 0) return true;
    ::Roaring local;
    // The scan numbers rows from the start of the block, so the selection is shifted to match.
    // With first_row 1024, selected row 1030 becomes local row 6, and a hit on row 6 is pushed
    // back as 1030 below.
    roaring_uint32_iterator_t it;
    roaring_init_iterator(&selection.roaring, &it);
    if (roaring_move_uint32_iterator_equalorlarger(&it, static_cast<uint32_t>(first))) {
      while (it.has_value && it.current_value < end) {
        local.add(static_cast<uint32_t>(it.current_value - first));
        roaring_advance_uint32_iterator(&it);
      }
    }
    ExactScanInput input;
    input.query = ExactScanQuery::of_bit4(*q);
    input.rows = ExactScanRows::of_bit4(block.codes, block.factors);
    input.allow = &local;
    input.squared_l2_query_norm = st.forms.squared_norm();
    auto scanned = run_segment_scan_on_query_pool(*in.pool, input, n, in.options.max_scan_workers, *in.deadline,
                                                  &in.snapshot->close_cancel);
    if (!scanned.ok()) {
      // The callback can only return a bool, so the error is parked in `failure` and false stops
      // the walk; the error is returned once the walk has ended.
      failure = std::move(scanned).error();
      return false;
    }
    const PooledScanResult& part = scanned.value();
    if (!add(out.scanned_elements, part.scanned_elements) || !add(out.scanned_bytes, part.scanned_bytes)) {
      failure = overflow();
      return false;
    }
    note_workers(out.worker_ids, part.worker_ids);
    for (const ScoredRow& hit : part.hits) push_topk_with_ties(merged, hit.row + first, hit.score);
    return true;
  });
  if (failure) return Err(std::move(*failure));
  out.hits = finish_topk_with_ties(merged);
  return out;
}

// The active segment's vectors of the given rows, copied flat for rescoring
// into a buffer charged to "temporary" before it is made; the hits are
// renumbered to their positions in the copy.
Result<AccountedVec<float>, QueryError> gather_active_rows(const ViewVectorSearch& in, std::vector<ScoredRow>& hits,
                                                           std::vector<uint64_t>& original_rows) {
  const uint64_t d = in.query.size();
  uint64_t values = 0;
  // The number of floats is hits times dimension; a product that wraps would reserve a buffer too
  // small for the rows appended below.
  if (__builtin_mul_overflow(uint64_t{hits.size()}, d, &values)) return Err(overflow());
  auto flat = AccountedVec<float>::create(in.accountant, values, MemoryComponent::Temporary);
  if (!flat.ok()) return Err(store_fault(std::move(flat).error()));
  original_rows.clear();
  for (size_t i = 0; i < hits.size(); ++i) {
    // Hits on rows 40 and 7 are copied to positions 0 and 1, and original_rows becomes {40, 7}.
    // The row has to be read and remembered before it is overwritten with i.
    if (auto appended = flat.value().append(in.active->vectors.row(hits[i].row)); !appended.ok())
      return Err(store_fault(std::move(appended).error()));
    original_rows.push_back(hits[i].row);
    hits[i].row = i;
  }
  return std::move(flat).value();
}

// Builds the plan entry shared by active and sealed scans, for either engine. The reason, and for
// a sealed segment its id, are left to the caller.
SegmentPlanEntry scan_entry(const SourceScan& scan, uint64_t selected) {
  SegmentPlanEntry e;
  e.branch = VectorPlanBranch::MaskedScan;
  e.selected_rows = selected;
  e.partial_rescore = scan.partial_rescore ? 1 : 0;
  e.work[kScannedElementsWord] = scan.scanned_elements;
  e.work[kScannedBytesWord] = scan.scanned_bytes;
  e.work[kWorkerThreadsWord] = scan.worker_ids.size();
  return e;
}

// The worker list is merged, not summed, so a thread that scanned two sources counts once in the
// call's list but once in each source's plan entry.
Result<void, QueryError> add_scan_work(SearchState& st, const SourceScan& scan) {
  if (!add(st.scanned_elements, scan.scanned_elements) || !add(st.scanned_bytes, scan.scanned_bytes))
    return Err(overflow());
  note_workers(st.worker_ids, scan.worker_ids);
  return Ok{};
}

// Selects the active segment's rows, scans them with the call's engine, rescores if asked, and
// appends the candidates. The caller skips it when the segment has no rows.
Result<void, QueryError> search_active(SearchState& st) {
  const ViewVectorSearch& in = st.in;
  const ActiveSegment& active = *in.active;
  auto selected_or = select_pinned_active_segment_rows(active, in.schema ? *in.schema : Schema(), in.filter);
  if (!selected_or.ok()) return Err(store_fault(std::move(selected_or).error()));
  const ::Roaring& selection = selected_or.value();
  const uint64_t selected = selection.cardinality();
  QE_TRY(const uint64_t n, candidate_count(in, selected));
  // Held to the end of the function, because the same entries reservation is handed to both the
  // exact query and the rescoring.
  QE_TRY(TemporaryScanReservations reservations, new_temporary_scan_reservation(in.accountant));

  SourceScan scan;
  if (st.use_exact_query) {
    QE_TRY(ExactQueryResult r, scan_active_segment_exact(active, selection, in.query, n, st.dispatch,
                                                         reservations.entries));
    scan.hits = std::move(r.hits);
    scan.worker_ids = std::move(r.worker_ids);
    scan.scanned_elements = r.scanned_elements;
    scan.scanned_bytes = r.scanned_bytes;
    scan.exact = true;
  } else {
    QE_TRY(scan, scan_active_codes(st, selection, n));
  }
  if (in.options.rescore) {
    std::vector<uint64_t> original;
    QE_TRY(const AccountedVec<float> rows, gather_active_rows(in, scan.hits, original));
    QE_TRY_VOID(rescore_hits(st, scan, rows.span(), selected, reservations.entries));
    // Rescoring worked on positions in the flat copy; appending candidates needs segment rows
    // again, so the mapping is undone first.
    for (ScoredRow& hit : scan.hits) hit.row = original[hit.row];
  }
  QE_TRY_VOID(add_scan_work(st, scan));
  // Nothing is dropped as outranked here: the active segment is the first source, so no k-th
  // candidate exists yet.
  QE_TRY_VOID(append_active_segment_candidates(active, scan.hits, st.candidates, scan.exact));
  note_appended_candidates(st);
  SegmentPlanEntry entry = scan_entry(scan, selected);
  entry.reason = ExactScanReason::ActiveSegment;
  st.entries.push_back(std::move(entry));
  return Ok{};
}

// Records why a sealed segment was scanned. A hybrid leg's constraint comes first, but only where
// a graph existed to be passed over; then a tier that forces scanning; then the lack of a graph,
// explained by the segment's size.
void set_exact_reason(const ViewVectorSearch& in, const SealedSegment& segment, bool has_graph, SegmentPlanEntry& e) {
  if (has_graph && in.disposition.kind != HybridLegDisposition::Kind::Unconstrained) {
    // The cast relies on ExactScanReason giving the values 3 and 4 the same meaning as the
    // disposition kinds, so the two enums must change together.
    e.reason = static_cast<ExactScanReason>(in.disposition.kind);
    if (in.disposition.kind == HybridLegDisposition::Kind::SmallView)
      e.reason_values = {in.disposition.bound, in.disposition.row_count};
    return;
  }
  // Reads the requested tier and not options.tier, which pin_query_view_with_pool may have
  // rewritten to Tier1.
  switch (in.requested_tier.kind) {
    case SearchTierKind::Tier1:
      e.reason = ExactScanReason::TierForcesScan;
      e.reason_detail = 0;
      return;
    case SearchTierKind::Tier2:
      e.reason = ExactScanReason::TierForcesScan;
      e.reason_detail = 1;
      return;
    default: break;
  }
  // A segment below the threshold reports its row count beside the threshold; at or above it the
  // size explains nothing, and the reason is only that no graph is usable.
  if (segment.meta.row_count < kGraphRowThreshold) {
    e.reason = ExactScanReason::BelowGraphThreshold;
    e.reason_values = {segment.meta.row_count, kGraphRowThreshold};
  } else {
    e.reason = ExactScanReason::NoUsableGraph;
  }
}

// Memory refused: a budget or an allocation, the failures kept scans can
// cause that a pass without them might not meet.
bool memory_refused(const QueryError& e) {
  // Only store errors can qualify, so an error of another kind, such as one from a scan, is never
  // taken for a memory refusal.
  const auto* store = e.as<QueryError::Store>();
  if (store == nullptr) return false;
  const StoreErrorKind kind = store->error.kind();
  return kind == StoreErrorKind::BudgetExceeded || kind == StoreErrorKind::OutOfMemory;
}

// Forgets every kept scan and its charge; the query keeps none after that.
void drop_kept_exact_scans(PreparedVectorContext& context) {
  // The scans are cleared and their charge returned together, so the reservation keeps matching
  // what is held. The flag then sends later exact queries with this context to the plain scan.
  context.kept_exact_scans.clear();
  (void)context.kept_exact_scans_reservation.resize(0);
  context.exact_scans_refused = true;
}

// The bytes charged for the kept scans, without the best rows of `except`.
uint64_t kept_scan_bytes(const PreparedVectorContext& context, const KeptExactScan* except = nullptr) {
  // Scores count by size, best rows by capacity, which is what the vector holds in memory.
  // `except` is compared by address and loses only its best rows: 1000 kept scores still count
  // 4000 bytes.
  uint64_t bytes = 0;
  for (const KeptExactScan& k : context.kept_exact_scans) {
    bytes += k.scores.size() * sizeof(float);
    if (&k != except) bytes += k.best.capacity() * sizeof(ScoredRow);
  }
  return bytes;
}

// The exact-tier query of one sealed segment. When later passes will ask
// again for more rows of the same selection, the scan also writes every
// selected row's score into the context, and a later pass selects its rows
// from those scores instead of scanning. Only where every pass would spread
// the scan over the same workers: the worker list then reads as if each
// pass had scanned. Where memory is short the pass scans as it would
// without kept scans.
Result<ExactQueryResult, QueryError> exact_query_of_segment(SearchState& st, const SealedSegment& segment,
                                                            std::span<const float> rows, const ::Roaring& selection,
                                                            uint64_t selected, uint64_t n,
                                                            MemoryReservation& entries) {
  const ViewVectorSearch& in = st.in;
  // An empty span asks for a plain scan; a non-empty one also receives the scores of the selected
  // rows. Every fallback below ends in run({}).
  const auto run = [&](std::span<float> scores_out) {
    return dispatch_exact_vector_query(rows, segment.meta.row_count, selection, in.query, in.query.size(), n,
                                       st.dispatch, entries, scores_out);
  };
  PreparedVectorContext* context =
      in.keep_exact_scans && in.context != nullptr && !in.context->exact_scans_refused ? in.context : nullptr;
  if (context == nullptr) return run({});
  const uint64_t chunks = exact_query_chunk_count(segment.meta.row_count, in.query.size(), st.dispatch);
  // Scores are kept only when the scan is one chunk or as many chunks as the workers and
  // kMaxExactChunks allow. Where the smaller of those is 4, segments of 1 or 4 chunks qualify,
  // while 2 or 3 chunks are scanned anew in each pass.
  if (chunks != 1 && chunks < std::min(st.dispatch.pool->worker_count(), kMaxExactChunks)) return run({});
  auto& kept = context->kept_exact_scans;
  for (KeptExactScan& k : kept) {
    if (k.segment != segment.meta.id || k.selected != selected) continue;
    const DistanceInterruption interruption{in.deadline, &in.snapshot->close_cancel};
    // The byte count passed along leaves out this scan's own best rows, since that list may be
    // replaced by a wider one and is charged anew.
    auto answered = answer_from_kept_exact_scan(k, selection, n, interruption, context->kept_exact_scans_reservation,
                                                kept_scan_bytes(*context, &k));
    // Errors other than a memory refusal go straight back to the caller; scanning again is no
    // answer to them.
    if (answered.ok() || !memory_refused(answered.error())) return answered;
    // A wider list was refused: without the kept scans' charge the pass
    // runs as a scan of its own.
    drop_kept_exact_scans(*context);
    // `k` refers into the list that was just cleared, so it must not be touched from here on.
    return run({});
  }
  // At most one scan is kept per segment; one that did not match is discarded before the bytes are
  // counted, so its charge is released by the next resize.
  std::erase_if(kept, [&](const KeptExactScan& k) { return k.segment == segment.meta.id; });
  // Counts only selected rows inside the segment, one score slot for each. This can be less than
  // `selected` if the selection reaches past the last row.
  const uint64_t count = roaring_bitmap_range_cardinality(&selection.roaring, 0, segment.meta.row_count);
  const uint64_t others = kept_scan_bytes(*context);
  // The charge comes before the allocation. With 8000 bytes held by other scans and 1000 rows
  // here, 12000 are asked for; on refusal the reservation is set to 8000 and the pass scans
  // plainly.
  if (!context->kept_exact_scans_reservation.resize(others + count * sizeof(float)).ok()) {
    (void)context->kept_exact_scans_reservation.resize(others);
    return run({});
  }
  KeptExactScan scan{segment.meta.id, selected, std::vector<float>(count), {}, 0, {}};
  // The scores are written straight into the object to be kept, which joins the list only after
  // the scan succeeds, so a half-filled one is never reused.
  auto result = run(scan.scores);
  if (!result.ok()) {
    // Scanned again without the kept scores' charge, which fails as the
    // plain scan would.
    (void)context->kept_exact_scans_reservation.resize(others);
    return run({});
  }
  const ExactQueryResult& r = result.value();
  // The work figures are stored with the scores so that a later pass can report them without
  // scanning. The hits are not stored, because a later pass may ask for a different n.
  scan.work.worker_ids = r.worker_ids;
  scan.work.scanned_elements = r.scanned_elements;
  scan.work.scanned_bytes = r.scanned_bytes;
  scan.work.worker_count = r.worker_count;
  scan.work.lowest_score = r.lowest_score;
  kept.push_back(std::move(scan));
  return result;
}

// Verifies the rescore chunks of each hit's row, in hit order (a row beyond
// u32 is outside every segment and is reported so).
Result<void, QueryError> verify_hit_rows(SealedSegment& segment, std::span<const ScoredRow> hits) {
  for (const ScoredRow& hit : hits) {
    // Clamping before the cast matters: a plain cast would wrap row 2^32 + 5 to row 5 and verify
    // the wrong row without any error.
    const uint32_t row = static_cast<uint32_t>(std::min<uint64_t>(hit.row, UINT32_MAX));
    auto verified = gather_rescore_rows(segment, std::span<const uint32_t>(&row, 1));
    if (!verified.ok()) return Err(segment_fault(std::move(verified).error()));
  }
  return Ok{};
}

// Scans one sealed segment with the call's engine, then rescores, drops outranked hits, appends
// the rest and records the plan entry. has_graph only affects the reason recorded.
Result<void, QueryError> scan_sealed(SearchState& st, SealedSegment& segment, const ::Roaring& selection,
                                     bool has_graph) {
  const ViewVectorSearch& in = st.in;
  const uint64_t selected = selection.cardinality();
  QE_TRY(TemporaryScanReservations reservations, new_temporary_scan_reservation(in.accountant));
  QE_TRY(const uint64_t n, candidate_count(in, selected));

  SourceScan scan;
  std::span<const float> rescore_rows;
  // Opens the flat rows only if they are not open yet: after an exact query the fully verified
  // view is reused, and a code scan pays for them only when it rescores.
  auto open_rescore_rows = [&]() -> Result<void, QueryError> {
    if (!rescore_rows.empty()) return Ok{};
    auto rows = view_f32_rescore_for_query(segment);
    if (!rows.ok()) return Err(segment_fault(std::move(rows).error()));
    rescore_rows = rows.value();
    return Ok{};
  };
  if (st.use_exact_query) {
    // The exact query reads every row, not only gathered ones, so every
    // chunk is verified first.
    auto all = view_all_f32_rescore_for_query(segment);
    if (!all.ok()) return Err(segment_fault(std::move(all).error()));
    rescore_rows = all.value();
    QE_TRY(ExactQueryResult r,
           exact_query_of_segment(st, segment, rescore_rows, selection, selected, n, reservations.entries));
    scan.hits = std::move(r.hits);
    scan.worker_ids = std::move(r.worker_ids);
    scan.scanned_elements = r.scanned_elements;
    scan.scanned_bytes = r.scanned_bytes;
    scan.exact = true;
  } else {
    if (in.pool == nullptr) return Err(store_fault(StoreError::synchronization("sealed scan-tier query pool")));
    SealedCodeScan codes;
    QE_TRY_VOID(open_sealed_code_scan(segment, st.forms, kUnsupportedScheme, codes));
    codes.input.allow = &selection;
    QE_TRY(PooledScanResult r, run_segment_scan_on_query_pool(*in.pool, codes.input, n, in.options.max_scan_workers,
                                                              *in.deadline, &in.snapshot->close_cancel));
    scan.hits = std::move(r.hits);
    scan.worker_ids = std::move(r.worker_ids);
    scan.scanned_elements = r.scanned_elements;
    scan.scanned_bytes = r.scanned_bytes;
    // Whether a code scan's scores are exact depends on what open_sealed_code_scan opened for this
    // segment.
    scan.exact = codes.exact_scores;
  }
  if (in.options.rescore) {
    QE_TRY_VOID(open_rescore_rows());
    // The exact query verified every chunk; a code scan's hits have the
    // chunks of their rows verified before rescoring reads them.
    if (!st.use_exact_query && query_checksums_enabled()) QE_TRY_VOID(verify_hit_rows(segment, scan.hits));
    QE_TRY_VOID(rescore_hits(st, scan, rescore_rows, selected, reservations.entries));
  }
  QE_TRY_VOID(add_scan_work(st, scan));
  // Comes after the work is added, so the figures cover the whole scan, and after rescoring, so
  // the final scores are compared with the floor.
  drop_hits_outranked(st, scan.hits);
  // The append call takes no exact flag, so the index of the first new candidate is noted and only
  // those after it are marked; earlier sources keep their own flags.
  const size_t first_new = st.candidates.size();
  QE_TRY_VOID(append_sealed_segment_candidates(segment, segment.meta.id, scan.hits, st.candidates));
  for (size_t i = first_new; i < st.candidates.size(); ++i) st.candidates[i].exact = scan.exact;
  SegmentPlanEntry entry = scan_entry(scan, selected);
  entry.segment_id = segment.meta.id;
  set_exact_reason(in, segment, has_graph, entry);
  st.entries.push_back(std::move(entry));
  note_appended_candidates(st);
  return Ok{};
}

bool larger_first(const std::shared_ptr<SealedSegment>& a, const std::shared_ptr<SealedSegment>& b) {
  // Segments of equal size are ordered by the bytes of their ids, so the visiting order does not
  // depend on their order in the snapshot.
  if (a->meta.row_count != b->meta.row_count) return a->meta.row_count > b->meta.row_count;
  return std::memcmp(a->meta.id.bytes.data(), b->meta.id.bytes.data(), kSegmentIdSize) < 0;
}

}  // namespace

// The shared list may be longer than what this snapshot covers; only its first segment_count
// entries belong to it. A list of 5 with a count of 3 yields 3. The span borrows from the
// snapshot, which must outlive it.
std::span<const std::shared_ptr<SealedSegment>> view_sealed_segments(const StoreSnapshot& snapshot) {
  if (!snapshot.segments) return {};
  const auto& list = snapshot.segments->segments;
  return std::span<const std::shared_ptr<SealedSegment>>(list).first(
      std::min<size_t>(list.size(), snapshot.segment_count));
}

// The active segment can hold entries newer than those the snapshot has absorbed, so the larger
// sequence wins: absorbed 90 and active 97 give 97.
uint64_t view_log_sequence(const StoreSnapshot& snapshot, const ActiveSegment* active) {
  if (active == nullptr) return snapshot.absorbed_seq;
  return std::max(snapshot.absorbed_seq, active->log_seqs.largest());
}

QueryDuration elapsed_since(const Clock& clock, Instant start) {
  const Instant now = clock.now();
  // A clock that stood still or went back gives zero; without this the unsigned subtraction below
  // would wrap.
  if (now <= start) return QueryDuration{0, 0};
  uint64_t seconds = now.seconds - start.seconds;
  int64_t nanos = static_cast<int64_t>(now.nanoseconds) - static_cast<int64_t>(start.nanoseconds);
  // Borrows a second when the nanoseconds come out negative: from 5.9 s to 7.1 s gives 2 s and
  // -800,000,000 ns, which becomes 1 s and 200,000,000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return QueryDuration{seconds, static_cast<uint32_t>(nanos)};
}

Result<VectorLegOutcome, QueryError> search_view_vectors(const ViewVectorSearch& in) {
  // A. Checks before anything is read or reserved.
  if (in.options.rescore) {
    uint64_t product = 0;
    // Repeated per source in candidate_count; testing it here makes an overflowing request fail
    // even when the view has no source to scan.
    if (__builtin_mul_overflow(in.k, in.options.rescore->oversample, &product))
      return Err(rescore_fault(RescoreError(RescoreError::ByteOverflow{})));
  }
  if (auto checked = check_quantization_input(in.query); !checked.ok())
    return Err(QueryError::from_scan(ScanError::from_quantization(std::move(checked).error())));
  // The context must have been prepared from this very span: the address and length are compared,
  // not the values, so an equal copy of the query is refused.
  if (in.context == nullptr || in.context->query.data() != in.query.data() ||
      in.context->query.size() != in.query.size() || in.context->epoch != in.epoch)
    return Err(QueryError::from_graph(
        GraphSearchError::geometry("prepared vector context belongs to another query or epoch")));

  // B. Tier and graph availability.
  const auto sealed = view_sealed_segments(*in.snapshot);
  const SearchTier& tier = in.options.tier;
  const bool any_graph = std::any_of(sealed.begin(), sealed.end(),
                                     [](const auto& s) { return segment_has_graph_region(*s); });
  bool graph_usable = false;
  uint8_t profile_flag = 0;
  // The profile is resolved only when an automatic tier may use a graph, so a snapshot whose
  // profile cannot be resolved still answers tier 1 and tier 2 queries.
  if (tier.automatic() && any_graph) {
    auto profile = resolve_snapshot_graph_profile(*in.snapshot);
    if (!profile.ok())
      return Err(QueryError::from_graph(
          GraphSearchError::profile(std::make_shared<const GraphProfileError>(std::move(profile).error()))));
    graph_usable = true;
    profile_flag = profile.value().angular ? 1 : 0;
  } else if (tier.kind == SearchTierKind::Tier3) {
    // Tier 3 never falls back to scanning a sealed segment, so one without a graph refuses the
    // whole query before any source is read.
    for (const auto& s : sealed)
      if (!segment_has_graph_region(*s)) return Err(store_fault(StoreError::graph_unavailable(s->meta.id)));
    graph_usable = true;
    profile_flag = tier.graph_profile;
  }

  // C. The engine of every exact scan of the call.
  SearchState st(in);
  const uint64_t active_rows = in.active ? in.active->row_count() : 0;
  auto with_rows = [&](QuantizationScheme scheme) {
    return std::any_of(sealed.begin(), sealed.end(),
                       [&](const auto& s) { return s->meta.row_count > 0 && s->meta.scheme == scheme; });
  };
  const uint8_t route = tier.route();
  // One choice covers the whole call. Tiers 1 and 3 use the exact query and tier 2 never does. An
  // automatic tier uses it if any segment has a graph, or if sealed f32 rows would be ranked
  // beside active, Int8 or Bit4 rows, whose code scores would not be on the same footing.
  st.use_exact_query = route == 1 || route == 3 ||
                       (route == 0 && (any_graph || (with_rows(QuantizationScheme::F32) &&
                                                     (active_rows > 0 || with_rows(QuantizationScheme::Int8) ||
                                                      with_rows(QuantizationScheme::Bit4)))));
  st.dispatch.accountant = in.accountant;
  st.dispatch.deadline = in.deadline;
  st.dispatch.close_cancel = &in.snapshot->close_cancel;
  st.dispatch.pool = in.pool;
  st.dispatch.max_scan_workers = in.options.max_scan_workers;
  if (st.use_exact_query && in.pool != nullptr) {
    // A limit of 0 means 4 here. With 8 workers, limit 0 takes 4 tickets, limit 2 takes 2, and
    // limit 16 is still capped at 4; at least one is always taken.
    const uint64_t limit = in.options.max_scan_workers == 0 ? 4 : in.options.max_scan_workers;
    const uint64_t chunks = std::min<uint64_t>(4, std::max<uint64_t>(1, std::min(in.pool->worker_count(), limit)));
    // Kept in the dispatch context, so one ticket serves the exact scans of all sources.
    st.dispatch.exact_worker_ticket = in.pool->take_exact_worker_tickets(chunks);
  }

  // D. The active segment.
  if (active_rows > 0) QE_TRY_VOID(search_active(st));

  // E. Sealed segments, largest first.
  std::vector<std::shared_ptr<SealedSegment>> order(sealed.begin(), sealed.end());
  std::sort(order.begin(), order.end(), larger_first);
  for (const std::shared_ptr<SealedSegment>& segment : order) {
    auto selected_or = select_sealed_segment_rows(*segment, in.filter);
    if (!selected_or.ok()) return Err(store_fault(std::move(selected_or).error()));
    const ::Roaring& selection = selected_or.value();
    const bool has_graph = segment_has_graph_region(*segment);
    // With an automatic tier the choice is made per segment: those with a graph are searched
    // through it and the rest are scanned. Tier 3 can skip the test because step B has already
    // required a graph in every segment.
    const bool graph_branch = tier.kind == SearchTierKind::Tier3 || (tier.automatic() && graph_usable && has_graph);
    if (!graph_branch) {
      QE_TRY_VOID(scan_sealed(st, *segment, selection, has_graph));
      continue;
    }
    SegmentGraphSearch g;
    g.segment = segment.get();
    g.id = segment->meta.id;
    g.selected = &selection;
    // The selected count is clamped to the row count, so the subtraction cannot wrap. A segment of
    // 1000 rows with 200 selected excludes 800.
    g.excluded = segment->meta.row_count - std::min<uint64_t>(segment->meta.row_count, selection.cardinality());
    g.k = in.k;
    // Width and seed are Tier3 settings; an automatic tier passes 0, which means an adaptive
    // width.
    g.graph_width = tier.kind == SearchTierKind::Tier3 ? tier.graph_width : 0;
    g.profile_flag = profile_flag;
    g.seed = tier.kind == SearchTierKind::Tier3 ? tier.graph_extra : 0;
    g.query = in.query;
    g.prepared = in.context;
    g.deadline = in.deadline;
    g.snapshot = in.snapshot.get();
    g.accountant = in.accountant;
    // The graph search works on the shared list and needs its k-th candidate, so earlier scans'
    // loose appends are ranked first. `settled` is not cleared afterwards: the call is relied on
    // to leave the list ranked and cut to k.
    settle_candidates(st);
    QE_TRY(SegmentGraphOutcome graph, search_segment_graph(g, st.candidates));
    const PlanWorkWords& w = graph.entry.work;
    if (!add(st.scanned_elements, w[kScannedElementsWord]) || !add(st.scanned_bytes, w[kScannedBytesWord]))
      return Err(overflow());
    // Copies words 3 to 9 of the entry into slots 0 to 6; the two scan words were added separately
    // above.
    for (size_t i = 0; i < st.graph_words.size(); ++i)
      if (!add(st.graph_words[i], w[kGraphTraversalsWord + i])) return Err(overflow());
    // The graph search runs on the calling thread, which is listed as a worker only if a search
    // really took place.
    if (graph.searched) note_workers(st.worker_ids, std::array<uint64_t, 1>{current_scan_thread_id()});
    st.entries.push_back(std::move(graph.entry));
  }

  // H. Finish.
  settle_candidates(st);
  // Reached only after every source has succeeded, so a failed query leaves these counters
  // untouched.
  if (auto counted = record_query_plan_counters(*in.accountant, st.entries); !counted.ok())
    return Err(store_fault(std::move(counted).error()));
  auto ceiling = compute_pinned_norm_enclosure(in.snapshot.get(), in.active.get(), in.query);
  if (!ceiling.ok()) return Err(store_fault(std::move(ceiling).error()));

  VectorLegOutcome out;
  out.sequence = view_log_sequence(*in.snapshot, in.active.get());
  out.distance_ceiling = ceiling.value();
  out.elapsed = elapsed_since(*in.clock, in.start);
  out.k = in.k;
  out.epoch = in.epoch;
  out.generation = in.generation;
  complete_vector_leg_outcome(out, {std::move(st.candidates), std::move(st.entries), std::move(st.worker_ids),
                                    st.scanned_elements, st.scanned_bytes, st.graph_words});
  // With rescoring requested but no source scanned, for example in a tier 3 query over sealed
  // segments alone, the summary is present and all zero; without the option it is absent.
  out.context.rescore_summary = in.options.rescore ? std::optional(st.rescore_summary.value_or(RescoreSummaryWords{}))
                                                   : std::nullopt;
  out.rescore_summary = out.context.rescore_summary;
  return out;
}

}  // namespace qe
