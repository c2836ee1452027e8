/*
 * Runs a vector plan tree down to one exact node and returns its ranked rows with counts of the
 * work done. Two entry points share the descent through filter nodes and the step from a graph
 * node to its fallback: one scores plain f32 rows by squared L2, the other scores a scan input in
 * the scheme its rows use. Filter nodes are passed over without being evaluated; the rows to score
 * come from the allow bitmap handed in. The result names the branch that ran, which for a graph
 * node is the fallback rather than its child's branch.
 */
#include "query/vector_plan_executor.h"

#include <algorithm>
#include <cmath>

#include "query/pooled_segment_scan.h"

namespace qe {
namespace {

// Spacing of the interruption checks, so that a scan does not pay for one on each row.
constexpr uint64_t kPollRows = 64;
// Allow bitmaps hold 32-bit row numbers, so a row from 2^32 on could not be looked up without
// wrapping.
constexpr uint64_t kMaxRow = uint64_t{1} << 32;
// The largest scalar count whose size at four bytes each still fits 64 bits: (2^62 - 1) * 4 = 2^64
// - 4.
constexpr uint64_t kMaxScalars = (uint64_t{1} << 62) - 1;

VectorPlanError scan_fault(ScanError e) { return VectorPlanError::from_query(QueryError::from_scan(std::move(e))); }
VectorPlanError overflow() { return scan_fault(ScanError::window_overflow()); }

// Reads the clock: a passed deadline marks the state expired first.
Result<void, VectorPlanError> poll(const PlanInterruption& in) {
  if (auto stop = poll_query_interruption(*in.deadline, in.close_cancel))
    return Err(VectorPlanError::from_query(QueryError::interrupted(*stop, false)));
  return Ok{};
}

// The state alone, without the clock.
Result<void, VectorPlanError> check_state(const PlanInterruption& in) {
  if (auto stop = pool_job_interruption(*in.deadline, in.close_cancel))
    return Err(VectorPlanError::from_query(std::move(*stop)));
  return Ok{};
}

// Follows filter nodes down to the node that does the work.
const VectorPlanNode& working_node(const VectorPlanNode& node) {
  // Only the first child is followed. A filter without children is returned itself, and the
  // callers then refuse it in their default case.
  const VectorPlanNode* at = &node;
  while (at->kind == VectorPlanNode::Kind::Filter && !at->children.empty()) at = &at->children.front();
  return *at;
}

Result<void, VectorPlanError> score_row_squared_l2(const F32PlanRows& rows, uint64_t r, std::vector<ScoredRow>& out,
                                                   uint64_t& scored, const PlanInterruption& in) {
  if (r >= rows.n) return Err(overflow());
  if (r % kPollRows == 0) QE_TRY_VOID(poll(in));
  uint64_t end = 0;
  // Checks the end of the row before its pointer is formed: row 2 with d = 3 ends at 9, so at
  // least 9 scalars must be there.
  if (__builtin_mul_overflow(r + 1, rows.d, &end) || end > rows.rows.size())
    return Err(scan_fault(ScanError::row_length(rows.d, rows.rows.size())));
  const float* x = rows.rows.data() + r * rows.d;
  // Adding +0.0 to -0.0 gives +0.0, so a row equal to the query ends at distance +0.0 and is
  // stored with score -0.0.
  double s = -0.0;
  for (uint64_t i = 0; i < rows.d; ++i) {
    // The sum runs in double and is rounded to float once at the end. The query must hold at least
    // d values.
    const double diff = static_cast<double>(x[i]) - static_cast<double>(rows.query[i]);
    s += diff * diff;
  }
  const float value = static_cast<float>(s);
  // A sum that is finite in double can become infinite as a float, and a NaN in the row or the
  // query ends up here too. Either fails the whole branch instead of dropping the row.
  if (!std::isfinite(value)) return Err(scan_fault(ScanError::non_finite_score(r)));
  // Higher scores rank first, so the distance is negated: row (1, 2) against query (4, 6) gives 9
  // + 16 = 25 and score -25.
  out.push_back(ScoredRow{r, -value});
  if (__builtin_add_overflow(scored, 1, &scored)) return Err(overflow());
  return Ok{};
}

VectorPlanError invalid(const char* text) { return VectorPlanError::invalid_node(text); }

}  // namespace

VectorPlanNode VectorPlanNode::exact(std::optional<SegmentId> source, VectorPlanBranch branch) {
  VectorPlanNode n;
  n.kind = Kind::Exact;
  n.source = source;
  n.branch = branch;
  return n;
}

VectorPlanNode VectorPlanNode::graph(std::optional<SegmentId> source, std::optional<VectorPlanNode> fallback) {
  VectorPlanNode n;
  n.kind = Kind::Graph;
  n.source = source;
  // The fallback becomes the only child. A graph node without one can be built, but both executors
  // refuse it.
  if (fallback) n.children.push_back(std::move(*fallback));
  return n;
}

VectorPlanNode VectorPlanNode::wrap_in_filter(VectorPlanNode child, const FilterExpr& filter) {
  VectorPlanNode n;
  n.kind = Kind::Filter;
  n.filter = filter;
  n.children.push_back(std::move(child));
  return n;
}

const char* vector_plan_branch_name(VectorPlanBranch branch) {
  switch (branch) {
    case VectorPlanBranch::Pruned: return "Pruned";
    case VectorPlanBranch::ExactAllowList: return "ExactAllowList";
    case VectorPlanBranch::MaskedScan: return "MaskedScan";
    case VectorPlanBranch::FilteredGraph: return "FilteredGraph";
    case VectorPlanBranch::GraphExactFallback: return "GraphExactFallback";
    case VectorPlanBranch::Graph: return "Graph";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new branch lacks a name.
  return "Pruned";
}

Result<ExactNodeResult, ScanError> finish_exact_node_result(std::vector<ScoredRow> candidates, uint64_t rows_scored,
                                                            uint64_t d, VectorPlanBranch branch, uint64_t k) {
  sort_ranked(candidates);
  // k = 0 empties the list without going through the tie-keeping cut; the scored rows still count
  // as work below.
  if (k == 0) {
    candidates.clear();
  } else {
    truncate_ranked_keeping_ties(candidates, k);
  }
  ExactNodeResult out;
  out.candidates = std::move(candidates);
  uint64_t bytes = 0;
  // The work is counted from the rows scored, not the rows kept: 100 rows of dimension 8 give 800
  // scalars and 3200 bytes even if k is 10.
  if (__builtin_mul_overflow(rows_scored, d, &out.dimensions_scored) || out.dimensions_scored > kMaxScalars ||
      __builtin_mul_overflow(out.dimensions_scored, uint64_t{4}, &bytes))
    return Err(ScanError::window_overflow());
  out.bytes_scored = bytes;
  // A branch that scored nothing reports no worker and no task.
  if (rows_scored > 0) {
    out.worker_ids.push_back(current_scan_thread_id());
    out.task_count = 1;
  }
  out.executed = branch;
  return out;
}

Result<ExactNodeResult, VectorPlanError> run_exact_squared_l2_branch(const F32PlanRows& rows, const ::Roaring& allow,
                                                                     VectorPlanBranch branch, uint64_t k,
                                                                     const PlanInterruption& in) {
  if (rows.d == 0) return Err(scan_fault(ScanError::zero_dimension()));
  uint64_t scalars = 0;
  if (__builtin_mul_overflow(rows.n, rows.d, &scalars)) return Err(overflow());
  // The size must match exactly, not merely suffice: 4 rows of dimension 3 need 12 scalars. No
  // rows with no data passes.
  if (rows.rows.size() != scalars) return Err(scan_fault(ScanError::row_length(rows.d, rows.rows.size())));
  std::vector<ScoredRow> out;
  uint64_t scored = 0;
  switch (branch) {
    // Pruned scores nothing, yet it has passed the shape checks above and still goes through the
    // common finish, which gives an empty result.
    case VectorPlanBranch::Pruned: break;
    case VectorPlanBranch::ExactAllowList:
      out.reserve(allow.cardinality());
      // The cost follows the size of the allow list rather than the row count. A listed row at or
      // past rows.n fails the call instead of being skipped.
      for (uint32_t r : allow) QE_TRY_VOID(score_row_squared_l2(rows, r, out, scored, in));
      break;
    case VectorPlanBranch::MaskedScan:
    case VectorPlanBranch::GraphExactFallback:
      for (uint64_t i = 0; i < rows.n; ++i) {
        // Polling by position, before the allow test, notices an interruption even in a long
        // stretch of rows that are not allowed.
        if (i % kPollRows == 0) QE_TRY_VOID(poll(in));
        if (i >= kMaxRow) return Err(overflow());
        if (allow.contains(static_cast<uint32_t>(i))) QE_TRY_VOID(score_row_squared_l2(rows, i, out, scored, in));
      }
      break;
    case VectorPlanBranch::FilteredGraph:
    case VectorPlanBranch::Graph:
      return Err(invalid("filtered graph branch reached exact squared-L2 rows"));
  }
  auto finished = finish_exact_node_result(std::move(out), scored, rows.d, branch, k);
  if (!finished.ok()) return Err(scan_fault(std::move(finished).error()));
  return std::move(finished).value();
}

Result<ExactNodeResult, VectorPlanError> walk_vector_plan_tree(const VectorPlanNode& root, const F32PlanRows& rows,
                                                               const ::Roaring& allow, uint64_t k,
                                                               const PlanInterruption& in) {
  const VectorPlanNode& node = working_node(root);
  switch (node.kind) {
    case VectorPlanNode::Kind::Exact: return run_exact_squared_l2_branch(rows, allow, node.branch, k, in);
    case VectorPlanNode::Kind::Lexical: return Err(invalid("lexical node reached vector executor"));
    case VectorPlanNode::Kind::Graph: {
      if (node.children.empty()) return Err(invalid("graph node has no exact fallback before task 19-M6"));
      QE_TRY(ExactNodeResult r, walk_vector_plan_tree(node.children.front(), rows, allow, k, in));
      // Overwrites the branch the child reported, so a fallback planned as MaskedScan still shows
      // that the graph was replaced by an exact scan.
      r.executed = VectorPlanBranch::GraphExactFallback;
      return r;
    }
    default: return Err(invalid("fusion node reached vector executor before task 17"));
  }
}

Result<ExactNodeResult, VectorPlanError> execute_vector_plan_node(const VectorPlanNode& root,
                                                                  const ExactScanInput& input, uint64_t row_count,
                                                                  uint64_t k, const PlanInterruption& in) {
  const VectorPlanNode& node = working_node(root);
  switch (node.kind) {
    case VectorPlanNode::Kind::Exact: break;
    case VectorPlanNode::Kind::Lexical: return Err(invalid("lexical node reached vector executor"));
    case VectorPlanNode::Kind::Graph: {
      if (node.children.empty()) return Err(invalid("graph node has no exact fallback before task 19-M6"));
      QE_TRY(ExactNodeResult r, execute_vector_plan_node(node.children.front(), input, row_count, k, in));
      r.executed = VectorPlanBranch::GraphExactFallback;
      return r;
    }
    default: return Err(invalid("fusion node reached vector executor before task 17"));
  }
  const uint64_t d = input.query.dimension();
  switch (node.branch) {
    // Returns before the input is validated or the interruption state is read, so a pruned node
    // succeeds with an empty result regardless of either.
    case VectorPlanBranch::Pruned: {
      ExactNodeResult r;
      r.executed = VectorPlanBranch::Pruned;
      return r;
    }
    case VectorPlanBranch::ExactAllowList: {
      QE_TRY_VOID(check_state(in));
      auto valid = validate_scan_input(input);
      if (!valid.ok()) return Err(VectorPlanError::from_query(classify_scan_interruption(std::move(valid).error())));
      const uint64_t rows = valid.value();
      // Capped at the row count, so a huge k does not ask for more places than there are rows.
      TopKWithTies topk(std::min(rows, k), 0);
      uint64_t scored = 0, count = 0;
      auto score = [&](uint64_t row) -> Result<void, VectorPlanError> {
        // Counts visited rows rather than using the row number, so a sparse allow list is also
        // checked on its first row and every 64 visits after that.
        if (count % kPollRows == 0) QE_TRY_VOID(check_state(in));
        ++count;
        // An allowed row past the validated row count is skipped and not counted as scored, unlike
        // in the squared-L2 branch, where it is an error.
        if (row >= rows) return Ok{};
        auto s = score_row_exact(input, row);
        if (!s.ok()) return Err(scan_fault(std::move(s).error()));
        push_topk_with_ties(topk, s.value().row, s.value().score);
        if (__builtin_add_overflow(scored, 1, &scored)) return Err(overflow());
        return Ok{};
      };
      // A null bitmap means no restriction and scores every row; an empty one scores none.
      if (input.allow != nullptr) {
        for (uint32_t row : *input.allow) QE_TRY_VOID(score(row));
      } else {
        for (uint64_t row = 0; row < rows; ++row) QE_TRY_VOID(score(row));
      }
      ExactNodeResult r;
      uint64_t row_bytes = 0;
      switch (input.rows.scheme()) {
        case ScanScheme::F32: row_bytes = 4 * d; break;
        case ScanScheme::F16: row_bytes = 2 * d; break;
        case ScanScheme::Int8: row_bytes = d; break;
        // Two 4-bit values share a byte and an odd last one takes a whole byte: d = 5 gives 2 + 1
        // = 3 bytes.
        case ScanScheme::Bit4: row_bytes = d / 2 + d % 2; break;
      }
      // For 10 scored Bit4 rows of dimension 5 this gives 50 dimensions and 30 bytes.
      if (__builtin_mul_overflow(scored, d, &r.dimensions_scored) ||
          __builtin_mul_overflow(scored, row_bytes, &r.bytes_scored))
        return Err(overflow());
      if (scored > 0) {
        r.worker_ids.push_back(current_scan_thread_id());
        r.task_count = 1;
      }
      r.candidates = finish_topk_with_ties(topk);
      r.executed = VectorPlanBranch::ExactAllowList;
      return r;
    }
    case VectorPlanBranch::MaskedScan:
    case VectorPlanBranch::GraphExactFallback: {
      // Lets the range scan watch the same deadline and cancel state, since there is no row loop
      // here to check them.
      const ScanInterruption scan_in{in.deadline, in.close_cancel};
      auto scanned = scan_row_range_exact(input, k, 0, row_count, &scan_in);
      if (!scanned.ok())
        return Err(VectorPlanError::from_query(classify_scan_interruption(std::move(scanned).error())));
      ExactNodeResult r;
      r.candidates = std::move(scanned.value().hits);
      // Unlike the allow-list branch, a finished range scan reports its thread and one task even
      // if no row was scored.
      r.worker_ids.push_back(scanned.value().thread);
      r.dimensions_scored = scanned.value().scanned_scalars;
      r.bytes_scored = scanned.value().scanned_bytes;
      r.task_count = 1;
      r.executed = node.branch;
      return r;
    }
    // Graph branches leave the switch for the error below: an exact node cannot carry out a graph
    // search.
    case VectorPlanBranch::FilteredGraph:
    case VectorPlanBranch::Graph: break;
  }
  return Err(invalid("filtered graph branch reached exact scan request"));
}

}  // namespace qe
