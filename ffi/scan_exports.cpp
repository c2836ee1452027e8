// qe_scan and qe_scan_ordered: one page of documents and the cursor of the
// next one.
#include <cstring>
#include <optional>
#include <vector>

#include "cancel_registry.h"
#include "export_envelope.h"
#include "filter_record.h"
#include "higher_error_status.h"
#include "qe.h"
#include "query/document_scan.h"
#include "read_documents.h"
#include "record_checks.h"
#include "store/store.h"

namespace qe {
namespace {

// Byte lengths of the record prefixes that the checks below are given. An ordered request embeds a
// plain scan request, and each of the two is checked against its own length.
constexpr uint32_t kScanRequestPrefix = 112;
constexpr uint32_t kOrderedScanRequestPrefix = 136;
constexpr uint32_t kScanResultPrefix = 64;

// Lets one decoder serve both the request's order and the cursor's, while each error names the
// field the host has to correct.
struct OrderMessages {
  const char* out_of_range;
  const char* attribute_not_zero;
};
constexpr OrderMessages kRequestOrder{"scan order discriminant is out of range",
                                      "scan order_attribute_id must be zero unless the order is 3 or 4"};
constexpr OrderMessages kCursorOrder{"scan cursor_order discriminant is out of range",
                                     "scan cursor_order_attribute_id must be zero unless cursor_order is 3 or 4"};

// Turns an order code and attribute id into a ScanOrder. Codes 0 to 2 are storage, timestamp
// ascending and timestamp descending, and need attribute 0; codes 3 and 4 are an attribute
// ascending and descending. Code 4 with attribute 7 gives attribute 7, descending.
FfiResult<ScanOrder> decode_scan_order(uint32_t code, uint32_t attribute, const OrderMessages& messages) {
  if (code > 4) return invalid_argument(messages.out_of_range);
  if (code <= 2) {
    if (attribute != 0) return invalid_argument(messages.attribute_not_zero);
    // Indexed by the code itself, so the entries must stay in the order of codes 0, 1 and 2.
    static constexpr ScanOrder::Kind kinds[] = {ScanOrder::Kind::Storage, ScanOrder::Kind::TimestampAscending,
                                                ScanOrder::Kind::TimestampDescending};
    return ScanOrder{kinds[code], 0, ScanDirection::Ascending};
  }
  return ScanOrder{ScanOrder::Kind::Attribute, attribute,
                   code == 3 ? ScanDirection::Ascending : ScanDirection::Descending};
}

bool all_zero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Returns no cursor for a first page, or the position to resume from. The given order is stored in
// the cursor, so the scan receives the cursor's order separately from the request's own.
FfiResult<std::optional<ScanCursor>> decode_scan_cursor(const qe_scan_request& r, const ScanOrder& order) {
  // Generation 0 marks a first page. The other cursor fields must then be zero too, so a host that
  // fills in a position but forgets the generation gets an error rather than the first page again.
  if (r.cursor_generation == 0) {
    if (!all_zero(r.cursor_segment_id, 16) || r.cursor_start != 0 || r.cursor_phase != 0)
      return invalid_argument("scan start cursor fields must be zero when cursor_generation is zero");
    return std::optional<ScanCursor>();
  }
  ScanCursor cursor;
  cursor.order = order;
  cursor.generation = r.cursor_generation;
  cursor.start = r.cursor_start;
  if (r.cursor_phase == 0) {
    cursor.phase = ScanPhase::Sealed;
    std::memcpy(cursor.segment_id.bytes.data(), r.cursor_segment_id, 16);
  } else if (r.cursor_phase == 1) {
    // An active-phase position is given by cursor_start alone, so a segment id beside it is
    // contradictory and refused. A sealed position takes its 16 id bytes as they are, without a
    // check here.
    if (!all_zero(r.cursor_segment_id, 16)) return invalid_argument("active scan cursor segment id must be zero");
    cursor.phase = ScanPhase::Active;
  } else {
    return invalid_argument("scan cursor_phase discriminant is out of range");
  }
  return std::optional<ScanCursor>(cursor);
}

FfiOutcome check_scan_result(qe_scan_result* result) {
  QE_TRY_VOID(check_output_record(result, kScanResultPrefix));
  std::memset(reinterpret_cast<uint8_t*>(result) + 4, 0, 56);
  return Ok{};
}

// Puts a page of documents into a registered arena and consumes them. It reuses the get-result
// builder, which is why run_scan_request can expose the arena as qe_get_document rows.
FfiResult<WordArena> build_scan_result_arena(std::vector<StoredDocument>&& documents) {
  if (documents.empty()) {
    // A page without documents still gets an arena, one word long and registered with length 0,
    // because qe_scan_result_free refuses a record whose address is 0.
    void* arena = allocate_word_arena(1);
    if (arena == nullptr) return ffi_err("empty scan result arena allocation failed", QE_ERR_OUT_OF_MEMORY);
    auto generation = register_result_allocation(arena, 1, 0);
    // The arena is not in the registry at this point, so it is freed directly instead of through
    // release_result_allocation.
    if (!generation.ok()) {
      free_word_arena(arena);
      return Err(std::move(generation).error());
    }
    return WordArena{arena, generation.value()};
  }
  std::vector<std::array<uint8_t, 16>> ids;
  std::vector<GetDocument> entries;
  // Both vectors reserve their full size up front, each in its own try so that the message tells
  // which allocation failed. The pushes below then do not regrow either vector.
  try {
    ids.reserve(documents.size());
  } catch (const std::bad_alloc&) {
    return ffi_err("scan document-id allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  try {
    entries.reserve(documents.size());
  } catch (const std::bad_alloc&) {
    return ffi_err("scan document allocation failed", QE_ERR_OUT_OF_MEMORY);
  }
  for (StoredDocument& d : documents) {
    // The id must be read before the next line moves the document away. Pushing to both vectors in
    // one pass keeps ids[i] and entries[i] about the same document.
    ids.push_back(doc_id_c_form(d.doc_id));
    entries.push_back(to_get_document(std::move(d)));
  }
  QE_TRY(GetArena arena, build_get_result_arena(ids, entries));
  // Each requested id was taken from a document in the same page, so a missing one is an internal
  // inconsistency. The arena is already registered by now and has to be released through the
  // registry before the error is returned.
  if (arena.missing_count != 0) {
    (void)release_result_allocation(reinterpret_cast<uintptr_t>(arena.address), ids.size(), arena.generation);
    return ffi_err("scan materialization produced a missing document", QE_ERR_INTERNAL);
  }
  return WordArena{arena.address, arena.generation};
}

// The request's checks that need no store, in the order callers see them:
// the order and cursor, the limit, the flags, the bounds and the deadline.
// The filter and the include set for the store wait for the handle.
FfiResult<ScanRequest> decode_scan_request(const qe_scan_request& r, const ScanOrder& order,
                                           std::optional<ScanCursor> cursor) {
  // Accepts 1 up to and including QE_MAX_DOCUMENT_SCAN_LIMIT. A limit of 0 is an error and does
  // not mean unlimited.
  if (r.limit == 0) return invalid_argument("scan limit must be nonzero");
  if (r.limit > QE_MAX_DOCUMENT_SCAN_LIMIT) return invalid_argument("scan limit exceeds MAX_DOCUMENT_SCAN_LIMIT");
  QE_TRY(uint8_t include,
         decode_include_flags(r.include_vector, r.include_text, r.include_metadata, r.include_attributes));
  QE_TRY(bool has_range, decode_zero_or_one_flag(r.has_timestamp_range, "has_timestamp_range"));
  // Bounds without the flag are refused instead of ignored; otherwise a host that forgot the flag
  // would get an unfiltered scan. With the flag set, 0 is accepted as a bound.
  if (!has_range && (r.timestamp_start != 0 || r.timestamp_end != 0))
    return invalid_argument("scan timestamp bounds require has_timestamp_range");
  QE_TRY(QueryDeadline deadline, decode_query_interruption_options(r.cancel_token, r.deadline_ns));
  ScanRequest request;
  if (has_range) request.time_range = TimeRange{r.timestamp_start, r.timestamp_end};
  request.deadline = std::move(deadline);
  request.cursor = cursor;
  request.order = order;
  request.limit = r.limit;
  request.include = include;
  return request;
}

// Finishes the request with what depends on the store, runs the scan and fills the result. The
// arena is built before any result field is written here, so a failure up to that point hands the
// host no pointer.
FfiOutcome run_scan_request(ResolvedHandle& resolved, const qe_scan_request& r, ScanRequest& request,
                            qe_scan_result* result) {
  QE_TRY(Store * store, store_of_handle(resolved));
  // Decoding the filter needs the columns of the store's schema, so it cannot be done among the
  // earlier checks.
  QE_TRY(request.filter, decode_filter_record(r.filter, store->schema.columns()));
  request.include = include_for_store(request.include, resolved);
  auto page = scan_documents(*store, request);
  if (!page.ok()) return Err(map_query_error_to_status(page.error()));
  // Taken before the documents are moved into the arena builder, after which their size could no
  // longer be relied on.
  const uint64_t count = page.value().documents.size();
  QE_TRY(WordArena arena, build_scan_result_arena(std::move(page.value().documents)));
  // The field named abi_reserved carries the allocation generation. The release function reads it
  // back from byte 4 and compares it with the registry entry.
  result->abi_reserved = arena.generation;
  result->rows = static_cast<const qe_get_document*>(arena.address);
  result->row_count = count;
  result->generation = page.value().generation;
  // Written in the form that decode_scan_cursor accepts: phase 1 for active, 0 for sealed, with a
  // segment id copied only for sealed, since an active cursor that comes back with a nonzero id is
  // refused.
  if (const auto& next = page.value().next_cursor) {
    result->has_next_cursor = 1;
    result->next_cursor_start = next->start;
    result->next_cursor_phase = next->phase == ScanPhase::Active ? 1 : 0;
    if (next->phase == ScanPhase::Sealed)
      std::memcpy(result->next_cursor_segment_id, next->segment_id.bytes.data(), 16);
  }
  return Ok{};
}

}  // namespace
}  // namespace qe

using namespace qe;

extern "C" QE_API qe_status qe_scan(uint64_t handle, const qe_scan_request* request, qe_scan_result* result) {
  // Declared outside both lambdas because checks fills it and the scan lambda then completes and
  // uses it.
  ScanRequest decoded;
  auto checks = [&]() -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kScanRequestPrefix));
    QE_TRY_VOID(check_scan_result(result));
    // Orders 3 and 4 need an attribute id, which this request has no field for. With them
    // excluded, 0 can be passed as the attribute below; a code above 4 still fails in
    // decode_scan_order.
    if (request->order == 3 || request->order == 4)
      return invalid_argument("attribute scan orders 3 and 4 require qe_scan_ordered");
    QE_TRY(ScanOrder order, decode_scan_order(request->order, 0, kRequestOrder));
    // A plain request has no separate cursor order, so its cursor is taken to have the same order
    // as the request.
    QE_TRY(std::optional<ScanCursor> cursor, decode_scan_cursor(*request, order));
    QE_TRY(decoded, decode_scan_request(*request, order, cursor));
    return Ok{};
  };
  return run_checked_handle_export(handle, ExportAccess::Read, checks, [&](ResolvedHandle& resolved) {
    return run_scan_request(resolved, *request, decoded, result);
  });
}

extern "C" QE_API qe_status qe_scan_ordered(uint64_t handle, const qe_scan_ordered_request* request,
                                            qe_scan_result* result) {
  ScanRequest decoded;
  auto checks = [&]() -> FfiOutcome {
    QE_TRY_VOID(check_request_record(request, kOrderedScanRequestPrefix));
    // The embedded scan record has a head of its own, checked before any of its fields are read.
    QE_TRY_VOID(check_record_head(&request->scan, kScanRequestPrefix));
    QE_TRY_VOID(check_scan_result(result));
    const qe_scan_request& scan = request->scan;
    QE_TRY(ScanOrder order, decode_scan_order(scan.order, request->order_attribute_id, kRequestOrder));
    ScanOrder cursor_order = order;
    // A continuing request states the order its cursor was made under, and it is decoded by the
    // same rules as the request's order. For example, cursor_order 3 with attribute 7 is accepted,
    // while cursor_order 1 with attribute 7 is refused. On a first page both fields must be zero.
    if (scan.cursor_generation != 0) {
      QE_TRY(cursor_order, decode_scan_order(request->cursor_order, request->cursor_order_attribute_id, kCursorOrder));
    } else if (request->cursor_order != 0 || request->cursor_order_attribute_id != 0) {
      return invalid_argument("scan cursor order fields must be zero when cursor_generation is zero");
    }
    // The cursor takes cursor_order while the request below takes order. The two are not compared
    // here, so a mismatch is passed on to the scan.
    QE_TRY(std::optional<ScanCursor> cursor, decode_scan_cursor(scan, cursor_order));
    QE_TRY(decoded, decode_scan_request(scan, order, cursor));
    return Ok{};
  };
  return run_checked_handle_export(handle, ExportAccess::Read, checks, [&](ResolvedHandle& resolved) {
    return run_scan_request(resolved, request->scan, decoded, result);
  });
}
