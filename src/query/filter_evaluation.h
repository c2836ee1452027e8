// Evaluation of a filter over the encoded attribute columns of one segment:
// the rows of a mask that match, as a row bitmap. Leaves scan their column
// once over mask ∩ presence; And narrows its mask child by child (cheapest
// estimate first) and Or shrinks it, so later children never scan rows that
// can no longer change the result.
#pragma once

#include <cstdint>

#include <roaring/roaring.hh>

#include "query/filter_expr.h"
#include "segment/column_codecs.h"
#include "segment/column_errors.h"
#include "sys/result.h"

namespace qe {

// The rows of `mask` that match; always a subset of `mask`. The first
// evaluation error (unknown column, kind mismatch, not numeric) ends it.
[[nodiscard]] Result<::Roaring, ColumnAccessError> evaluate_filter_rows(const FilterExpr& filter,
                                                                        const EncodedColumns& columns,
                                                                        const ::Roaring& mask);

// A rough count of the matching rows of `mask`, used only to order the
// children of an And.
[[nodiscard]] uint64_t estimate_filter_match_count(const FilterExpr& filter, const EncodedColumns& columns,
                                                   const ::Roaring& mask);

// Moves the rows of `a` outside `keep` to `b`: b = b ∪ (a − keep), a = a ∩ keep.
void move_masked_rows(::Roaring& a, ::Roaring& b, const ::Roaring& keep);

}  // namespace qe
