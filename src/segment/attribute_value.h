// One typed attribute value of a document, as the write path, the log
// payloads and the column builders pass it around.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "segment/column_type.h"
#include "segment/doc_id.h"

namespace qe {

// A 16-byte identifier value of an Id128 column.
using Id128 = DocId;

// One value of exactly one kind. The alternatives are in the order
// U64, Id128, I64, F64, Bool, String; there is no null: a document without a
// value for a column leaves the column out of its list.
//
// Construct with a value of the exact C++ type (uint64_t{..}, int64_t{..},
// double, bool, Id128, std::string) so the intended alternative is chosen.
using TypedValue = std::variant<uint64_t, Id128, int64_t, double, bool, std::string>;

// One attribute of a document: the column it belongs to (by id) and its
// value. The document's timestamp travels apart, never as column 0.
struct AttributeValue {
  uint32_t column_id = 0;
  TypedValue value;

  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;
};

// The type a value's kind is named after in messages: the column type of the
// same name, and RawString for a String value.
[[nodiscard]] ColumnType typed_value_column_type(const TypedValue& value);

// Whether a value may be stored in a column of the given type: U64, Id128,
// I64, F64 and Bool values fit only their own type; a String value fits
// DictionaryString and RawString columns.
[[nodiscard]] bool typed_value_fits(const TypedValue& value, ColumnType column_type);

}  // namespace qe
