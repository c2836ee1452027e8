// The plan record a vector search writes for each source it visits (the
// active segment first, then each sealed segment), read by the plan
// counters and copied into the query's execution summary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "segment/segment_id.h"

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
};

}  // namespace qe
