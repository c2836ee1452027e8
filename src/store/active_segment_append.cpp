/*
 * Prepares a working copy of the active segment and writes documents into it, either as new rows
 * or over the row that already holds their id. reserve_active_working_copy sizes and charges the
 * columns for a whole batch; append_active_document and replace_active_document then write the
 * row, update the lexical map and renew the map's charge, in that order. Text and attribute
 * columns appear only when a document first needs them and are backfilled for the earlier rows.
 * Writes are not rolled back, so a copy on which a write failed half-way must be dropped and not
 * installed.
 */
#include "store/active_segment_append.h"

#include <algorithm>
#include <cstring>

#include "kernels/dispatch.h"
#include "quant/bits4/controlled.h"
#include "store/active_lexical_map.h"
#include "quant/quantization_error.h"
#include "wal/wal_attributes.h"
#include "wal/wal_mutation_error.h"

namespace qe {
namespace {


// Stored for rows that were written before the attribute column appeared, so that each row of the
// column still decodes as a list.
constexpr uint8_t kEmptyAttributeList[4] = {0, 0, 0, 0};

IngestError store_failure(StoreError error) { return IngestError::from_store(std::move(error)); }
// "active vector dimension {segment's} does not match {document's}": the
// store error's `actual` is the segment's dimension.
IngestError dimension_error(uint64_t segment_dims, uint64_t document_dims) {
  return store_failure(StoreError::dimension_mismatch(document_dims, segment_dims));
}
IngestError vector_error(const QuantizationError& error) {
  return IngestError::Vector{error.message()};
}
IngestError encoding_error(const WalMutationError& error) {
  return IngestError::WalMutation{{std::make_shared<WalMutationError>(error)}};
}

// For calls that fail with a StoreError, which is wrapped as an IngestError; QE_TRY serves calls
// that already return an IngestError. The do-while makes it a single statement, so it can follow
// an if without braces.
#define QE_STORE_TRY_VOID(expr)                                     \
  do {                                                              \
    auto qe_store_try_ = (expr);                                    \
    if (!qe_store_try_.ok()) return Err(store_failure(std::move(qe_store_try_).error())); \
  } while (0)

// Adds in place and returns true on overflow. The total has then wrapped around, so the caller
// must give up on it.
bool add_overflows(uint64_t& total, uint64_t n) { return __builtin_add_overflow(total, n, &total); }

// Produces the same list form that read_active_row_attributes decodes.
Result<Bytes, IngestError> encode_attributes(const std::vector<AttributeValue>& attributes) {
  Bytes encoded;
  auto appended = append_wal_attribute_list(attributes, encoded);
  if (!appended.ok()) return Err(encoding_error(appended.error()));
  return encoded;
}

// Missing and empty text both give an empty span; only the text_present flag tells them apart.
std::span<const uint8_t> text_span(const std::optional<Bytes>& text) {
  if (!text) return {};
  return {text->data(), text->size()};
}

// Pushes `count` rows without text into the text columns that appear now.
Result<void, IngestError> backfill_text(ActiveSegment& copy, uint64_t count) {
  QE_STORE_TRY_VOID(copy.text_present.reserve(count));
  QE_STORE_TRY_VOID(copy.text.reserve(std::vector<uint64_t>(count, 0)));
  for (uint64_t i = 0; i < count; ++i) {
    QE_STORE_TRY_VOID(copy.text_present.push(uint8_t{0}));
    QE_STORE_TRY_VOID(copy.text.append_row({}));
  }
  return Ok{};
}

// Pushes `count` empty attribute lists into the attribute column that
// appears now.
Result<void, IngestError> backfill_attributes(ActiveSegment& copy, uint64_t count) {
  QE_STORE_TRY_VOID(copy.attributes.reserve(std::vector<uint64_t>(count, sizeof kEmptyAttributeList)));
  for (uint64_t i = 0; i < count; ++i)
    QE_STORE_TRY_VOID(copy.attributes.append_row(std::span<const uint8_t>(kEmptyAttributeList)));
  return Ok{};
}

// Encodes the vector into `out` (the row's code slot) and returns its
// factors, or takes the code prepared ahead.
Result<Bit4Factors, IngestError> encode_row_code(std::span<uint8_t> out, std::span<const float> vector,
                                                 const PreparedBit4Code* code) {
  // A prepared code is taken only when it fills the slot exactly; one of another size is ignored
  // and the vector is encoded here.
  if (code != nullptr && code->code.size() == out.size()) {
    std::memcpy(out.data(), code->code.data(), out.size());
    return code->factors;
  }
  auto factors = encode_bit4_controlled(vector, out, distance_kernels().bit4_encode);
  if (!factors.ok()) return Err(vector_error(factors.error()));
  return factors.value();
}

// A row's code before it is stored: one buffer per thread, grown to the
// largest code it held.
std::span<uint8_t> code_scratch(uint64_t bytes) {
  // The span is good until the next call on the same thread, which may overwrite or reallocate the
  // buffer. It covers only the bytes asked for, though the buffer may be longer from an earlier,
  // wider vector.
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < bytes) buffer.resize(bytes);
  return {buffer.data(), bytes};
}

// The document's text as the lexical map takes it: a view of the record's.
std::optional<std::string_view> row_text(const WriteDocument& document) {
  // An empty text is still a text and gives an empty view. The view borrows from the document,
  // which must outlive its use.
  if (!document.record.text) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(document.record.text->data()), document.record.text->size());
}

// Whether the row's stored attribute list is `encoded` byte for byte (a row
// of a segment without the column holds the empty list): columns built over
// the row then still hold.
bool same_attribute_bytes(const ActiveSegment& copy, uint64_t row, const Bytes& encoded) {
  if (copy.attributes.empty())
    return encoded.size() == sizeof kEmptyAttributeList &&
           std::memcmp(encoded.data(), kEmptyAttributeList, sizeof kEmptyAttributeList) == 0;
  auto stored = copy.attributes.row(row);
  // A stored list that cannot be read counts as different, which costs no more than forgetting
  // cached columns.
  return stored.ok() && stored.value().size() == encoded.size() &&
         std::equal(stored.value().begin(), stored.value().end(), encoded.begin());
}

}  // namespace

// Deleted rows keep their id, and the flags are not consulted here, so the row found may be a
// deleted one.
std::optional<uint64_t> find_active_row(const ActiveSegment& segment, const DocId& id) {
  return segment.ids.find(id);
}

// Dimensions, sizes and attribute encoding are checked before the fork is made, so bad input fails
// before anything is charged. The reservations cover the whole batch, so memory pressure shows up
// here and not midway through the documents. On failure the fork is dropped and the source segment
// stays as it was.
Result<std::shared_ptr<ActiveSegment>, IngestError> reserve_active_working_copy(
    const ActiveSegment& segment, uint64_t batch_dims, std::span<const WriteDocument> documents,
    const std::shared_ptr<MemoryAccountant>& accountant) {
  // The batch decides the dimension only while the segment has none.
  const uint64_t d = segment.dims.value_or(batch_dims);
  if (d == 0) return Err(vector_error(QuantizationError::empty_vector()));
  if (batch_dims != d) return Err(dimension_error(d, batch_dims));

  const uint64_t rows = segment.row_count();
  const uint64_t extra = documents.size();
  uint64_t n = rows;
  uint64_t vector_values = 0;
  uint64_t code_bytes = 0;
  // Tests whether the grown columns can be counted in 64 bits at all. For 1000 rows, 24 documents
  // and 768 dimensions, that is 1024 rows, 786432 vector values and 393216 code bytes.
  if (add_overflows(n, extra) || __builtin_mul_overflow(n, d, &vector_values) ||
      __builtin_mul_overflow(n, bit4_code_bytes(d), &code_bytes))
    return Err(store_failure(StoreError::active_row_overflow()));

  std::vector<uint64_t> metadata;
  std::vector<uint64_t> text;
  metadata.reserve(extra);
  uint64_t metadata_total = 0;
  uint64_t text_total = 0;
  // A column that exists must receive a row from each document, so one already present needs room
  // even when no document of the batch uses it.
  bool text_needed = !segment.text_present.empty();
  bool attributes_needed = !segment.attributes.empty();
  for (const WriteDocument& doc : documents) {
    metadata.push_back(doc.metadata_bytes().size());
    if (add_overflows(metadata_total, doc.metadata_bytes().size()) ||
        add_overflows(text_total, text_span(doc.record.text).size()))
      return Err(store_failure(StoreError::active_row_overflow()));
    text_needed = text_needed || doc.has_text();
    attributes_needed = attributes_needed || doc.record.attributes_given;
  }
  std::vector<uint64_t> attributes;
  if (attributes_needed) {
    attributes.reserve(extra);
    for (const WriteDocument& doc : documents) {
      // Encoded here only to learn the length; append_active_row_attributes encodes the list again
      // when it stores it.
      QE_TRY(Bytes encoded, encode_attributes(doc.record.attributes));
      attributes.push_back(encoded.size());
    }
  }

  auto copy = fork_active_segment(segment);
  copy->use_accountant(accountant);
  // Sets the column widths so that the vector and code reservations below know their row size;
  // `dims` stays unset until a row is stored.
  if (!copy->dims) copy->set_dims(d);
  QE_STORE_TRY_VOID(copy->ids.reserve(extra));
  QE_STORE_TRY_VOID(copy->revisions.reserve(extra));
  QE_STORE_TRY_VOID(copy->log_seqs.reserve(extra));
  QE_STORE_TRY_VOID(copy->timestamps.reserve(extra));
  QE_STORE_TRY_VOID(copy->metadata.reserve(metadata));
  if (text_needed) {
    // Rows that appear with the first text get presence 0 and no bytes.
    const uint64_t backfill = copy->text_present.empty() ? rows : 0;
    // Lengths in the order the rows will be written, backfilled ones first. Three old rows without
    // text and documents of 5 and 0 bytes give 0, 0, 0, 5, 0, and presence flags for five rows.
    text.assign(backfill, 0);
    for (const WriteDocument& doc : documents) text.push_back(text_span(doc.record.text).size());
    QE_STORE_TRY_VOID(copy->text_present.reserve(backfill + extra));
    QE_STORE_TRY_VOID(copy->text.reserve(text));
  }
  // The backfilled lists are written before the batch's own, so their lengths go in front: two old
  // rows and new lists of 4 and 20 bytes give 4, 4, 4, 20.
  if (attributes_needed && copy->attributes.empty() && rows > 0)
    attributes.insert(attributes.begin(), rows, sizeof kEmptyAttributeList);
  if (attributes_needed) QE_STORE_TRY_VOID(copy->attributes.reserve(attributes));
  QE_STORE_TRY_VOID(copy->vectors.reserve(extra));
  QE_STORE_TRY_VOID(copy->codes.reserve(extra));
  QE_STORE_TRY_VOID(copy->factors.reserve(extra));
  QE_STORE_TRY_VOID(copy->deleted_rows.reserve(extra));
  // The map came with the fork; its charge comes before any row is written.
  if (segment.lexical_reservation) QE_STORE_TRY_VOID(account_active_lexical_map(*copy, accountant));
  return copy;
}

// `row` must equal the number of rows before this one. append_active_row has already added the id
// by now, so row_count() would backfill one row too many.
Result<void, IngestError> append_active_row_text(ActiveSegment& copy, uint64_t row, const std::optional<Bytes>& text) {
  if (!text && copy.text_present.empty()) return Ok{};
  if (copy.text_present.empty() && row > 0) QE_TRY_VOID(backfill_text(copy, row));
  // Once the columns exist, a row without text is pushed as well, with flag 0 and no bytes, to
  // keep them as long as the id column.
  QE_STORE_TRY_VOID(copy.text_present.push(uint8_t{text ? uint8_t{1} : uint8_t{0}}));
  QE_STORE_TRY_VOID(copy.text.append_row(text_span(text)));
  return Ok{};
}

// An attribute list that was given makes the column appear even if it is empty. Once the column
// exists, documents that gave none also store their list, so that no row is skipped.
Result<void, IngestError> append_active_row_attributes(ActiveSegment& copy, uint64_t row, bool attributes_given,
                                                       const std::vector<AttributeValue>& attributes) {
  if (!attributes_given && copy.attributes.empty()) return Ok{};
  QE_TRY(Bytes encoded, encode_attributes(attributes));
  if (copy.attributes.empty()) QE_TRY_VOID(backfill_attributes(copy, row));
  QE_STORE_TRY_VOID(copy.attributes.append_row(std::span<const uint8_t>(encoded)));
  return Ok{};
}

// Appends one value to each column and returns the new row's number. The text is stored but not
// indexed, which append_active_document does afterwards.
Result<uint64_t, IngestError> append_active_row(ActiveSegment& copy, const WriteDocument& document,
                                                const PreparedBit4Code* code) {
  // Taken before the id is appended, since that raises row_count().
  const uint64_t row = copy.row_count();
  const uint64_t d = document.dims();
  if (copy.dims && *copy.dims != d) return Err(dimension_error(*copy.dims, d));
  if (d == 0) return Err(vector_error(QuantizationError::empty_vector()));
  if (row > UINT32_MAX) return Err(store_failure(StoreError::active_row_overflow()));
  if (!copy.dims) copy.set_dims(d);
  // set_dims does nothing once rows exist, so the widths are compared with the document here
  // instead of being assumed; a mismatch would store a row of the wrong size.
  if (copy.vectors.width() != d || copy.codes.width() != bit4_code_bytes(d))
    return Err(store_failure(StoreError::active_row_overflow()));

  // The code first: an encoder error leaves the row unwritten.
  const std::span<uint8_t> slot = code_scratch(bit4_code_bytes(d));
  QE_TRY(Bit4Factors factors, encode_row_code(slot, document.record.vector, code));

  QE_STORE_TRY_VOID(copy.ids.append(document.doc_id()));
  QE_STORE_TRY_VOID(copy.revisions.push(document.revision()));
  QE_STORE_TRY_VOID(copy.log_seqs.push(uint64_t{0}));
  QE_STORE_TRY_VOID(copy.timestamps.push(document.timestamp_value()));
  QE_STORE_TRY_VOID(copy.metadata.append_row(document.metadata_bytes()));
  QE_TRY_VOID(append_active_row_text(copy, row, document.record.text));
  QE_TRY_VOID(append_active_row_attributes(copy, row, document.record.attributes_given, document.record.attributes));
  QE_STORE_TRY_VOID(copy.vectors.append_row(document.record.vector));
  QE_STORE_TRY_VOID(copy.codes.append_row(slot));
  QE_STORE_TRY_VOID(copy.factors.push(factors));
  QE_STORE_TRY_VOID(copy.deleted_rows.append_row());
  // Set last, so that a segment without a dimension gets one only together with its first complete
  // row.
  copy.dims = d;
  return row;
}

Result<uint64_t, IngestError> append_active_document(ActiveSegment& copy, const WriteDocument& document,
                                                     const std::shared_ptr<MemoryAccountant>& accountant,
                                                     const Tokenizer* tokenizer, const PreparedBit4Code* code,
                                                     const GroupedFieldText* text, LexicalAppendBatch* text_batch) {
  // Ids are unique per segment: an existing document goes through
  // replace_active_document.
  if (find_active_row(copy, document.doc_id()))
    return Err(store_failure(StoreError::synchronization("revision handling not yet admitted")));
  // The row is stored before its text is indexed, so a document refused for its vector or
  // dimension never reaches the lexical map.
  QE_TRY(uint64_t row, append_active_row(copy, document, code));
  QE_TRY_VOID(index_active_row_text(copy, active_tokenizer(tokenizer), row, row_text(document), text, text_batch));
  // Charged after indexing, when the map has its new size.
  QE_STORE_TRY_VOID(account_active_lexical_map(copy, accountant, text_batch));
  return row;
}

// Unlike the append, the row exists already. If the columns appear now, the backfill covers all
// rows including this one, which is then overwritten. Passing no text empties the row's bytes and
// clears its flag.
Result<void, IngestError> replace_active_row_text(ActiveSegment& copy, uint64_t row, const std::optional<Bytes>& text) {
  if (row >= copy.row_count()) return Err(store_failure(StoreError::active_row_overflow()));
  if (!text && copy.text_present.empty()) return Ok{};
  if (copy.text_present.empty()) QE_TRY_VOID(backfill_text(copy, copy.row_count()));
  if (row >= copy.text_present.rows()) return Err(store_failure(StoreError::active_row_overflow()));
  QE_STORE_TRY_VOID(copy.text.replace_row(row, text_span(text)));
  QE_STORE_TRY_VOID(copy.text_present.set(row, text ? uint8_t{1} : uint8_t{0}));
  return Ok{};
}

// A document that gave no attributes changes nothing while the column is absent. With the column
// present, its list replaces the stored one.
Result<void, IngestError> replace_active_row_attributes(ActiveSegment& copy, uint64_t row, bool attributes_given,
                                                        const std::vector<AttributeValue>& attributes) {
  if (row >= copy.row_count()) return Err(store_failure(StoreError::active_row_overflow()));
  if (!attributes_given && copy.attributes.empty()) return Ok{};
  QE_TRY(Bytes encoded, encode_attributes(attributes));
  // Compared before the backfill and before the write, while the old list can still be read.
  // Rewriting a document with the same attributes thus keeps the cached columns valid for this row
  // and those after it.
  if (!same_attribute_bytes(copy, row, encoded)) copy.forget_columns_from(row);
  if (copy.attributes.empty()) QE_TRY_VOID(backfill_attributes(copy, copy.row_count()));
  QE_STORE_TRY_VOID(copy.attributes.replace_row(row, std::span<const uint8_t>(encoded)));
  return Ok{};
}

// Overwrites the row in place. The checks and the vector encoding come before the first write, so
// a document they refuse leaves the row untouched.
Result<void, IngestError> replace_active_row(ActiveSegment& copy, uint64_t row, const WriteDocument& document,
                                             const PreparedBit4Code* code) {
  if (!copy.dims) return Err(store_failure(StoreError::active_row_overflow()));
  const uint64_t d = document.dims();
  if (*copy.dims != d) return Err(dimension_error(*copy.dims, d));
  if (row >= copy.row_count() || row > UINT32_MAX) return Err(store_failure(StoreError::active_row_overflow()));
  // A row keeps its id: the index maps the id to this row.
  if (copy.ids[row] != document.doc_id()) return Err(store_failure(StoreError::active_row_overflow()));

  const std::span<uint8_t> slot = code_scratch(bit4_code_bytes(d));
  QE_TRY(Bit4Factors factors, encode_row_code(slot, document.record.vector, code));

  // The cached columns are cut on a changed timestamp as they are on changed attributes; an equal
  // one leaves them usable.
  if (copy.timestamps[row] != document.timestamp_value()) copy.forget_columns_from(row);
  QE_STORE_TRY_VOID(copy.revisions.set(row, document.revision()));
  QE_STORE_TRY_VOID(copy.timestamps.set(row, document.timestamp_value()));
  // Back to 0, the value a newly appended row gets, so the sequence of the replaced content does
  // not stay with the new one.
  QE_STORE_TRY_VOID(copy.log_seqs.set(row, uint64_t{0}));
  QE_STORE_TRY_VOID(copy.metadata.replace_row(row, document.metadata_bytes()));
  QE_TRY_VOID(replace_active_row_text(copy, row, document.record.text));
  QE_TRY_VOID(replace_active_row_attributes(copy, row, document.record.attributes_given, document.record.attributes));

  auto vector = copy.vectors.writable_row(row);
  if (!vector.ok()) return Err(store_failure(std::move(vector).error()));
  // The destination row holds d floats, because the column width was set from the same dimension
  // that was checked above.
  std::memcpy(vector.value().data(), document.record.vector.data(), d * sizeof(float));
  auto code_row = copy.codes.writable_row(row);
  if (!code_row.ok()) return Err(store_failure(std::move(code_row).error()));
  std::memcpy(code_row.value().data(), slot.data(), slot.size());
  QE_STORE_TRY_VOID(copy.factors.set(row, factors));

  // A re-written deleted document becomes alive again in the same row.
  auto revived = copy.deleted_rows.unmark(row);
  if (!revived.ok()) return Err(store_failure(std::move(revived).error()));
  return Ok{};
}

// Replaces the row, then hands the old and the new text to the lexical map, which needs both to
// move the row from one to the other.
Result<void, IngestError> replace_active_document(ActiveSegment& copy, uint64_t row, const WriteDocument& document,
                                                  const std::shared_ptr<MemoryAccountant>& accountant,
                                                  const Tokenizer* tokenizer, const PreparedBit4Code* code) {
  // The old text is copied out first: the replacement may rewrite the chunk
  // that holds it.
  std::optional<std::string> previous;
  // A row out of range is passed over here and refused by replace_active_row below. `previous`
  // stays unset when the row had no text.
  if (!copy.text_present.empty() && row < copy.row_count()) {
    auto old_text = read_active_row_text(copy, row);
    if (!old_text.ok()) return Err(store_failure(std::move(old_text).error()));
    if (old_text.value()) previous.emplace(*old_text.value());
  }
  // Done before the map is touched, so a refused document leaves the index matching the old text.
  QE_TRY_VOID(replace_active_row(copy, row, document, code));
  QE_TRY_VOID(
      reindex_active_row_text(copy, active_tokenizer(tokenizer), row, copy.row_count(),
                              previous ? std::optional<std::string_view>(*previous) : std::nullopt,
                              row_text(document)));
  // The new text may be longer or shorter than the old one, so the map's charge is renewed after
  // the change.
  QE_STORE_TRY_VOID(account_active_lexical_map(copy, accountant));
  return Ok{};
}

}  // namespace qe
