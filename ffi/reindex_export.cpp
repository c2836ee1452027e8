// qe_reindex_text: rebuilds every sealed segment's postings with the store's
// current tokenizer.
#include "export_envelope.h"
#include "handle_registry.h"
#include "opened_store.h"
#include "qe.h"
#include "record_checks.h"
#include "store/store.h"
#include "store_error_status.h"
#include "tier/text_reindex.h"

namespace qe {
namespace {

constexpr uint32_t kReindexResultPrefix = 16;

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_reindex_text(uint64_t handle, qe_reindex_result* result) {
  return run_handle_export(handle, ExportAccess::Mutating, [&](ResolvedHandle& resolved) -> FfiOutcome {
    // The output record is checked before the rebuild starts, so a bad pointer is refused without
    // any work done on the store.
    QE_TRY_VOID(check_output_record(result, kReindexResultPrefix));
    QE_TRY(Store * store, store_of_handle(resolved));
    auto generation = reindex_store_text(*store);
    // Returning here skips the writes below: the result fields are filled in only once the rebuild
    // has succeeded and there is a generation to report.
    if (!generation.ok()) return Err(map_store_error_to_status(generation.error()));
    result->abi_reserved = 0;
    result->manifest_generation = generation.value();
    return Ok{};
  });
}
