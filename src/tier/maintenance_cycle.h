// One bounded maintenance cycle (behind qe_maintain), run on the caller's
// thread under the store's maintenance lock: graphs for large graph-less
// segments, then one consolidation, then refinement passes, each stopped by
// the host's time budget (90 % of it becomes the deadline) or work budget
// and resumed by a later call from its checkpoint files.
#pragma once

#include <cstdint>

#include "store/store.h"
#include "sys/result.h"
#include "tier/maintenance_report.h"
#include "tier/tier_maintenance_error.h"

namespace qe {

// Segments with fewer rows get no graph of their own.
inline constexpr uint64_t kGraphBuildMinimumRows = 30000;

// A zero budget does nothing and reports Incomplete.
[[nodiscard]] Result<TierMaintenanceReport, TierMaintenanceError> run_tier_maintenance_cycle(
    Store& store, uint64_t time_budget_seconds, uint32_t time_budget_nanoseconds, uint64_t work_budget_bytes);

}  // namespace qe
