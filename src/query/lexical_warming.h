// Warming the text-search caches ahead of the first text query: the store's
// lexical index cache for the current read view and its vocabulary, so that
// a later text, prefix, fuzzy or phonetic query finds both built.
#pragma once

#include "fts/lexical_search_error.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

class Store;

[[nodiscard]] Result<void, LexicalSearchError> warm_lexical_caches(Store& store, QueryDeadline deadline);

}  // namespace qe
