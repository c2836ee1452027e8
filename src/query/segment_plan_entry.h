// The plan record a vector search writes for each source it visits (the
// active segment first, then each sealed segment), read by the plan
// counters and copied into the query's execution summary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "sys/segment_id.h"

namespace qe {

// How a source was scanned exactly, or 6 when it was not.
enum class ExactScanReason : uint8_t {
  BelowGraphThreshold = 0,  // values: row count, threshold
  NoUsableGraph = 1,
  ActiveSegment = 2,
  FewerRowsThanRequested = 3,
  SmallView = 4,            // values: bound, row count
  TierForcesScan = 5,       // detail bit 0: Tier2
  NotScannedExactly = 6,
};

enum class VectorPlanBranch : uint8_t {
  Pruned = 0,
  ExactAllowList = 1,
  MaskedScan = 2,
  FilteredGraph = 3,
  GraphExactFallback = 4,
  Graph = 5,
};

struct VectorPlanNode;  // query/vector_plan_executor.h

// The ten plan-summary words of one source or of a whole query.
using PlanWorkWords = std::array<uint64_t, 10>;

struct SegmentPlanEntry {
  std::optional<SegmentId> segment_id;  // none for the active segment
  ExactScanReason reason = ExactScanReason::NotScannedExactly;
  uint8_t reason_detail = 0;
  std::array<uint64_t, 2> reason_values{};
  uint64_t selected_rows = 0;
  VectorPlanBranch branch = VectorPlanBranch::Pruned;
  uint8_t graph_profile_flag = 2;  // 0 or 1 when present, 2 when absent
  uint8_t filtered_code = 0;
  uint8_t partial_rescore = 0;
  PlanWorkWords work{};
  // Recorded by the filtered search only.
  std::shared_ptr<const VectorPlanNode> plan;
  uint8_t graph_capability = 0;  // 0 active, 1 sealed without usable graph, 2 graph capable
  uint8_t traversal_detail = 0;  // 1 budget ran out, 2 width raised, 3 too few retained
};

}  // namespace qe
