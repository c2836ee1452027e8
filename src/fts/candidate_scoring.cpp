/*
 * Scores given rows of one region against a query's terms and returns the scores in the caller's
 * order. Both public entry points run the same routine, which checks the rows, computes weighted
 * lengths, sorts the rows, opens one clause per usable term, and then walks rows and clauses
 * together. The clauses keep their position from row to row, so the walk depends on the ascending
 * sort. Stops and index errors end the call without a result, but the caller's counters keep what
 * was added before.
 */
#include "fts/candidate_scoring.h"

#include "fts/bm25_execution.h"
#include "fts/posting_cursor.h"
#include "fts/stop_check_macros.h"
#include "fts/term_clause.h"

namespace qe {

namespace {

struct CandidateClause {
  TermClause clause;
  size_t term = 0;
};

// A counter step that also runs the full check at every multiple of 64.
Result<void, InterruptReason> count_checked(uint64_t& counter, const QueryControl* control) {
  counter = saturating_add_u64(counter, 1);
  if (counter % 64 == 0) QE_POLL(control);
  return Ok{};
}

Bm25TermParams clause_parameters(const CandidateScoringStatistics& s, size_t t) {
  if (s.term_params && t < s.term_params->size()) return (*s.term_params)[t];
  const double n = static_cast<double>(s.document_count);
  // Capping d at n keeps n - d from going negative, so the logarithm stays above zero.
  const double d = std::min(static_cast<double>(s.document_frequencies[t]), n);
  return Bm25TermParams{s.k1, s.b, std::log(1.0 + (n - d + 0.5) / (d + 0.5)),
                        static_cast<double>(s.length_total) / n};
}

Result<CandidateScoringResult, LexicalExecutionFailure> score_rows(const CandidateScoringStatistics& statistics,
                                                                   uint64_t source_ordinal,
                                                                   const LexicalRegion& region,
                                                                   std::span<const uint32_t> rows,
                                                                   CandidateScoringCounters& counters,
                                                                   const QueryControl* control,
                                                                   const std::span<const TermExpansion>* expansions) {
  QE_POLL(control);
  const uint32_t row_count = region.row_count;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= row_count) return Err(LexicalIndexError::live_row_outside_segment(rows[i], source_ordinal, row_count));
    if ((i + 1) % 64 == 0) QE_POLL(control);
  }
  QE_POLL(control);
  StopCountdown countdown{control};
  WeightedRowLengths lengths;
  QE_TRY_VOID(compute_weighted_row_lengths(region, statistics.field_weights, countdown, lengths));

  // (row, place) pairs in ascending row order; equal rows end up adjacent.
  std::vector<std::pair<uint32_t, uint64_t>> pairs(rows.size());
  // The place leads each score back to the caller's slot. Rows 7, 3, 7 sort to (3, 1) and then the
  // two 7s with places 0 and 2, in either order, since equal rows receive the same score.
  for (size_t i = 0; i < rows.size(); ++i) pairs[i] = {rows[i], i};
  const auto by_row = [](const std::pair<uint32_t, uint64_t>& a, const std::pair<uint32_t, uint64_t>& b) {
    return a.first < b.first;
  };
  if (auto stop = heapsort_controlled(std::span<std::pair<uint32_t, uint64_t>>(pairs), by_row, countdown))
    return Err(*stop);

  CandidateScoringResult result;
  // An empty request returns only here, so a failure in the weighted lengths is still reported for
  // it.
  if (rows.empty()) return result;
  result.scores.assign(rows.size(), CandidateScore{});

  std::vector<CandidateClause> clauses;
  const size_t terms = std::min(statistics.terms.size(), statistics.document_frequencies.size());
  for (size_t t = 0; t < terms; ++t) {
    if ((t + 1) % 64 == 0) QE_POLL(control);
    if (statistics.document_frequencies[t] == 0) continue;
    QE_TRY(std::optional<TermClause> clause,
           open_term_clause(region, statistics.terms[t], statistics.field_weights, countdown));
    if (!clause) continue;
    clause->params = clause_parameters(statistics, t);
    counters.clauses_opened = saturating_add_u64(counters.clauses_opened, 1);
    if (!statistics.term_params)
      counters.clauses_without_parameters = saturating_add_u64(counters.clauses_without_parameters, 1);
    // Skipped terms leave gaps, so the term's own index is stored: if term 1 of three has no
    // clause, the second clause must still find expansion 2.
    clauses.push_back(CandidateClause{std::move(*clause), t});
  }

  size_t at = 0;
  while (at < pairs.size()) {
    const uint32_t r = pairs[at].first;
    size_t run_end = at;
    while (run_end < pairs.size() && pairs[run_end].first == r) {
      QE_COUNT(countdown);
      ++run_end;
    }
    if (r >= lengths.lengths.size()) return Err(LexicalIndexError::live_row_without_length(r, source_ordinal));
    const uint32_t length = lengths.lengths[r];
    double score = 0.0;
    bool matched = false;
    for (CandidateClause& c : clauses) {
      TermClause& clause = c.clause;
      // A clause already at or past r stays put: one standing on 9 is a miss for row 5 and is
      // still there when row 9 comes.
      if (clause.has_doc && clause.doc < r) {
        if (auto stop = seek_clause_to_doc(clause, r, countdown)) return Err(*stop);
      }
      QE_TRY_VOID(count_checked(counters.clause_probes, control));
      if (!clause.has_doc || clause.doc != r) continue;
      result.clause_matches = saturating_add_u64(result.clause_matches, 1);
      QE_TRY(const std::optional<uint32_t> tf, compute_clause_weighted_tf(clause, countdown));
      double contribution = score_bm25_term(clause.params, tf.value_or(0), length);
      if (expansions != nullptr) {
        // Weights are in thousandths, so 1500 multiplies by 1.5. A weight of 0 adds nothing to the
        // score, yet the row still counts as matched.
        const double weight = c.term < expansions->size() ? static_cast<double>((*expansions)[c.term].weight) : 0.0;
        contribution = contribution * (weight / 1000.0);
      }
      // Added in term order; floating-point sums depend on the order, so reordering the clauses
      // could change the last bits of a score.
      score = score + contribution;
      matched = true;
    }
    QE_TRY_VOID(count_checked(counters.rows_scored, control));
    if (matched) result.rows_matched = saturating_add_u64(result.rows_matched, 1);
    // Every repeat of the row gets the one score computed for it.
    for (size_t i = at; i < run_end; ++i) {
      QE_COUNT(countdown);
      result.scores[pairs[i].second] = CandidateScore{matched ? 1u : 0u, matched ? score : 0.0};
    }
    at = run_end;
  }

  // The cursors keep running totals, so they are read once, after the last row.
  for (const CandidateClause& c : clauses) {
    for (const PostingCursor& cursor : c.clause.cursors) {
      result.blocks_decoded = saturating_add_u64(result.blocks_decoded, cursor.blocks_decoded);
      result.blocks_skipped = saturating_add_u64(result.blocks_skipped, cursor.blocks_skipped);
    }
  }
  QE_POLL(control);
  return result;
}

}  // namespace

CandidateScoringStatistics candidate_scoring_statistics(const PreparedLexicalStatistics& s) {
  // The result holds spans into s, so s must outlive it.
  CandidateScoringStatistics out{s.document_frequencies, s.terms, s.field_weights, s.document_count,
                                 s.length_total, s.k1, s.b, std::nullopt};
  out.term_params = std::span<const Bm25TermParams>(s.term_params);
  return out;
}

CandidateScoringStatistics candidate_scoring_statistics(const StructuredTermStatistics& s) {
  CandidateScoringStatistics out{s.document_frequencies, s.term_texts, s.field_weights, s.document_count,
                                 s.length_total, s.k1, s.b, std::nullopt};
  out.term_params = std::span<const Bm25TermParams>(s.term_parameters);
  return out;
}

Result<CandidateScoringResult, LexicalExecutionFailure> score_candidate_rows_terms(
    const CandidateScoringStatistics& statistics, uint64_t source_ordinal, const LexicalRegion& region,
    std::span<const uint32_t> rows, CandidateScoringCounters& counters, const QueryControl* control) {
  return score_rows(statistics, source_ordinal, region, rows, counters, control, nullptr);
}

Result<CandidateScoringResult, LexicalExecutionFailure> score_candidate_rows_structured(
    const CandidateScoringStatistics& statistics, uint64_t source_ordinal, const LexicalRegion& region,
    std::span<const uint32_t> rows, CandidateScoringCounters& counters, const QueryControl* control,
    std::span<const TermExpansion> expansions) {
  // The pointer is set even for an empty list, which therefore weighs every term 0 instead of
  // leaving the scores unweighted.
  return score_rows(statistics, source_ordinal, region, rows, counters, control, &expansions);
}

}  // namespace qe
