// The check of one document's attribute values against a schema, run before
// anything of the document is appended to column builders.
#pragma once

#include <span>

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

}  // namespace qe
