// The structured BM25 executor: the k best rows of a structured query over
// the sources of its lexical view, scored with field-weighted BM25. Every
// expansion is one clause; a row's score is the sum over the clauses that
// match it of the clause's BM25 value times the expansion's weight.
//
// Sources are walked one after the other, document at a time in row order,
// through a min-heap of clause positions. Once k hits are held, documents
// and whole windows of postings whose upper bound (list-level, then
// block-level, rounded upwards so that pruning never drops a row that could
// still enter) is below the k-th score are skipped. A scored row must also be
// a selected row of its source and, for a phrase query, hold the phrase.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "fts/bm25.h"
#include "fts/bm25_execution.h"
#include "fts/control.h"
#include "fts/phrase_verifier.h"
#include "fts/query_term.h"
#include "fts/structured_term_statistics.h"
#include "fts/term_clause.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

struct StructuredSearchOutcome {
  std::vector<LexicalHit> hits;  // rank order
  uint64_t documents_scored = 0;
  uint64_t clause_scorings = 0;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
  // Per source searched, per expansion: the term's entry run in the
  // source's region, kTermRangeNotLooked where the search did not look.
  std::vector<std::vector<TermEntryRange>> term_ranges;
};

inline constexpr TermEntryRange kTermRangeNotLooked{1, 0};

// `selected_rows` holds one entry per source (null: the source's alive
// rows); `verifier` may be null (no phrase). `reservation` is an empty
// "temporary" reservation the call sizes and leaves with the caller.
[[nodiscard]] Result<StructuredSearchOutcome, StructuredQueryError> execute_structured_lexical_query(
    const LexicalRankingSources& sources, const StructuredTermStatistics& statistics, uint64_t k,
    std::span<const ::Roaring* const> selected_rows, const QueryControl* control, PhraseVerifier* verifier,
    MemoryReservation& reservation);

// The next f64 above x (the smallest subnormal above a zero; infinities and
// NaN as the pruning bounds need them).
[[nodiscard]] double structured_next_up(double x);

}  // namespace qe
