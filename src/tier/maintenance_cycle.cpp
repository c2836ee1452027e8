// GCC 12 at -O1 with the sanitizers reports the move of an error variant
// built here as a read of an alternative that was never built (a false
// positive of -Wmaybe-uninitialized inside std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tier/maintenance_cycle.h"

#include <cmath>

#include "graph/segment_graph_attach.h"
#include "segment/segment_layout.h"
#include "tier/maintenance_publication.h"
#include "tier/refinement_step.h"
#include "tier/segment_graph_step.h"
#include "tier/tier_consolidation.h"
#include "tier/tier_ids.h"
#include "wal/wal_writer.h"

namespace qe {
namespace {

using TE = TierMaintenanceError;

bool has_graph(const SealedSegment& segment) {
  return find_region_entry(segment.header(), RegionKind::GraphNodeBlocks) != nullptr;
}

// Sign planes, co-located codes, clustered blocks and kind 4096 never get a
// graph here.
bool carries_unsupported_layout(const SealedSegment& segment) {
  for (const RegionEntry& entry : segment.regions()) {
    const uint16_t kind = region_kind_number(entry.kind);
    if (kind == 8 || kind == 9 || kind == 10 || kind == 4096) return true;
  }
  return false;
}

// 90 % of the host's budget, to the nearest nanosecond.
std::optional<QueryDeadline> cycle_deadline(const Store& store, uint64_t seconds, uint32_t nanoseconds) {
  const double budget = 0.9 * (static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9);
  double whole = std::floor(budget);
  double fraction = std::round((budget - whole) * 1e9);
  if (fraction >= 1e9) {
    whole += 1;
    fraction -= 1e9;
  }
  if (!(whole < 18446744073709551616.0)) return std::nullopt;
  return create_deadline_token(static_cast<uint64_t>(whole), static_cast<uint32_t>(fraction), store.clock);
}

// Phase 1. False when a budget stopped it (phases 2 and 3 are skipped).
Result<bool, TE> build_missing_graphs(Store& store, const StoreSnapshotRef& snapshot, uint64_t generation,
                                      uint64_t work_budget, const QueryDeadline& deadline,
                                      TierMaintenanceReport& report) {
  for (const auto& segment : snapshot->segments->segments) {
    if (has_graph(*segment)) continue;
    if (segment->meta.row_count / 16 <= 1874) continue;
    if (carries_unsupported_layout(*segment)) continue;
    QE_TRY(std::optional<GraphBuildOutput> built,
           run_budgeted_graph_build(store, *snapshot, *segment, work_budget, deadline, report));
    if (!built) return false;
    const SegmentId new_id = next_generation_rewrite_id(generation, segment->meta.id, 0);
    auto rewritten = rewrite_segment_with_graph_region(ByteView(built->region.bytes), *store.file_system, store.path,
                                                       *segment, new_id, store.file_sync, store.directory_sync);
    if (!rewritten.ok()) return Err(TE::graph(rewritten.error()));
    auto published = publish_maintenance_result(store, segment->meta.id, rewritten.value());
    if (!published.ok()) return Err(TE::store(published.error()));
    const std::string checkpoint = join_store_path(store.path, graph_checkpoint_file_name(segment->meta.id.hex()));
    if (published.value()) {
      ++report.graphs_built;
      // The checkpoint belongs to a segment that is gone.
      (void)store.file_system->remove_file(checkpoint);
    } else {
      // Replaced meanwhile: this file is nobody's.
      (void)store.file_system->remove_file(join_store_path(store.path, format_segment_file_name(new_id)));
    }
  }
  return true;
}

Result<TierMaintenanceReport, TE> run_locked_cycle(Store& store, uint64_t seconds, uint32_t nanoseconds,
                                                   uint64_t work_budget) {
  TierMaintenanceReport report;
  // 3. The published snapshot and the last published generation.
  if (auto open = store.check_open(); !open.ok()) return Err(TE::store(open.error()));
  auto snapshot = store.published_snapshot();
  if (!snapshot.ok()) return Err(TE::store(snapshot.error()));
  auto active = store.active_slot();
  if (!active.ok()) return Err(TE::store(active.error()));
  const uint64_t generation = active->generation;

  // 4. Only a store with a log writer is maintained.
  {
    PoisonGuard writer_lock(store.writer_lock_mutex);
    if (writer_lock.poisoned()) return Err(TE::store(StoreError::synchronization("writer lock")));
    if (!store.writer_lock) return Err(TE::store(StoreError::unit(StoreError::Variant::ReadOnly)));
  }

  // 5. The deadline: only it and the store's close interrupt the cycle.
  std::optional<QueryDeadline> deadline = cycle_deadline(store, seconds, nanoseconds);
  if (!deadline) return Err(TE::Deadline{});

  // 6. Graphs for large segments.
  QE_TRY(bool finished, build_missing_graphs(store, snapshot.value(), generation, work_budget, *deadline, report));
  snapshot.value().reset();
  if (!finished) return report;

  // 7, 8. Consolidation, then refinement while nothing stopped.
  QE_TRY_VOID(run_tier_consolidation(store, work_budget, *deadline, report));
  if (report.outcome == MaintenanceOutcome::Complete)
    QE_TRY_VOID(run_tier_refinement_step(store, work_budget, *deadline, report));
  return report;
}

// Steps 1 to 9.
Result<TierMaintenanceReport, TE> run_cycle(Store& store, uint64_t seconds, uint32_t nanoseconds,
                                            uint64_t work_budget) {
  // 1. A zero budget does nothing.
  if ((seconds == 0 && nanoseconds == 0) || work_budget == 0) {
    TierMaintenanceReport report;
    report.outcome = MaintenanceOutcome::Incomplete;
    return report;
  }
  // 2. One cycle per store at a time.
  PoisonGuard maintenance(store.maintenance_mutex);
  if (maintenance.poisoned()) return Err(TE::store(StoreError::synchronization("tier maintenance")));
  return run_locked_cycle(store, seconds, nanoseconds, work_budget);
}

MaintenanceHealth health_of(const Result<TierMaintenanceReport, TE>& cycle) {
  MaintenanceHealth health;
  if (!cycle.ok()) {
    health.error = cycle.error().message();
    return health;
  }
  health.outcome = static_cast<uint32_t>(cycle->outcome);
  health.graphs_built = cycle->graphs_built;
  health.work_bytes = cycle->work_bytes;
  health.checkpoints_resumed = cycle->checkpoints_resumed;
  return health;
}

}  // namespace

Result<TierMaintenanceReport, TierMaintenanceError> run_tier_maintenance_cycle(Store& store, uint64_t seconds,
                                                                                uint32_t nanoseconds,
                                                                                uint64_t work_budget) {
  auto cycle = run_cycle(store, seconds, nanoseconds, work_budget);
  // 10. Whatever came of it goes to the store's health record.
  if (auto recorded = record_maintenance_health(store, health_of(cycle)); !recorded.ok())
    return Err(TE::store(std::move(recorded).error()));
  return cycle;
}

}  // namespace qe
