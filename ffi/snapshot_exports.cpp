// qe_snapshot (a consistent copy of the store in a new directory) and
// qe_open_snapshot (a frozen read-only view as a new handle). Both are read
// exports: neither takes the source handle's writer mutex. Their records are
// checked before the handle is looked at.
#include <cstdint>
#include <memory>

#include "export_envelope.h"
#include "handle_registry.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/frozen_view.h"
#include "store/store.h"
#include "store/store_export.h"
#include "store_error_status.h"

namespace qe {
namespace {

// Gives a host two ways to keep a store's contents as of one moment: a copy exported to a
// directory, or a frozen view registered under a handle of its own. Each export passes two
// callbacks to the envelope, first the argument checks and then the work on the resolved handle.
// Outputs are assigned only once that work has succeeded.
constexpr uint32_t kSnapshotRequestPrefix = 24;
constexpr uint32_t kSnapshotResultPrefix = 16;

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_snapshot(uint64_t handle, const qe_snapshot_request* request,
                                        qe_snapshot_result* result) {
  // Lives outside both callbacks because the check step fills it and the export step reads it, so
  // the export depends on the checks having run first.
  std::string target;
  return run_checked_handle_export(
      handle, ExportAccess::Read,
      [&]() -> FfiOutcome {
        QE_TRY_VOID(check_request_record(request, kSnapshotRequestPrefix));
        QE_TRY_VOID(check_output_record(result, kSnapshotResultPrefix));
        QE_TRY(target, copy_path_input(request->target, request->target_len));
        if (target.empty()) return invalid_argument("snapshot target must not be empty");
        return Ok{};
      },
      [&](ResolvedHandle& resolved) -> FfiOutcome {
        QE_TRY(Store * store, store_of_handle(resolved));
        auto exported = export_store_snapshot(*store, target);
        if (!exported.ok()) return Err(map_store_error_to_status(exported.error()));
        result->abi_reserved = 0;
        result->generation = exported.value();
        return Ok{};
      });
}

extern "C" QE_API qe_status qe_open_snapshot(uint64_t handle, uint64_t* out_handle) {
  return run_checked_handle_export(
      handle, ExportAccess::Read,
      [&]() -> FfiOutcome {
        if (out_handle == nullptr) return invalid_argument("output pointer is null");
        // Storing a uint64_t through a misaligned address is undefined behaviour. With an
        // alignment of 8, address 16 passes and address 12 is refused.
        if (reinterpret_cast<uintptr_t>(out_handle) % alignof(uint64_t) != 0)
          return invalid_argument("output pointer is misaligned");
        return Ok{};
      },
      [&](ResolvedHandle& resolved) -> FfiOutcome {
        QE_TRY(Store * store, store_of_handle(resolved));
        auto frozen = freeze_store_snapshot_view(*store);
        if (!frozen.ok()) return Err(map_store_error_to_status(frozen.error()));
        std::shared_ptr<Store> view = std::move(frozen).value();
        // The identity has to be read before the next step, which moves the view away and leaves
        // this pointer unfit for use.
        std::optional<EpochIdentity> identity = read_stamped_epoch_identity(*view);
        // If registration fails, the function returns here and the caller's handle variable keeps
        // its old value.
        QE_TRY(uint64_t view_handle, register_handle(std::move(view), identity));
        *out_handle = view_handle;
        return Ok{};
      });
}
