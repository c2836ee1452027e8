// Best-first beam search over one sealed segment's graph, in code space.
//
// The search starts from the four entry seeds, estimates squared distances
// of an 8-bit query against the nodes' 4-bit codes four nodes at a time
// (kernel slot 10), and leaves up to ef candidates in the scratch's pool for
// exact rescoring. Everything it touches comes from a checked-out scratch,
// so it allocates nothing (the optional scored-row list aside). With an
// allow-set, rows outside it still guide the walk but never enter the pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "graph/graph_node_region.h"
#include "graph/graph_scratch.h"
#include "graph/graph_search_cache.h"
#include "graph/graph_search_counters.h"
#include "graph/graph_search_error.h"
#include "graph/graph_search_interruption.h"
#include "kernels/dispatch.h"
#include "quant/int8.h"
#include "scan/rescore_source.h"
#include "sys/result.h"

namespace qe {

struct GraphEntryLane {
  uint64_t offset = 0;  // seed * stride
  uint32_t node = 0;
};

struct GraphSearchContext {
  GraphNodeRegion region;
  std::span<const float> rescore_values;  // n * d, row-major
  GraphScratch* scratch = nullptr;
  RescoreSource* rescore_source = nullptr;  // absent when made
  std::array<GraphEntryLane, 4> entry_lanes{};
  const KernelTable* kernels = nullptr;  // the installed table when made
};

struct GraphSearchOptions {
  std::optional<uint64_t> explicit_ef;
  std::span<const float> query;
  uint64_t k = 0;
  uint64_t quantization_seed = 0;
  uint8_t graph_profile = 0;  // bit 0: the 4k width rule
  bool collect_scored_rows = false;
  bool disable_prefetch = false;
  uint8_t traversal_tag = 2;
};

// The beam width with the calling thread's quality of service.
struct ResolvedGraphWidth {
  uint64_t ef = 0;
  uint8_t qos_class = 0;
  int32_t relative_priority = 0;
};

// The query in code space: its 8-bit form, zero-padded to P dimensions, and
// its squared norm over its own d values. `padded` is working space kept for
// reuse.
struct PreparedGraphQuery {
  QuantizedQuery quantized;
  double squared_norm = 0.0;
  std::vector<float> padded;
};

struct FilteredBudgetDisposition {
  uint64_t visited_nodes = 0;
  uint64_t budget = 0;
  GraphSearchCounters counters;
};

// The search's candidates stay in the scratch's pool (heap order).
struct GraphSearchCandidates {
  std::optional<std::vector<uint32_t>> scored_rows;  // every node scored, in order
  GraphSearchCounters counters;
};

using GraphBeamOutcome = std::variant<GraphSearchCandidates, FilteredBudgetDisposition>;

// Checks the rescore values and the scratch against the graph and turns the
// seeds into entry lanes.
[[nodiscard]] Result<GraphSearchContext, GraphSearchError> load_cached_graph_entry(
    const GraphNodeRegion& region, std::span<const float> rescore_values, const EntrySeeds& seeds,
    GraphScratch& scratch);

// `budget_mode`: stop with a FilteredBudgetDisposition once more nodes than
// `visit_budget` were visited (an absent budget makes that stop an error).
[[nodiscard]] Result<GraphBeamOutcome, GraphSearchError> run_graph_beam_search(
    GraphSearchContext& context, const GraphSearchOptions& options, const ::Roaring* allow_set,
    bool budget_mode, std::optional<uint64_t> visit_budget, const GraphSearchInterruption* interruption,
    const ResolvedGraphWidth& width, const PreparedGraphQuery& query);

// Dimensions and bytes scored so far filled in, with the budget.
[[nodiscard]] Result<FilteredBudgetDisposition, GraphSearchError> filtered_budget_disposition(
    uint32_t logical_dims, uint32_t padded_dims, GraphSearchCounters counters, std::optional<uint64_t> budget);

}  // namespace qe
