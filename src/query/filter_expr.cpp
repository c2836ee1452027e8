/*
 * Builds filter trees, checks them against a schema and merges a request's time range into them. A
 * request enters through prepare_query_filter, which folds the range in first and validates
 * second, so the added "ts" leaf is checked like the caller's own. The factories set fields and
 * check nothing; a wrong column or constant surfaces in validate_filter_columns.
 * filter_may_match_ts_range works on the tree alone, without rows, and answers true when in doubt.
 */
#include "query/filter_expr.h"

#include <string>
#include <utility>

namespace qe {

FilterExpr FilterExpr::eq(uint32_t column, FilterValue value) {
  FilterExpr e;
  e.kind = Kind::Eq;
  e.column = column;
  e.values.push_back(std::move(value));
  return e;
}

// An empty list is accepted: validation then checks just the column, and on "ts" the time range
// test answers false.
FilterExpr FilterExpr::in(uint32_t column, std::vector<FilterValue> values) {
  FilterExpr e;
  e.kind = Kind::In;
  e.column = column;
  e.values = std::move(values);
  return e;
}

// A missing bound leaves that side open. Even with both missing, validation still demands a
// numeric column.
FilterExpr FilterExpr::range(uint32_t column, std::optional<FilterBound> lower, std::optional<FilterBound> upper) {
  FilterExpr e;
  e.kind = Kind::Range;
  e.column = column;
  e.lower = std::move(lower);
  e.upper = std::move(upper);
  return e;
}

FilterExpr FilterExpr::present(uint32_t column) {
  FilterExpr e;
  e.kind = Kind::Present;
  e.column = column;
  return e;
}

FilterExpr FilterExpr::absent(uint32_t column) {
  FilterExpr e;
  e.kind = Kind::Absent;
  e.column = column;
  return e;
}

FilterExpr FilterExpr::all_of(std::vector<FilterExpr> children) {
  FilterExpr e;
  e.kind = Kind::And;
  e.children = std::move(children);
  return e;
}

FilterExpr FilterExpr::any_of(std::vector<FilterExpr> children) {
  FilterExpr e;
  e.kind = Kind::Or;
  e.children = std::move(children);
  return e;
}

FilterExpr FilterExpr::negate(FilterExpr child) {
  FilterExpr e;
  e.kind = Kind::Not;
  e.children.push_back(std::move(child));
  return e;
}

bool filter_value_fits(const FilterValue& value, ColumnType column_type) {
  return typed_value_fits(value, column_type);
}

// The pointer refers into the caller's span, so it is good only as long as that storage.
const ColumnDefinition* find_filter_column(std::span<const ColumnDefinition> columns, uint32_t column_id) {
  for (const ColumnDefinition& c : columns)
    if (c.id == column_id) return &c;
  return nullptr;
}

namespace {

// Turns a missing column into an error, so callers can dereference the pointer they get.
Result<const ColumnDefinition*, ColumnAccessError> existing_column(std::span<const ColumnDefinition> columns,
                                                                   uint32_t id) {
  const ColumnDefinition* c = find_filter_column(columns, id);
  if (c == nullptr) return Err(ColumnAccessError::unknown_column(id));
  return c;
}

// Looks the column up before comparing kinds, so an unknown id is reported as such and not as a
// type mismatch.
Result<void, ColumnAccessError> check_value(std::span<const ColumnDefinition> columns, uint32_t id,
                                            const FilterValue& value) {
  QE_TRY(const ColumnDefinition* c, existing_column(columns, id));
  if (!filter_value_fits(value, c->column_type))
    return Err(ColumnAccessError::type_mismatch(id, c->column_type, typed_value_column_type(value)));
  return Ok{};
}

}  // namespace

Result<void, ColumnAccessError> validate_filter_columns(const FilterExpr& filter,
                                                        std::span<const ColumnDefinition> columns) {
  using K = FilterExpr::Kind;
  switch (filter.kind) {
    case K::Not:
    case K::And:
    case K::Or:
      // Recursion goes as deep as the tree. The And added by validate_timestamp_range puts one
      // more level above the caller's filter.
      for (const FilterExpr& child : filter.children) QE_TRY_VOID(validate_filter_columns(child, columns));
      return Ok{};
    case K::Present:
    case K::Absent: {
      QE_TRY(const ColumnDefinition* c, existing_column(columns, filter.column));
      (void)c;
      return Ok{};
    }
    case K::Eq:
      for (const FilterValue& v : filter.values) QE_TRY_VOID(check_value(columns, filter.column, v));
      return Ok{};
    case K::In: {
      // With an empty list the loop below never reaches check_value, so the column is looked up
      // here on its own.
      QE_TRY(const ColumnDefinition* c, existing_column(columns, filter.column));
      (void)c;
      for (const FilterValue& v : filter.values) QE_TRY_VOID(check_value(columns, filter.column, v));
      return Ok{};
    }
    case K::Range: {
      // Only numbers have an order to take a range of.
      QE_TRY(const ColumnDefinition* c, existing_column(columns, filter.column));
      if (c->column_type != ColumnType::U64 && c->column_type != ColumnType::I64 && c->column_type != ColumnType::F64)
        return Err(ColumnAccessError::not_numeric(filter.column));
      // Runs after the numeric check, so a range over a string column reports not_numeric whatever
      // its bounds hold.
      if (filter.lower) QE_TRY_VOID(check_value(columns, filter.column, filter.lower->value));
      if (filter.upper) QE_TRY_VOID(check_value(columns, filter.column, filter.upper->value));
      return Ok{};
    }
  }
  return Ok{};
}

Result<std::optional<FilterExpr>, StoreError> validate_timestamp_range(const std::optional<FilterExpr>& filter,
                                                                       const std::optional<TimeRange>& range) {
  if (!range) return filter;
  // Equal ends pass: 5 to 5 becomes ts >= 5 and ts < 5, which no row meets.
  if (range->timestamp_start > range->timestamp_end)
    return Err(StoreError::invalid_scan("timestamp range start " + std::to_string(range->timestamp_start) +
                                        " exceeds end " + std::to_string(range->timestamp_end)));
  // The bounds are stored as int64_t because the "ts" tests below read just that alternative of
  // the value.
  FilterExpr by_time = FilterExpr::range(kTimestampColumnId, FilterBound{int64_t{range->timestamp_start}, true},
                                         FilterBound{int64_t{range->timestamp_end}, false});
  if (!filter) return std::optional<FilterExpr>(std::move(by_time));
  std::vector<FilterExpr> both;
  both.reserve(2);
  // The caller's filter is copied, since it arrives const, and goes first: validation walks
  // children in order, so its faults are reported before those of the time leaf.
  both.push_back(*filter);
  both.push_back(std::move(by_time));
  return std::optional<FilterExpr>(FilterExpr::all_of(std::move(both)));
}

Result<std::optional<PreparedQueryFilter>, QueryError> prepare_query_filter(
    std::span<const ColumnDefinition> columns, const std::optional<FilterExpr>& filter,
    const std::optional<TimeRange>& range) {
  auto combined = validate_timestamp_range(filter, range);
  if (!combined.ok()) return Err(QueryError::from_store(std::move(combined).error()));
  std::optional<FilterExpr> expr = std::move(combined).value();
  if (!expr) return std::optional<PreparedQueryFilter>();
  auto checked = validate_filter_columns(*expr, columns);
  // The column error survives only as its message text inside the InvalidScan.
  if (!checked.ok()) return Err(QueryError::from_store(StoreError::invalid_scan(checked.error().message())));
  PreparedQueryFilter prepared;
  prepared.filter = std::move(expr);
  prepared.columns.assign(columns.begin(), columns.end());
  return std::optional<PreparedQueryFilter>(std::move(prepared));
}

namespace {

// Both ends are inclusive. A constant of another kind counts as outside.
bool ts_value_within(const FilterValue& v, int64_t start, int64_t end) {
  const auto* ts = std::get_if<int64_t>(&v);
  return ts != nullptr && start <= *ts && *ts <= end;
}

}  // namespace

bool filter_may_match_ts_range(const FilterExpr& filter, int64_t start, int64_t end) {
  using K = FilterExpr::Kind;
  // Used by the leaf cases alone; the factories for And, Or and Not leave column at its default.
  const bool on_ts = filter.column == kTimestampColumnId;
  switch (filter.kind) {
    case K::Eq:
      if (!on_ts) return true;
      return !filter.values.empty() && ts_value_within(filter.values.front(), start, end);
    case K::In:
      if (!on_ts) return true;
      for (const FilterValue& v : filter.values)
        if (ts_value_within(v, start, end)) return true;
      return false;
    case K::Range: {
      if (!on_ts) return true;
      bool lower_ok = true, upper_ok = true;
      if (filter.lower) {
        const auto* l = std::get_if<int64_t>(&filter.lower->value);
        // For rows in [10, 20], ts >= 20 may match, but ts > 20 cannot, as 20 < 20 fails.
        lower_ok = l != nullptr && (filter.lower->inclusive ? end >= *l : *l < end);
      }
      if (filter.upper) {
        const auto* u = std::get_if<int64_t>(&filter.upper->value);
        // For rows in [10, 20], ts <= 10 may match, but ts < 10 cannot.
        upper_ok = u != nullptr && (filter.upper->inclusive ? *u >= start : start < *u);
      }
      // The bounds are tested apart, so ts >= 18 with ts < 12 still yields true for [10, 20]. That
      // costs a scan but loses no row.
      return lower_ok && upper_ok;
    }
    // A row whose "ts" lies in the range has a "ts", so Absent on that column cannot match it.
    case K::Absent: return !on_ts;
    case K::Present:
    // That a child may match does not tell whether its negation can, so Not answers true without
    // descending.
    case K::Not: return true;
    case K::And:
      // One impossible child rules out the And. An empty And gives true, while an empty Or below
      // gives false.
      for (const FilterExpr& c : filter.children)
        if (!filter_may_match_ts_range(c, start, end)) return false;
      return true;
    case K::Or:
      for (const FilterExpr& c : filter.children)
        if (filter_may_match_ts_range(c, start, end)) return true;
      return false;
  }
  return true;
}

}  // namespace qe
