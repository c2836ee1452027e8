/*
 * Builds the graph of one sealed segment within what is left of a maintenance budget and charges
 * the report for the work. Control runs from degree profile to node stride, affordable rows,
 * request check, checkpoint probe, build and charge. Failures come back as TierMaintenanceError,
 * while running out of budget or time is an ordinary result: an empty optional with the report's
 * outcome set to Incomplete. The report ties calls together, because the remaining work is
 * computed from it.
 */
#include "tier/segment_graph_step.h"

#include "graph/graph_node_region.h"
#include "wal/wal_writer.h"

namespace qe {

// The result borrows from its arguments: fs is a raw pointer taken from the store and close_cancel
// points into the snapshot, so both must outlive the environment.
GraphBuildEnvironment maintenance_build_environment(Store& store, const StoreSnapshot& snapshot,
                                                    const ResolvedGraphProfile& profile) {
  GraphBuildEnvironment environment;
  environment.fs = store.file_system.get();
  environment.file_sync = store.file_sync;
  environment.directory_sync = store.directory_sync;
  environment.accountant = store.accountant;
  environment.close_cancel = &snapshot.close_cancel;
  environment.profile = profile.profile;
  return environment;
}

Result<ResolvedGraphProfile, TierMaintenanceError> resolve_maintenance_profile(const StoreSnapshot& snapshot) {
  auto resolved = resolve_graph_profile(snapshot);
  if (!resolved.ok()) return Err(TierMaintenanceError::graph(GraphBuildError::profile(resolved.error())));
  const ResolvedGraphProfile& profile = resolved.value();
  // With a hard cap of 64, targets 1 to 64 pass, while 0 and 65 end in a parameters error.
  if (profile.target_degree < 1 || profile.target_degree > profile.max_degree)
    return Err(TierMaintenanceError::parameters(GraphParameterError(
        "graph target degree " + std::to_string(profile.target_degree) + " must be positive and at most hard cap " +
        std::to_string(profile.max_degree))));
  return std::move(resolved).value();
}

Result<bool, TierMaintenanceError> probe_checkpoint(StoreFileSystem& fs, const std::string& path) {
  auto length = fs.file_len(path);
  if (length.ok()) return true;
  // Only NotFound means a fresh start; another failure must not pass for a missing checkpoint.
  if (length.error().kind() == IoErrorKind::NotFound) return false;
  return Err(TierMaintenanceError::graph(make_checkpoint_io_error(path, length.error())));
}

Result<std::optional<GraphBuildOutput>, TierMaintenanceError> run_budgeted_graph_build(
    Store& store, const StoreSnapshot& snapshot, const SealedSegment& segment, uint64_t work_budget,
    const QueryDeadline& deadline, TierMaintenanceReport& report) {
  using TE = TierMaintenanceError;
  QE_TRY(ResolvedGraphProfile profile, resolve_maintenance_profile(snapshot));

  // Geometry: P is d rounded up to a multiple of 128.
  const uint32_t d = segment.meta.dims;
  // The limit is 2^32 - 128, the largest d for which d + 127 still fits in 32 bits; beyond it the
  // sum would wrap to a tiny width. 100 dimensions pad to 128, and 768 stay 768.
  if (d > 4294967168u) return Err(TE::overflow());
  const uint32_t padded = (d + 127u) / 128u * 128u;
  auto geometry = compute_graph_node_geometry(d, padded, profile.max_degree);
  if (!geometry.ok()) return Err(TE::graph(GraphBuildError::node_blocks(geometry.error())));
  const uint64_t stride = geometry->stride;

  // Rows this call pays for.
  const uint64_t rows = segment.meta.row_count;
  const uint64_t budget_rows = budgeted_units(remaining_work(work_budget, report), stride, rows);
  // Stopping here, before the probe, leaves checkpoints_resumed untouched.
  if (budget_rows == 0) {
    report.outcome = MaintenanceOutcome::Incomplete;
    return std::optional<GraphBuildOutput>();
  }

  GraphBuildRequest request;
  request.row_budget = budget_rows;
  request.checkpoint_path = join_store_path(store.path, graph_checkpoint_file_name(segment.meta.id.hex()));
  request.deadline = deadline;
  request.target_degree = profile.target_degree;
  request.max_degree = profile.max_degree;
  if (auto checked = check_graph_build_request(request); !checked.ok()) return Err(TE::parameters(checked.error()));
  QE_TRY(bool resumed, probe_checkpoint(*store.file_system, request.checkpoint_path));
  if (resumed) ++report.checkpoints_resumed;

  auto built = build_flat_vamana_graph(maintenance_build_environment(store, snapshot, profile), segment, request);
  if (!built.ok()) {
    const GraphBuildError& error = built.error();
    // An exhausted budget still costs the rows the error reports, so the cycle's remaining work
    // shrinks; an expired deadline, below, charges nothing.
    if (const auto* exhausted = error.as<GraphBuildError::WorkBudgetExhausted>()) {
      QE_TRY(uint64_t bytes, multiply_work(exhausted->rows, stride));
      QE_TRY_VOID(charge_work(report, bytes));
      report.outcome = MaintenanceOutcome::Incomplete;
      return std::optional<GraphBuildOutput>();
    }
    if (error.is<GraphBuildError::DeadlineExpired>()) {
      report.outcome = MaintenanceOutcome::Incomplete;
      return std::optional<GraphBuildOutput>();
    }
    return Err(TE::graph(error));
  }
  QE_TRY(uint64_t region_bytes, multiply_work(built->region.node_count, stride));
  // Guards the addition in the next charge. 10 nodes at a stride of 1024 cost 10240 + 128 = 10368
  // bytes.
  if (region_bytes > UINT64_MAX - 128) return Err(TE::overflow());
  QE_TRY_VOID(charge_work(report, region_bytes + 128));
  return std::optional<GraphBuildOutput>(std::move(built).value());
}

}  // namespace qe
