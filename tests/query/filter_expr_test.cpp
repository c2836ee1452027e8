/*
 * These tests cover what happens to a filter before any row is read. A time range is first folded
 * into the caller's filter as a condition on column 0, and the result is then checked against the
 * schema's columns. A separate, cheaper question is whether a filter could match anything within
 * given time bounds, where a false answer rules those bounds out.
 */
#include "query/filter_expr.h"

#include <gtest/gtest.h>

#include "segment/schema.h"

namespace qe {
namespace {

FilterBound inc(FilterValue v) { return FilterBound{std::move(v), true}; }
FilterBound exc(FilterValue v) { return FilterBound{std::move(v), false}; }

TEST(FilterExpr, TimestampRangeFoldsIntoTheFilter) {
  const FilterExpr caller = FilterExpr::present(1);
  auto none = validate_timestamp_range(std::nullopt, std::nullopt);
  ASSERT_TRUE(none.ok());
  // No filter and no time range stay no filter at all, rather than becoming a condition that is
  // always true.
  EXPECT_FALSE(none.value().has_value());

  // A range whose start equals its end is accepted. It becomes ts >= 100 and ts < 100, which no
  // row meets, so the result is empty and not an error.
  auto both = validate_timestamp_range(caller, TimeRange{100, 100});
  ASSERT_TRUE(both.ok());
  // The comparison is structural, so the order counts: the caller's filter first, the time range
  // second.
  const FilterExpr expected =
      FilterExpr::all_of({caller, FilterExpr::range(0, inc(int64_t{100}), exc(int64_t{100}))});
  EXPECT_EQ(*both.value(), expected);

  auto bad = validate_timestamp_range(std::nullopt, TimeRange{101, 100});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().variant(), StoreError::Variant::InvalidScan);
  EXPECT_NE(bad.error().message().find("timestamp range start 101 exceeds end 100"), std::string::npos);
}

TEST(FilterExpr, PrepareValidatesAgainstTheSchema) {
  const Schema schema = validate_column_definitions({{"u", 1, ColumnType::U64, true}}).value();
  auto ok = prepare_query_filter(schema.columns(), FilterExpr::eq(1, uint64_t{3}), TimeRange{-5, 5});
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok.value().has_value());
  EXPECT_EQ(ok.value()->columns, schema.columns());

  auto mismatch = prepare_query_filter(schema.columns(), FilterExpr::eq(1, int64_t{3}), std::nullopt);
  ASSERT_FALSE(mismatch.ok());
  ASSERT_TRUE(mismatch.error().is<QueryError::Store>());
  EXPECT_NE(mismatch.error().message().find("column 1 expects U64, received I64"), std::string::npos);

  // The unknown column sits two levels down, inside a Not, so the check has to walk the whole
  // tree.
  auto unknown = prepare_query_filter(schema.columns(), FilterExpr::negate(FilterExpr::absent(7)), std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message().find("unknown column 7"), std::string::npos);
}

// The answer errs towards true: false means that no row can match, while true promises nothing.
TEST(FilterExpr, MayMatchTimestampRange) {
  struct Case {
    FilterExpr filter;
    int64_t start, end;
    bool expected;
  };
  // Both ends of the bounds are included. With ts > 10, bounds of 0 to 10 cannot match but 0 to 11
  // can, through 11. Conditions on other columns count as possible matches, and so does any Not,
  // even one over present(0).
  const Case cases[] = {
      {FilterExpr::range(0, exc(int64_t{10}), std::nullopt), 0, 10, false},
      {FilterExpr::range(0, exc(int64_t{10}), std::nullopt), 0, 11, true},
      {FilterExpr::range(0, inc(int64_t{10}), std::nullopt), 0, 10, true},
      {FilterExpr::range(0, std::nullopt, exc(int64_t{5})), 5, 9, false},
      {FilterExpr::range(0, std::nullopt, inc(int64_t{5})), 5, 9, true},
      {FilterExpr::range(0, inc(uint64_t{1}), std::nullopt), 0, 9, false},
      {FilterExpr::range(3, inc(int64_t{100}), std::nullopt), 0, 9, true},
      {FilterExpr::eq(0, int64_t{4}), 5, 9, false},
      {FilterExpr::eq(0, int64_t{5}), 5, 9, true},
      {FilterExpr::in(0, {}), 0, 9, false},
      {FilterExpr::in(0, {int64_t{20}, int64_t{9}}), 0, 9, true},
      {FilterExpr::absent(0), 0, 9, false},
      {FilterExpr::absent(2), 0, 9, true},
      {FilterExpr::negate(FilterExpr::present(0)), 0, 9, true},
      {FilterExpr::all_of({}), 0, 9, true},
      {FilterExpr::any_of({}), 0, 9, false},
      {FilterExpr::all_of({FilterExpr::present(1), FilterExpr::eq(0, int64_t{99})}), 0, 9, false},
      {FilterExpr::any_of({FilterExpr::eq(0, int64_t{99}), FilterExpr::present(1)}), 0, 9, true},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(filter_may_match_ts_range(c.filter, c.start, c.end), c.expected) << i++;
}

}  // namespace
}  // namespace qe
