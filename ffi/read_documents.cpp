/*
 * Prepares document reads at the C boundary: request flags are folded into one include mask, which
 * is narrowed for record-only stores, and each stored document is moved into the entry form that
 * the result arena lays out. Payloads are moved where their types allow, so the source document is
 * spent afterwards.
 */
#include "read_documents.h"

#include <cstring>
#include <utility>
#include <variant>

#include "record_checks.h"
#include "store/store.h"
#include "store/write_document.h"
#include "sys/bytes.h"

namespace qe {

FfiResult<uint8_t> decode_include_flags(uint32_t vector, uint32_t text, uint32_t metadata, uint32_t attributes) {
  QE_TRY(bool v, decode_zero_or_one_flag(vector, "include_vector"));
  QE_TRY(bool t, decode_zero_or_one_flag(text, "include_text"));
  QE_TRY(bool m, decode_zero_or_one_flag(metadata, "include_metadata"));
  QE_TRY(bool a, decode_zero_or_one_flag(attributes, "include_attributes"));
  uint8_t include = 0;
  if (v) include |= kIncludeVector;
  if (t) include |= kIncludeText;
  if (m) include |= kIncludeMetadata;
  if (a) include |= kIncludeAttributes;
  return include;
}

uint8_t include_for_store(uint8_t include, const ResolvedHandle& resolved) {
  return resolved.record_only ? static_cast<uint8_t>(include & ~kIncludeVector) : include;
}

std::array<uint8_t, 16> doc_id_c_form(const DocId& id) {
  // The high half goes to offset 0 and the low half to offset 8, so an id with halves 1 and 2
  // holds the word 1 followed by the word 2.
  std::array<uint8_t, 16> out{};
  store_u64(out.data(), doc_id_high(id));
  store_u64(out.data() + 8, doc_id_low(id));
  return out;
}

namespace {

ResultValue to_result_value(AttributeValue&& attribute) {
  ResultValue v;
  v.column_id = attribute.column_id;
  // The tags 1 to 6 set here are the ones write_value in the result arena switches on, so both
  // places must change together.
  std::visit(
      [&](auto&& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, uint64_t>) {
          v.value_type = 1;
          v.u64_value = x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v.value_type = 2;
          v.i64_value = x;
        } else if constexpr (std::is_same_v<T, double>) {
          v.value_type = 3;
          v.f64_value = x;
        } else if constexpr (std::is_same_v<T, bool>) {
          v.value_type = 4;
          v.bool_value = x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          v.value_type = 5;
          v.string_value = std::move(x);
        } else {  // Id128: its first and last eight bytes, as an upsert gives them
          // This branch takes whatever type the tests above did not name; a new alternative in the
          // variant needs its own test before it.
          v.value_type = 6;
          v.u64_value = load_u64(x.data());
          v.i64_value = static_cast<int64_t>(load_u64(x.data() + 8));
        }
      },
      std::move(attribute.value));
  return v;
}

}  // namespace

GetDocument to_get_document(StoredDocument&& document) {
  GetDocument out;
  out.found = true;
  out.doc_id = doc_id_c_form(document.doc_id);
  out.version_field_0 = document.revision;
  // The conversion keeps the bit pattern: a timestamp of -1 would leave as 2^64 - 1, and the
  // reader has to convert it back.
  out.version_field_1 = static_cast<uint64_t>(document.timestamp);
  out.vector = std::move(document.vector);
  out.text = std::move(document.text);
  if (document.metadata) out.metadata = std::string(document.metadata->begin(), document.metadata->end());
  // Absent and empty attribute lists both end as an empty vector, so the caller cannot tell them
  // apart.
  if (document.attributes) {
    out.attributes.reserve(document.attributes->size());
    for (AttributeValue& a : *document.attributes) out.attributes.push_back(to_result_value(std::move(a)));
  }
  return out;
}

}  // namespace qe
