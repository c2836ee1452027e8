// The document-writing exports: qe_upsert, qe_upsert_conditional and
// qe_ingest. Each holds the handle's writer mutex from before the first
// record check until the result is written; the store-level serialization
// is the write path's.
#include <cstring>

#include "export_envelope.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"
#include "store/upsert.h"
#include "write_requests.h"

namespace qe {
namespace {

// Carries documents from C request records to the store's upsert path. The three exports check
// their records, decode the documents and meet in run_write, which stamps the batch with the
// identity declared on the handle and writes the result only on success. A failure goes through
// report_write_error, which gets a conflict record from the conditional export and null from the
// other two.
FfiOutcome run_write(ResolvedHandle& resolved, Store& store, std::vector<WriteDocument> documents,
                     qe_write_result* result, qe_revision_conflict* conflict) {
  WriteRequest request;
  request.stamp = resolved.declared_identity;
  request.documents = std::move(documents);
  auto written = upsert_documents(store, std::move(request));
  if (!written.ok()) return Err(report_write_error(written.error(), conflict));
  write_result_record(result, written.value().last_seq, written.value().generation);
  return Ok{};
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_upsert(uint64_t handle, const qe_upsert_request* request, qe_write_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kWriteRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kWriteResultPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    // Decoding depends on the store's schema and on whether the namespace is record-only, so the
    // store must be resolved first.
    QE_TRY(std::vector<WriteDocument> documents,
           decode_upsert_documents(*request, resolved.record_only, store->schema));
    return run_write(resolved, *store, std::move(documents), result, nullptr);
  });
}

extern "C" QE_API qe_status qe_ingest(uint64_t handle, const qe_ingest_request* request, qe_write_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    // Tested ahead of the records, so a record-only handle gets QE_ERR_NO_VECTOR_SPACE even when
    // the request pointer is null.
    if (resolved.record_only) return ffi_err("record-only namespace has no vector space", QE_ERR_NO_VECTOR_SPACE);
    QE_TRY_VOID(check_request_record(request, kWriteRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kWriteResultPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    QE_TRY(std::vector<WriteDocument> documents, decode_ingest_documents(*request));
    return run_write(resolved, *store, std::move(documents), result, nullptr);
  });
}

extern "C" QE_API qe_status qe_upsert_conditional(uint64_t handle, const qe_upsert_conditional_request* request,
                                                  qe_write_result* result, qe_revision_conflict* conflict) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kConditionalRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kWriteResultPrefix));
    QE_TRY_VOID(check_output_record(conflict, kRevisionConflictPrefix));
    // The first four bytes are kept and the rest of the prefix is zeroed before anything else can
    // fail. A call that then ends for another reason, such as a document that does not decode,
    // leaves no conflict from an earlier call for the host to misread.
    std::memset(reinterpret_cast<uint8_t*>(conflict) + 4, 0, kRevisionConflictPrefix - 4);
    // The embedded upsert record has its own head, which must be checked before its document count
    // and documents are read.
    QE_TRY_VOID(check_record_head(&request->upsert, kWriteRequestPrefix));
    QE_TRY(std::vector<RevisionCondition> conditions,
           decode_revision_conditions(request->conditions, request->condition_count, request->upsert.document_count));
    QE_TRY(Store * store, store_of_handle(resolved));
    QE_TRY(std::vector<WriteDocument> documents,
           decode_upsert_documents(request->upsert, resolved.record_only, store->schema));
    // Conditions belong to documents by position: condition 0 guards document 0. They are attached
    // after decoding because decode_upsert_documents is not given them. The double bound keeps the
    // index inside both vectors, and a document beyond the last condition would keep the one it
    // was decoded with.
    for (size_t i = 0; i < documents.size() && i < conditions.size(); ++i) documents[i].condition = conditions[i];
    return run_write(resolved, *store, std::move(documents), result, conflict);
  });
}
