// qe_count and qe_count_grouped through the C interface on a real store:
// half-open time ranges, filters, group keys in order, the group limit, nulls
// and the empty store, over sealed and active rows together.
#include <cstring>
#include <functional>

#include "read_store_fixture.h"

namespace qe::test {
namespace {

// Sends hand-filled request records to the counting exports over a small store and compares
// totals, groups, status codes and error texts with values worked out by hand. Several tests write
// rows, seal them and write more, so that one answer has to merge a sealed segment with the active
// one. The helpers clear the result and set its abi_size before a call, which lets one variable
// serve many calls. A grouped result that succeeded must be freed before its variable is used
// again, because the helper overwrites the groups pointer. One test works without the fixture, to
// show which checks come before the handle lookup.
class CountExportsTest : public ReadStoreFixture {
 protected:
  uint32_t count(qe_count_result& result, const qe_count_request& request) {
    result = qe_count_result{};
    result.abi_size = sizeof result;
    return qe_count(handle_, &request, &result);
  }
  static qe_count_request plain() {
    qe_count_request r{};
    r.abi_size = sizeof r;
    return r;
  }
  // The start is included and the end is not. The flag has to be set along with the bounds, since
  // a request with a bound but no flag is refused, as RequestChecks shows.
  static qe_count_request range(int64_t start, int64_t end) {
    qe_count_request r = plain();
    r.has_timestamp_range = 1;
    r.timestamp_start = start;
    r.timestamp_end = end;
    return r;
  }
  // Zeroes the result before the call, so its contents afterwards come from the export alone. The
  // embedded count record carries its own abi_size, filled in by plain() or range(), and brings a
  // time range or filter into the grouped request.
  uint32_t grouped(qe_count_grouped_result& result, uint32_t column, uint64_t limit,
                   qe_count_request count = plain()) {
    qe_count_grouped_request r{};
    r.abi_size = sizeof r;
    r.count = count;
    r.group_by_attribute = column;
    r.group_limit = limit;
    result = qe_count_grouped_result{};
    result.abi_size = sizeof result;
    return qe_count_grouped(handle_, &r, &result);
  }
};

TEST_F(CountExportsTest, TimeRangesAreHalfOpenAndFiltersNarrow) {
  write({doc(1, 10), doc(2, 20)});
  seal();
  write({doc(3, 30), doc(4, 40)});
  remove({4});
  struct Case {
    qe_count_request request;
    uint64_t expected;
  };
  // The live rows are at 10 and 20 in the sealed segment and at 30 in the active one; the row at
  // 40 is removed and must not count. So 10..30 holds 10 and 20, 20..31 holds 20 and 30, and
  // 11..30 holds only 20. Equal bounds such as 20..20 are a valid range that holds nothing.
  const Case cases[] = {{plain(), 3},          {range(10, 30), 2}, {range(20, 31), 2},
                        {range(20, 20), 0},    {range(11, 30), 1}, {range(INT64_MIN, INT64_MAX), 3}};
  for (const Case& c : cases) {
    qe_count_result result;
    ASSERT_EQ(count(result, c.request), QE_OK) << error();
    EXPECT_EQ(result.count, c.expected) << c.request.timestamp_start << ".." << c.request.timestamp_end;
    // A count also reports the generation it read, which must be the store's current one.
    EXPECT_EQ(result.generation, store_->active_generation);
  }
  // A filter on the required attribute: req == 2 or req == 3 matches one row each.
  for (uint64_t wanted : {2u, 3u, 4u}) {
    qe_attribute_value value{};
    value.column_id = kRequired;
    value.value_type = 1;
    value.u64_value = wanted;
    qe_filter_node node{};
    node.op = QE_FILTER_EQ;
    node.column = kRequired;
    node.values = &value;
    node.value_count = 1;
    // The request only points at this filter's record, so the filter, and the node and value it is
    // built from, must stay alive until count returns.
    const OneNodeFilter filter(node);
    qe_count_request r = plain();
    r.filter = &filter.record;
    qe_count_result result;
    ASSERT_EQ(count(result, r), QE_OK) << error();
    // Value 4 must give zero: document 4 was removed above, and the filter may not bring a deleted
    // row back.
    EXPECT_EQ(result.count, wanted == 4 ? 0u : 1u);
  }
}

TEST_F(CountExportsTest, RequestChecks) {
  qe_count_request r = plain();
  // A bound without its flag is refused rather than ignored, so a caller who forgets the flag does
  // not get a count of the whole store.
  r.timestamp_end = 5;
  qe_count_result result;
  EXPECT_EQ(count(result, r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "count timestamp bounds require has_timestamp_range");
  r = range(3, 2);
  EXPECT_EQ(count(result, r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "invalid document scan: timestamp range start 3 exceeds end 2");
  // The bounds are still 3 and 2 here, so two things are wrong. The message about the flag shows
  // that the flag is checked before the order of the bounds.
  r.has_timestamp_range = 2;
  EXPECT_EQ(count(result, r), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "has_timestamp_range must be zero or one");

  qe_count_grouped_result g;
  EXPECT_EQ(grouped(g, kU64, 0), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "group_limit must be in 1..=QE_MAX_COUNT_GROUPS");
  {
    // Filled in by hand because grouped() offers no way to set the reserved word and would also
    // clear the 7 placed in total_count below. That 7 is what makes the clearing visible.
    qe_count_grouped_request reserved{};
    reserved.abi_size = sizeof reserved;
    reserved.count = plain();
    reserved.group_by_attribute = kU64;
    reserved.group_limit = 10;
    reserved.reserved = 1;
    g = qe_count_grouped_result{};
    g.abi_size = sizeof g;
    g.total_count = 7;
    EXPECT_EQ(qe_count_grouped(handle_, &reserved, &g), QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), "grouped count reserved field must be zero");
    EXPECT_EQ(g.total_count, 0u);  // the result record was checked and cleared first
  }
  EXPECT_EQ(grouped(g, kF64, 10), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(),
            "invalid document scan: group-by attribute 3 has type F64; grouping supports U64, I64, "
            "DictionaryString and RawString");
  EXPECT_EQ(grouped(g, 99, 10), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(error(), "invalid document scan: group-by attribute 99 is not in the schema");
  EXPECT_EQ(g.groups, nullptr);
}

// A range on a column that is not numeric is a wrong request, not damage:
// every counting and scanning export refuses it before it reads a row.
TEST_F(CountExportsTest, ARangeOnANonNumericColumnIsRefused) {
  // These rows hold values in kBool but none in kDict or kRaw. The refusals for those two columns
  // therefore rest on the column's type and not on a stored value.
  write({doc(1, 10, {{kBool, TypedValue(true)}})});
  seal();
  write({doc(2, 20, {{kBool, TypedValue(false)}})});
  const struct {
    uint32_t column;
    uint32_t value_type;
  } columns[] = {{kBool, 4}, {kDict, 5}, {kRaw, 5}, {kId, 6}};
  for (const auto& c : columns) {
    SCOPED_TRACE(c.column);
    qe_filter_node node{};
    node.op = QE_FILTER_RANGE;
    node.column = c.column;
    node.has_lower = 1;
    node.lower.column_id = c.column;
    node.lower.value_type = c.value_type;
    // Set for all the columns, but the length is 1 only for the string type, value_type 5. The
    // other types get a zero length.
    node.lower.string_bytes = "a";
    node.lower.string_length = c.value_type == 5 ? 1 : 0;
    const OneNodeFilter filter(node);
    const std::string message = "column " + std::to_string(c.column) + " is not numeric";

    qe_count_request request = plain();
    request.filter = &filter.record;
    qe_count_result counted;
    EXPECT_EQ(count(counted, request), QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), message);
    qe_count_grouped_result grouped_result;
    EXPECT_EQ(grouped(grouped_result, kU64, 10, request), QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), message);
    qe_scan_ordered_request scan{};
    scan.abi_size = sizeof scan;
    // The ordered request embeds a plain scan request, and both records carry an abi_size. Filling
    // both lets the same record serve qe_scan, through its inner part, and qe_scan_ordered.
    scan.scan.abi_size = sizeof scan.scan;
    scan.scan.limit = 10;
    scan.scan.filter = &filter.record;
    qe_scan_result scanned{};
    scanned.abi_size = sizeof scanned;
    EXPECT_EQ(qe_scan(handle_, &scan.scan, &scanned), QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), message);
    // Set only after the plain qe_scan call, which therefore ran with order zero.
    scan.scan.order = 1;
    EXPECT_EQ(qe_scan_ordered(handle_, &scan, &scanned), QE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(error(), message);
  }
}

// Calls `call` with a result record whose `word` holds 7, and expects the
// word zeroed when the call returns.
template <class Record, class Call>
qe_status refused_and_zeroed(uint64_t Record::*word, Call call) {
  // The word is chosen by a member pointer, so one helper serves count, total_count, row_count and
  // missing_count. The 7 matters: a word that started at zero would pass even if the export never
  // touched the record. The status goes back to the caller, which checks it.
  Record result{};
  result.abi_size = sizeof result;
  result.*word = 7;
  const qe_status status = call(&result);
  EXPECT_EQ(result.*word, 0u);
  return status;
}

// The read exports check their records before they look the handle up: a
// request that is wrong on its face is refused as such even through a
// handle that names no store, and its result record is zeroed.
TEST(ReadExportRecords, AreCheckedBeforeTheHandle) {
  constexpr uint64_t kNoStore = 0;
  // Each request below has a single defect and is otherwise filled in, so the expected message can
  // have only one cause. Here it is an end bound without the flag; for the grouped request it is
  // the group_limit left at zero.
  qe_count_request count{};
  count.abi_size = sizeof count;
  count.timestamp_end = 5;
  qe_count_grouped_request grouped{};
  grouped.abi_size = sizeof grouped;
  grouped.count.abi_size = sizeof grouped.count;
  qe_scan_request scan{};
  scan.abi_size = sizeof scan;
  scan.limit = 1;
  scan.timestamp_start = 1;
  qe_scan_ordered_request ordered{};
  ordered.abi_size = sizeof ordered;
  ordered.scan = scan;
  // One document id takes two 64-bit words, which is why id_count is 1 for an array of two.
  alignas(8) static const uint64_t ids[2] = {0, 1};
  qe_get_request get{};
  get.abi_size = sizeof get;
  get.ids = ids;
  get.id_count = 1;
  get.include_text = 2;

  const struct {
    const char* name;
    std::function<qe_status()> run;
    const char* message;
  } cases[] = {
      {"count",
       [&] {
         return refused_and_zeroed(&qe_count_result::count, [&](auto* r) { return qe_count(kNoStore, &count, r); });
       },
       "count timestamp bounds require has_timestamp_range"},
      {"grouped",
       [&] {
         return refused_and_zeroed(&qe_count_grouped_result::total_count,
                                   [&](auto* r) { return qe_count_grouped(kNoStore, &grouped, r); });
       },
       "group_limit must be in 1..=QE_MAX_COUNT_GROUPS"},
      {"scan",
       [&] {
         return refused_and_zeroed(&qe_scan_result::row_count, [&](auto* r) { return qe_scan(kNoStore, &scan, r); });
       },
       "scan timestamp bounds require has_timestamp_range"},
      {"scan ordered",
       [&] {
         return refused_and_zeroed(&qe_scan_result::row_count,
                                   [&](auto* r) { return qe_scan_ordered(kNoStore, &ordered, r); });
       },
       "scan timestamp bounds require has_timestamp_range"},
      {"get",
       [&] {
         return refused_and_zeroed(&qe_get_result::missing_count, [&](auto* r) { return qe_get(kNoStore, &get, r); });
       },
       "include_text must be zero or one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), QE_ERR_INVALID_ARGUMENT);
    // The message is the real proof of the order: a failed handle lookup would not complain about
    // a request field. It is read with handle 0, the same one the calls used.
    EXPECT_EQ(last_error(0), c.message);
  }
}

TEST_F(CountExportsTest, EmptyStoreStillGetsAnArena) {
  qe_count_result result;
  ASSERT_EQ(count(result, plain()), QE_OK);
  EXPECT_EQ(result.count, 0u);
  EXPECT_EQ(result.generation, store_->active_generation);
  qe_count_grouped_result g;
  ASSERT_EQ(grouped(g, kU64, 1), QE_OK) << error();
  // A successful result has a non-null groups pointer even with no groups, while a refused one has
  // null. The caller must therefore free it here too, and cannot take group_count 0 to mean that
  // there is nothing to release.
  EXPECT_NE(g.groups, nullptr);
  EXPECT_EQ(g.group_count, 0u);
  EXPECT_EQ(g.total_count, 0u);
  EXPECT_EQ(qe_count_grouped_result_free(&g), QE_OK);
}

TEST_F(CountExportsTest, GroupsComeInKeyOrderWithNullsApart) {
  // The values are chosen so that a wrong order shows. UINT64_MAX must come after 2, though it
  // would come first if read as signed or sorted as text, and -3 must come before 2. The strings
  // are stored as abc, b, ab but must come out as ab, abc, b, with a prefix before the longer
  // string.
  write({doc(1, 10, {{kI64, TypedValue(int64_t{2})}, {kU64, TypedValue(UINT64_MAX)}, {kDict, TypedValue(std::string("abc"))}}),
         doc(2, 20, {{kI64, TypedValue(int64_t{-3})}, {kU64, TypedValue(uint64_t{2})}, {kRaw, TypedValue(std::string("b"))}})});
  seal();
  write({doc(3, 30, {{kI64, TypedValue(int64_t{2})}, {kDict, TypedValue(std::string("b"))}, {kRaw, TypedValue(std::string("ab"))}}),
         doc(4, 40, {{kDict, TypedValue(std::string("ab"))}, {kRaw, TypedValue(std::string("abc"))}})});

  struct Expected {
    uint32_t column;
    std::vector<std::pair<std::string, uint64_t>> groups;  // key as text
    uint64_t nulls;
  };
  const Expected cases[] = {
      {kI64, {{"-3", 1}, {"2", 2}}, 1},
      {kU64, {{"2", 1}, {"18446744073709551615", 1}}, 2},
      {kDict, {{"ab", 1}, {"abc", 1}, {"b", 1}}, 1},
      {kRaw, {{"ab", 1}, {"abc", 1}, {"b", 1}}, 1},
      {0, {{"10", 1}, {"20", 1}, {"30", 1}, {"40", 1}}, 0},  // "ts" groups as I64
  };
  for (const Expected& e : cases) {
    qe_count_grouped_result g;
    ASSERT_EQ(grouped(g, e.column, 100), QE_OK) << error();
    std::vector<std::pair<std::string, uint64_t>> got;
    for (uint64_t i = 0; i < g.group_count; ++i) {
      const qe_group_record& r = g.groups[i];
      EXPECT_EQ(r.key.column_id, e.column);
      // The string is built from pointer and length, without counting on a terminator. It is also
      // a copy, so got does not depend on the memory freed at the end of the loop body.
      std::string key = r.key.value_type == 1   ? std::to_string(r.key.u64_value)
                        : r.key.value_type == 2 ? std::to_string(r.key.i64_value)
                                                : std::string(r.key.string_bytes, r.key.string_length);
      got.emplace_back(key, r.count);
    }
    EXPECT_EQ(got, e.groups) << e.column;
    EXPECT_EQ(g.null_count, e.nulls) << e.column;
    // Groups and nulls together make up the total. For kU64 that is 1 + 1 in groups and 2 nulls,
    // which gives the 4 rows.
    EXPECT_EQ(g.total_count, 4u) << e.column;
    EXPECT_EQ(qe_count_grouped_result_free(&g), QE_OK);
  }

  // The limit counts distinct values only: exactly the limit passes, one fewer fails.
  qe_count_grouped_result g;
  // kI64 has the distinct values -3 and 2 plus one null row. Limit 2 is enough, so the null takes
  // no place among the groups.
  ASSERT_EQ(grouped(g, kI64, 2), QE_OK) << error();
  EXPECT_EQ(qe_count_grouped_result_free(&g), QE_OK);
  EXPECT_EQ(grouped(g, kI64, 1), QE_ERR_BUDGET_EXCEEDED);
  EXPECT_EQ(error(), "grouped count found more than 1 distinct values; raise the group limit");
  EXPECT_EQ(g.groups, nullptr);
  // A time range narrows the groups too.
  ASSERT_EQ(grouped(g, kI64, 1, range(0, 21)), QE_ERR_BUDGET_EXCEEDED);
  // Only the row at 20 is inside, with the value -3, so limit 1 is enough. The range before it
  // held the rows at 10 and 20, with the values 2 and -3, and so went over the same limit. The
  // total is 1 because it counts rows inside the range only.
  ASSERT_EQ(grouped(g, kI64, 1, range(20, 30)), QE_OK) << error();
  EXPECT_EQ(g.group_count, 1u);
  EXPECT_EQ(g.total_count, 1u);
  EXPECT_EQ(qe_count_grouped_result_free(&g), QE_OK);
}

}  // namespace
}  // namespace qe::test
