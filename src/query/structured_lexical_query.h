// The driver of structured lexical queries on the calling thread (field-
// weighted terms, phrases, prefixes, terms with a trailing prefix, fuzzy and
// phonetic terms): pins a read view, opens the lexical view, expands the
// query term, computes its statistics once for the whole view, prepares the
// phrase check and runs the structured executor; the ranked rows become
// document identities. Every hit also gets its snippet: the window of its
// stored text around the expanded terms that hold the row.
#pragma once

#include <cstdint>

#include "fts/lexical_search_error.h"
#include "fts/query_term.h"
#include "query/filter_expr.h"
#include "query/lexical_term_query.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

class Store;

inline constexpr uint64_t kDefaultStructuredSnippetWindow = 64;

// The outcome carries one snippet per entry and the expansions the ranking
// used (none when the query's terms expanded to nothing or the view has no
// source). Its four statistics words are the executor's, with the per-hit
// term matching added: one per matched term to the second, the cursors'
// decoded and skipped blocks to the third and fourth.
// A window length of 0 is refused at the first hit; a hit whose stored text
// shows none of its matched terms fails with "lexical source {} row {} has no
// snippet match span".
[[nodiscard]] Result<LexicalQueryOutcome, LexicalSearchError> run_structured_lexical_query(
    Store& store, const LexicalQueryTerm& query, uint64_t k, QueryDeadline deadline, const FilterExpr* filter,
    uint64_t window_length = kDefaultStructuredSnippetWindow);

}  // namespace qe
