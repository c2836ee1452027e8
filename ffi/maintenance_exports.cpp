// qe_maintain, qe_merge_sealed, qe_apply_retention and qe_drop_partition:
// the maintenance a host runs when it chooses to.
#include <limits>

#include "cancel_registry.h"
#include "export_envelope.h"
#include "handle_registry.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"
#include "store_error_status.h"
#include "tier/maintenance_cycle.h"
#include "tier/merge_sealed.h"
#include "tier/partition_drop.h"

namespace qe {
namespace {

// Byte lengths handed to the record checks before a record's fields are used. The partition pair
// serves both qe_apply_retention and qe_drop_partition, so changing it affects both exports.
constexpr uint32_t kMaintainRequestPrefix = 24;
constexpr uint32_t kMaintainResultPrefix = 40;
constexpr uint32_t kMergeRequestPrefix = 16;
constexpr uint32_t kMergeResultPrefix = 16;
constexpr uint32_t kPartitionRequestPrefix = 24;
constexpr uint32_t kPartitionResultPrefix = 48;

// Tests the known variants in turn and ends in a catch-all: a variant added to
// TierMaintenanceError without a test of its own here is reported as QE_ERR_CORRUPT.
FfiError map_tier_maintenance_error(const TierMaintenanceError& error) {
  if (const auto* store = error.as<TierMaintenanceError::Store>()) {
    FfiError mapped = map_store_error_to_status(*store->source);
    return FfiError(error.message(), mapped.status());
  }
  if (error.is<TierMaintenanceError::Parameters>() || error.is<TierMaintenanceError::Deadline>())
    return FfiError(error.message(), QE_ERR_INVALID_ARGUMENT);
  if (error.is<TierMaintenanceError::ArithmeticOverflow>()) return FfiError(error.message(), QE_ERR_INTERNAL);
  return FfiError(error.message(), QE_ERR_CORRUPT);
}

// Both partition exports end with this call once their drop has succeeded. It has no failure path,
// so from here on the export reports success.
FfiOutcome fill_partition_result(const PartitionDrop& drop, qe_partition_result* result) {
  result->abi_reserved = 0;
  result->generation = drop.generation;
  result->dropped_segments = drop.dropped.size();
  result->reclaimed_bytes = drop.reclaimed_bytes;
  result->straddling_segments = drop.straddling.size();
  // Looks at the dropped segments alone: with none dropped and three straddling, the record reads
  // dropped_segments 0, straddling_segments 3 and nothing_dropped 1.
  result->nothing_dropped = drop.dropped.empty() ? 1 : 0;
  result->reserved = 0;
  return Ok{};
}

}  // namespace
}  // namespace qe

using namespace qe;

// Runs one cycle under a time budget and a work budget. The result fields are assigned after the
// cycle has succeeded; a failed cycle returns before reaching them.
extern "C" QE_API qe_status qe_maintain(uint64_t handle, const qe_maintain_request* request,
                                        qe_maintain_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kMaintainRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kMaintainResultPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    // The cycle takes its time budget as whole seconds plus a remainder: 2500000000 ns becomes 2 s
    // and 500000000 ns. The remainder stays below 1000000000, so the cast to 32 bits loses
    // nothing.
    const uint64_t seconds = request->time_budget_ns / 1000000000u;
    const auto nanoseconds = static_cast<uint32_t>(request->time_budget_ns % 1000000000u);
    auto report = run_tier_maintenance_cycle(*store, seconds, nanoseconds, request->work_budget_bytes);
    if (!report.ok()) return Err(map_tier_maintenance_error(report.error()));
    result->abi_reserved = 0;
    result->graphs_built = report->graphs_built;
    result->work_bytes = report->work_bytes;
    result->checkpoints_resumed = report->checkpoints_resumed;
    // The enumerator's numeric value goes straight to the host, so renumbering that enum changes
    // what callers read.
    result->outcome = static_cast<uint32_t>(report->outcome);
    result->outcome_reserved = 0;
    return Ok{};
  });
}

// Merges under a cancel state and reports the generation the merge returns. Both records are
// checked before the token and the store are looked up, so a malformed record is reported first.
extern "C" QE_API qe_status qe_merge_sealed(uint64_t handle, const qe_merge_sealed_request* request,
                                            qe_merge_sealed_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kMergeRequestPrefix));
    QE_TRY_VOID(check_result_record(result, kMergeResultPrefix));
    // The merge takes a cancel state in every case. Token 0 means the caller supplied none, and
    // this fresh state is then used; a nonzero token replaces it.
    CancelStateRef cancel = create_cancel_state();
    if (request->cancel_token != 0) {
      // A token that does not resolve ends the export here, before the merge starts.
      QE_TRY(CancelStateRef token, resolve_cancel_token(request->cancel_token));
      cancel = std::move(token);
    }
    QE_TRY(Store * store, store_of_handle(resolved));
    auto merged = merge_sealed_segments(*store, cancel);
    if (!merged.ok()) return Err(map_store_error_to_status(merged.error()));
    result->abi_reserved = 0;
    result->generation = merged.value();
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_apply_retention(uint64_t handle, const qe_apply_retention_request* request,
                                               qe_partition_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kPartitionRequestPrefix));
    QE_TRY_VOID(check_result_record(result, kPartitionResultPrefix));
    // The smallest accepted window is 1. The test comes before the store lookup, so a bad window
    // is reported even when the lookup would fail too.
    if (request->window < 1)
      return invalid_argument("retention window " + std::to_string(request->window) + " must be positive");
    QE_TRY(Store * store, store_of_handle(resolved));
    auto dropped = apply_retention_window(*store, request->window, request->now);
    if (!dropped.ok()) return Err(map_store_error_to_status(dropped.error()));
    return fill_partition_result(dropped.value(), result);
  });
}

extern "C" QE_API qe_status qe_drop_partition(uint64_t handle, const qe_drop_partition_request* request,
                                              qe_partition_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kPartitionRequestPrefix));
    QE_TRY_VOID(check_result_record(result, kPartitionResultPrefix));
    // The end is exclusive, so start 10 with end 10 covers nothing and is refused, as is a
    // reversed range, while 10 to 11 is the smallest range from 10.
    if (request->start >= request->end) return invalid_argument("partition range must be a nonempty half-open interval");
    QE_TRY(Store * store, store_of_handle(resolved));
    auto dropped = drop_partition_segments(*store, request->start, request->end);
    if (!dropped.ok()) return Err(map_store_error_to_status(dropped.error()));
    return fill_partition_result(dropped.value(), result);
  });
}
