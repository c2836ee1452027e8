// qe_purge and qe_await_physical_purge: admitting a physical purge and
// carrying it out. The admission's token is kept in the handle's purge-token
// registry until an await with it succeeds.
#include <cstdint>
#include <vector>

#include "export_envelope.h"
#include "handle_registry.h"
#include "higher_error_status.h"
#include "id_word_pairs.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/physical_purge.h"
#include "store/purge_admission.h"
#include "store/store.h"
#include "store/write_document.h"

namespace qe {
namespace {

// These four match the asserted sizes of the purge records in qe.h.
constexpr uint32_t kPurgeRequestPrefix = 24;
constexpr uint32_t kPurgeResultPrefix = 40;
constexpr uint32_t kAwaitRequestPrefix = 16;
constexpr uint32_t kAwaitResultPrefix = 40;
constexpr const char* kRegistryPoisoned = "purge-token registry mutex is poisoned";


}  // namespace
}  // namespace qe

using namespace qe;

// Admits the purge first and then files the admission under its token, which is how the later
// await finds it. An admission with nothing to purge is filed too, so awaiting its token is valid.
extern "C" QE_API qe_status qe_purge(uint64_t handle, const qe_purge_request* request, qe_purge_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kPurgeRequestPrefix));
    QE_TRY_VOID(check_result_record(result, kPurgeResultPrefix));
    // The ids are copied into an owned vector before the store is reached; the error given here is
    // the one an empty batch returns.
    QE_TRY(std::vector<DocId> ids, copy_id_word_pairs(request->doc_ids, request->doc_id_count,
                                                      FfiError("purge id batch is empty", QE_ERR_EMPTY_BATCH)));
    QE_TRY(Store * store, store_of_handle(resolved));
    auto admitted = admit_purge_request(*store, ids);
    if (!admitted.ok()) return Err(map_purge_error_to_status(admitted.error()));
    const PurgeAdmission& admission = admitted.value();
    {
      // The registry has its own mutex, held only for the insertion. A token already present has
      // its admission overwritten.
      PurgeTokenRegistry& registry = *resolved.purge_tokens;
      PoisonGuard guard(registry.mutex);
      if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
      registry.tokens.insert_or_assign(admission.token, admission);
    }
    // The result is filled only after every step has succeeded, so a failed call leaves these
    // fields as they were. abi_size keeps the caller's value.
    result->abi_reserved = 0;
    result->purge_token = admission.token;
    result->generation = admission.generation;
    result->unmatched_count = admission.unmatched.size();
    result->nothing_to_purge = admission.nothing_to_purge ? 1 : 0;
    result->reserved = 0;
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_await_physical_purge(uint64_t handle, const qe_await_physical_purge_request* request,
                                                    qe_await_physical_purge_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kAwaitRequestPrefix));
    QE_TRY_VOID(check_result_record(result, kAwaitResultPrefix));
    PurgeTokenRegistry& registry = *resolved.purge_tokens;
    // The admission is copied out so that the registry mutex is not held while files are
    // rewritten. The token stays registered meanwhile.
    PurgeAdmission admission;
    {
      PoisonGuard guard(registry.mutex);
      if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
      const auto found = registry.tokens.find(request->purge_token);
      if (found == registry.tokens.end()) return invalid_argument("purge token is unknown for this handle");
      admission = found->second;
    }
    // A failure from here to the erase below returns with the token still registered, which is
    // what makes a repeated call possible.
    QE_TRY(Store * store, store_of_handle(resolved));
    auto purged = await_physical_purge(*store, admission);
    if (!purged.ok()) return Err(map_purge_error_to_status(purged.error()));
    {
      PoisonGuard guard(registry.mutex);
      if (guard.poisoned()) return ffi_err(kRegistryPoisoned, QE_ERR_SYNCHRONIZATION);
      // Erases by token rather than through the iterator found earlier, because the mutex was
      // released in between and the map may have changed.
      registry.tokens.erase(request->purge_token);
    }
    const PurgeOutcome& outcome = purged.value();
    result->abi_reserved = 0;
    result->generation = outcome.generation;
    result->rewritten_segments = outcome.rewritten_segments;
    result->unmatched_count = outcome.unmatched.size();
    result->purged = outcome.purged ? 1 : 0;
    // Needs both conditions: 0 rewritten segments with purged true gives 0, because the purge did
    // run even though no sealed file was replaced; 0 segments with purged false gives 1.
    result->nothing_to_purge = outcome.rewritten_segments == 0 && !outcome.purged ? 1 : 0;
    return Ok{};
  });
}
