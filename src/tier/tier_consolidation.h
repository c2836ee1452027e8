// Consolidation, the second phase of a maintenance cycle: when a store holds
// too many graph segments, or enough small graph-less ones, of one vector
// shape and embedding epoch, they are merged into one staged segment
// (recorded in ".consolidate.checkpoint"), the staged segment gets a graph,
// and the result replaces the inputs. Every step resumes across calls: the
// staged file and checkpoints are named from the input set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "store/store.h"
#include "sys/interrupt.h"
#include "sys/result.h"
#include "sys/segment_id.h"
#include "tier/maintenance_report.h"

namespace qe {

// The per-group quantities of the trigger.
struct ConsolidationCounts {
  uint64_t graph_segments = 0;  // G
  uint64_t graph_rows = 0;      // T
  uint64_t largest_graph = 0;   // M
  uint64_t plain_segments = 0;  // U
  uint64_t plain_rows = 0;      // W
};

enum class ConsolidationChoice { Nothing, GraphSegments, PlainSegments };

// More than two graph segments, two of which the larger holds under 70 % of
// the rows, or at least two graph-less ones with 30,000 rows between them.
[[nodiscard]] ConsolidationChoice choose_consolidation_inputs(const ConsolidationCounts& counts);

// The staged (merged, no graph) and output (with graph) ids of an input set
// given in ascending order.
[[nodiscard]] SegmentId consolidation_staged_id(std::span<const SegmentId> sorted_inputs);
[[nodiscard]] SegmentId consolidation_output_id(std::span<const SegmentId> sorted_inputs);

// The inputs due in `snapshot` (none when nothing is due): the segments of
// the first (dimensions, embedding epoch) group, in manifest order, whose
// counts trigger.
[[nodiscard]] Result<std::vector<std::shared_ptr<SealedSegment>>, TierMaintenanceError> select_consolidation_inputs(
    const StoreSnapshot& snapshot);

[[nodiscard]] Result<void, TierMaintenanceError> run_tier_consolidation(Store& store, uint64_t work_budget,
                                                                       const QueryDeadline& deadline,
                                                                       TierMaintenanceReport& report);

}  // namespace qe
