// qe_get: documents by id.
#include <new>
#include <vector>

#include "export_envelope.h"
#include "id_word_pairs.h"
#include "qe.h"
#include "query/get_documents.h"
#include "read_documents.h"
#include "record_checks.h"
#include "store/write_document.h"
#include "store_error_status.h"
#include "sys/bytes.h"

namespace qe {
namespace {

constexpr uint32_t kGetRequestPrefix = 40;
constexpr uint32_t kGetResultPrefix = 40;

}  // namespace
}  // namespace qe

using namespace qe;

// The checks and the body share include: the checks decode it from the request flags and the body
// then adjusts it to the store, so the checks have to run first.
extern "C" QE_API qe_status qe_get(uint64_t handle, const qe_get_request* request, qe_get_result* result) {
  uint8_t include = 0;
  auto checks = [&]() -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kGetRequestPrefix));
    // Clears the result before the ids are checked, so a refused id list leaves no stale result
    // fields.
    QE_TRY_VOID(check_and_clear_result_record(result, kGetResultPrefix));
    QE_TRY_VOID(check_id_word_pairs(request->ids, request->id_count,
                                    FfiError("get id_count must be nonzero", QE_ERR_INVALID_ARGUMENT)));
    QE_TRY(include, decode_include_flags(request->include_vector, request->include_text, request->include_metadata,
                                         request->include_attributes));
    return Ok{};
  };
  return run_checked_handle_export(handle, ExportAccess::Read, checks, [&](ResolvedHandle& resolved) -> FfiOutcome {
    include = include_for_store(include, resolved);
    QE_TRY(Store * store, store_of_handle(resolved));
    std::vector<DocId> ids;
    std::vector<std::array<uint8_t, 16>> requested;
    try {
      ids.reserve(request->id_count);
      requested.reserve(request->id_count);
    } catch (const std::bad_alloc&) {
      return ffi_err("get document-id allocation failed", QE_ERR_OUT_OF_MEMORY);
    }
    for (uint64_t i = 0; i < request->id_count; ++i) {
      // Each id takes two words, high half first: id 3 is words 6 and 7.
      const uint64_t high = request->ids[2 * i], low = request->ids[2 * i + 1];
      ids.push_back(doc_id_from_halves(high, low));
      std::array<uint8_t, 16> c{};
      store_u64(c.data(), high);
      store_u64(c.data() + 8, low);
      requested.push_back(c);
    }
    auto got = get_documents(*store, ids, include);
    if (!got.ok()) return Err(map_store_error_to_status(got.error()));
    std::vector<GetDocument> documents;
    documents.reserve(ids.size());
    // An id without a document gets an empty GetDocument, so position i still answers id i and
    // document_count equals the number of ids asked for, missing ones included.
    for (auto& entry : got.value().entries)
      documents.push_back(entry ? to_get_document(std::move(*entry)) : GetDocument{});
    QE_TRY(GetArena arena, build_get_result_arena(requested, documents));
    // Written only after the last step that can fail, so the caller never sees a half-filled
    // result. Two different generations are stored: the arena's in abi_reserved, and the one from
    // get_documents in generation.
    result->abi_reserved = arena.generation;
    result->documents = static_cast<const qe_get_document*>(arena.address);
    result->document_count = ids.size();
    result->missing_count = arena.missing_count;
    result->generation = got.value().generation;
    return Ok{};
  });
}
