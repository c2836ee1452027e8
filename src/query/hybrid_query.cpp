/*
 * Drives a two-leg query through rounds of growing windows until fusion is decided or the window
 * covers the view. Both public entries pass through one wrapper, which may run the driver a second
 * time without kept scans. The driver pins a view, fixes the tier, row count and first window, and
 * sets up the vector context, lexical state, caches and statistics that outlive a round. Each
 * round then feeds leg results into cross-fill and cross-fill's output into fusion. The last
 * round's fusion, together with the summed counters, becomes the reported outcome. Leg errors
 * become a lexical status first and a hybrid error second.
 */
#include "query/hybrid_query.h"

#include <algorithm>

#include "query/hybrid_cross_fill.h"
#include "query/hybrid_cross_scoring.h"
#include "query/hybrid_statistics.h"
#include "query/lexical_leg_job.h"
#include "query/prepared_vector_context.h"
#include "query/vector_query.h"
#include "query/view_vector_search.h"
#include "scan/exact_scan.h"
#include "store/active_lexical_map.h"
#include "store/lexical_worker_slot.h"
#include "store/snapshot_graph_profile.h"
#include "store/store.h"
#include "sys/thread_qos.h"

namespace qe {
namespace {

constexpr uint64_t kMinimumWindow = 50;
constexpr uint64_t kWindowPerResult = 5;
// Compared with a quarter of the view's rows, so a view below 560 rows counts as small however few
// candidates are requested.
constexpr uint64_t kSmallViewFloor = 140;

// Clamps at UINT64_MAX instead of wrapping, which suits counters and candidate requests: a wrapped
// request would ask for almost nothing.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}

// Looks at sealed segments only; the active segment has no say in whether the view has a graph.
bool view_has_graph(const ReadView& view) {
  const auto sealed = view_sealed_segments(*view.snapshot);
  return std::any_of(sealed.begin(), sealed.end(), [](const auto& s) { return segment_has_graph_region(*s); });
}

// Every query error as the hybrid error of the vector leg.
LexicalStatus vector_status(const QueryError& error) {
  using Kind = QueryError::Kind;
  // Stops must stay stops and not become leg failures, because run_round gives a stop precedence
  // over other errors. The same three can also arrive wrapped in a scan error, hence the second
  // switch below.
  switch (error.kind()) {
    case Kind::DeadlineExpired: return lexical_leg_stopped(InterruptReason::DeadlineExpired);
    case Kind::Cancelled: return lexical_leg_stopped(InterruptReason::Cancelled);
    case Kind::StoreClose: return lexical_leg_stopped(InterruptReason::StoreClosing);
    default: break;
  }
  // The category for whatever is neither a scan nor a store error.
  LexicalFailureCategory category = LexicalFailureCategory::graph();
  if (const auto* scan = error.as<QueryError::Scan>()) {
    switch (scan->error.kind()) {
      case ScanError::Kind::DeadlineExpired: return lexical_leg_stopped(InterruptReason::DeadlineExpired);
      case ScanError::Kind::Cancelled: return lexical_leg_stopped(InterruptReason::Cancelled);
      case ScanError::Kind::StoreClosing: return lexical_leg_stopped(InterruptReason::StoreClosing);
      default: category = LexicalFailureCategory::scan(); break;
    }
  } else if (const auto* store = error.as<QueryError::Store>()) {
    category = LexicalFailureCategory::store(classify_store_error(store->error));
  }
  return lexical_leg_failed(category, error.message(), LexicalStatus::kVectorLeg);
}

// What every round of one query shares.
struct HybridRun {
  Store* store = nullptr;
  const HybridQueryInput* input = nullptr;
  ReadView view;
  QueryDeadline deadline;
  // Points at the deadline above and into the pinned snapshot, so the struct must stay in place
  // once this is set.
  QueryControl control;
  Instant start;
  std::optional<EpochIdentity> epoch;
  // A tier left open becomes Tier1 here when the view has no graph; requested_tier keeps what the
  // caller asked for.
  VectorSearchOptions options;  // after tier resolution
  SearchTier requested_tier;
  // Active plus sealed rows; no window grows beyond it.
  uint64_t rows = 0;  // P
  // Filled before the first round and emptied by a fault in the vector leg, after which no search
  // may run on it.
  std::optional<PreparedVectorContext> context;
  bool check_document_versions = false;  // the snippet driver
  bool refuse_vector_leg = false;        // a filter deferred preparation cannot introduce
};

// The vector leg of one round on the calling thread, for `requested`
// candidates: small views and views without graphs are scanned exactly.
Result<VectorLegOutcome, LexicalStatus> run_hybrid_vector_leg(HybridRun& run, uint64_t requested) {
  const uint64_t c = run.rows;
  // Read after tier resolution, so it holds only for a view with graphs: without them the driver
  // has already set Tier1.
  const bool automatic = run.options.tier.kind == SearchTierKind::NoPreference;
  // From 2^62 on, the product would not fit in 64 bits.
  const uint64_t four_a = requested >= (uint64_t{1} << 62) ? UINT64_MAX : 4 * requested;
  // The bound grows with the window, so one query can change method between rounds. With 1000
  // rows, c / 4 is 250: a window of 50 requests 51 and gives 204, which is not small, while a
  // window of 100 requests 101 and gives 404, which is.
  const uint64_t small_bound = std::max(four_a, kSmallViewFloor);
  HybridLegDisposition disposition;
  if (view_has_graph(run.view)) {
    if (!automatic) {
      disposition.kind = HybridLegDisposition::Kind::Unconstrained;
    } else if (c < requested) {
      // Tested before the small-view case because such a view would pass that test as well, and
      // the more specific reason would be lost.
      disposition.kind = HybridLegDisposition::Kind::FewerRowsThanRequested;
    } else if (c / 4 < small_bound) {
      disposition = {HybridLegDisposition::Kind::SmallView, small_bound, c};
    }
  }
  // A copy, so that switching this round to the exact tier leaves the options of later rounds as
  // they were.
  VectorSearchOptions options = run.options;
  if (automatic && c > 0 && c / 4 < small_bound) {
    options.tier = SearchTier{SearchTierKind::Tier1};
    options.rescore.reset();
  }
  ViewVectorSearch search;
  search.pool = view_query_pool(run.view);
  search.snapshot = run.view.snapshot;
  search.active = run.view.active;
  search.accountant = run.store->accountant;
  search.generation = run.view.generation;
  // Read anew for each round, unlike run.epoch, which is fixed when the context is prepared.
  search.epoch = read_stamped_epoch_identity(*run.store);
  search.query = run.input->vector;
  search.filter = run.input->filter;
  search.schema = &run.store->schema;
  search.k = requested;
  search.options = options;
  search.deadline = &run.deadline;
  search.requested_tier = run.requested_tier;
  search.disposition = disposition;
  // The start of the whole query, not of this round.
  search.start = run.start;
  search.clock = run.store->clock;
  // Dereferenced without a check: the caller must have made sure the context is present.
  search.context = &*run.context;
  search.keep_exact_scans = run.input->keep_exact_scans;
  auto outcome = search_view_vectors(search);
  if (!outcome.ok()) return Err(vector_status(outcome.error()));
  return std::move(outcome).value();
}

// The vector leg with its faults contained: a fault drops the prepared
// context and becomes "vector hybrid leg panicked".
Result<VectorLegOutcome, LexicalStatus> contained_vector_leg(HybridRun& run, uint64_t requested) {
  // An exception must not leave this function. It would unwind run_round before the text leg's
  // reply is received, while the worker may still be using the driver's state.
  try {
    return run_hybrid_vector_leg(run, requested);
  } catch (...) {
    // With the context gone, run_round reports the same failure for any further round instead of
    // searching with it.
    run.context.reset();
    return Err(lexical_leg_panicked("vector hybrid leg panicked", LexicalStatus::kVectorLeg));
  }
}

// Both legs of one round. The text leg's reply is always received before
// this returns, also when the vector leg failed: the job works on the
// driver's state.
Result<HybridLegOutcome, HybridQueryError> run_round(HybridRun& run, PooledLexicalWorker& worker,
                                                     const LexicalLegRequest& request, PreparedLexicalState& state,
                                                     uint64_t window, bool first_round, HybridStatistics& stats) {
  // If submission fails there is no reply to wait for, so this early return is allowed. From here
  // until the reply is received, nothing may return.
  auto slot = submit_lexical_leg_to_worker(worker, request, state, window);
  if (!slot.ok()) return Err(hybrid_error_from_status(slot.error()));
  // One candidate more than the text leg's window, 51 for a window of 50. Saturation keeps the
  // largest window from turning into a request for 0.
  const uint64_t requested = saturating_add(window, 1);
  // A placeholder error; each branch below replaces it.
  Result<VectorLegOutcome, LexicalStatus> vector = Err(LexicalStatus{});
  // The refusal is raised here rather than before submission, so it takes the same path as any
  // other failure of the vector leg and yields to a stop in the first round.
  if (run.refuse_vector_leg) {
    vector = Err(lexical_leg_failed(LexicalFailureCategory::store(StoreErrorKind::InvalidArgument),
                                    "deferred vector preparation cannot introduce a query filter",
                                    LexicalStatus::kVectorLeg));
  } else if (run.context) {
    vector = contained_vector_leg(run, requested);
  } else {
    // Reached only after a fault has dropped the context.
    vector = Err(lexical_leg_panicked("vector hybrid leg panicked", LexicalStatus::kVectorLeg));
  }
  LexicalWorkerReply reply = receive_lexical_leg_reply(*slot);
  note_text_leg_reply(stats, reply.thread_name, reply.outcome.ok(), reply.queue_wait);
  if (reply.outcome.ok()) {
    const LexicalLegCompletion& done = reply.outcome->completion;
    const std::array<uint64_t, 4> counters{done.candidates_scored, done.term_scores_computed, done.blocks_decoded,
                                           done.blocks_skipped};
    // The order of the four counters is fixed: the driver copies them by index into the reported
    // lexical words. A failed text leg adds nothing.
    for (size_t i = 0; i < 4; ++i) stats.lexical_counters[i] = saturating_add(stats.lexical_counters[i], counters[i]);
  }
  // In the first round a vector failure is reported by precedence: a stop of the query itself,
  // then a stop seen by the text leg, then the vector error. Later rounds leave the choice to the
  // join.
  if (first_round && !vector.ok()) {
    if (auto stopped = poll_hybrid_interruption(&run.control); !stopped.ok()) return Err(stopped.error());
    if (!reply.outcome.ok() && reply.outcome.error().is_stop())
      return Err(hybrid_error_from_status(reply.outcome.error()));
    return Err(hybrid_error_from_status(vector.error()));
  }
  auto joined = join_lexical_leg_outcome(std::move(vector), std::move(reply.outcome));
  if (!joined.ok()) return Err(hybrid_error_from_status(joined.error()));
  return std::move(joined).value();
}

// Keeps the order of the leg's hits. A hit without an identity leaves its version at the default.
std::vector<HybridTextHit> text_hits(const LexicalLegSuccess& lexical) {
  std::vector<HybridTextHit> out;
  out.reserve(lexical.hits.size());
  for (const LexicalLegHit& h : lexical.hits) {
    HybridTextHit hit;
    if (h.has_identity) hit.version = h.identity;
    hit.source = h.source;
    hit.row = h.row;
    hit.score = h.score;
    out.push_back(hit);
  }
  return out;
}

// The analyzer the query text went through: the caller's, else the store's.
const Tokenizer& query_tokenizer(const Store& store, const HybridQueryInput& input) {
  if (input.tokenizer != nullptr) return *input.tokenizer;
  return active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
}

QueryDuration elapsed_on(const Clock& clock, Instant start) { return elapsed_since(clock, start); }

}  // namespace

Result<uint64_t, HybridQueryError> first_hybrid_window(uint64_t rows, uint64_t k, uint64_t max_rounds) {
  // With k = 0 the first window also spans the whole view, so the loop ends after one round.
  if (max_rounds == 0 || k == 0) return rows;
  uint64_t five_k = 0;
  // A k whose fivefold does not fit in 64 bits is an error, even where the row count would have
  // capped the window anyway.
  if (__builtin_mul_overflow(k, kWindowPerResult, &five_k)) return Err(hybrid_arithmetic_overflow());
  // For k = 10 the window is 50, for k = 30 it is 150, and a view of 40 rows gets 40 in both
  // cases.
  return std::min(rows, std::max(kMinimumWindow, five_k));
}

namespace {

// Setup steps depend on each other: the control needs the pinned view, the window needs the row
// count, and the text request points at the view and deadline in run. All of it lives on this
// frame until the outcome is built, so the legs and cross-fill can borrow it.
Result<HybridOutcome, HybridQueryError> run_hybrid_driver(Store& store, const HybridQueryInput& input,
                                                         QueryDeadline deadline,
                                                         const HybridSnippetRequest* snippets,
                                                         bool refuse_vector_leg) {
  HybridRun run;
  run.check_document_versions = snippets != nullptr;
  run.refuse_vector_leg = refuse_vector_leg;
  run.store = &store;
  run.input = &input;
  run.deadline = std::move(deadline);
  // Puts the deadline on the store's clock, the one that also gives the start time and the elapsed
  // time.
  if (run.deadline.has_deadline()) run.deadline = replace_deadline_clock(std::move(run.deadline), store.clock);
  run.start = store.clock->now();

  // Pin, and resolve an automatic tier without graphs to the exact tier.
  run.options = input.options;
  // Saved before resolution so that the search still learns what was asked for.
  run.requested_tier = input.options.tier;
  const bool automatic = input.options.tier.kind == SearchTierKind::NoPreference;
  auto pinned = pin_query_view_with_pool(store, run.options, automatic);
  if (!pinned.ok()) return Err(hybrid_error_from_status(vector_status(QueryError::from_store(pinned.error()))));
  run.view = std::move(pinned).value();
  // Must follow the pin, since it takes the address of the pinned snapshot's cancel flag.
  run.control = QueryControl{&run.deadline, &run.view.snapshot->close_cancel};
  // Reported in the context: 2 when the caller named a tier, 0 when it was left open and the view
  // has graphs, 1 when it was left open and became the exact tier.
  uint8_t tier_resolution = 2;
  if (automatic) {
    tier_resolution = view_has_graph(run.view) ? 0 : 1;
    if (tier_resolution == 1) {
      run.options.tier = SearchTier{SearchTierKind::Tier1};
      run.options.rescore.reset();
    }
  }
  // A view that has not fixed a dimension yet lets a vector of any length through this check.
  if (auto fixed = view_vector_dimension(store, run.view); fixed && *fixed != input.vector.size())
    return Err(hybrid_error_from_status(
        vector_status(QueryError::from_store(StoreError::dimension_mismatch(*fixed, input.vector.size())))));

  // P and the first window.
  uint64_t rows = run.view.active ? run.view.active->row_count() : 0;
  for (const auto& segment : view_sealed_segments(*run.view.snapshot))
    if (__builtin_add_overflow(rows, segment->meta.row_count, &rows)) return Err(hybrid_arithmetic_overflow());
  run.rows = rows;
  // Small views switch the vector leg to an exact scan, which runs on the
  // pool even where the tier alone would not have needed it.
  if (rows > 0 && !run.view.query_pool) {
    // An empty view starts no pool.
    auto pool = get_or_start_query_pool(store);
    if (!pool.ok()) return Err(hybrid_error_from_status(vector_status(QueryError::from_store(pool.error()))));
    run.view.query_pool = std::move(pool).value();
  }
  const FusionOptions& fusion = input.fusion;
  QE_TRY(uint64_t window, first_hybrid_window(rows, fusion.k, fusion.max_rounds));

  run.epoch = read_stamped_epoch_identity(store);
  auto context = new_prepared_vector_context(input.vector, run.epoch, store.accountant);
  if (!context.ok()) return Err(hybrid_error_from_status(vector_status(QueryError::from_store(context.error()))));
  run.context.emplace(std::move(context).value());

  auto worker = ensure_lexical_worker_started(store);
  if (!worker.ok()) return Err(hybrid_error_from_status(worker.error()));

  // The text leg honours the query's filter, as the vector leg does.
  LexicalLegRequest request;
  // Built once for all rounds; only the window passed beside it changes.
  request.store = &store;
  request.pinned = &run.view;
  request.deadline = &run.deadline;
  request.filter = input.filter;
  request.kind = input.prefix_query ? kStructuredLexicalKind : kTermLexicalKind;
  request.terms = input.terms;
  request.structured = input.structured;
  // Used by the worker during a text leg, by cross scoring after the reply, and for the expansions
  // after the loop. The uses do not overlap, because run_round waits for the reply.
  PreparedLexicalState state;
  state.kind = request.kind;

  // Declared outside the loop, like the buffers, so that each cross-fill receives what earlier
  // rounds left in them.
  CrossScoreCache cache(store.accountant);
  CrossFillBuffers buffers;
  HybridStatistics stats;
  uint64_t round = 1;
  bool window_forced = false;
  FusionResult fused;
  VectorLegOutcome last_vector;
  uint64_t last_text_hits = 0;
  std::vector<FusedCandidateRow> candidate_rows;  // the snippet driver's, of the last round
  const uint64_t calling_thread = current_scan_thread_id();

  for (;;) {
    QE_TRY(HybridLegOutcome legs, run_round(run, **worker, request, state, window, round == 1, stats));
    const std::vector<HybridTextHit> hits = text_hits(legs.lexical);
    last_text_hits = hits.size();
    const LexicalIndexView* lexical_view = legs.lexical.view.get();
    static const LexicalIndexView kEmptyView;
    // A text leg without an index view gets this empty one, since the code below dereferences the
    // pointer.
    if (lexical_view == nullptr) lexical_view = &kEmptyView;

    HybridCrossScoring scoring;
    scoring.pinned = &run.view;
    scoring.view = lexical_view;
    scoring.state = &state;
    scoring.structured = input.prefix_query;
    scoring.control = &run.control;
    scoring.query = input.prefix_query ? input.structured : nullptr;
    scoring.accountant = store.accountant;
    // Captures scoring by reference, so the scorer must not be kept beyond this iteration.
    const LexicalCrossScorer scorer = [&](std::span<const RoutingKey> candidates) {
      return prepare_hybrid_cross_scoring(scoring, candidates);
    };

    CrossFillRound fill;
    fill.snapshot = run.view.snapshot.get();
    fill.active = run.view.active.get();
    fill.lexical_sources = lexical_view->pins;
    fill.query = input.vector;
    // Borrowed from legs, which therefore has to stay intact until fusion and the candidate table
    // are done.
    fill.vector_candidates = legs.vector.candidates;
    fill.text_hits = hits;
    fill.window = window;
    fill.distance_ceiling = legs.vector.distance_ceiling;
    fill.scorer = &scorer;
    fill.cache = &cache;
    fill.buffers = &buffers;
    fill.control = &run.control;
    fill.accountant = store.accountant;
    fill.temporary = &stats.temporary;
    fill.check_document_versions = run.check_document_versions;
    QE_TRY(FusionInput filled, cross_fill_hybrid_candidates(fill));

    HybridRoundWork work;
    work.vector = &legs.vector;
    work.distances_computed = filled.distances_computed;
    work.dimension = input.vector.size();
    work.calling_thread = calling_thread;
    work.scoring_counters = filled.scoring_counters;
    QE_TRY_VOID(merge_leg_statistics(stats, work));

    FusionRound fusion_round{&fusion, &filled, legs.vector.all_exact, legs.vector.partial_rescore, store.accountant,
                             &stats.temporary};
    // Overwrites the previous round's result: hits are fused afresh from the larger window, not
    // accumulated.
    QE_TRY(fused, fuse_hybrid_scores(fusion_round));
    if (snippets != nullptr)
      candidate_rows = build_fused_candidate_table(legs.vector.candidates, hits, *lexical_view, *run.view.snapshot);
    // The move comes after the last use of the vector candidates in this round.
    last_vector = std::move(legs.vector);
    // Only an undecided round leads to another, and only while rows remain outside the window.
    if (fused.termination != FusionTermination::Undecided || window >= rows) break;
    // With 1000 rows, k = 10 and max_rounds = 3 the windows are 50, 100 and 200; if still
    // undecided, a fourth, forced round takes all 1000.
    if (round < fusion.max_rounds) {
      // Doubling would overflow from 2^63 on; the maximum is then cut back to the row count.
      window = std::min(rows, window >= (uint64_t{1} << 63) ? UINT64_MAX : 2 * window);
    } else {
      window_forced = true;
      window = rows;
    }
    round = round == UINT64_MAX ? round : round + 1;
  }

  HybridOutcome out;
  out.hits = std::move(fused.hits);
  out.generation = run.view.generation;
  HybridContextValues values;
  if (run.epoch) values.embedding = {true, run.epoch->embedding};
  values.tokenizer_fingerprint = query_tokenizer(store, input).fingerprint();
  values.rescore_summary = stats.rescore;
  // A forced last round is reported as such, whatever fusion concluded from it.
  const FusionTermination termination = window_forced ? FusionTermination::FullWindowForced : fused.termination;
  FusionSummary summary;
  summary.effective_weight = fused.alpha;
  // Clamped to 32 bits here; the hybrid words below carry the full count.
  summary.rounds = static_cast<uint32_t>(std::min<uint64_t>(round, UINT32_MAX));
  summary.forced_window = window_forced ? 1 : 0;
  summary.termination = static_cast<uint8_t>(termination);
  values.fusion = summary;
  // The entries describe the last round only, while the workers, scanned amounts and graph words
  // come from the statistics of all rounds.
  values.vector_plan.entries = std::move(last_vector.entries);
  values.vector_plan.worker_ids = stats.worker_ids;
  values.vector_plan.scanned_elements = stats.scanned_elements;
  values.vector_plan.scanned_bytes = stats.scanned_bytes;
  values.vector_plan.worker_count = stats.worker_ids.size();
  values.vector_plan.graph_words = stats.graph_words;
  for (size_t i = 0; i < 4; ++i) values.lexical_words[i] = stats.lexical_counters[i];
  values.hybrid_words = {fusion.k, window, round, last_text_hits, stats.temporary.peak};
  values.elapsed = elapsed_on(*store.clock, run.start);
  values.outcome = {run.view.generation, view_log_sequence(*run.view.snapshot, run.view.active.get()), fusion.k,
                    out.hits.size()};
  // Tests fusion's own verdict, not the reported termination: a round that could not be certified
  // counts as approximate unless it was forced over every row. A partial rescore in the last round
  // counts in either case.
  const bool approximate =
      (fused.termination == FusionTermination::NotCertifiable && !window_forced) || last_vector.partial_rescore;
  values.plan_flags = {static_cast<uint8_t>(approximate), static_cast<uint8_t>(last_vector.all_exact),
                       static_cast<uint8_t>(window_forced)};
  values.plan_fourth = tier_resolution;
  out.context = build_pooled_lexical_context(std::move(values));
  // Taken only after the loop, when no further round needs the state.
  auto expansions = take_structured_expansions(state, input.terms);
  if (!expansions.ok()) return Err(hybrid_error_from_status(expansions.error()));
  out.expansions = std::move(expansions).value();
  if (snippets != nullptr) {
    std::vector<std::string> expansion_texts;
    if (snippets->terms == nullptr)
      for (const TermExpansion& e : out.expansions) expansion_texts.push_back(e.text);
    // Binds to one of the two vectors without copying, so expansion_texts has to be declared in
    // this outer scope.
    const std::vector<std::string>& terms = snippets->terms != nullptr ? *snippets->terms : expansion_texts;
    const Tokenizer& tokenizer = query_tokenizer(store, input);
    // Works under the query's control, so a failure or stop here fails the query although its
    // ranking is complete.
    QE_TRY(HybridSnippetStep step, attach_hit_snippets(run.view, candidate_rows, out.hits, tokenizer, terms,
                                                       snippets->window_length, &run.control));
    out.snippet_step = std::move(step);
  }
  // Moved last, because the context values above still read from the statistics.
  out.statistics = std::move(stats);
  return out;
}

// A refusal for memory: a budget exceeded or an allocation that failed.
bool refused_memory(const HybridQueryError& e) {
  // The category is consulted only for a failed leg, and the store kind only for a store category.
  if (e.kind() != HybridQueryError::Kind::LegFailed || !e.category().is_store()) return false;
  const StoreErrorKind kind = e.category().store_kind();
  return kind == StoreErrorKind::BudgetExceeded || kind == StoreErrorKind::OutOfMemory;
}

// Kept exact scans hold memory across rounds that a query without them
// would have free. They may change what a query costs, never whether it is
// served or how its refusal reads: a query that kept scans and then ran
// short of memory runs again without keeping any.
Result<HybridOutcome, HybridQueryError> run_hybrid_driver_keeping_scans(Store& store, const HybridQueryInput& input,
                                                                       QueryDeadline deadline,
                                                                       const HybridSnippetRequest* snippets,
                                                                       bool refuse_vector_leg) {
  // Passes a copy of the deadline, so the second run below still has it and gets no extra time.
  // That run starts with fresh statistics and its own start time, so the first attempt does not
  // show in them.
  auto out = run_hybrid_driver(store, input, deadline, snippets, refuse_vector_leg);
  if (out.ok() || !input.keep_exact_scans || !refused_memory(out.error())) return out;
  // A shallow copy: the vector, filter and terms still belong to the caller. With the flag off the
  // driver is called directly, so there is at most one repeat.
  HybridQueryInput without = input;
  without.keep_exact_scans = false;
  return run_hybrid_driver(store, without, std::move(deadline), snippets, refuse_vector_leg);
}

}  // namespace

Result<HybridOutcome, HybridQueryError> run_hybrid_query(Store& store, const HybridQueryInput& input,
                                                        QueryDeadline deadline) {
  return run_hybrid_driver_keeping_scans(store, input, std::move(deadline), nullptr, false);
}

Result<HybridOutcome, HybridQueryError> run_hybrid_query_with_snippets(Store& store, const HybridQueryInput& input,
                                                                      const FilterExpr* deferred_filter,
                                                                      QueryDeadline deadline,
                                                                      const HybridSnippetRequest& snippets) {
  // Only the presence of deferred_filter matters here; the filter both legs apply is the one in
  // input. The reverse case, a deferred filter with none in input, is not refused.
  const bool refuse = deferred_filter == nullptr && input.filter != nullptr;
  return run_hybrid_driver_keeping_scans(store, input, std::move(deadline), &snippets, refuse);
}

}  // namespace qe
