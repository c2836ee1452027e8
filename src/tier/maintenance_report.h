// What one maintenance cycle reports, and the work-budget arithmetic its
// phases share: every phase charges bytes of work against the host's budget.
#pragma once

#include <cstdint>

#include "sys/result.h"
#include "tier/tier_maintenance_error.h"

namespace qe {

enum class MaintenanceOutcome : uint32_t { Complete = 0, Incomplete = 1 };

struct TierMaintenanceReport {
  MaintenanceOutcome outcome = MaintenanceOutcome::Complete;
  uint64_t graphs_built = 0;
  uint64_t work_bytes = 0;
  uint64_t checkpoints_resumed = 0;
};

// Adds `bytes` to the report's work; an overflow is the arithmetic error.
[[nodiscard]] inline Result<void, TierMaintenanceError> charge_work(TierMaintenanceReport& report, uint64_t bytes) {
  if (bytes > UINT64_MAX - report.work_bytes) return Err(TierMaintenanceError::overflow());
  report.work_bytes += bytes;
  return Ok{};
}

[[nodiscard]] inline Result<uint64_t, TierMaintenanceError> multiply_work(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return Err(TierMaintenanceError::overflow());
  return a * b;
}

// The budget left: 0 once the work passed it.
[[nodiscard]] inline uint64_t remaining_work(uint64_t budget, const TierMaintenanceReport& report) {
  return report.work_bytes >= budget ? 0 : budget - report.work_bytes;
}

// Units a step may process: all of them when they fit, else whole 64-unit
// batches of what the remaining bytes pay for at `cost` bytes each.
[[nodiscard]] inline uint64_t budgeted_units(uint64_t remaining, uint64_t cost, uint64_t units) {
  const uint64_t affordable = cost == 0 ? units : remaining / cost;
  return affordable < units ? affordable / 64 * 64 : units;
}

}  // namespace qe
