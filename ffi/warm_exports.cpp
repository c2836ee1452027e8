// qe_warm_lexical: builds the lexical index cache and its vocabulary for the
// handle's current read view.
#include "cancel_registry.h"
#include "export_envelope.h"
#include "higher_error_status.h"
#include "qe.h"
#include "query/lexical_warming.h"
#include "read_documents.h"
#include "record_checks.h"
#include "store/store.h"

namespace qe {
namespace {

// Builds the lexical caches on request and answers by status alone, as there is no result record.
// The interruption options are decoded first, so a token or deadline that fails to decode ends the
// call before warming starts.
constexpr uint32_t kWarmLexicalRequestPrefix = 24;

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_warm_lexical(uint64_t handle, const qe_warm_lexical_request* request) {
  return run_handle_export(handle, ExportAccess::Read, [&](ResolvedHandle& resolved) -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kWarmLexicalRequestPrefix));
    // The local copy makes the token and the deadline come from one reading of the host's record.
    const qe_warm_lexical_request r = *request;
    QE_TRY(QueryDeadline deadline, decode_query_interruption_options(r.cancel_token, r.deadline_ns));
    QE_TRY(Store * store, store_of_handle(resolved));
    auto warmed = warm_lexical_caches(*store, std::move(deadline));
    if (!warmed.ok()) return Err(map_lexical_search_error_to_status(warmed.error()));
    return Ok{};
  });
}
