// The check of one document's attribute values against a schema, run before
// anything of the document is appended to column builders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "segment/attribute_value.h"
#include "segment/column_errors.h"
#include "segment/schema.h"
#include "sys/result.h"

namespace qe {

// Checks the entries in the caller's order; for each entry, in this order:
// id 0 (TimestampAttribute), an earlier entry with the same id
// (DuplicateColumn), no such column (UnknownColumn), a value that does not
// fit the column's type (TypeMismatch). Only when every entry passes are the
// schema's non-nullable columns without an entry reported, the first in
// schema order (MissingRequiredColumn). The document's timestamp needs no
// check: it fills the "ts" column of every row.
[[nodiscard]] Result<void, ColumnDataError> check_document_attributes(
    const Schema& schema, std::span<const AttributeValue> attributes);

// Where each column id sits in a schema's column list, found by a binary
// search: a document of a wide schema looks up every attribute it carries,
// and walking the list for each made such documents cost columns times
// attributes.
class ColumnPlaces {
 public:
  ColumnPlaces() = default;
  explicit ColumnPlaces(const Schema& schema);
  // The column's index in schema.columns(), none for an id the schema lacks.
  [[nodiscard]] std::optional<size_t> find(uint32_t id) const;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> by_id_;  // (id, index), ascending by id
};

// The same check with the places of `schema`'s columns; on success
// values[i] is the value the document gives column i, or null (`values`
// holds one entry per column).
[[nodiscard]] Result<void, ColumnDataError> check_document_attributes(const Schema& schema,
                                                                      const ColumnPlaces& places,
                                                                      std::span<const AttributeValue> attributes,
                                                                      std::span<const TypedValue*> values);

}  // namespace qe
