// qe_delete_where: deletes every live document matching a filter and removes
// it physically before returning.
#include <optional>

#include "export_envelope.h"
#include "filter_record.h"
#include "higher_error_status.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"
#include "tier/delete_where.h"

namespace qe {

constexpr uint32_t kDeleteWhereRequestPrefix = 16;
constexpr uint32_t kDeleteWhereResultPrefix = 24;

// The message is the filtered delete's own text; the status is the one the
// nested error converts to.
FfiError map_delete_where_error_to_status(const DeleteWhereError& error) {
  std::string message = error.message();
  // Stays in place for a Filter error, which has no nested error converted here. The other kinds
  // replace it: a Purge failure keeps the outer message but takes the status that
  // map_purge_error_to_status gives its source.
  uint32_t status = QE_ERR_INVALID_ARGUMENT;
  using Kind = DeleteWhereError::Kind;
  switch (error.kind()) {
    case Kind::Filter:
      break;
    case Kind::Match:
      status = map_query_error_to_status(*error.as<DeleteWhereError::Match>()->source).status();
      break;
    case Kind::Delete:
      status = map_ingest_error_to_status(*error.as<DeleteWhereError::Delete>()->source).status();
      break;
    case Kind::Purge:
      status = map_purge_error_to_status(*error.as<DeleteWhereError::Purge>()->source).status();
      break;
  }
  return FfiError(std::move(message), status);
}

}  // namespace qe

using namespace qe;

// The writer mutex is held for the whole body, so another mutating export on the same handle gets
// QE_ERR_BUSY until both the matching and the removal are done.
extern "C" QE_API qe_status qe_delete_where(uint64_t handle, const qe_delete_where_request* request,
                                            qe_delete_where_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kDeleteWhereRequestPrefix));
    QE_TRY_VOID(check_output_record(result, kDeleteWhereResultPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    // Needs the store's columns, so the store must be looked up first.
    QE_TRY(std::optional<FilterExpr> filter, decode_filter_record(request->filter, store->schema.columns()));
    // An absent filter is legal for qe_count and decodes to an empty optional. Here it is refused,
    // so that a forgotten filter cannot be taken as a request to delete every document.
    if (!filter) return invalid_argument("delete_where requires a non-null filter");
    auto deleted = delete_matching_documents(*store, *filter);
    if (!deleted.ok()) return Err(map_delete_where_error_to_status(deleted.error()));
    result->abi_reserved = 0;
    // The delete returns a collection of what it removed; only its size is handed to the host.
    result->deleted_count = deleted.value().deleted.size();
    result->generation = deleted.value().generation;
    return Ok{};
  });
}
