// From a query to exactly scored rows of one sealed segment: the query in
// code space, the beam search's pool handed to exact rescoring, and the
// rescored list turned into (distance, row) pairs with the counters done.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "graph/graph_beam_search.h"
#include "graph/graph_search_error.h"
#include "graph/graph_search_interruption.h"
#include "scan/rescore.h"
#include "sys/result.h"

namespace qe {

struct GraphDistanceRow {
  double distance = 0.0;  // squared Euclidean, never negative
  uint32_t row = 0;
  bool operator==(const GraphDistanceRow&) const = default;
};

struct RescoredGraphResult {
  std::vector<GraphDistanceRow> rows;  // closest first, ties by row
  std::optional<std::vector<uint32_t>> scored_rows;
  GraphSearchCounters counters;
};

// The query zero-padded to P values and quantized with `seed`; its squared
// norm over its own values.
[[nodiscard]] Result<PreparedGraphQuery, GraphSearchError> prepare_graph_query(std::span<const float> query,
                                                                               uint32_t padded_dims, uint64_t seed);
// The same into `out`, reusing its buffers.
[[nodiscard]] Result<void, GraphSearchError> prepare_graph_query_into(std::span<const float> query,
                                                                      uint32_t padded_dims, uint64_t seed,
                                                                      PreparedGraphQuery& out);

// The pool as the coarse candidate set of exact rescoring: every candidate
// kept, row ids and negated estimated distances in the scratch's rescore
// buffers. With a rescore source, the exact rows are checked readable first.
[[nodiscard]] Result<RescoreRequest, GraphSearchError> rescore_graph_candidates(
    GraphSearchContext& context, bool prefetch, const GraphSearchInterruption* interruption, uint64_t scored_count);

// Exact rescoring of the candidate set to the best k.
[[nodiscard]] Result<void, RescoreError> rescore_graph_pool_exact(const GraphSearchContext& context,
                                                                  std::span<const float> query,
                                                                  const RescoreRequest& request, uint64_t k,
                                                                  RescoreOutput& out);

// The rescoring's outcome as distances with completed counters. With an
// allow-set, a pool smaller than k is FilteredRetention; other rescoring
// failures are Rescore. `out` is filled (its buffers reused).
[[nodiscard]] Result<void, GraphSearchError> assemble_graph_search_result(
    uint32_t logical_dims, uint32_t padded_dims, const ::Roaring* allow_set,
    const GraphSearchInterruption* interruption, const GraphSearchCounters& counters, uint64_t k,
    const Result<void, RescoreError>& rescoring, const RescoreOutput& rescored, RescoredGraphResult& out);

using GraphSearchOutcome = std::variant<RescoredGraphResult, FilteredBudgetDisposition>;

// Width, query, beam search, rescoring and assembly in one (the filtered
// search's road).
[[nodiscard]] Result<GraphSearchOutcome, GraphSearchError> run_graph_search_with_rescore(
    GraphSearchContext& context, const GraphSearchOptions& options, const ::Roaring* allow_set,
    bool budget_mode, std::optional<uint64_t> visit_budget, const GraphSearchInterruption* interruption);

}  // namespace qe
