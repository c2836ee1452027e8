/*
 * Turns the caller's flat arrays of C records into vectors the library owns, and turns a failed
 * write back into C records. Each decoder runs in the same order: scalar fields of the request,
 * then check_array on the array as a whole, then one reservation for the full count, then the
 * elements one by one. The first bad element ends the decoding with its error and the partly built
 * vector is dropped, so a batch is decoded whole or not at all. Output order is input order, which
 * lets condition i and document i be paired by index.
 */
#include "write_requests.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>

#include "higher_error_status.h"
#include "record_checks.h"
#include "segment/document_check.h"
#include "sys/bytes.h"
#include "sys/template_text.h"

namespace qe {
namespace {

// An f32 takes 4 bytes, so a dimension up to this bound can be multiplied by 4 without wrapping:
// 4611686018427387903 * 4 is 3 below UINT64_MAX.
constexpr uint64_t kMaxDimension = UINT64_MAX / 4;

bool aligned(const void* p, uintptr_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

// The array checks shared by documents, attributes and conditions: the byte
// size, then (for a non-empty array) the pointer.
FfiOutcome check_array(const void* pointer, uint64_t count, uint64_t stride, const char* empty_message,
                       uint32_t empty_status) {
  // The multiplication is checked because a wrapped size would pass the limit below: 2^61 elements
  // of 16 bytes come to 2^65, which wraps to 0.
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, stride, &bytes)) return invalid_argument("element count overflows address space");
  if (bytes > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (count == 0) {
    // A null empty_message means that an empty array is acceptable. The pointer is not looked at
    // then, so a null one with count 0 passes.
    if (empty_message != nullptr) return ffi_err(empty_message, empty_status);
    return Ok{};
  }
  if (pointer == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  // The decoders read the records in place through casts, and those hold 64-bit fields. Null has
  // to be refused before this test, since address 0 passes it.
  if (!aligned(pointer, 8)) return invalid_argument("input buffer pointer is misaligned");
  return Ok{};
}

// Reserves room for the whole count, so that the push_backs of a decoder, at most one per element,
// do not reallocate. Allocation exceptions become an error value here instead of travelling on
// towards the C caller.
template <class T>
FfiResult<std::vector<T>> reserve_list(uint64_t count, const char* failure) {
  std::vector<T> list;
  try {
    list.reserve(count);
  } catch (const std::bad_alloc&) {
    return ffi_err(failure, QE_ERR_OUT_OF_MEMORY);
  } catch (const std::length_error&) {
    return ffi_err(failure, QE_ERR_OUT_OF_MEMORY);
  }
  return list;
}

// Copies metadata as plain bytes, without the UTF-8 copy that text goes through. Length 0 gives an
// empty string whatever the pointer is.
FfiResult<std::string> copy_metadata(const uint8_t* pointer, uint64_t length) {
  if (length > kMaxInputBytes) return invalid_argument(kOversizeInputMessage);
  if (length == 0) return std::string();
  if (pointer == nullptr) return invalid_argument("nonempty input buffer pointer is null");
  try {
    return std::string(reinterpret_cast<const char*>(pointer), length);
  } catch (const std::bad_alloc&) {
    return invalid_argument("input copy allocation failed");
  } catch (const std::length_error&) {
    return invalid_argument("input copy allocation failed");
  }
}

// Length 0 yields no text at all, not an empty one, so a caller cannot tell the store the two
// apart; the pointer is ignored in that case.
FfiResult<std::optional<Bytes>> copy_text(const char* pointer, uint64_t length) {
  if (length == 0) return std::optional<Bytes>();
  QE_TRY(std::string text, copy_utf8_input_text(pointer, length, "document text"));
  return std::optional<Bytes>(Bytes(text.begin(), text.end()));
}

// Null values are checked but leave no entry, so the result can be shorter than count. They alone
// consult the schema here; any other value is passed on with the column id and type the caller
// gave.
FfiResult<std::vector<AttributeValue>> decode_attributes(const qe_attribute_value* attributes, uint64_t count,
                                                         const Schema& schema) {
  QE_TRY_VOID(check_array(attributes, count, kAttributeValueStride, nullptr, 0));
  QE_TRY(std::vector<AttributeValue> entries,
         reserve_list<AttributeValue>(count, "upsert attribute allocation failed"));
  // A few entries look for an earlier one with their id by walking the list;
  // a long list keeps the ids in a hash set instead, and takes the schema's
  // column places once a null value needs its column, so that it does not
  // walk the entries or the columns for every entry.
  constexpr uint64_t kWalkedEntries = 16;
  std::unordered_set<uint32_t> seen;
  std::optional<ColumnPlaces> places;
  for (uint64_t i = 0; i < count; ++i) {
    const qe_attribute_value& a = attributes[i];
    // The walk covers the caller's array, not the decoded entries, so a null value that left no
    // entry still counts as a duplicate. With 16 entries it costs at most 0 + 1 + ... + 15 = 120
    // comparisons. In the other branch, insert reports false in second when the id was already
    // there.
    const bool repeated = count <= kWalkedEntries
                              ? std::any_of(attributes, attributes + i,
                                            [&](const qe_attribute_value& e) { return e.column_id == a.column_id; })
                              : !seen.insert(a.column_id).second;
    if (repeated) return invalid_argument(fill_template("duplicate column {}", a.column_id));
    if (a.column_id == 0) return invalid_argument("attribute_id zero is reserved for ts");
    // Keeps the switch below complete without a default: values 0 to 6 each have a case.
    if (a.value_type > 6) return invalid_argument("attribute value_type discriminant is out of range");
    switch (a.value_type) {
      case 0: {
        // A null value is the same as an absent one, for a nullable column.
        const ColumnDefinition* column = nullptr;
        if (count <= kWalkedEntries) {
          column = find_column_definition_by_id(schema, a.column_id);
        } else {
          // Built at the first null value of a long list and kept for the later ones, so a list
          // without nulls does not pay for it.
          if (!places) places.emplace(schema);
          if (const std::optional<size_t> place = places->find(a.column_id)) column = &schema.columns()[*place];
        }
        if (column == nullptr) return invalid_argument(fill_template("unknown column {}", a.column_id));
        if (!column->nullable) return invalid_argument(fill_template("column {} is not nullable", a.column_id));
        break;
      }
      case 1: entries.push_back({a.column_id, TypedValue(uint64_t{a.u64_value})}); break;
      case 2: entries.push_back({a.column_id, TypedValue(int64_t{a.i64_value})}); break;
      case 3: entries.push_back({a.column_id, TypedValue(double{a.f64_value})}); break;
      case 4: {
        QE_TRY(bool flag, decode_zero_or_one_flag(a.bool_value, "attribute bool value"));
        entries.push_back({a.column_id, TypedValue(flag)});
        break;
      }
      case 5: {
        QE_TRY(std::string text, copy_utf8_input_text(a.string_bytes, a.string_length, "attribute string value"));
        entries.push_back({a.column_id, TypedValue(std::move(text))});
        break;
      }
      // The high half travels in the signed field. The cast keeps its bits, so an i64_value of -1
      // becomes a high half of all ones.
      case 6: {
        // Id128 values carry their low half first.
        const Id128 value = doc_id_from_halves(static_cast<uint64_t>(a.i64_value), a.u64_value);
        entries.push_back({a.column_id, TypedValue(value)});
        break;
      }
    }
  }
  return entries;
}

// The parts an upsert and an ingest document share: metadata and text.
FfiOutcome decode_common_parts(const qe_ingest_document& d, DocumentRecord& record) {
  // The upsert decoder does these steps itself, with the attributes decoded between metadata and
  // text. That order settles which error is reported when several parts are bad.
  QE_TRY(std::string metadata, copy_metadata(d.metadata, d.metadata_len));
  record.metadata = std::move(metadata);
  QE_TRY(record.text, copy_text(d.text, d.text_len));
  record.id = doc_id_from_halves(d.doc_id_high, d.doc_id_low);
  record.revision = d.revision;
  record.timestamp = d.timestamp;
  return Ok{};
}

}  // namespace

FfiResult<std::vector<WriteDocument>> decode_upsert_documents(const qe_upsert_request& request, bool record_only,
                                                              const Schema& schema) {
  // A record-only document gets a one-component vector below, so a request may state dimension 1
  // as well as 0.
  if (record_only) {
    if (request.dimension > 1) return invalid_argument("record-only upsert dimension must be zero or one");
  } else {
    if (request.dimension == 0) return invalid_argument("upsert dimension must be nonzero");
    if (request.dimension > kMaxDimension) return invalid_argument("upsert dimension byte length overflows");
  }
  QE_TRY_VOID(check_array(request.documents, request.document_count, kUpsertDocumentStride, "upsert batch is empty",
                          QE_ERR_EMPTY_BATCH));
  QE_TRY(std::vector<WriteDocument> documents,
         reserve_list<WriteDocument>(request.document_count, "upsert document allocation failed"));
  const auto* base = reinterpret_cast<const uint8_t*>(request.documents);
  for (uint64_t i = 0; i < request.document_count; ++i) {
    const uint8_t* element = base + i * kUpsertDocumentStride;
    // The head of each record is checked before the cast gives access to its fields. The embedded
    // ingest document has a head of its own, 8 bytes in: 8 + 88 = 96, which leaves 16 of the 112
    // bytes for the attribute pointer and count.
    QE_TRY_VOID(check_record_head(element, kUpsertDocumentStride));
    QE_TRY_VOID(check_record_head(element + 8, kIngestDocumentStride));
    const auto& u = *reinterpret_cast<const qe_upsert_document*>(element);
    const qe_ingest_document& d = u.document;
    WriteDocument doc;
    if (record_only) {
      // Either field alone is enough to refuse: a non-null pointer with length 0 counts as a
      // caller vector too.
      if (d.vector != nullptr || d.vector_len != 0)
        return ffi_err("record-only namespace does not accept caller vectors", QE_ERR_NO_VECTOR_SPACE);
      doc.record.vector = {1.0f};
    } else {
      // Tested before the copy, so the length copied is the request's dimension, already known to
      // be nonzero and within kMaxDimension.
      if (d.vector_len != request.dimension)
        return ffi_err("upsert vector length does not match request dimension", QE_ERR_DIMENSION_MISMATCH);
      QE_TRY(doc.record.vector, copy_f32_input_buffer(d.vector, d.vector_len));
    }
    QE_TRY(std::string metadata, copy_metadata(d.metadata, d.metadata_len));
    QE_TRY(std::vector<AttributeValue> attributes, decode_attributes(u.attributes, u.attribute_count, schema));
    QE_TRY(doc.record.text, copy_text(d.text, d.text_len));
    doc.record.id = doc_id_from_halves(d.doc_id_high, d.doc_id_low);
    doc.record.revision = d.revision;
    doc.record.timestamp = d.timestamp;
    doc.record.metadata = std::move(metadata);
    doc.record.attributes = std::move(attributes);
    // Set even when the list is empty, so an upsert with attribute_count 0 still says that its
    // attributes were given.
    doc.record.attributes_given = true;
    documents.push_back(std::move(doc));
  }
  return documents;
}

FfiResult<std::vector<WriteDocument>> decode_ingest_documents(const qe_ingest_request& request) {
  if (request.dimension == 0) return invalid_argument("ingest dimension must be nonzero");
  if (request.dimension > kMaxDimension) return invalid_argument("ingest dimension byte length overflows");
  QE_TRY_VOID(check_array(request.documents, request.document_count, kIngestDocumentStride, "ingest batch is empty",
                          QE_ERR_EMPTY_BATCH));
  QE_TRY(std::vector<WriteDocument> documents,
         reserve_list<WriteDocument>(request.document_count, "ingest document allocation failed"));
  const auto* base = reinterpret_cast<const uint8_t*>(request.documents);
  for (uint64_t i = 0; i < request.document_count; ++i) {
    const uint8_t* element = base + i * kIngestDocumentStride;
    QE_TRY_VOID(check_record_head(element, kIngestDocumentStride));
    const auto& d = *reinterpret_cast<const qe_ingest_document*>(element);
    // One document of another length fails the whole batch: with dimension 4, a vector_len of 3
    // ends the decoding here.
    if (d.vector_len != request.dimension)
      return ffi_err("ingest vector length does not match request dimension", QE_ERR_DIMENSION_MISMATCH);
    WriteDocument doc;
    QE_TRY(doc.record.vector, copy_f32_input_buffer(d.vector, d.vector_len));
    QE_TRY_VOID(decode_common_parts(d, doc.record));
    documents.push_back(std::move(doc));
  }
  return documents;
}

FfiResult<std::vector<RevisionCondition>> decode_revision_conditions(const qe_revision_condition* conditions,
                                                                     uint64_t condition_count, uint64_t batch_count) {
  // Conditions are matched to batch entries by position, so the counts must agree. Two zero counts
  // pass and give an empty list.
  if (condition_count != batch_count) return invalid_argument("condition_count must equal the number of batch entries");
  QE_TRY_VOID(check_array(conditions, condition_count, kRevisionConditionStride, nullptr, 0));
  QE_TRY(std::vector<RevisionCondition> decoded,
         reserve_list<RevisionCondition>(condition_count, "revision condition allocation failed"));
  for (uint64_t i = 0; i < condition_count; ++i) {
    const qe_revision_condition& c = conditions[i];
    if (c.reserved != 0) return invalid_argument("revision condition reserved field must be zero");
    if (c.kind > 2) return invalid_argument("revision condition kind is out of range");
    // A revision has meaning for EXACTLY alone, so kind ABSENT with revision 7 is refused, while
    // EXACTLY with revision 0 is accepted.
    if (c.revision != 0 && c.kind != QE_REVISION_CONDITION_EXACTLY)
      return invalid_argument("revision condition revision must be zero unless kind is EXACTLY");
    switch (c.kind) {
      case QE_REVISION_CONDITION_EXACTLY: decoded.push_back(RevisionCondition::exactly(c.revision)); break;
      case QE_REVISION_CONDITION_ABSENT: decoded.push_back(RevisionCondition::absent()); break;
      default: decoded.push_back(RevisionCondition::none()); break;
    }
  }
  return decoded;
}

// The conflict pointer may be null; the error is mapped to its status either way. For a condition
// of exactly 3 on a document found at revision 5, the record says EXACTLY, exists 1, expected 3,
// current 5.
FfiError report_write_error(const IngestError& error, qe_revision_conflict* conflict) {
  const auto* failed = error.as<IngestError::RevisionCondition>();
  if (conflict != nullptr && failed != nullptr) {
    conflict->entry_index = failed->batch_index;
    conflict->doc_id_high = static_cast<uint64_t>(failed->document >> 64);
    conflict->doc_id_low = static_cast<uint64_t>(failed->document);
    conflict->condition_kind = failed->expected_revision ? QE_REVISION_CONDITION_EXACTLY : QE_REVISION_CONDITION_ABSENT;
    conflict->current_exists = failed->found_revision ? 1 : 0;
    // A missing revision is written as 0, which could also be a real one, so readers must go by
    // condition_kind and current_exists first.
    conflict->expected_revision = failed->expected_revision.value_or(0);
    conflict->current_revision = failed->found_revision.value_or(0);
  }
  return map_ingest_error_to_status(error);
}

void write_result_record(qe_write_result* result, uint64_t last_seq, uint64_t generation) {
  // Overwrites whatever the caller's memory held, so the reserved field comes back with a defined
  // value.
  result->abi_reserved = 0;
  result->last_seq = last_seq;
  result->generation = generation;
}

}  // namespace qe
