// The epoch exports: qe_epoch_identity (no store), qe_epoch_current (a read),
// qe_epoch_switch_alias and qe_epoch_drop (writers).
#include "epoch/epoch_alias_switch.h"
#include "epoch/epoch_drop.h"
#include "epoch_request.h"
#include "export_envelope.h"
#include "handle_registry.h"
#include "higher_error_status.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"

namespace qe {
namespace {

constexpr uint32_t kIdentityResultPrefix = 24;
constexpr uint32_t kSwitchResultPrefix = 56;
constexpr uint32_t kDropResultPrefix = 32;

}  // namespace
}  // namespace qe

using namespace qe;

// Computes an identity from the declaration alone, with no handle, so its outcome is recorded
// process-wide. Switching and dropping derive their identity through the same function, so a host
// can compare this result with qe_epoch_current to learn whether a store carries a given
// declaration.
extern "C" QE_API qe_status qe_epoch_identity(const qe_epoch_request* epoch, qe_epoch_identity_result* result) {
  return run_global_export([&]() -> FfiOutcome {
    QE_TRY_VOID(check_output_record(result, kIdentityResultPrefix));
    QE_TRY(DeclaredEpoch declared, decode_epoch_request(epoch));
    const EpochIdentity identity = epoch_identity_of_declaration(declared);
    result->abi_reserved = 0;
    result->embedding = identity.embedding;
    result->tokenizer = identity.tokenizer;
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_epoch_current(uint64_t handle, qe_epoch_identity_result* result) {
  // The output record is checked before the handle.
  const auto checks = [&] { return check_output_record(result, kIdentityResultPrefix); };
  return run_checked_handle_export(handle, ExportAccess::Read, checks, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY(Store * store, store_of_handle(resolved));
    const std::optional<EpochIdentity> stamped = read_stamped_epoch_identity(*store);
    // A store without a stamp gets its own status, so a host cannot mistake a zeroed result for a
    // real identity.
    if (!stamped) return ffi_err("store carries no stamped epoch identity", QE_ERR_EPOCH_UNSTAMPED);
    result->abi_reserved = 0;
    result->embedding = stamped->embedding;
    result->tokenizer = stamped->tokenizer;
    return Ok{};
  });
}

// The epoch is decoded before the result record is checked, the reverse of qe_epoch_identity; when
// both are bad, the epoch error is the one reported. Both checks come before the store is touched.
extern "C" QE_API qe_status qe_epoch_switch_alias(uint64_t handle, const qe_epoch_request* epoch,
                                                  qe_epoch_switch_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY(DeclaredEpoch declared, decode_epoch_request(epoch));
    QE_TRY_VOID(check_output_record(result, kSwitchResultPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    auto switched = switch_epoch_alias(*store, epoch_identity_of_declaration(declared));
    if (!switched.ok()) return Err(map_epoch_switch_error_to_status(switched.error()));
    const EpochSwitchOutcome& o = switched.value();
    result->abi_reserved = 0;
    result->generation = o.generation;
    result->previous_embedding = o.previous.embedding;
    result->previous_tokenizer = o.previous.tokenizer;
    result->target_embedding = o.target.embedding;
    result->target_tokenizer = o.target.tokenizer;
    // The call can succeed with 0 here, so a host that needs to know whether the alias moved must
    // read this field and not just the status.
    result->switched = o.switched ? 1 : 0;
    // Written as zero so that the host does not read back its own old memory.
    result->reserved = 0;
    return Ok{};
  });
}

// Takes the same request as the switch and needs all of it to be valid, including the tokenizer
// profile.
extern "C" QE_API qe_status qe_epoch_drop(uint64_t handle, const qe_epoch_request* epoch,
                                          qe_epoch_drop_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY(DeclaredEpoch declared, decode_epoch_request(epoch));
    QE_TRY_VOID(check_output_record(result, kDropResultPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    // Only the embedding half of the identity selects what is dropped; the tokenizer half is not
    // passed on.
    auto dropped = drop_embedding_epoch(*store, epoch_identity_of_declaration(declared).embedding);
    // Drop errors share the switch's error type mapping, so a change to that mapping affects both
    // exports.
    if (!dropped.ok()) return Err(map_epoch_switch_error_to_status(dropped.error()));
    result->abi_reserved = 0;
    result->generation = dropped.value().generation;
    // The number of removed segments, taken from the list the drop returns; an empty list gives 0
    // with a successful status.
    result->removed_segments = dropped.value().removed.size();
    result->removed_bytes = dropped.value().removed_bytes;
    return Ok{};
  });
}
