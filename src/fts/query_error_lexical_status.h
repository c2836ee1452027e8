// A query failure met inside a hybrid leg, as the leg's LexicalStatus.
#pragma once

#include "fts/lexical_status.h"
#include "scan/query_error.h"

namespace qe {

// Interruptions become tags 8, 9, 10 (no message, the partial flag dropped);
// everything else tag 13 with the error's message and its category (a store
// error's kind, Scan for other scan errors, Graph otherwise).
[[nodiscard]] LexicalStatus map_query_error_to_lexical_status(const QueryError& error);

}  // namespace qe
