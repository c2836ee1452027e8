// qe_seal: turns the rows written since the last seal into a segment file.
#include <memory>

#include "cancel_registry.h"
#include "export_envelope.h"
#include "handle_registry.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/seal.h"
#include "store/store.h"
#include "store_error_status.h"

namespace qe {
namespace {

// Runs sealing as one mutating call inside the handle envelope: both records are checked, then the
// optional cancel token and the store are resolved, and the active segment is sealed. The result
// fields are assigned only after sealing has succeeded.
constexpr uint32_t kSealRequestPrefix = 16;
constexpr uint32_t kSealResultPrefix = 16;

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_seal(uint64_t handle, const qe_seal_request* request, qe_seal_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kSealRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kSealResultPrefix));
    CancelStateRef cancel;
    // Token 0 asks for no cancellation and leaves the reference default-constructed. Any other
    // value must resolve, or the call ends before sealing starts.
    if (request->cancel_token != 0) {
      QE_TRY(CancelStateRef resolved_token, resolve_cancel_token(request->cancel_token));
      cancel = std::move(resolved_token);
    }
    QE_TRY(Store * store, store_of_handle(resolved));
    auto sealed = seal_active_segment(*store, cancel, *store->file_system);
    if (!sealed.ok()) return Err(map_store_error_to_status(sealed.error()));
    result->abi_reserved = 0;
    result->generation = sealed.value();
    return Ok{};
  });
}
