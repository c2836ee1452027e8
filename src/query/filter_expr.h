// Attribute filters: the decoded filter tree, its check against a schema,
// the time range of a request folded into it, and the cheap test of whether
// a filter can match any row of a timestamp range (which lets a read skip a
// whole segment). Evaluation over rows is filter_evaluation.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scan/query_error.h"
#include "segment/attribute_value.h"
#include "segment/column_definition.h"
#include "segment/column_errors.h"
#include "segment/schema.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// One constant of a filter: U64, Id128, I64, F64, Bool or String, the same
// kinds as a stored attribute value.
using FilterValue = TypedValue;

// Filters decoded from C records are at most this deep (the root is level 1).
inline constexpr uint32_t kMaxFilterDepth = 32;

struct FilterBound {
  FilterValue value;
  bool inclusive = false;
  friend bool operator==(const FilterBound&, const FilterBound&) = default;
};

// A filter tree, owned by its root. Leaves name a column by id.
struct FilterExpr {
  enum class Kind : uint8_t { Eq, In, Range, Present, Absent, And, Or, Not };

  Kind kind = Kind::And;
  uint32_t column = 0;               // leaves
  std::vector<FilterValue> values;   // Eq: exactly one; In: any number
  std::optional<FilterBound> lower;  // Range
  std::optional<FilterBound> upper;  // Range
  std::vector<FilterExpr> children;  // And, Or: any number; Not: exactly one

  static FilterExpr eq(uint32_t column, FilterValue value);
  static FilterExpr in(uint32_t column, std::vector<FilterValue> values);
  static FilterExpr range(uint32_t column, std::optional<FilterBound> lower, std::optional<FilterBound> upper);
  static FilterExpr present(uint32_t column);
  static FilterExpr absent(uint32_t column);
  static FilterExpr all_of(std::vector<FilterExpr> children);
  static FilterExpr any_of(std::vector<FilterExpr> children);
  static FilterExpr negate(FilterExpr child);

  friend bool operator==(const FilterExpr&, const FilterExpr&) = default;
};

// The optional timestamp range of a request: start <= ts < end.
struct TimeRange {
  int64_t timestamp_start = 0;
  int64_t timestamp_end = 0;
};

// Whether the value's kind fits the column's type: each kind its own type, a
// String either string type.
[[nodiscard]] bool filter_value_fits(const FilterValue& value, ColumnType column_type);

// The column definition with this id, or none.
[[nodiscard]] const ColumnDefinition* find_filter_column(std::span<const ColumnDefinition> columns,
                                                         uint32_t column_id);

// Checks every leaf of the tree against the schema, depth first in child
// order: the column exists, and every constant fits the column's type. The
// first fault is returned.
[[nodiscard]] Result<void, ColumnAccessError> validate_filter_columns(const FilterExpr& filter,
                                                                      std::span<const ColumnDefinition> columns);

// The caller's filter with the time range folded in (an And of the filter and
// a "ts" range [start, end)), the filter alone without a range, or none.
// start > end is InvalidScan "timestamp range start {} exceeds end {}".
[[nodiscard]] Result<std::optional<FilterExpr>, StoreError> validate_timestamp_range(
    const std::optional<FilterExpr>& filter, const std::optional<TimeRange>& range);

// A filter ready for one query: the expression and a copy of the schema's
// columns, so evaluation never needs the live schema.
struct PreparedQueryFilter {
  std::optional<FilterExpr> filter;
  std::vector<ColumnDefinition> columns;
};

// Folds the range in and validates the result against the schema; faults are
// QueryError store with an InvalidScan. None when there is neither a filter
// nor a range.
[[nodiscard]] Result<std::optional<PreparedQueryFilter>, QueryError> prepare_query_filter(
    std::span<const ColumnDefinition> columns, const std::optional<FilterExpr>& filter,
    const std::optional<TimeRange>& range);

// False only when no row whose "ts" lies in [start, end] (both inclusive)
// can match; true promises nothing.
[[nodiscard]] bool filter_may_match_ts_range(const FilterExpr& filter, int64_t start, int64_t end);

}  // namespace qe
