// Refinement, the third phase of a maintenance cycle: graph refinement
// passes applied one segment at a time, until no pass is due or a budget
// stops the cycle. The first graph segment in manifest order gets all its
// passes, in pass order, before the next one. The passes one call applies to
// a segment follow each other in memory, and the segment is written and
// published once, after the last of them: a segment costs one rewrite per
// call, not one per pass.
#pragma once

#include <cstdint>

#include "graph/graph_node_region.h"
#include "store/store.h"
#include "sys/interrupt.h"
#include "sys/result.h"
#include "tier/maintenance_report.h"

namespace qe {

// Bytes charged per unit of a pass, and the units it takes, for a segment of
// `rows` rows, `dims` dimensions, block stride `stride` and file length
// `file_length`.
struct RefinementCost {
  uint64_t unit_cost = 0;
  uint64_t units = 0;
};
[[nodiscard]] Result<RefinementCost, TierMaintenanceError> refinement_pass_cost(RefinementPass pass, uint64_t rows,
                                                                               uint64_t dims, uint64_t stride,
                                                                               uint64_t file_length);

// The lowest applicable pass whose bit is clear, if any; connectivity
// repair applies only to the high-degree profile.
[[nodiscard]] std::optional<RefinementPass> next_refinement_pass(uint16_t applied_bits, bool high_degree);

[[nodiscard]] Result<void, TierMaintenanceError> run_tier_refinement_step(Store& store, uint64_t work_budget,
                                                                         const QueryDeadline& deadline,
                                                                         TierMaintenanceReport& report);

}  // namespace qe
