/*
 * Builds filter records by hand, decodes them against a fixed four-column schema and checks either
 * the error text or the finished tree. FilterFixture owns the nodes and values, finish() points
 * the record at them, and decode_message() reduces a decode to one string, with "ok" for success.
 * The record borrows from the fixture, so nodes are added first, finish() comes after the last
 * one, and the fixture stays alive through the decode. The table covers faults of single records;
 * the later tests cover size and depth limits and the shape of the decoded tree.
 */
#include "filter_record.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <vector>

#include "segment/schema.h"

namespace qe {
namespace {

// The cases rely on these ids: 1 takes integers, 2 and 3 take text, 4 takes floating-point values,
// and 9 stays unused so it can stand for an unknown column. The result is unwrapped unchecked, so
// an edit that makes the definitions invalid breaks every test that uses the schema.
Schema test_schema() {
  auto s = validate_column_definitions({{"u", 1, ColumnType::U64, true},
                                        {"d", 2, ColumnType::DictionaryString, true},
                                        {"r", 3, ColumnType::RawString, true},
                                        {"f", 4, ColumnType::F64, true}});
  return s.value();
}

// Leaves the payload zero, which suits the cases where the type itself is wrong (0 or 7). For a
// bool (4) or an F64 (3) the caller sets the payload afterwards.
qe_attribute_value typed_value(uint32_t column, uint32_t type) {
  qe_attribute_value a{};
  a.column_id = column;
  a.value_type = type;
  return a;
}

qe_attribute_value u64_value(uint32_t column, uint64_t v) {
  qe_attribute_value a{};
  a.column_id = column;
  a.value_type = 1;
  a.u64_value = v;
  return a;
}

// Borrows the text, so it has to outlive the decode; the callers pass literals. The length comes
// from strlen, so the terminator is not counted: "\xff" gives one byte.
qe_attribute_value text_value(uint32_t column, const char* text) {
  qe_attribute_value a{};
  a.column_id = column;
  a.value_type = 5;
  a.string_bytes = text;
  a.string_length = std::strlen(text);
  return a;
}

// A filter whose nodes live in the fixture; the root is node 0 unless set.
struct FilterFixture {
  std::vector<qe_filter_node> nodes;
  std::vector<qe_attribute_value> values;  // reserved up front so pointers stay put
  // The leading 32 is abi_size, the smallest this decoder accepts as the table's 31 case shows.
  // The fifth member is the root index.
  qe_filter record{32, 0, nullptr, 0, 0, 0};

  // Nodes keep raw pointers into values. Up to 64 pushes stay within the reserved storage; one
  // more could reallocate and leave the earlier nodes dangling.
  FilterFixture() { values.reserve(64); }

  // The returned reference lasts only until the next add(), because push_back may move the nodes.
  // Finish editing a node before adding another, or reach it through nodes[i].
  qe_filter_node& add(uint32_t op, uint32_t column = 1) {
    qe_filter_node n{};
    n.op = op;
    n.column = column;
    nodes.push_back(n);
    return nodes.back();
  }
  // Gives the node exactly one value. A second call for the same node replaces the first value
  // instead of extending the list.
  void give_value(size_t node, qe_attribute_value v) {
    values.push_back(v);
    nodes[node].values = &values.back();
    nodes[node].value_count = 1;
  }
  // Call this after the last add(), since a later one may move the array. It overwrites nodes and
  // node_count but leaves abi_size, abi_reserved and root alone, so a case may set those
  // beforehand. To test a wrong count, change record after this call: the returned pointer refers
  // to that same record.
  const qe_filter* finish() {
    record.nodes = nodes.data();
    record.node_count = nodes.size();
    return &record;
  }
};

// The schema is held in a local so that the columns handed to the decoder stay alive for the whole
// call.
std::string decode_message(const qe_filter* f) {
  const Schema schema = test_schema();
  auto r = decode_filter_record(f, schema.columns());
  return r.ok() ? "ok" : r.error().text();
}

// A chain of `levels` nested Not nodes over one Present leaf.
FilterFixture not_chain(uint32_t levels) {
  FilterFixture f;
  // The leaf counts as a level: for levels = 3, nodes 0 and 1 are Not nodes pointing at 1 and 2,
  // and node 2 is the leaf added after the loop.
  for (uint32_t i = 0; i + 1 < levels; ++i) {
    auto& n = f.add(QE_FILTER_NOT);
    n.first_child = i + 1;
    n.child_count = 1;
  }
  f.add(QE_FILTER_PRESENT);
  return f;
}

// The messages are compared in full, so a case shows not just that a record is refused but which
// check refused it. Where a record has two faults, the expected text also pins the order of the
// checks.
TEST(FilterRecord, DecoderTable) {
  struct Case {
    const char* name;
    // Runs before finish(), so it can change both the nodes and the record's header fields.
    std::function<void(FilterFixture&)> build;
    std::string expected;
  };
  const Case cases[] = {
      {"eq", [](FilterFixture& f) { f.add(QE_FILTER_EQ); f.give_value(0, u64_value(1, 5)); }, "ok"},
      {"eq without value", [](FilterFixture& f) { f.add(QE_FILTER_EQ); }, "filter equality requires exactly one value"},
      {"eq with children",
       [](FilterFixture& f) { f.add(QE_FILTER_EQ).child_count = 1; f.give_value(0, u64_value(1, 5)); },
       "filter equality cannot have children"},
      {"membership with bounds", [](FilterFixture& f) { f.add(QE_FILTER_IN).has_upper = 1; },
       "filter membership cannot have range bounds"},
      {"empty membership", [](FilterFixture& f) { f.add(QE_FILTER_NOT_IN); }, "ok"},
      {"range without bounds", [](FilterFixture& f) { f.add(QE_FILTER_RANGE); },
       "filter range requires at least one bound"},
      {"range has_lower 2", [](FilterFixture& f) { f.add(QE_FILTER_RANGE).has_lower = 2; },
       "filter has_lower must be zero or one"},
      {"range lower_inclusive 2",
       [](FilterFixture& f) {
         // The bound itself is valid, which leaves the inclusive flag as the fault.
         auto& n = f.add(QE_FILTER_RANGE);
         n.has_lower = 1;
         n.lower = u64_value(1, 3);
         n.lower_inclusive = 2;
       },
       "filter lower_inclusive must be zero or one"},
      {"range with values", [](FilterFixture& f) { f.add(QE_FILTER_RANGE); f.give_value(0, u64_value(1, 1)); },
       "filter range cannot have values"},
      {"presence unknown column", [](FilterFixture& f) { f.add(QE_FILTER_ABSENT, 9); }, "unknown column 9"},
      {"presence with values", [](FilterFixture& f) { f.add(QE_FILTER_PRESENT); f.give_value(0, u64_value(1, 1)); },
       "filter presence cannot have values"},
      {"operator 11", [](FilterFixture& f) { f.add(11); }, "filter operator is out of range"},
      {"operator 0", [](FilterFixture& f) { f.add(0); }, "filter operator is out of range"},
      {"not with two children",
       [](FilterFixture& f) {
         // Both children exist, so the child range 1 to 2 is in bounds and the count alone is at
         // fault.
         auto& n = f.add(QE_FILTER_NOT);
         n.first_child = 1;
         n.child_count = 2;
         f.add(QE_FILTER_PRESENT);
         f.add(QE_FILTER_PRESENT);
       },
       "filter not requires exactly one child"},
      {"logical with bounds", [](FilterFixture& f) { f.add(QE_FILTER_AND).has_lower = 1; },
       "filter logical operator cannot have range bounds"},
      {"child range past the nodes",
       [](FilterFixture& f) {
         // The array holds only node 0, so a child at index 1 lies just past its end.
         auto& n = f.add(QE_FILTER_OR);
         n.first_child = 1;
         n.child_count = 1;
       },
       "filter child index is out of range"},
      {"self cycle",
       [](FilterFixture& f) {
         auto& n = f.add(QE_FILTER_AND);
         n.first_child = 0;
         n.child_count = 1;
       },
       "filter node is reachable more than once or forms a cycle"},
      {"shared child",
       [](FilterFixture& f) {
         // A diamond, not a cycle: node 0 leads to 1 and 2, and both lead to 3. The decoder
         // accepts only trees, so the second arrival at node 3 is refused with the same message as
         // a true cycle.
         auto& root = f.add(QE_FILTER_OR);
         root.first_child = 1;
         root.child_count = 2;
         f.add(QE_FILTER_AND).first_child = 3;
         f.nodes[1].child_count = 1;
         f.add(QE_FILTER_AND).first_child = 3;
         f.nodes[2].child_count = 1;
         f.add(QE_FILTER_PRESENT);
       },
       "filter node is reachable more than once or forms a cycle"},
      {"value column checked before type",
       [](FilterFixture& f) {
         // The value names column 2 on a node for column 1 and also has the null type 0. The
         // column message wins, so that check comes first.
         f.add(QE_FILTER_EQ);
         auto v = u64_value(2, 1);
         v.value_type = 0;
         f.give_value(0, v);
       },
       "filter value column 2 differs from node column 1"},
      {"null value", [](FilterFixture& f) { f.add(QE_FILTER_EQ); f.give_value(0, typed_value(1, 0)); },
       "filter values cannot be null"},
      {"value type 7",
       [](FilterFixture& f) { f.add(QE_FILTER_EQ); f.give_value(0, typed_value(1, 7)); },
       "filter value_type discriminant is out of range"},
      {"bool value 2",
       [](FilterFixture& f) {
         f.add(QE_FILTER_EQ);
         qe_attribute_value v = typed_value(1, 4);
         v.bool_value = 2;
         f.give_value(0, v);
       },
       "filter bool value must be zero or one"},
      {"text on a U64 column", [](FilterFixture& f) { f.add(QE_FILTER_EQ); f.give_value(0, text_value(1, "x")); },
       "column 1 expects U64, received RawString"},
      {"text on dictionary column",
       [](FilterFixture& f) { f.add(QE_FILTER_EQ, 2); f.give_value(0, text_value(2, "x")); }, "ok"},
      {"text on raw column",
       [](FilterFixture& f) { f.add(QE_FILTER_EQ, 3); f.give_value(0, text_value(3, "x")); }, "ok"},
      {"range on a string column",
       [](FilterFixture& f) {
         // The bound has the right type for its column, so it is the range operator on a text
         // column that is refused.
         auto& n = f.add(QE_FILTER_RANGE, 3);
         n.has_lower = 1;
         n.lower = text_value(3, "a");
       },
       "column 3 is not numeric"},
      {"invalid UTF-8",
       [](FilterFixture& f) { f.add(QE_FILTER_EQ, 3); f.give_value(0, text_value(3, "\xff")); },
       "filter string value is not valid UTF-8"},
      {"null values pointer",
       [](FilterFixture& f) {
         // The values pointer is still null from zero initialization. That is allowed for a count
         // of zero, as the empty membership case shows, but not for a count of two.
         auto& n = f.add(QE_FILTER_IN);
         n.value_count = 2;
       },
       "nonempty input buffer pointer is null"},
      {"value count overflow",
       [](FilterFixture& f) {
         // A value takes more than 16 bytes, so 2^60 of them need more than 2^64 bytes. The
         // pointer is null here too, which shows that the size is checked before the pointer.
         auto& n = f.add(QE_FILTER_IN);
         n.value_count = uint64_t{1} << 60;
       },
       "element count overflows address space"},
      {"root out of range", [](FilterFixture& f) { f.add(QE_FILTER_PRESENT); f.record.root = 1; },
       "filter root is out of range"},
      {"abi_reserved", [](FilterFixture& f) { f.add(QE_FILTER_PRESENT); f.record.abi_reserved = 1; },
       "abi_reserved must be zero"},
      {"abi_size 31", [](FilterFixture& f) { f.add(QE_FILTER_PRESENT); f.record.abi_size = 31; },
       "abi_size is smaller than the ABI v1 prefix"},
  };
  // A fresh fixture for each case keeps nodes and edited header fields from leaking into the next
  // one.
  for (const Case& c : cases) {
    FilterFixture f;
    c.build(f);
    EXPECT_EQ(decode_message(f.finish()), c.expected) << c.name;
  }
}

TEST(FilterRecord, NodeCountAndDepthLimits) {
  FilterFixture f;
  f.add(QE_FILTER_PRESENT);
  const qe_filter* r = f.finish();
  f.record.node_count = 0;
  EXPECT_EQ(decode_message(r), "filter node_count must be nonzero");
  // Only one node exists behind this count, so the limit has to be enforced before the array is
  // walked.
  f.record.node_count = QE_MAX_FILTER_NODES + 1;
  EXPECT_EQ(decode_message(r), "filter node_count exceeds the ABI limit");
  f.record.nodes = nullptr;
  f.record.node_count = 1;
  EXPECT_EQ(decode_message(r), "nonempty input buffer pointer is null");

  // The largest node array: the root is the last node, every other node unused.
  // Mapped, not filled: only the root's page is ever touched.
  const size_t bytes = size_t{QE_MAX_FILTER_NODES} * sizeof(qe_filter_node);
  void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto* nodes = static_cast<qe_filter_node*>(area);
  // Fresh anonymous pages read as zero, so the unused nodes have operator 0, which is refused when
  // a decoded node carries it. The "ok" below therefore also shows that only nodes reachable from
  // the root are checked.
  nodes[QE_MAX_FILTER_NODES - 1].op = QE_FILTER_PRESENT;
  nodes[QE_MAX_FILTER_NODES - 1].column = 1;
  qe_filter big{32, 0, nodes, QE_MAX_FILTER_NODES, QE_MAX_FILTER_NODES - 1, 0};
  EXPECT_EQ(decode_message(&big), "ok");
  munmap(area, bytes);

  // 31 Not nodes and the leaf make depth 32, the deepest accepted; one more Not is refused.
  FilterFixture deepest = not_chain(32);
  EXPECT_EQ(decode_message(deepest.finish()), "ok");
  FilterFixture too_deep = not_chain(33);
  EXPECT_EQ(decode_message(too_deep.finish()), "filter depth exceeds 32");

  // A null record is valid and means that there is no filter.
  EXPECT_EQ(decode_message(nullptr), "ok");
  // The array is aligned to 8, so an offset of 4 is sure to be misaligned. Its bytes are zero, and
  // the alignment message comes back rather than one about abi_size.
  alignas(8) unsigned char raw[48] = {};
  EXPECT_EQ(decode_message(reinterpret_cast<const qe_filter*>(raw + 4)), "request pointer is misaligned");
}

// Checks the decoded tree itself, not just acceptance. The root names its children as one
// contiguous run, nodes 1 to 3, and their order carries over to the expression.
TEST(FilterRecord, DecodesOperatorsIntoTheTree) {
  FilterFixture f;
  auto& root = f.add(QE_FILTER_AND);
  root.first_child = 1;
  root.child_count = 3;
  f.add(QE_FILTER_NE);
  f.give_value(1, u64_value(1, 7));
  // upper_inclusive stays zero, so the bound decodes as exclusive: FilterBound{2.5, false}, with
  // no lower bound.
  auto& range = f.add(QE_FILTER_RANGE, 4);
  range.has_upper = 1;
  range.upper = typed_value(4, 3);
  range.upper.f64_value = 2.5;
  f.add(QE_FILTER_NOT_IN, 2);
  const Schema schema = test_schema();
  auto r = decode_filter_record(f.finish(), schema.columns());
  ASSERT_TRUE(r.ok()) << r.error().text();
  // NE and NOT_IN decode to a negated eq and a negated in, so the tree has no separate form for
  // them. An empty NOT_IN keeps its empty list instead of being folded away.
  const FilterExpr expected = FilterExpr::all_of(
      {FilterExpr::negate(FilterExpr::eq(1, uint64_t{7})), FilterExpr::range(4, std::nullopt, FilterBound{2.5, false}),
       FilterExpr::negate(FilterExpr::in(2, {}))});
  EXPECT_EQ(*r.value(), expected);
}

}  // namespace
}  // namespace qe
