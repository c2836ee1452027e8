// Sealed segments with graphs and a whole graph search over one of them,
// for the graph-search tests and benchmark.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "graph/graph_beam_search.h"
#include "graph/graph_search_cache.h"
#include "graph/graph_search_rescore.h"
#include "graph/graph_search_width.h"
#include "refinement_support.h"

namespace qe::graph_search_testing {

// Each call makes a new accountant, so searches that rely on the default argument below do not
// share counters.
inline std::shared_ptr<MemoryAccountant> unlimited_accountant() {
  return MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
}

// The rescore rows of a segment (its f32 vectors).
inline std::span<const float> rescore_rows(const SealedSegment& segment) { return *view_f32_rescore(segment); }

// Cache, checkout, entry, width, query, beam search, rescoring, assembly.
inline Result<GraphSearchOutcome, GraphSearchFailure> search_segment(
    SealedSegment& segment, const GraphSearchOptions& options, const ::Roaring* allow_set = nullptr,
    const GraphSearchInterruption* interruption = nullptr, bool budget_mode = false,
    std::optional<uint64_t> budget = std::nullopt,
    const std::shared_ptr<MemoryAccountant>& accountant = unlimited_accountant()) {
  const auto& cache = graph_search_cache_of(segment);
  QE_TRY(CachedGraphRegion cached, get_or_build_graph_search_cache(*cache, segment, interruption));
  // Resolved before the checkout because the scratch is sized by width.ef.
  QE_TRY(ResolvedGraphWidth width, resolve_graph_search_width(cached.region.geometry.logical_dims,
                                                              cached.region.node_count, options, interruption));
  // Owns the scratch for the rest of the function. Its destructor gives the scratch back on the
  // early returns of QE_TRY as well.
  QE_TRY(GraphScratchCheckout checkout, acquire_graph_scratch(cache, cached.region, width.ef, accountant, interruption));
  QE_TRY(GraphScratch * scratch, checked_out_scratch(checkout));
  // The context works on the scratch itself, so the checkout has to outlive it.
  QE_TRY(GraphSearchContext context,
         load_cached_graph_entry(cached.region, rescore_rows(segment), checkout.entry_seeds(), *scratch));
  QE_TRY(GraphSearchOutcome outcome,
         run_graph_search_with_rescore(context, options, allow_set, budget_mode, budget, interruption));
  return outcome;
}

// The options keep a view of the query, so the caller's floats must outlive them. Without ef the
// adaptive width rule applies; the fixed seed makes the stochastic quantization repeatable.
inline GraphSearchOptions options_for(std::span<const float> query, uint64_t k, std::optional<uint64_t> ef) {
  GraphSearchOptions options;
  options.query = query;
  options.k = k;
  options.explicit_ef = ef;
  options.quantization_seed = 7;
  return options;
}

// Rows sorted by exact squared distance to the query (ties by row).
inline std::vector<uint32_t> exact_order(std::span<const float> rows, uint32_t d, std::span<const float> query) {
  // d must not be zero; a trailing partial row is ignored.
  const uint32_t n = static_cast<uint32_t>(rows.size() / d);
  std::vector<std::pair<double, uint32_t>> scored(n);
  for (uint32_t r = 0; r < n; ++r) {
    double s = 0;
    for (uint32_t i = 0; i < d; ++i) {
      // Widened before subtracting, so the difference is not rounded to f32.
      const double diff = double{query[i]} - rows[size_t{r} * d + i];
      s += diff * diff;
    }
    scored[r] = {s, r};
  }
  // Pairs compare by distance first and then by row, which settles ties. Distances must not be
  // NaN, as sorting needs a consistent order.
  std::sort(scored.begin(), scored.end());
  std::vector<uint32_t> out(n);
  for (uint32_t r = 0; r < n; ++r) out[r] = scored[r].second;
  return out;
}

}  // namespace qe::graph_search_testing
