// The driver of structured lexical queries on the calling thread (field-
// weighted terms, phrases, prefixes, terms with a trailing prefix, fuzzy and
// phonetic terms): pins a read view, opens the lexical view, expands the
// query term, computes its statistics once for the whole view, prepares the
// phrase check and runs the structured executor; the ranked rows become
// document identities. Every hit also gets its snippet: the window of its
// stored text around the expanded terms that hold the row.
#pragma once

#include <cstdint>
#include <vector>

#include "fts/lexical_search_error.h"
#include "fts/snippet_window.h"
#include "fts/query_term.h"
#include "query/filter_expr.h"
#include "query/lexical_term_query.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

class Store;

struct StructuredQueryOutcome {
  std::vector<LexicalResultEntry> entries;  // rank order
  std::vector<SnippetRecord> snippets;      // one per entry
  uint64_t generation = 0;                  // the pinned view's active-segment generation
  uint64_t documents_scored = 0;
  uint64_t clause_scorings = 0;
  uint64_t blocks_decoded = 0;
  uint64_t blocks_skipped = 0;
};

inline constexpr uint64_t kDefaultStructuredSnippetWindow = 64;

// A window length of 0 is refused at the first hit; a hit whose stored text
// shows none of its matched terms fails with "lexical source {} row {} has no
// snippet match span".
[[nodiscard]] Result<StructuredQueryOutcome, LexicalSearchError> run_structured_lexical_query(
    Store& store, const LexicalQueryTerm& query, uint64_t k, QueryDeadline deadline, const FilterExpr* filter,
    uint64_t window_length = kDefaultStructuredSnippetWindow);

}  // namespace qe
