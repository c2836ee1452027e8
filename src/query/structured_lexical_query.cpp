#include "query/structured_lexical_query.h"

#include <array>

#include "fts/expanded_term_statistics.h"
#include "fts/phrase_verifier.h"
#include "fts/structured_executor.h"
#include "fts/structured_query.h"
#include "fts/structured_term_statistics.h"
#include "fts/term_clause.h"
#include "query/hit_snippets.h"
#include "query/lexical_hit_identity.h"
#include "query/lexical_query_view.h"
#include "query/lexical_search_failures.h"
#include "segment/document_versions_region.h"
#include "store/active_lexical_map.h"
#include "store/store.h"

namespace qe {

namespace {

LexicalSearchError from_store(StoreError e) { return LexicalSearchError::from_query(QueryError::from_store(std::move(e))); }

void saturating_add_assign(uint64_t& total, uint64_t by) {
  if (__builtin_add_overflow(total, by, &total)) total = UINT64_MAX;
}

// The executor's four statistics words: rows scored, clause scorings,
// blocks decoded, blocks skipped.
using StatisticsWords = std::array<uint64_t, 4>;

// The expanded terms whose clause holds `row` of `region`, in expansion
// order; each match adds one to the second statistics word, and the
// cursors' decoded and skipped blocks to the third and fourth. Each term's
// cursors are charged to `reservation` while it is looked at, and the term
// is probed at the row from its block tables (probe_term_clause_at); a term
// the probe leaves unanswered has its cursors opened afresh in `scratch`
// (reusing its buffers). The reservation goes from one term's bytes
// straight to the next term's (most often the same) rather than through 0:
// the totals it reaches are the same, and a refused charge is made again
// from 0, so that it is refused as a charge from 0 is. `ranges` holds the
// terms' entry runs in the region as the ranking looked them up; the others
// are looked up here.
Result<std::vector<std::string>, LexicalSearchError> matched_terms(const LexicalRegion& region, uint32_t row,
                                                                   const StructuredTermStatistics& statistics,
                                                                   std::vector<TermEntryRange>& ranges,
                                                                   TermClause& scratch,
                                                                   MemoryReservation& reservation,
                                                                   const QueryControl* control,
                                                                   StatisticsWords& words) {
  if (ranges.size() != statistics.term_texts.size()) ranges.assign(statistics.term_texts.size(), kTermRangeNotLooked);
  std::vector<std::string> matched;
  for (size_t t = 0; t < statistics.term_texts.size(); ++t) {
    const std::string& term = statistics.term_texts[t];
    if (ranges[t] == kTermRangeNotLooked) ranges[t] = term_entry_range(region, term);
    if (auto stop = poll_query_interruption(control)) return Err(lexical_scan_interrupt(*stop));
    const auto [fits, bytes] = estimate_cursor_bytes_in_range(region, ranges[t], statistics.field_weights);
    if (!fits) {
      (void)reservation.resize(0);  // shrinking cannot fail
      return Err(from_store(StoreError::active_row_overflow()));
    }
    if (bytes == reservation.bytes()) {
      // Held already: nothing to charge.
    } else if (auto r = reservation.resize(bytes); !r.ok()) {
      (void)reservation.resize(0);
      if (auto again = reservation.resize(bytes); !again.ok()) return Err(from_store(std::move(again).error()));
    }
    // Most terms are answered from their block tables and the documents of
    // the blocks the reopening would land in; the others are reopened.
    const std::optional<ClauseRowProbe> probe =
        probe_term_clause_at(region, ranges[t], statistics.field_weights, row);
    if (probe) {
      if (probe->opened) {
        if (probe->holds) {
          matched.push_back(term);
          saturating_add_assign(words[1], 1);
        }
        saturating_add_assign(words[2], probe->blocks_decoded);
        saturating_add_assign(words[3], probe->blocks_skipped);
      }
      continue;
    }
    StopCountdown countdown{control};
    auto opened = reopen_term_clause_at(scratch, region, ranges[t], statistics.field_weights, row, countdown);
    if (!opened.ok()) return Err(lexical_scan_interrupt(opened.error()));
    if (*opened) {
      TermClause& c = scratch;
      if (c.has_doc && c.doc == row) {
        matched.push_back(term);
        saturating_add_assign(words[1], 1);
      }
      for (const PostingCursor& cursor : c.cursors) {
        saturating_add_assign(words[2], cursor.blocks_decoded);
        saturating_add_assign(words[3], cursor.blocks_skipped);
      }
    }
  }
  (void)reservation.resize(0);  // shrinking cannot fail
  return matched;
}

}  // namespace

Result<LexicalQueryOutcome, LexicalSearchError> run_structured_lexical_query(Store& store,
                                                                               const LexicalQueryTerm& query,
                                                                               uint64_t k, QueryDeadline deadline,
                                                                               const FilterExpr* filter,
                                                                               uint64_t window_length) {
  if (deadline.has_deadline()) deadline.clock = store.clock;
  const Instant started = store.clock->now();
  auto pinned_result = pin_read_view(store);
  if (!pinned_result.ok()) return Err(from_store(std::move(pinned_result).error()));
  const ReadView pinned = std::move(pinned_result).value();
  const QueryControl control{&deadline, &pinned.snapshot->close_cancel};
  if (auto stop = poll_query_interruption(&control)) return Err(lexical_scan_interrupt(*stop));
  const auto accountant =
      store.accountant ? store.accountant : MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);

  // 1. The view over every pinned segment.
  auto opened = open_lexical_query_view(store, pinned, filter, true, &control);
  if (!opened.ok()) return Err(lexical_view_failure(std::move(opened).error()));
  const LexicalIndexView& view = *opened->view;
  const LexicalRankingSources sources{view.sources, view.live_rows};
  VocabularySlot empty_slot;
  VocabularySlot& slot = view.vocabulary_slot ? *view.vocabulary_slot : empty_slot;

  // 2. The expansions; malformed forms fail here.
  auto expansions = prepare_expanded_term_statistics(sources, slot, query, accountant, &control);
  if (!expansions.ok()) return Err(structured_query_failure(std::move(expansions).error()));

  // 3. and 4. The query's temporary memory and its field list.
  auto estimate_reservation = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!estimate_reservation.ok()) return Err(from_store(std::move(estimate_reservation).error()));
  auto fields = structured_query_field_weights(query, &control);
  if (!fields.ok()) return Err(lexical_scan_interrupt(fields.error()));

  // 5. The estimate sizes the memory before the statistics are made.
  auto estimate = estimate_structured_query_bytes(*expansions, fields->size(), &control);
  if (!estimate.ok()) return Err(lexical_scan_interrupt(estimate.error()));
  if (!estimate->has_value()) return Err(from_store(StoreError::active_row_overflow()));
  if (auto r = estimate_reservation->resize(**estimate); !r.ok()) return Err(from_store(std::move(r).error()));
  std::optional<StructuredTermStatistics> statistics;
  if (!view.sources.empty() && !expansions->empty()) {
    auto computed =
        compute_structured_term_statistics(sources, std::move(expansions).value(), std::move(fields).value(), &control);
    if (!computed.ok()) return Err(structured_query_failure(std::move(computed).error()));
    statistics = std::move(computed).value();
  }

  // 6. The executor's memory and the phrase check.
  auto executor_reservation = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!executor_reservation.ok()) return Err(from_store(std::move(executor_reservation).error()));
  auto verifier = prepare_phrase_verifier(view.sources, &query, accountant, &control);
  if (!verifier.ok()) return Err(lexical_query_failure(std::move(verifier).error()));

  LexicalQueryOutcome outcome;
  outcome.generation = pinned.generation;
  StatisticsWords words{};
  // The outcome of a query that ranked nothing has its context all the same.
  const auto finish = [&]() -> Result<LexicalQueryOutcome, LexicalSearchError> {
    if (auto stop = poll_query_interruption(&control)) return Err(lexical_scan_interrupt(*stop));
    outcome.context =
        finish_lexical_query_context(store, pinned, started, opened->reused, words, k, outcome.entries.size());
    if (statistics) outcome.expansions = std::move(statistics->expansions);
    return std::move(outcome);
  };
  if (!statistics) return finish();

  // 7. The ranking over every source's selected rows.
  std::vector<const ::Roaring*> selected;
  selected.reserve(view.row_sets.size());
  for (const auto& rows : view.row_sets) selected.push_back(&rows->candidate_rows);
  auto ranked = execute_structured_lexical_query(sources, *statistics, k, selected, &control, &*verifier,
                                                 *executor_reservation);
  if (!ranked.ok()) return Err(structured_query_failure(std::move(ranked).error()));
  words = {ranked->documents_scored, ranked->clause_scorings, ranked->blocks_decoded, ranked->blocks_skipped};
  // 8. and 9. Each hit's identity and its snippet around the terms that
  // hold its row.
  auto hit_reservation = new_memory_reservation(accountant, MemoryComponent::Temporary);
  if (!hit_reservation.ok()) return Err(from_store(std::move(hit_reservation).error()));
  const Tokenizer& tokenizer = active_tokenizer(store.tokenizer ? &*store.tokenizer : nullptr);
  outcome.entries.reserve(ranked->hits.size());
  outcome.snippets.reserve(ranked->hits.size());
  std::vector<std::vector<TermEntryRange>> term_ranges = std::move(ranked->term_ranges);
  term_ranges.resize(view.sources.size());
  TermClause scratch;
  for (const LexicalHit& hit : ranked->hits) {
    if (hit.source >= view.sources.size() || !view.sources[hit.source])
      return Err(from_store(StoreError::active_row_overflow()));
    QE_TRY(const std::vector<std::string> matched,
           matched_terms(*view.sources[hit.source], hit.row, *statistics, term_ranges[hit.source], scratch,
                         *hit_reservation,
                         &control, words));
    if (auto stop = poll_query_interruption(&control)) return Err(lexical_scan_interrupt(*stop));
    auto version = lexical_hit_identity(view, pinned, hit);
    if (!version.ok()) return Err(std::move(version).error());
    QE_TRY(const std::string_view text, read_hit_stored_text(view, pinned, hit.source, hit.row));
    if (window_length == 0)
      return Err(LexicalSearchError::snippet_request(LexicalSearchError::SnippetProblem::WindowLength));
    std::optional<SnippetWindow> window = select_snippet_window(tokenizer, text, matched, window_length);
    if (!window) return Err(LexicalSearchError::no_snippet_span(hit.source, hit.row));
    const std::optional<std::string_view> cut = slice_match_span(*window, text);
    if (!cut) return Err(from_store(StoreError::active_row_overflow()));
    outcome.entries.push_back(LexicalResultEntry{version->doc_id, version->revision, hit.score});
    outcome.snippets.push_back(
        SnippetRecord{std::string(*cut), std::move(window->spans), window->start, window->end, text.size()});
  }
  return finish();
}

}  // namespace qe
