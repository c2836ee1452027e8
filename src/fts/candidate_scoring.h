// Exact BM25 scores of given rows of one lexical source, for the candidates
// of a hybrid query that only its vector leg found: the same corpus
// statistics, weighted lengths and term order as the text leg used, so a
// cross-filled score compares with the scores the text leg ranked.
//
// Rows are scored in ascending order (repeats once) so that every cursor
// only moves forward; the scores come back in the caller's order, one entry
// per given row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fts/bm25.h"
#include "fts/control.h"
#include "fts/lexical_execution_failure.h"
#include "fts/lexical_region.h"
#include "fts/prepared_lexical_statistics.h"
#include "fts/query_term.h"
#include "fts/structured_term_statistics.h"
#include "sys/result.h"

namespace qe {

// The text leg's statistics, read only: index t of each list belongs to term t.
struct CandidateScoringStatistics {
  std::span<const uint32_t> document_frequencies;
  std::span<const std::string> terms;
  std::span<const FieldWeight> field_weights;
  uint64_t document_count = 0;  // N over the whole view
  uint64_t length_total = 0;    // over the whole view
  double k1 = kBm25K1;
  double b = kBm25B;
  std::optional<std::span<const Bm25TermParams>> term_params;
};

[[nodiscard]] CandidateScoringStatistics candidate_scoring_statistics(const PreparedLexicalStatistics& statistics);
[[nodiscard]] CandidateScoringStatistics candidate_scoring_statistics(const StructuredTermStatistics& statistics);

// Shared by every call of one cross-scoring; each counter saturates.
struct CandidateScoringCounters {
  uint64_t clauses_opened = 0;
  uint64_t clauses_without_parameters = 0;
  uint64_t clause_probes = 0;  // one per clause per distinct row
  uint64_t rows_scored = 0;    // one per distinct row
  bool operator==(const CandidateScoringCounters&) const = default;
};

struct CandidateScore {
  uint64_t matched = 0;  // 1 when some clause holds the row
  double score = 0.0;
  bool operator==(const CandidateScore&) const = default;
};

struct CandidateScoringResult {
  std::vector<CandidateScore> scores;  // the given order
  uint64_t rows_matched = 0;           // distinct rows
  uint64_t clause_matches = 0;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
};

// Fails with a stop, "live lexical row {} is outside segment {} row count
// {}" for a row at or past the region's rows (before any work), or "live
// lexical row {} has no length counter in segment {}".
[[nodiscard]] Result<CandidateScoringResult, LexicalExecutionFailure> score_candidate_rows_terms(
    const CandidateScoringStatistics& statistics, uint64_t source_ordinal, const LexicalRegion& region,
    std::span<const uint32_t> rows, CandidateScoringCounters& counters, const QueryControl* control);

// The same for a structured query: term t's contribution is multiplied by
// expansion t's weight / 1000 (0 past the expansion list).
[[nodiscard]] Result<CandidateScoringResult, LexicalExecutionFailure> score_candidate_rows_structured(
    const CandidateScoringStatistics& statistics, uint64_t source_ordinal, const LexicalRegion& region,
    std::span<const uint32_t> rows, CandidateScoringCounters& counters, const QueryControl* control,
    std::span<const TermExpansion> expansions);

}  // namespace qe
