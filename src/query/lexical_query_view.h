// A query's lexical view: the store's lexical index cache for its pinned
// state, or, for a query with a filter, a copy whose per-source candidate
// rows are narrowed to the rows the filter selects (the rows it drops move
// to the excluded rows). The copy shares everything else with the cache and
// charges its row sets to "temporary".
#pragma once

#include "fts/control.h"
#include "fts/lexical_index_error.h"
#include "query/filter_expr.h"
#include "store/lexical_index_cache.h"
#include "store/read_view.h"
#include "sys/result.h"

namespace qe {

class Store;

struct LexicalViewOutcome {
  std::shared_ptr<const LexicalIndexView> view;
  bool reused = false;
};

[[nodiscard]] Result<LexicalViewOutcome, LexicalSourceError> open_lexical_query_view(
    Store& store, const ReadView& pinned, const FilterExpr* filter, bool check_identity, const QueryControl* control);

}  // namespace qe
