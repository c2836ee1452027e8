// Decoding of a C filter record (qe_filter) into a FilterExpr checked against
// the store's columns. Every fault is QE_ERR_INVALID_ARGUMENT with its
// message, except the three allocation failures (QE_ERR_OUT_OF_MEMORY); no
// partial tree survives a failure.
#pragma once

#include <optional>
#include <span>

#include "ffi_error.h"
#include "query/filter_expr.h"
#include "segment/column_definition.h"

namespace qe {

// None for a null record.
[[nodiscard]] FfiResult<std::optional<FilterExpr>> decode_filter_record(const void* record,
                                                                        std::span<const ColumnDefinition> columns);

}  // namespace qe
