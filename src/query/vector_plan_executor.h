// The plan tree a filtered vector search records per source, and the two
// executors of its exact parts: one scoring raw f32 rows by squared
// Euclidean distance in double precision, one scoring the rows of an exact
// scan input (stored codes) with the exact-scan kernels. Both walk through
// filter nodes, run an exact node by its branch, run a graph node's exact
// fallback, and refuse every other node.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <roaring/roaring.hh>

#include "query/filter_expr.h"
#include "query/segment_plan_entry.h"
#include "query/vector_plan_error.h"
#include "scan/exact_scan.h"
#include "scan/topk.h"
#include "sys/interrupt.h"
#include "sys/result.h"
#include "sys/segment_id.h"

namespace qe {

struct VectorPlanNode {
  enum class Kind : uint8_t { Exact, Lexical, Graph, Filter, Fusion };
  Kind kind = Kind::Exact;
  std::optional<SegmentId> source;  // Exact, Graph: none for the active segment
  VectorPlanBranch branch = VectorPlanBranch::Pruned;  // Exact
  std::optional<FilterExpr> filter;                     // Filter: a deep copy of the query's
  std::vector<VectorPlanNode> children;                 // Filter: one; Graph: its exact fallback, if any; Fusion

  static VectorPlanNode exact(std::optional<SegmentId> source, VectorPlanBranch branch);
  static VectorPlanNode graph(std::optional<SegmentId> source, std::optional<VectorPlanNode> fallback);
  // Moves `child` under a new filter node holding a copy of `filter`.
  static VectorPlanNode wrap_in_filter(VectorPlanNode child, const FilterExpr& filter);
};

struct ExactNodeResult {
  std::vector<ScoredRow> candidates;  // score descending (float total order), then row
  std::vector<uint64_t> worker_ids;   // empty, or the thread that scored rows
  uint64_t dimensions_scored = 0;
  uint64_t bytes_scored = 0;
  uint64_t task_count = 0;
  VectorPlanBranch executed = VectorPlanBranch::Pruned;
};

// The interruption context of the filtered road.
struct PlanInterruption {
  const QueryDeadline* deadline = nullptr;          // never null
  const std::atomic<bool>* close_cancel = nullptr;  // the pinned snapshot's flag
};

// "Pruned", "ExactAllowList", "MaskedScan", "FilteredGraph", "GraphExactFallback", "Graph".
[[nodiscard]] const char* vector_plan_branch_name(VectorPlanBranch branch);

// Raw f32 rows (n rows of d values).
struct F32PlanRows {
  std::span<const float> rows;
  uint64_t n = 0;
  std::span<const float> query;
  uint64_t d = 0;
};

[[nodiscard]] Result<ExactNodeResult, VectorPlanError> walk_vector_plan_tree(const VectorPlanNode& node,
                                                                             const F32PlanRows& rows,
                                                                             const ::Roaring& allow, uint64_t k,
                                                                             const PlanInterruption& interruption);

[[nodiscard]] Result<ExactNodeResult, VectorPlanError> run_exact_squared_l2_branch(
    const F32PlanRows& rows, const ::Roaring& allow, VectorPlanBranch branch, uint64_t k,
    const PlanInterruption& interruption);

// Sorts, cuts to k keeping ties with the k-th, and fills the work figures.
[[nodiscard]] Result<ExactNodeResult, ScanError> finish_exact_node_result(std::vector<ScoredRow> candidates,
                                                                          uint64_t rows_scored, uint64_t d,
                                                                          VectorPlanBranch branch, uint64_t k);

// `input.allow` is the node's allow-set (may be null: every row).
[[nodiscard]] Result<ExactNodeResult, VectorPlanError> execute_vector_plan_node(const VectorPlanNode& node,
                                                                                const ExactScanInput& input,
                                                                                uint64_t row_count, uint64_t k,
                                                                                const PlanInterruption& interruption);

}  // namespace qe
