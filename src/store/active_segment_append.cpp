#include "store/active_segment_append.h"

#include <cstring>

#include "quant/bits4/controlled.h"
#include "quant/quantization_error.h"
#include "store/active_segment_copy.h"
#include "wal/wal_attributes.h"
#include "wal/wal_mutation_error.h"

namespace qe {
namespace {


constexpr uint8_t kEmptyAttributeList[4] = {0, 0, 0, 0};

IngestError store_failure(StoreError error) { return IngestError::from_store(std::move(error)); }
// "active vector dimension {segment's} does not match {document's}": the
// store error's `actual` is the segment's dimension.
IngestError dimension_error(uint64_t segment_dims, uint64_t document_dims) {
  return store_failure(StoreError::dimension_mismatch(document_dims, segment_dims));
}
IngestError vector_error(const QuantizationError& error) {
  return IngestError::with_detail(IngestError::Kind::Vector, error.message());
}
IngestError encoding_error(const WalMutationError& error) {
  return IngestError::wrap(IngestError::Kind::WalMutation, std::make_shared<WalMutationError>(error));
}

#define QE_STORE_TRY_VOID(expr)                                     \
  do {                                                              \
    auto qe_store_try_ = (expr);                                    \
    if (!qe_store_try_.ok()) return Err(store_failure(std::move(qe_store_try_).error())); \
  } while (0)

bool add_overflows(uint64_t& total, uint64_t n) { return __builtin_add_overflow(total, n, &total); }

template <class T>
Result<void, IngestError> copy_column(const std::shared_ptr<MemoryAccountant>& accountant,
                                      const AccountedVec<T>& from, AccountedVec<T>& to, uint64_t capacity) {
  auto copied = copy_to_accounted_vec<T>(accountant, from.span(), capacity);
  if (!copied.ok()) return Err(store_failure(std::move(copied).error()));
  to = std::move(copied).value();
  return Ok{};
}

Result<Bytes, IngestError> encode_attributes(const std::vector<AttributeValue>& attributes) {
  Bytes encoded;
  auto appended = append_wal_attribute_list(attributes, encoded);
  if (!appended.ok()) return Err(encoding_error(appended.error()));
  return encoded;
}

// Pushes `count` empty rows (presence 0, end offset = current bytes) into
// the text columns that appear now.
Result<void, IngestError> backfill_text(ActiveSegment& copy, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    QE_STORE_TRY_VOID(copy.text_present.push(uint8_t{0}));
    QE_STORE_TRY_VOID(copy.text_ends.push(uint64_t{copy.text_bytes.size()}));
  }
  return Ok{};
}

Result<void, IngestError> backfill_attributes(ActiveSegment& copy, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    QE_STORE_TRY_VOID(copy.attribute_bytes.append(std::span<const uint8_t>(kEmptyAttributeList)));
    QE_STORE_TRY_VOID(copy.attribute_ends.push(uint64_t{copy.attribute_bytes.size()}));
  }
  return Ok{};
}

std::span<const uint8_t> text_span(const std::optional<Bytes>& text) {
  if (!text) return {};
  return {text->data(), text->size()};
}

// Encodes the vector into the row's code slot and returns its factors.
Result<Bit4Factors, IngestError> encode_row_code(ActiveSegment& copy, uint64_t row, std::span<const float> vector) {
  const uint64_t stride = bit4_code_bytes(vector.size());
  uint64_t start = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(row, stride, &start) || __builtin_add_overflow(start, stride, &end) ||
      end > copy.codes.size())
    return Err(store_failure(StoreError::active_row_overflow()));
  auto factors = encode_bit4_controlled(vector, std::span<uint8_t>(copy.codes.data() + start, stride));
  if (!factors.ok()) return Err(vector_error(factors.error()));
  return factors.value();
}

}  // namespace

std::optional<uint64_t> find_active_row(const ActiveSegment& segment, const DocId& id) {
  const DocId* ids = segment.ids.data();
  for (uint64_t r = 0; r < segment.ids.size(); ++r)
    if (std::memcmp(ids[r].data(), id.data(), kDocIdSize) == 0) return r;
  return std::nullopt;
}

Result<std::shared_ptr<ActiveSegment>, IngestError> reserve_active_working_copy(
    const ActiveSegment& segment, uint64_t batch_dims, std::span<const WriteDocument> documents,
    const std::shared_ptr<MemoryAccountant>& accountant) {
  const uint64_t d = segment.dims.value_or(batch_dims);
  if (d == 0) return Err(vector_error(QuantizationError::empty_vector()));
  if (batch_dims != d) return Err(dimension_error(d, batch_dims));

  const uint64_t rows = segment.row_count();
  uint64_t n = rows;
  uint64_t vector_values = 0;
  uint64_t code_bytes = 0;
  if (add_overflows(n, documents.size()) || __builtin_mul_overflow(n, d, &vector_values) ||
      __builtin_mul_overflow(n, bit4_code_bytes(d), &code_bytes))
    return Err(store_failure(StoreError::active_row_overflow()));

  uint64_t metadata = segment.metadata_bytes.size();
  uint64_t text = segment.text_bytes.size();
  bool text_needed = !segment.text_present.empty();
  bool attributes_needed = !segment.attribute_ends.empty();
  for (const WriteDocument& doc : documents) {
    if (add_overflows(metadata, doc.metadata_bytes().size()) || add_overflows(text, text_span(doc.record.text).size()))
      return Err(store_failure(StoreError::active_row_overflow()));
    text_needed = text_needed || doc.has_text();
    attributes_needed = attributes_needed || doc.record.attributes_given;
  }
  uint64_t attributes = 0;
  if (attributes_needed) {
    if (segment.attribute_ends.empty()) {
      if (__builtin_mul_overflow(rows, uint64_t{4}, &attributes))
        return Err(store_failure(StoreError::active_row_overflow()));
    } else {
      attributes = segment.attribute_bytes.size();
    }
    for (const WriteDocument& doc : documents) {
      QE_TRY(Bytes encoded, encode_attributes(doc.record.attributes));
      if (add_overflows(attributes, encoded.size())) return Err(store_failure(StoreError::active_row_overflow()));
    }
  }

  auto copy = std::make_shared<ActiveSegment>();
  QE_TRY_VOID(copy_column(accountant, segment.ids, copy->ids, n));
  QE_TRY_VOID(copy_column(accountant, segment.revisions, copy->revisions, n));
  QE_TRY_VOID(copy_column(accountant, segment.log_seqs, copy->log_seqs, n));
  QE_TRY_VOID(copy_column(accountant, segment.timestamps, copy->timestamps, n));
  QE_TRY_VOID(copy_column(accountant, segment.metadata_ends, copy->metadata_ends, n));
  QE_TRY_VOID(copy_column(accountant, segment.metadata_bytes, copy->metadata_bytes, metadata));
  if (text_needed) {
    QE_TRY_VOID(copy_column(accountant, segment.text_present, copy->text_present, n));
    QE_TRY_VOID(copy_column(accountant, segment.text_ends, copy->text_ends, n));
    QE_TRY_VOID(copy_column(accountant, segment.text_bytes, copy->text_bytes, text));
  }
  if (attributes_needed) {
    QE_TRY_VOID(copy_column(accountant, segment.attribute_ends, copy->attribute_ends, n));
    QE_TRY_VOID(copy_column(accountant, segment.attribute_bytes, copy->attribute_bytes, attributes));
  }
  QE_TRY_VOID(copy_column(accountant, segment.vectors, copy->vectors, vector_values));
  QE_TRY_VOID(copy_column(accountant, segment.codes, copy->codes, code_bytes));
  QE_TRY_VOID(copy_column(accountant, segment.factors, copy->factors, n));
  QE_TRY_VOID(copy_column(accountant, segment.deleted_rows, copy->deleted_rows, segment.deleted_rows.size()));
  // The lexical map is cloned here (with a new reservation sized to the clone
  // when the segment has one) once the lexical index exists.
  copy->dims = segment.dims;
  return copy;
}

Result<void, IngestError> append_active_row_text(ActiveSegment& copy, uint64_t row, const std::optional<Bytes>& text) {
  if (!text && copy.text_present.empty()) return Ok{};
  if (copy.text_present.empty() && row > 0) QE_TRY_VOID(backfill_text(copy, row));
  QE_STORE_TRY_VOID(copy.text_present.push(uint8_t{text ? uint8_t{1} : uint8_t{0}}));
  if (text) QE_STORE_TRY_VOID(copy.text_bytes.append(text_span(text)));
  QE_STORE_TRY_VOID(copy.text_ends.push(uint64_t{copy.text_bytes.size()}));
  return Ok{};
}

Result<void, IngestError> append_active_row_attributes(ActiveSegment& copy, uint64_t row, bool attributes_given,
                                                       const std::vector<AttributeValue>& attributes) {
  if (!attributes_given && copy.attribute_ends.empty()) return Ok{};
  QE_TRY(Bytes encoded, encode_attributes(attributes));
  if (copy.attribute_ends.empty()) QE_TRY_VOID(backfill_attributes(copy, row));
  QE_STORE_TRY_VOID(copy.attribute_bytes.append(std::span<const uint8_t>(encoded)));
  QE_STORE_TRY_VOID(copy.attribute_ends.push(uint64_t{copy.attribute_bytes.size()}));
  return Ok{};
}

Result<uint64_t, IngestError> append_active_row(ActiveSegment& copy, const WriteDocument& document) {
  const uint64_t row = copy.row_count();
  const uint64_t d = document.dims();
  if (copy.dims && *copy.dims != d) return Err(dimension_error(*copy.dims, d));
  if (d == 0) return Err(vector_error(QuantizationError::empty_vector()));
  if (row > UINT32_MAX) return Err(store_failure(StoreError::active_row_overflow()));

  QE_STORE_TRY_VOID(copy.ids.push(DocId(document.doc_id())));
  QE_STORE_TRY_VOID(copy.revisions.push(uint64_t{document.revision()}));
  QE_STORE_TRY_VOID(copy.log_seqs.push(uint64_t{0}));
  QE_STORE_TRY_VOID(copy.timestamps.push(int64_t{document.timestamp_value()}));
  QE_STORE_TRY_VOID(copy.metadata_bytes.append(document.metadata_bytes()));
  QE_STORE_TRY_VOID(copy.metadata_ends.push(uint64_t{copy.metadata_bytes.size()}));
  QE_TRY_VOID(append_active_row_text(copy, row, document.record.text));
  QE_TRY_VOID(append_active_row_attributes(copy, row, document.record.attributes_given, document.record.attributes));
  QE_STORE_TRY_VOID(extend_accounted_f32_vec(copy.vectors, document.record.vector));

  static const uint8_t kZero[64] = {};
  uint64_t left = bit4_code_bytes(d);
  while (left > 0) {
    const uint64_t n = left < sizeof kZero ? left : sizeof kZero;
    QE_STORE_TRY_VOID(copy.codes.append(std::span<const uint8_t>(kZero, n)));
    left -= n;
  }
  QE_TRY(Bit4Factors factors, encode_row_code(copy, row, document.record.vector));
  QE_STORE_TRY_VOID(copy.factors.push(Bit4Factors(factors)));
  copy.dims = d;
  return row;
}

Result<uint64_t, IngestError> append_active_document(ActiveSegment& copy, const WriteDocument& document,
                                                     const std::shared_ptr<MemoryAccountant>& accountant,
                                                     const Tokenizer* tokenizer) {
  (void)accountant;
  (void)tokenizer;
  // Ids are unique per segment: an existing document goes through
  // replace_active_document.
  if (find_active_row(copy, document.doc_id()))
    return Err(store_failure(StoreError::synchronization("revision handling not yet admitted")));
  QE_TRY(uint64_t row, append_active_row(copy, document));
  // With the lexical index: when the text columns appeared with this row,
  // the map first gets `row` empty rows; then the row is added with field 0
  // = its text (or no field) and the map's charge is resized.
  return row;
}

Result<void, IngestError> replace_active_row_text(ActiveSegment& copy, uint64_t row, const std::optional<Bytes>& text) {
  if (row >= copy.row_count()) return Err(store_failure(StoreError::active_row_overflow()));
  if (!text && copy.text_present.empty()) return Ok{};
  if (copy.text_present.empty()) QE_TRY_VOID(backfill_text(copy, copy.row_count()));
  if (row >= copy.text_present.size()) return Err(store_failure(StoreError::active_row_overflow()));
  QE_STORE_TRY_VOID(replace_variable_length_row(row, copy.text_ends, copy.text_bytes, text_span(text)));
  copy.text_present[row] = text ? 1 : 0;
  return Ok{};
}

Result<void, IngestError> replace_active_row_attributes(ActiveSegment& copy, uint64_t row, bool attributes_given,
                                                        const std::vector<AttributeValue>& attributes) {
  if (row >= copy.row_count()) return Err(store_failure(StoreError::active_row_overflow()));
  if (!attributes_given && copy.attribute_ends.empty()) return Ok{};
  QE_TRY(Bytes encoded, encode_attributes(attributes));
  if (copy.attribute_ends.empty()) QE_TRY_VOID(backfill_attributes(copy, copy.row_count()));
  QE_STORE_TRY_VOID(replace_variable_length_row(row, copy.attribute_ends, copy.attribute_bytes,
                                                std::span<const uint8_t>(encoded)));
  return Ok{};
}

Result<void, IngestError> replace_active_row(ActiveSegment& copy, uint64_t row, const WriteDocument& document) {
  if (!copy.dims) return Err(store_failure(StoreError::active_row_overflow()));
  const uint64_t d = document.dims();
  if (*copy.dims != d) return Err(dimension_error(*copy.dims, d));
  if (row >= copy.ids.size() || row >= copy.revisions.size() || row >= copy.timestamps.size() ||
      row >= copy.log_seqs.size() || row >= copy.factors.size())
    return Err(store_failure(StoreError::active_row_overflow()));
  copy.ids[row] = document.doc_id();
  copy.revisions[row] = document.revision();
  copy.timestamps[row] = document.timestamp_value();
  copy.log_seqs[row] = 0;
  QE_STORE_TRY_VOID(replace_variable_length_row(row, copy.metadata_ends, copy.metadata_bytes, document.metadata_bytes()));
  QE_TRY_VOID(replace_active_row_text(copy, row, document.record.text));
  QE_TRY_VOID(replace_active_row_attributes(copy, row, document.record.attributes_given, document.record.attributes));

  uint64_t start = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(row, d, &start) || __builtin_add_overflow(start, d, &end) || end > copy.vectors.size())
    return Err(store_failure(StoreError::active_row_overflow()));
  QE_TRY(Bit4Factors factors, encode_row_code(copy, row, document.record.vector));
  std::memcpy(copy.vectors.data() + start, document.record.vector.data(), d * sizeof(float));
  copy.factors[row] = factors;

  if (row > UINT32_MAX) return Err(store_failure(StoreError::active_row_overflow()));
  const auto r32 = static_cast<uint32_t>(row);
  for (uint64_t i = 0; i < copy.deleted_rows.size(); ++i) {
    if (copy.deleted_rows[i] == r32) {
      QE_STORE_TRY_VOID(remove_accounted_u32_range(copy.deleted_rows, i, i + 1));
      break;
    }
  }
  return Ok{};
}

Result<void, IngestError> replace_active_document(ActiveSegment& copy, uint64_t row, const WriteDocument& document,
                                                  const std::shared_ptr<MemoryAccountant>& accountant,
                                                  const Tokenizer* tokenizer) {
  (void)accountant;
  (void)tokenizer;
  // With the lexical index: the row's old text (none while the text columns
  // are absent) is read first, and after the replacement its postings are
  // swapped for those of the new text; when the text columns appear now,
  // the map first gets one empty row per row of the copy.
  return replace_active_row(copy, row, document);
}

}  // namespace qe
