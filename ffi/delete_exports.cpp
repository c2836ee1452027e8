// The delete-by-id exports: qe_delete and qe_delete_conditional.
#include <cstring>
#include <vector>

#include "export_envelope.h"
#include "id_word_pairs.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/deletes.h"
#include "store/store.h"
#include "write_requests.h"

namespace qe {

// These lengths are in bytes; qe_delete_conditional also uses the conflict length to work out how
// much to clear.
constexpr uint32_t kDeleteRequestPrefix = 24;
constexpr uint32_t kConditionalDeleteRequestPrefix = 48;
constexpr uint32_t kDeleteResultPrefix = 24;
constexpr uint32_t kDeleteConflictPrefix = 56;

namespace {

// The ids of a delete request, copied out of caller memory.
FfiResult<std::vector<DocId>> decode_delete_request(const void* ids, uint64_t id_count) {
  return copy_id_word_pairs(ids, id_count, FfiError("delete batch is empty", QE_ERR_EMPTY_BATCH));
}

}  // namespace
}  // namespace qe

using namespace qe;

// Unlike qe_count, the records are checked inside the body, after the handle is resolved and its
// writer mutex taken. A busy handle therefore gives QE_ERR_BUSY even when the request is bad as
// well.
extern "C" QE_API qe_status qe_delete(uint64_t handle, const qe_delete_request* request, qe_write_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kDeleteRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kDeleteResultPrefix));
    QE_TRY(std::vector<DocId> ids, decode_delete_request(request->ids, request->id_count));
    QE_TRY(Store * store, store_of_handle(resolved));
    // The empty condition list makes this the unconditional form of the call that
    // qe_delete_conditional also uses.
    auto deleted = delete_documents(*store, ids, {});
    // This export has no conflict record to fill, hence the null.
    if (!deleted.ok()) return Err(report_write_error(deleted.error(), nullptr));
    write_result_record(result, deleted.value().last_seq, deleted.value().generation);
    return Ok{};
  });
}

extern "C" QE_API qe_status qe_delete_conditional(uint64_t handle, const qe_delete_conditional_request* request,
                                                  qe_write_result* result, qe_revision_conflict* conflict) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kConditionalDeleteRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kDeleteResultPrefix));
    QE_TRY_VOID(check_output_record(conflict, kDeleteConflictPrefix));
    // Clears bytes 4 to 55 and keeps the first 4 as the caller set them. It runs before the
    // remaining checks, so a failure in one of those does not leave an earlier call's conflict in
    // the record.
    std::memset(reinterpret_cast<uint8_t*>(conflict) + 4, 0, kDeleteConflictPrefix - 4);
    QE_TRY_VOID(check_record_head(&request->delete_request, kDeleteRequestPrefix));
    // Decoded ahead of the ids, so when both lists are bad the caller sees the condition error.
    // The id count goes along as the number the conditions belong to.
    QE_TRY(std::vector<RevisionCondition> conditions,
           decode_revision_conditions(request->conditions, request->condition_count, request->delete_request.id_count));
    QE_TRY(std::vector<DocId> ids, decode_delete_request(request->delete_request.ids, request->delete_request.id_count));
    QE_TRY(Store * store, store_of_handle(resolved));
    auto deleted = delete_documents(*store, ids, conditions);
    // Ids and conditions are both local copies by now, so the delete does not depend on the
    // caller's arrays.
    if (!deleted.ok()) return Err(report_write_error(deleted.error(), conflict));
    write_result_record(result, deleted.value().last_seq, deleted.value().generation);
    return Ok{};
  });
}
