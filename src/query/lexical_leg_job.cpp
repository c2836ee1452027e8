/*
 * Runs the text leg of a hybrid query from submission to joined outcome.
 * submit_lexical_leg_to_worker gives the worker a job and a panic reporter on one reply channel,
 * and the job calls run_lexical_leg_job, which takes the term or the structured path. Either path
 * fills its half of PreparedLexicalState if that is empty, ranks the view's selected rows and
 * resolves the hits to document identities. The state is written without a lock, so one job at a
 * time may use it. Failures of the lower layers become LexicalStatus values, and
 * join_lexical_leg_outcome decides which leg's status ends the query.
 */
#include "query/lexical_leg_job.h"

#include <algorithm>

#include "fts/bm25_executors.h"
#include "fts/expanded_term_statistics.h"
#include "fts/phrase_verifier.h"
#include "fts/posting_cursor.h"
#include "fts/query_error_lexical_status.h"
#include "fts/structured_executor.h"
#include "fts/structured_query.h"
#include "query/lexical_query_view.h"
#include "query/source_version_regions.h"
#include "store/store.h"
#include "sys/thread_name.h"

namespace qe {

namespace {

// For states that the order of calls should rule out: they end the leg with a status instead of a
// crash.
LexicalStatus invariant(std::string message) {
  return lexical_leg_failed(LexicalFailureCategory::invariant(), std::move(message));
}

// Goes through QueryError, so a refused reservation is classified by the same mapping as a phrase
// verifier failure.
LexicalStatus from_store(StoreError error) {
  return map_query_error_to_lexical_status(QueryError::from_store(std::move(error)));
}

// An estimate that overflowed is refused like a budget that cannot be met.
LexicalStatus overflowed_estimate() {
  // No usable figure is left after an overflow, so both amounts are given as the largest value.
  return from_store(StoreError::budget_exceeded("temporary", UINT64_MAX, UINT64_MAX));
}

// An empty result means carry on. Polling between the costly steps lets a stopped query end before
// the next one begins.
std::optional<LexicalStatus> interruption(const QueryControl& control) {
  if (auto stop = poll_query_interruption(&control)) return lexical_leg_stopped(*stop);
  return std::nullopt;
}

// Takes the deadline and the snapshot's close_cancel by address, so pinned and its snapshot must
// be non-null and must outlive the polling done with the result.
QueryControl control_of(const LexicalLegRequest& request) {
  return QueryControl{request.deadline, &request.pinned->snapshot->close_cancel};
}

// Without a store accountant this makes a new unlimited one at each call. A caller whose charges
// should share one accountant must therefore call it once and pass the result on, as the
// structured path does.
std::shared_ptr<MemoryAccountant> accountant_of(const Store& store) {
  return store.accountant ? store.accountant : MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
}

// A missing start time or clock, or a clock that has not moved forward, counts as no wait, which
// also keeps the unsigned subtraction from wrapping.
QueryDuration queue_wait_since(const Store& store, std::optional<Instant> submitted) {
  if (!submitted || !store.clock) return QueryDuration{0, 0};
  const Instant now = store.clock->now();
  if (now <= *submitted) return QueryDuration{0, 0};
  uint64_t seconds = now.seconds - submitted->seconds;
  uint32_t nanos = now.nanoseconds;
  // Borrows one second when the nanoseconds would go negative. From 5 s 900,000,000 ns to 7 s
  // 100,000,000 ns, seconds drop from 2 to 1 and nanos become 1,100,000,000, giving 1 s
  // 200,000,000 ns.
  if (nanos < submitted->nanoseconds) {
    --seconds;
    nanos += 1'000'000'000u;
  }
  return QueryDuration{seconds, nanos - submitted->nanoseconds};
}

// The hit's document identity. `category` names the leg's source failures,
// `segment_category` failures of the segment itself.
Result<DocumentVersion, LexicalStatus> leg_hit_identity(const LexicalIndexView& view, const ReadView& pinned,
                                                        const LexicalHit& hit, LexicalFailureCategory category,
                                                        LexicalFailureCategory segment_category,
                                                        SourceVersionRegions& regions) {
  // hit.source indexes the view's pins, which must describe the same pinned state as `pinned`. The
  // indexes are checked before use, so a mismatch gives a status and not an out-of-range read.
  if (hit.source >= view.pins.size()) return Err(lexical_leg_failed(category, "lexical source ordinal is out of range"));
  const LexicalSourcePin pin = view.pins[hit.source];
  if (pin.kind == LexicalSourcePin::kActive) {
    const ActiveSegment* active = pinned.active.get();
    if (active == nullptr || hit.row >= active->ids.rows() || hit.row >= active->revisions.size())
      return Err(lexical_leg_failed(category, "lexical active source row is absent"));
    return DocumentVersion{active->ids[hit.row], active->revisions[hit.row]};
  }
  const auto* list = pinned.snapshot ? pinned.snapshot->segments.get() : nullptr;
  if (list == nullptr || pin.segment_index >= list->segments.size())
    return Err(lexical_leg_failed(category, "lexical sealed source is absent"));
  SealedSegment& segment = *list->segments[pin.segment_index];
  auto region = regions.read(hit.source, segment);
  // A region that cannot be read falls under segment_category. A region or row that is merely
  // absent falls under category, because there the segment was readable but held no identity for
  // the hit.
  if (!region.ok()) return Err(lexical_leg_failed(segment_category, region.error().message()));
  // The message is made only when it is needed: this runs for every hit.
  const auto no_identity = [&] {
    return lexical_leg_failed(category,
                              "sealed lexical segment " + segment.meta.id.hex() + " has no document identity");
  };
  if (!region->has_value()) return Err(no_identity());
  auto version = document_version_at(**region, hit.row);
  if (!version.ok()) return Err(lexical_leg_failed(segment_category, version.error().message()));
  if (!version->has_value()) return Err(no_identity());
  return **version;
}

// Keeps the executor's rank order. The first hit without an identity fails the whole list, so a
// caller never gets a partly resolved ranking.
Result<std::vector<LexicalLegHit>, LexicalStatus> identify_hits(const std::vector<LexicalHit>& hits,
                                                               const LexicalIndexView& view, const ReadView& pinned,
                                                               LexicalFailureCategory category,
                                                               LexicalFailureCategory segment_category) {
  std::vector<LexicalLegHit> out;
  out.reserve(hits.size());
  // One object, sized by the number of pins, serves the whole list, so hits of the same source
  // read their region through the same place.
  SourceVersionRegions regions(view.pins.size());
  for (const LexicalHit& hit : hits) {
    QE_TRY(const DocumentVersion identity, leg_hit_identity(view, pinned, hit, category, segment_category, regions));
    out.push_back(LexicalLegHit{true, identity, hit.source, hit.row, hit.score});
  }
  return out;
}

// The pointers are borrowed from the view's row sets and keep their order. The view must stay
// alive until the executor has finished with them.
std::vector<const ::Roaring*> selected_rows_of(const LexicalIndexView& view) {
  std::vector<const ::Roaring*> selected;
  selected.reserve(view.row_sets.size());
  for (const auto& rows : view.row_sets) selected.push_back(&rows->candidate_rows);
  return selected;
}

// P: the postings of the query's terms in its fields, over every source.
uint64_t total_term_postings(const LexicalIndexView& view, const PreparedLexicalStatistics& statistics) {
  // Counts whole posting lists, whatever the filter selects. If a term has 40 postings in one
  // field and 60 in another and only the second has a weight, it adds 60. The sum saturates, so a
  // huge index cannot wrap to a small total.
  uint64_t total = 0;
  for (const auto& region : view.sources) {
    for (const std::string& term : statistics.terms) {
      const auto [first, end] = find_term_entry_range(*region, term);
      // A range that is inverted or runs past the entries is skipped, so the loop below cannot
      // index outside the region.
      if (first > end || end > region->entries.size()) continue;
      for (size_t e = first; e < end; ++e) {
        const TermEntry& entry = region->entries[e];
        // any_of makes an entry count once even if its field is listed more than once among the
        // weights.
        const bool listed = std::any_of(statistics.field_weights.begin(), statistics.field_weights.end(),
                                        [&](const FieldWeight& w) { return w.field == entry.field; });
        if (listed) total = saturating_add_u64(total, entry.posting_count);
      }
    }
  }
  return total;
}

uint64_t total_selected_rows(const LexicalIndexView& view) {
  uint64_t total = 0;
  for (const auto& rows : view.row_sets) total = saturating_add_u64(total, rows->candidate_rows.cardinality());
  return total;
}

// Everything is built in a local and moved into state.term as the last step. A stop or failure on
// the way leaves state.term empty, so a later call prepares from the start and never ranks over
// half a preparation.
Result<void, LexicalStatus> prepare_term_state(const LexicalLegRequest& request, const QueryControl& control,
                                               PreparedLexicalState& state) {
  Store& store = *request.store;
  auto opened = open_lexical_query_view(store, *request.pinned, request.filter, true, &control);
  if (!opened.ok()) return Err(convert_sealed_lexical_source_error(opened.error()));
  if (auto stop = interruption(control)) return Err(*stop);
  auto reservation = new_memory_reservation(accountant_of(store), MemoryComponent::Temporary);
  if (!reservation.ok()) return Err(from_store(std::move(reservation).error()));
  TermLexicalPreparation preparation;
  preparation.view = std::move(opened->view);
  preparation.view_flag = opened->reused;
  // An empty view needs no statistics. They stay unset, and prepare_term_lexical_leg returns for
  // such a view before it looks at them.
  if (!preparation.view->sources.empty()) {
    StopCountdown countdown{&control};
    auto estimate = estimate_lexical_preparation_bytes(*request.terms, countdown);
    // The estimate has three results: an error is a stop, a missing value is an overflow, and a
    // value is the number of bytes to reserve.
    if (!estimate.ok()) return Err(lexical_leg_stopped(estimate.error()));
    if (!estimate->has_value()) return Err(overflowed_estimate());
    // The memory is charged before the statistics are computed, so a budget that cannot hold them
    // ends the leg before that work is done.
    if (auto resized = reservation->resize(**estimate); !resized.ok()) return Err(from_store(std::move(resized).error()));
    const LexicalRankingSources sources{preparation.view->sources, preparation.view->live_rows};
    auto statistics = prepare_lexical_statistics(sources, *request.terms, &control);
    if (!statistics.ok()) return Err(convert_lexical_scoring_error(statistics.error()));
    preparation.statistics = std::move(statistics).value();
  }
  preparation.reservation = std::move(reservation).value();
  state.term = std::move(preparation);
  return Ok{};
}

// Follows the same rule as the term path: state.structured is set only after the last step that
// can fail.
Result<void, LexicalStatus> prepare_structured_state(const LexicalLegRequest& request, const QueryControl& control,
                                                     PreparedLexicalState& state) {
  Store& store = *request.store;
  const auto accountant = accountant_of(store);
  auto opened = open_lexical_query_view(store, *request.pinned, request.filter, true, &control);
  if (!opened.ok()) return Err(convert_sealed_lexical_source_error(opened.error()));
  StructuredLexicalPreparation preparation;
  preparation.view = std::move(opened->view);
  preparation.view_flag = opened->reused;
  const LexicalIndexView& view = *preparation.view;
  const LexicalRankingSources sources{view.sources, view.live_rows};
  VocabularySlot empty_slot;
  // The view's own slot is used when it has one. Otherwise a local slot stands in, and whatever is
  // put into it ends with this call.
  VocabularySlot& slot = view.vocabulary_slot ? *view.vocabulary_slot : empty_slot;
  auto expansions = prepare_expanded_term_statistics(sources, slot, *request.structured, accountant, &control);
  if (!expansions.ok()) return Err(convert_structured_query_error(expansions.error()));
  if (auto stop = interruption(control)) return Err(*stop);
  auto reservation = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!reservation.ok()) return Err(from_store(std::move(reservation).error()));
  auto fields = structured_query_field_weights(*request.structured, &control);
  if (!fields.ok()) return Err(lexical_leg_stopped(fields.error()));
  // Without sources or expansions there is nothing to score, so the statistics stay unset.
  // prepare_structured_lexical_leg reads that as a success with no hits.
  if (!view.sources.empty() && !expansions->empty()) {
    // The number of fields is read here because the statistics call below moves the field weights
    // away.
    auto estimate = estimate_structured_query_bytes(*expansions, fields->size(), &control);
    if (!estimate.ok()) return Err(lexical_leg_stopped(estimate.error()));
    if (!estimate->has_value()) return Err(overflowed_estimate());
    if (auto resized = reservation->resize(**estimate); !resized.ok()) return Err(from_store(std::move(resized).error()));
    auto statistics = compute_structured_term_statistics(sources, *expansions, std::move(fields).value(), &control);
    if (!statistics.ok()) return Err(convert_structured_query_error(statistics.error()));
    preparation.statistics = std::move(statistics).value();
  }
  // Moved only after the estimate and the statistics have read them. They are stored even when
  // there are no statistics, since take_structured_expansions requires a prepared state.
  preparation.expansions = std::move(expansions).value();
  preparation.reservation = std::move(reservation).value();
  state.structured = std::move(preparation);
  return Ok{};
}

}  // namespace

LexicalLegOutcome prepare_term_lexical_leg(const LexicalLegRequest& request, uint64_t limit,
                                           PreparedLexicalState& state) {
  if (state.kind == kStructuredLexicalKind) return Err(invariant("term preparation used for another query kind"));
  if (request.terms == nullptr) return Err(invariant("prepared term state is absent"));
  const QueryControl control = control_of(request);
  bool prepared_now = false;
  if (!state.term) {
    QE_TRY_VOID(prepare_term_state(request, control, state));
    prepared_now = true;
  }
  if (!state.term) return Err(invariant("prepared term state is absent"));
  const TermLexicalPreparation& preparation = *state.term;
  const LexicalIndexView& view = *preparation.view;
  LexicalLegSuccess success;
  success.view = preparation.view;
  success.view_flag = prepared_now ? preparation.view_flag : true;
  if (view.sources.empty()) return success;
  if (!preparation.statistics) return Err(invariant("nonempty lexical input has no prepared statistics"));
  const PreparedLexicalStatistics& statistics = *preparation.statistics;

  const uint64_t postings = total_term_postings(view, statistics);
  // A hit needs at least one posting, so there cannot be more hits than postings. With a limit of
  // 101 and 30 postings, k is 30, and the executor is not asked for places that could not be
  // filled.
  const uint64_t k = std::min(limit, postings);
  const std::vector<const ::Roaring*> selected = selected_rows_of(view);
  const LexicalRankingSources sources{view.sources, view.live_rows};
  // Pruning is chosen when the selected rows times 64 exceed the postings; otherwise scores are
  // accumulated. With 100 selected rows the product is 6,400, so 5,000 postings are pruned and
  // 10,000 are accumulated, as an exact tie would be. Pruned runs use MaxScore for up to three
  // terms and BlockMaxWand from four on. The product saturates, so a very large selection still
  // compares as large.
  auto ranked = saturating_mul_u64(total_selected_rows(view), 64) > postings
                    ? execute_bm25_topk_pruned_pooled(sources, statistics, k,
                                                      statistics.terms.size() <= 3 ? kStrategyMaxScore
                                                                                   : kStrategyBlockMaxWand,
                                                      selected, &control)
                    : execute_bm25_topk_accumulated_pooled(sources, statistics, k, selected, &control);
  if (!ranked.ok()) return Err(convert_lexical_scoring_error(ranked.error()));
  // The pins and the ranked sources come from the same view, so a hit that does not fit them is
  // reported as a broken invariant. The structured leg reports the same case as a lexical failure.
  QE_TRY(success.hits, identify_hits(ranked->hits, view, *request.pinned, LexicalFailureCategory::invariant(),
                                     LexicalFailureCategory::segment()));
  const LexicalExecutionCounters& c = ranked->counters;
  success.completion = {c.candidates_scored, c.term_scores_computed, c.blocks_decoded, c.blocks_skipped};
  return success;
}

LexicalLegOutcome prepare_structured_lexical_leg(const LexicalLegRequest& request, uint64_t limit,
                                                 PreparedLexicalState& state) {
  if (state.kind != kStructuredLexicalKind)
    return Err(invariant("structured preparation used for another query kind"));
  if (request.structured == nullptr) return Err(invariant("prepared structured state is absent"));
  const QueryControl control = control_of(request);
  bool prepared_now = false;
  if (!state.structured) {
    QE_TRY_VOID(prepare_structured_state(request, control, state));
    prepared_now = true;
  }
  if (!state.structured) return Err(invariant("prepared structured state is absent"));
  StructuredLexicalPreparation& preparation = *state.structured;
  const LexicalIndexView& view = *preparation.view;
  LexicalLegSuccess success;
  success.view = preparation.view;
  success.view_flag = prepared_now ? preparation.view_flag : true;
  if (!preparation.statistics) return success;

  const auto accountant = accountant_of(*request.store);
  // This reservation belongs to one attempt and covers the execution. The one held in the state
  // covers the preparation and stays for later attempts.
  auto reservation = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!reservation.ok()) return Err(from_store(std::move(reservation).error()));
  // The verifier is made anew on each attempt and is not kept in the state, so the executor may
  // borrow it just for the call below.
  auto verifier = prepare_phrase_verifier(view.sources, request.structured, accountant, &control);
  if (!verifier.ok()) return Err(map_query_error_to_lexical_status(verifier.error()));
  const LexicalRankingSources sources{view.sources, view.live_rows};
  auto ranked = execute_structured_lexical_query(sources, *preparation.statistics, limit, selected_rows_of(view),
                                                 &control, &*verifier, *reservation);
  if (!ranked.ok()) return Err(convert_structured_query_error(ranked.error()));
  // A damaged segment is corrupt whichever leg meets it.
  QE_TRY(success.hits, identify_hits(ranked->hits, view, *request.pinned, LexicalFailureCategory::lexical(),
                                     LexicalFailureCategory::segment()));
  // Filled by position: clause scorings take the place that term scores have in the term leg, so
  // the order must match LexicalLegCompletion.
  success.completion = {ranked->documents_scored, ranked->clause_scorings, ranked->blocks_decoded,
                        ranked->blocks_skipped};
  return success;
}

LexicalWorkerReply run_lexical_leg_job(const LexicalLegRequest& request, PreparedLexicalState& state,
                                       uint64_t limit, std::optional<Instant> submitted) {
  LexicalWorkerReply reply;
  reply.queue_wait = queue_wait_since(*request.store, submitted);
  reply.thread_name = current_thread_name();
  // The driver's request is const, so the deadline is copied and the copy is given the store's
  // clock. The stop check and the ranking then measure against that clock. Both copies are locals,
  // so nothing kept in the state may point to them.
  QueryDeadline deadline = *request.deadline;
  if (deadline.has_deadline() && request.store->clock) deadline.clock = request.store->clock;
  LexicalLegRequest measured = request;
  measured.deadline = &deadline;
  // A query that stopped while it was queued ends here, before the state is touched. The queue
  // wait and thread name are already set, so the reply still carries them.
  if (auto stop = interruption(control_of(measured))) {
    reply.outcome = Err(*stop);
    return reply;
  }
  // The request's kind picks the path, and the path checks the state's kind. A structured request
  // with a term state, or the reverse, ends as an invariant failure.
  reply.outcome = request.kind == kStructuredLexicalKind ? prepare_structured_lexical_leg(measured, limit, state)
                                                         : prepare_term_lexical_leg(measured, limit, state);
  return reply;
}

namespace {

// The job and its reporter as the worker's tasks.
class PooledLexicalJob final : public LexicalWorkerTask {
 public:
  PooledLexicalJob(LexicalReplySender<LexicalWorkerReply> sender, const LexicalLegRequest& request,
                   PreparedLexicalState& state, uint64_t limit)
      : sender_(std::move(sender)), request_(request), state_(state), limit_(limit) {}
  void run() override {
    // UINT64_MAX is left as it is, because adding one would wrap to 0 and ask for no hits; a limit
    // of 100 becomes 101.
    const uint64_t raised = limit_ == UINT64_MAX ? limit_ : limit_ + 1;
    (void)sender_.send(run_lexical_leg_job(request_, state_, raised, std::nullopt));
  }

 private:
  LexicalReplySender<LexicalWorkerReply> sender_;
  const LexicalLegRequest& request_;
  PreparedLexicalState& state_;
  uint64_t limit_;
};

// Owns the channel's reporter end, apart from the job's sender, so a panic can be reported without
// touching the job object.
class LexicalJobPanicReporter final : public LexicalWorkerTask {
 public:
  explicit LexicalJobPanicReporter(LexicalReplySender<LexicalWorkerReply> sender) : sender_(std::move(sender)) {}
  void run() override { (void)sender_.send_panicked(); }

 private:
  LexicalReplySender<LexicalWorkerReply> sender_;
};

}  // namespace

Result<LexicalReplySlotFor, LexicalStatus> submit_lexical_leg_to_worker(PooledLexicalWorker& worker,
                                                                        const LexicalLegRequest& request,
                                                                        PreparedLexicalState& state,
                                                                        uint64_t limit) {
  // The slot stays local until the worker has accepted the job. If submission is refused, the slot
  // is dropped here and the caller gets the status, with nothing to receive.
  auto ends = make_lexical_reply_channel<LexicalWorkerReply>();
  LexicalWorkerJob job{std::make_unique<PooledLexicalJob>(std::move(ends.job), request, state, limit),
                       std::make_unique<LexicalJobPanicReporter>(std::move(ends.reporter))};
  QE_TRY_VOID(submit_lexical_worker_job(worker, std::move(job)));
  return std::move(ends.slot);
}

// No job filled in this reply, so the worker's name comes from the constant and the queue wait
// stays zero.
LexicalWorkerReply make_unreported_lexical_reply(LexicalStatus status) {
  LexicalWorkerReply reply;
  reply.thread_name = std::string(kLexicalWorkerThreadName);
  reply.outcome = Err(std::move(status));
  return reply;
}

// A failed receipt becomes a reply with an error outcome, so drivers handle one shape whether or
// not the job reported.
LexicalWorkerReply receive_lexical_leg_reply(LexicalReplySlotFor& slot) {
  auto received = slot.receive();
  if (!received.ok()) return make_unreported_lexical_reply(std::move(received).error());
  return std::move(received).value();
}

namespace {

// Store close first, then the deadline, then cancellation.
int stop_rank(uint8_t tag) {
  // The lower rank wins. Ranks are compared only when both statuses are stops, so the default
  // stands for the remaining stop tags.
  switch (tag) {
    case LexicalStatus::kStoreClose: return 0;
    case LexicalStatus::kDeadlineExpired: return 1;
    default: return 2;
  }
}

}  // namespace

Result<HybridLegOutcome, LexicalStatus> join_lexical_leg_outcome(Result<VectorLegOutcome, LexicalStatus> vector,
                                                                 LexicalLegOutcome lexical) {
  if (vector.ok() && lexical.ok()) return HybridLegOutcome{std::move(vector).value(), std::move(lexical).value()};
  if (vector.ok()) return Err(std::move(lexical).error());
  if (lexical.ok()) return Err(std::move(vector).error());
  const LexicalStatus& v = vector.error();
  const LexicalStatus& l = lexical.error();
  // A stop outranks an ordinary failure, and of two stops the lower rank wins. If the vector leg
  // hit its deadline (1) and the text leg saw the store close (0), the text leg's status is
  // returned. Equal ranks, or two ordinary failures, keep the vector leg's status, so the result
  // does not depend on which leg ended first.
  if (l.is_stop() && (!v.is_stop() || stop_rank(l.tag) < stop_rank(v.tag))) return Err(std::move(lexical).error());
  return Err(std::move(vector).error());
}

Result<std::vector<TermExpansion>, LexicalStatus> take_structured_expansions(PreparedLexicalState& state,
                                                                            const LexicalTermQuery* terms) {
  if (state.kind == kStructuredLexicalKind) {
    // A structured state that was never filled means the job did not get through its preparation,
    // which differs from a query that expanded to nothing.
    if (!state.structured) {
      return Err(lexical_leg_failed(LexicalFailureCategory::invariant(),
                                    "structured producer did not prepare expansions"));
    }
    if (!state.structured->expansions) return std::vector<TermExpansion>{};
    // The exchange leaves an empty list behind, not a moved-from one, so the state stays well
    // defined. Call this after the last attempt that needs the expansions.
    return std::exchange(*state.structured->expansions, std::vector<TermExpansion>{});
  }
  std::vector<TermExpansion> out;
  // Null terms give an empty list and no error.
  if (terms != nullptr) {
    out.reserve(terms->terms.size());
    for (const std::string& term : terms->terms) out.push_back(TermExpansion{term, TermExpansion::kTerm, 0, 1000});
  }
  return out;
}

LexicalStatus convert_lexical_scoring_error(const LexicalExecutionFailure& failure) {
  // The interrupt is tested first, so a stopped query is not reported as a lexical failure. A
  // failure with no cause set is itself a broken invariant.
  if (failure.interrupt) return lexical_leg_stopped(*failure.interrupt);
  if (failure.error) return lexical_leg_failed(LexicalFailureCategory::lexical(), failure.error->message());
  if (failure.filter) return lexical_leg_failed(LexicalFailureCategory::lexical(), failure.filter->message());
  return invariant("lexical scoring failed without a cause");
}

LexicalStatus convert_sealed_lexical_source_error(const LexicalSourceError& error) {
  using E = LexicalSourceError;
  if (const auto* store = error.as<E::StoreFailure>()) {
    // Without the underlying store error there is nothing to classify, so this becomes an
    // invariant failure. Otherwise the store error's own class is kept in the category.
    if (!store->store) return invariant(error.message());
    return lexical_leg_failed(LexicalFailureCategory::store(classify_store_error(*store->store)),
                              store->store->message());
  }
  if (const auto* stop = error.as<E::Interrupted>()) return lexical_leg_stopped(stop->interrupt);
  if (error.is<E::MissingDocumentIdentity>()) return invariant(error.message());
  return lexical_leg_failed(LexicalFailureCategory::lexical(), error.message());
}

LexicalStatus convert_structured_query_error(const StructuredQueryError& error) {
  using E = StructuredQueryError;
  if (const auto* stop = error.as<E::Stopped>()) return lexical_leg_stopped(stop->reason);
  if (const auto* query = error.as<E::Query>()) {
    // A query failure that carries its source keeps that error's mapping. Without one it falls
    // through to the general lexical failure below.
    if (query->source) return map_query_error_to_lexical_status(*query->source);
  }
  return lexical_leg_failed(LexicalFailureCategory::lexical(), error.message());
}

}  // namespace qe
