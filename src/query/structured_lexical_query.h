// The driver of structured lexical queries on the calling thread (field-
// weighted terms, phrases, prefixes, terms with a trailing prefix, fuzzy and
// phonetic terms): pins a read view, opens the lexical view, expands the
// query term, computes its statistics once for the whole view, prepares the
// phrase check and runs the structured executor; the ranked rows become
// document identities.
#pragma once

#include <cstdint>
#include <vector>

#include "fts/lexical_search_error.h"
#include "fts/query_term.h"
#include "query/filter_expr.h"
#include "query/lexical_term_query.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

class Store;

struct StructuredQueryOutcome {
  std::vector<LexicalResultEntry> entries;  // rank order
  uint64_t generation = 0;                  // the pinned view's active-segment generation
  uint64_t documents_scored = 0;
  uint64_t clause_scorings = 0;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
};

[[nodiscard]] Result<StructuredQueryOutcome, LexicalSearchError> run_structured_lexical_query(
    Store& store, const LexicalQueryTerm& query, uint64_t k, QueryDeadline deadline, const FilterExpr* filter);

}  // namespace qe
