// The graph build of one sealed segment inside a maintenance cycle, shared by
// the graph-build phase and consolidation: the degree profile, the node
// geometry, the row budget the remaining work bytes pay for, the checkpoint
// probe, the resumable build and its charge.
#pragma once

#include <optional>

#include "graph/flat_vamana_build.h"
#include "segment/segment_reader.h"
#include "store/store.h"
#include "sys/interrupt.h"
#include "sys/result.h"
#include "tier/graph_profile_resolution.h"
#include "tier/maintenance_report.h"

namespace qe {

// The environment of builds and refinement passes over `snapshot`.
[[nodiscard]] GraphBuildEnvironment maintenance_build_environment(Store& store, const StoreSnapshot& snapshot,
                                                                  const ResolvedGraphProfile& profile);

// The profile, or the graph error "graph build {profile error}".
[[nodiscard]] Result<ResolvedGraphProfile, TierMaintenanceError> resolve_maintenance_profile(
    const StoreSnapshot& snapshot);

// Whether a checkpoint file exists (a resumed step); other failures are
// the graph error "graph build checkpoint I/O {}: {}".
[[nodiscard]] Result<bool, TierMaintenanceError> probe_checkpoint(StoreFileSystem& fs, const std::string& path);

// The built region, or none when the work budget or the deadline stopped the
// build (the outcome is then Incomplete, the checkpoint keeps the rows).
[[nodiscard]] Result<std::optional<GraphBuildOutput>, TierMaintenanceError> run_budgeted_graph_build(
    Store& store, const StoreSnapshot& snapshot, const SealedSegment& segment, uint64_t work_budget,
    const QueryDeadline& deadline, TierMaintenanceReport& report);

}  // namespace qe
