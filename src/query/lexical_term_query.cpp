/*
 * Runs a term query from start to finish: pin a view, open its lexical index, choose an executor
 * by how many rows are selected, rank, resolve each hit to a document, and cut snippets if asked.
 * Both public functions go through run_term_query and differ only in whether a window length is
 * passed. One control, made of the deadline and the snapshot's close signal, is handed to the long
 * steps and polled between them, so a stop ends the query with an error and no partial result.
 */
#include "query/lexical_term_query.h"

#include <algorithm>

#include "fts/bm25_executors.h"
#include "query/hit_snippets.h"
#include "query/lexical_hit_identity.h"
#include "query/lexical_query_view.h"
#include "query/lexical_search_failures.h"
#include "store/active_lexical_map.h"
#include "store/store.h"

namespace qe {

namespace {

LexicalSearchError scan_interrupt(InterruptReason reason) { return lexical_scan_interrupt(reason); }

LexicalSearchError from_store(StoreError e) { return LexicalSearchError::from_query(QueryError::from_store(std::move(e))); }

LexicalSearchError from_source(LexicalSourceError e) { return lexical_view_failure(std::move(e)); }

// An interrupt wins over the other two fields, so a stopped execution is reported as a stop even
// if an error is set as well.
LexicalSearchError from_execution(LexicalExecutionFailure f) {
  if (f.interrupt) return scan_interrupt(*f.interrupt);
  if (f.filter) return LexicalSearchError::filter(f.filter);
  return LexicalSearchError::filter(f.error);
}

Result<void, LexicalSearchError> poll(const QueryControl& control) {
  if (auto stop = poll_query_interruption(&control)) return Err(scan_interrupt(*stop));
  return Ok{};
}

// The larger of the snapshot's absorbed sequence and the active rows' log
// sequences.
uint64_t view_sequence(const ReadView& pinned) {
  uint64_t seq = pinned.snapshot ? pinned.snapshot->absorbed_seq : 0;
  if (pinned.active) seq = std::max(seq, pinned.active->log_seqs.largest());
  return seq;
}

// Works in whole nanoseconds and then splits them again, so no borrow between the two fields is
// needed: from 1 s 900,000,000 ns to 3 s 100,000,000 ns gives 1,200,000,000, stored as 1 s and
// 200,000,000 ns. An end before the start gives 0 rather than a wrapped value.
uint64_t elapsed_between(Instant start, Instant end, QueryDuration* out) {
  const uint64_t a = start.seconds * 1'000'000'000ull + start.nanoseconds;
  const uint64_t b = end.seconds * 1'000'000'000ull + end.nanoseconds;
  const uint64_t d = b > a ? b - a : 0;
  *out = QueryDuration{d / 1'000'000'000ull, static_cast<uint32_t>(d % 1'000'000'000ull)};
  return d;
}

}  // namespace

namespace {

// The term driver's steps; with `window_length` set, a snippet per hit is cut
// after the last of them.
Result<LexicalQueryOutcome, LexicalSearchError> run_term_query(Store& store, const LexicalTermQuery& query, uint64_t k,
                                                               QueryDeadline deadline, const FilterExpr* filter,
                                                               std::optional<uint64_t> window_length) {
  // The deadline has to be read on the same clock as the store; without a deadline the clock field
  // is left as it came.
  if (deadline.has_deadline()) deadline.clock = store.clock;
  const Instant started = store.clock->now();
  auto pinned_result = pin_read_view(store);
  if (!pinned_result.ok()) return Err(from_store(std::move(pinned_result).error()));
  ReadView pinned = std::move(pinned_result).value();
  // Holds the addresses of the local deadline and of a member of the pinned snapshot, so both must
  // stay in place until the last step that takes the control.
  const QueryControl control{&deadline, &pinned.snapshot->close_cancel};
  QE_TRY_VOID(poll(control));
  auto opened = open_lexical_query_view(store, pinned, filter, true, &control);
  if (!opened.ok()) return Err(from_source(std::move(opened).error()));
  // Borrowed from `opened`, which has to live until the snippets are cut.
  const LexicalIndexView& view = *opened->view;

  StopCountdown countdown{&control};
  // Pointers into the view's own row sets, one per set and in the same order; nothing is copied.
  std::vector<const ::Roaring*> selected;
  selected.reserve(view.row_sets.size());
  uint64_t selected_total = 0;
  for (const auto& rows : view.row_sets) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(scan_interrupt(*stop));
    selected.push_back(&rows->candidate_rows);
    // Saturates because a wrapped sum would look like a very small selection and could tip the
    // choice of executor below.
    selected_total = saturating_add_u64(selected_total, rows->candidate_rows.cardinality());
  }
  QE_TRY_VOID(poll(control));
  uint64_t documents = 0;
  for (const auto& live : view.live_rows) documents = saturating_add_u64(documents, live->alive_row_count);

  const LexicalRankingSources sources{view.sources, view.live_rows};
  // The two totals only choose the executor. Both executors get the same `selected` sets, so the
  // filter applies whichever one runs.
  auto ranked = prefer_pruned_executor(documents, selected_total)
                    ? execute_bm25_topk_pruned(sources, query, k, preferred_strategy(query.terms.size()), selected,
                                               &control)
                    : execute_bm25_topk_accumulated(sources, query, k, selected, &control);
  if (!ranked.ok()) return Err(from_execution(std::move(ranked).error()));
  QE_TRY_VOID(poll(control));

  LexicalQueryOutcome outcome;
  outcome.entries.reserve(ranked->hits.size());
  for (const LexicalHit& hit : ranked->hits) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(scan_interrupt(*stop));
    // A hit that can't be resolved fails the whole query instead of being dropped, which keeps the
    // entries one to one with the ranked hits.
    QE_TRY(const DocumentVersion version, lexical_hit_identity(view, pinned, hit));
    outcome.entries.push_back(LexicalResultEntry{version.doc_id, version.revision, hit.score});
  }
  LexicalDriverSummary summary;
  // Used for the fingerprint and again for the snippets, so the context names the tokenizer that
  // the snippets were cut with.
  const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  summary.tokenizer_fingerprint = tokenizer.fingerprint();
  const LexicalExecutionCounters& c = ranked->counters;
  summary.statistics = {c.candidates_scored, c.term_scores_computed, c.blocks_decoded, c.blocks_skipped};
  summary.cache_words = opened->reused ? std::array<uint64_t, 2>{1, 0} : std::array<uint64_t, 2>{0, 1};
  summary.outcome = {pinned.generation, view_sequence(pinned), k, outcome.entries.size()};
  // Taken before the snippet step, so the reported time does not include cutting snippets.
  elapsed_between(started, store.clock->now(), &summary.elapsed);
  outcome.context = build_lexical_query_context(summary);
  outcome.context.lexical_words[4] = summary.cache_words[0];
  outcome.context.lexical_words[5] = summary.cache_words[1];
  outcome.generation = pinned.generation;
  QE_TRY_VOID(poll(control));
  // Walks the same ranked hits as the loop above, so snippet and entry share an index. The view
  // and the pinned rows are still held here.
  if (window_length) {
    QE_TRY(outcome.snippets, collect_lexical_hit_snippets(view, pinned, ranked->hits, tokenizer, query.terms,
                                                          *window_length, &control));
  }
  return outcome;
}

}  // namespace

Result<LexicalQueryOutcome, LexicalSearchError> run_lexical_term_query(Store& store, const LexicalTermQuery& query,
                                                                      uint64_t k, QueryDeadline deadline,
                                                                      const FilterExpr* filter) {
  return run_term_query(store, query, k, std::move(deadline), filter, std::nullopt);
}

Result<LexicalQueryOutcome, LexicalSearchError> run_lexical_query_with_snippets(Store& store,
                                                                               const LexicalTermQuery& query,
                                                                               uint64_t k, uint64_t window_length,
                                                                               QueryDeadline deadline,
                                                                               const FilterExpr* filter) {
  // Refused before anything is pinned. Plain queries pass no value at all rather than 0, so 0
  // never means "no snippets".
  if (window_length == 0)
    return Err(LexicalSearchError::snippet_request(LexicalSearchError::SnippetProblem::WindowLength));
  return run_term_query(store, query, k, std::move(deadline), filter, window_length);
}

}  // namespace qe
