// The driver of every vector-only query: the deadline on the store's clock,
// a view pinned together with the store's query pool, the stamped epoch,
// and the vector search over that view.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "query/filter_expr.h"
#include "query/query_pool.h"
#include "query/vector_search_options.h"
#include "scan/query_error.h"
#include "store/read_view.h"
#include "store/store.h"
#include "sys/interrupt.h"
#include "sys/result.h"

namespace qe {

// Pins a view; when exact-scan work is possible (the active segment has
// rows, the tier is 2, or some sealed segment is to be scanned rather than
// graph-searched) the store's query pool is started or reused and kept in
// the view. With `rewrite_to_exact` (hybrid legs without a tier preference)
// any sealed segment takes the pool, and without a sealed graph the options'
// tier becomes Tier1.
[[nodiscard]] Result<ReadView, StoreError> pin_query_view_with_pool(Store& store, VectorSearchOptions& options,
                                                                   bool rewrite_to_exact);

// The vector dimension the store has fixed: the active segment's, a sealed
// segment's, else the declared epoch's; none for an empty undeclared store.
[[nodiscard]] std::optional<uint64_t> view_vector_dimension(const Store& store, const ReadView& view);

// The view's pool, or null.
[[nodiscard]] QueryPool* view_query_pool(const ReadView& view);

[[nodiscard]] Result<VectorLegOutcome, QueryError> run_vector_query(Store& store, std::span<const float> vector,
                                                                    const FilterExpr* filter, uint64_t k,
                                                                    VectorSearchOptions options,
                                                                    QueryDeadline deadline);

}  // namespace qe
