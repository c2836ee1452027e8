// qe_search and qe_search_filtered.
#include <optional>

#include "export_envelope.h"
#include "filter_record.h"
#include "higher_error_status.h"
#include "qe.h"
#include "query/filtered_vector_search.h"
#include "query/vector_query.h"
#include "read_documents.h"
#include "record_checks.h"
#include "search_request.h"
#include "store/store.h"

using namespace qe;

// Runs vector queries for the host, one export plain and one narrowed by a filter. Both decode the
// request into a DecodedSearch, run it on the handle's store and pass the outcome to
// write_search_result. The plain search works inside the handle envelope, so the handle and its
// record-only test come before the records. The filtered one checks and decodes its request first
// and resolves the handle itself, so it also records its errors and catches exceptions itself.
extern "C" QE_API qe_status qe_search(uint64_t handle, const qe_search_request* request, qe_search_result* result) {
  return run_handle_export(handle, ExportAccess::Read, [&](ResolvedHandle& resolved) -> FfiOutcome {
    if (resolved.record_only) return ffi_err("record-only namespace has no vector space", QE_ERR_NO_VECTOR_SPACE);
    QE_TRY_VOID(check_request_record(request, kSearchRequestPrefix));
    QE_TRY_VOID(check_and_clear_result_record(result, kSearchResultPrefix));
    QE_TRY_VOID(check_search_k(request->k));
    QE_TRY(DecodedSearch search, decode_search_request(*request));
    QE_TRY(Store * store, store_of_handle(resolved));
    auto outcome = run_vector_query(*store, search.vector, nullptr, search.k, search.options, std::move(search.deadline));
    if (!outcome.ok()) return Err(map_query_error_to_status(outcome.error()));
    return write_search_result(outcome.value(), result);
  });
}

namespace {

constexpr uint32_t kFilteredSearchRequestPrefix = 112;

// The records are checked before the handle is resolved.
FfiOutcome check_filtered_records(const qe_search_filtered_request* request, qe_search_result* result) {
  QE_TRY_VOID(check_request_record(request, kFilteredSearchRequestPrefix));
  // The embedded search record has a head of its own, which the check of the outer record does not
  // stand in for; k and the vector fields are read from it later.
  QE_TRY_VOID(check_record_head(&request->search, kSearchRequestPrefix));
  QE_TRY_VOID(check_and_clear_result_record(result, kSearchResultPrefix));
  if (request->filter == nullptr) return invalid_argument("filtered search requires a non-null filter");
  return check_search_k(request->search.k);
}

FfiOutcome search_filtered(uint64_t handle, const qe_search_filtered_request* request, qe_search_result* result) {
  QE_TRY_VOID(check_filtered_records(request, result));
  QE_TRY(DecodedSearch search, decode_search_request(request->search));
  QE_TRY(ResolvedHandle resolved, resolve_handle(handle));
  if (resolved.record_only) return ffi_err("record-only namespace has no vector space", QE_ERR_NO_VECTOR_SPACE);
  QE_TRY(Store * store, store_of_handle(resolved));
  // Decoding the filter needs the columns of the store's schema, so it has to wait until the
  // handle has yielded the store.
  QE_TRY(std::optional<FilterExpr> filter, decode_filter_record(request->filter, store->schema.columns()));
  if (!filter) return invalid_argument("filtered search requires a non-null filter");
  QueryDeadline deadline = std::move(search.deadline);
  // The request was decoded before the store was known, so a deadline that sets a limit is moved
  // to the store's clock here. One without a limit goes on unchanged.
  if (deadline.has_deadline()) deadline = replace_deadline_clock(std::move(deadline), store->clock);
  auto outcome = run_filtered_vector_search(*store, search.vector, *filter, search.k, search.options, deadline);
  if (!outcome.ok()) return Err(map_vector_plan_error_to_status(outcome.error()));
  return write_search_result(outcome.value(), result);
}

}  // namespace

extern "C" QE_API qe_status qe_search_filtered(uint64_t handle, const qe_search_filtered_request* request,
                                               qe_search_result* result) {
  // No C++ exception may cross the C boundary, and this export has no envelope around it.
  try {
    return record_last_error(true, handle, search_filtered(handle, request, result));
  } catch (...) {
    record_caught_fault(true, handle, describe_current_exception());
    return QE_ERR_PANIC;
  }
}
