#include "query/structured_lexical_query.h"

#include "fts/expanded_term_statistics.h"
#include "fts/phrase_verifier.h"
#include "fts/structured_executor.h"
#include "fts/structured_query.h"
#include "fts/structured_term_statistics.h"
#include "query/lexical_hit_identity.h"
#include "query/lexical_query_view.h"
#include "query/lexical_search_failures.h"
#include "segment/document_versions_region.h"
#include "store/store.h"

namespace qe {

namespace {

LexicalSearchError from_store(StoreError e) { return LexicalSearchError::from_query(QueryError::from_store(std::move(e))); }

}  // namespace

Result<StructuredQueryOutcome, LexicalSearchError> run_structured_lexical_query(Store& store,
                                                                               const LexicalQueryTerm& query,
                                                                               uint64_t k, QueryDeadline deadline,
                                                                               const FilterExpr* filter) {
  if (deadline.has_deadline()) deadline.clock = store.clock;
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

  StructuredQueryOutcome outcome;
  outcome.generation = pinned.generation;
  if (!statistics) return outcome;

  // 7. The ranking over every source's selected rows.
  std::vector<const ::Roaring*> selected;
  selected.reserve(view.row_sets.size());
  for (const auto& rows : view.row_sets) selected.push_back(&rows->candidate_rows);
  auto ranked = execute_structured_lexical_query(sources, *statistics, k, selected, &control, &*verifier,
                                                 *executor_reservation);
  if (!ranked.ok()) return Err(structured_query_failure(std::move(ranked).error()));
  outcome.documents_scored = ranked->documents_scored;
  outcome.clause_scorings = ranked->clause_scorings;
  outcome.blocks_decoded = ranked->blocks_decoded;
  outcome.blocks_skipped = ranked->blocks_skipped;
  StopCountdown countdown{&control};
  outcome.entries.reserve(ranked->hits.size());
  for (const LexicalHit& hit : ranked->hits) {
    if (auto stop = tick_stop_countdown(countdown)) return Err(lexical_scan_interrupt(*stop));
    auto version = lexical_hit_identity(view, pinned, hit);
    if (!version.ok()) return Err(std::move(version).error());
    outcome.entries.push_back(LexicalResultEntry{version->doc_id, version->revision, hit.score});
  }
  if (auto stop = poll_query_interruption(&control)) return Err(lexical_scan_interrupt(*stop));
  return outcome;
}

}  // namespace qe
