// How the lexical drivers that pin their own view (warming, structured
// queries) report what their steps return: stops as the scan's interruption
// messages, view failures and structured-query failures as the lexical
// search error's kinds.
#pragma once

#include "fts/lexical_index_error.h"
#include "fts/lexical_search_error.h"
#include "fts/query_term.h"
#include "sys/interrupt.h"

namespace qe {

// "scan deadline expired (partial=false)" and its siblings.
[[nodiscard]] LexicalSearchError lexical_scan_interrupt(InterruptReason reason);
[[nodiscard]] LexicalSearchError lexical_view_failure(LexicalSourceError error);
[[nodiscard]] LexicalSearchError structured_query_failure(StructuredQueryError error);
[[nodiscard]] LexicalSearchError lexical_query_failure(QueryError error);

}  // namespace qe
