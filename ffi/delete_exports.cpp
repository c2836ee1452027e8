// The delete-by-id exports: qe_delete and qe_delete_conditional.
#include <cstring>
#include <vector>

#include "export_envelope.h"
#include "qe.h"
#include "record_checks.h"
#include "store/deletes.h"
#include "store/store.h"
#include "write_requests.h"

namespace qe {

constexpr uint32_t kDeleteRequestPrefix = 24;
constexpr uint32_t kConditionalDeleteRequestPrefix = 48;
constexpr uint32_t kDeleteResultPrefix = 24;
constexpr uint32_t kDeleteConflictPrefix = 56;
constexpr uint64_t kMaxIdCountForAddressSpace = (uint64_t{1} << 60) - 1;
constexpr uint64_t kMaxIdCountForSlice = (uint64_t{1} << 59) - 1;

// The ids of a delete request, copied out of caller memory (the high half of
// each id first).
FfiResult<std::vector<DocId>> decode_delete_request(const void* ids, uint64_t id_count) {
  if (id_count == 0) return ffi_err("delete batch is empty", QE_ERR_EMPTY_BATCH);
  if (id_count > kMaxIdCountForAddressSpace) return invalid_argument("element count overflows address space");
  if (id_count > kMaxIdCountForSlice) return invalid_argument(kOversizeInputMessage);
  if (ids == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  if (reinterpret_cast<uintptr_t>(ids) % 8 != 0) return invalid_argument("input buffer pointer is misaligned");
  const auto* words = static_cast<const uint64_t*>(ids);
  std::vector<DocId> out;
  out.reserve(id_count);
  for (uint64_t i = 0; i < id_count; ++i) out.push_back(doc_id_from_halves(words[2 * i], words[2 * i + 1]));
  return out;
}

namespace {

FfiResult<Store*> store_of(ResolvedHandle& resolved) {
  auto* store = dynamic_cast<Store*>(resolved.store.get());
  if (store == nullptr) return ffi_err("handle does not name an opened store", QE_ERR_INVALID_HANDLE);
  return store;
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_delete(uint64_t handle, const qe_delete_request* request, qe_write_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kDeleteRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kDeleteResultPrefix));
    QE_TRY(std::vector<DocId> ids, decode_delete_request(request->ids, request->id_count));
    QE_TRY(Store * store, store_of(resolved));
    auto deleted = delete_documents(*store, ids, {});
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
    std::memset(reinterpret_cast<uint8_t*>(conflict) + 4, 0, kDeleteConflictPrefix - 4);
    QE_TRY_VOID(check_record_head(&request->delete_request, kDeleteRequestPrefix));
    QE_TRY(std::vector<RevisionCondition> conditions,
           decode_revision_conditions(request->conditions, request->condition_count, request->delete_request.id_count));
    QE_TRY(std::vector<DocId> ids, decode_delete_request(request->delete_request.ids, request->delete_request.id_count));
    QE_TRY(Store * store, store_of(resolved));
    auto deleted = delete_documents(*store, ids, conditions);
    if (!deleted.ok()) return Err(report_write_error(deleted.error(), conflict));
    write_result_record(result, deleted.value().last_seq, deleted.value().generation);
    return Ok{};
  });
}
