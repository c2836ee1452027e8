/*
 * Filter evaluation turns an expression into the set of matching row numbers inside a given mask,
 * and these tests check it in three ways. Hand-written rows fix the meaning of each leaf, the
 * error texts and the estimates. A plain evaluator that reads the unencoded documents then serves
 * as a reference for random filters over random documents. Last, each membership test is compared
 * with the union of single equalities. In all of them encode() builds the columns, and a
 * document's position in its list is its row number.
 */
#include "query/filter_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "segment/schema.h"

namespace qe {
namespace {

// Ids start at 1 because column 0 stands for the document timestamp.
constexpr uint32_t kU = 1, kI = 2, kF = 3, kB = 4, kD = 5, kR = 6, kId = 7;

Schema test_schema() {
  return validate_column_definitions({{"u", kU, ColumnType::U64, true},
                                      {"i", kI, ColumnType::I64, true},
                                      {"f", kF, ColumnType::F64, true},
                                      {"b", kB, ColumnType::Bool, true},
                                      {"d", kD, ColumnType::DictionaryString, true},
                                      {"r", kR, ColumnType::RawString, true},
                                      {"id", kId, ColumnType::Id128, true}})
      .value();
}

// An attribute missing from the list is an absent value for that row, which is not the same as a
// zero or an empty string.
struct Doc {
  int64_t ts = 0;
  std::vector<AttributeValue> attributes;
};

EncodedColumns encode(const std::vector<Doc>& docs) {
  ColumnBuilders builders = new_column_builders(test_schema());
  for (const Doc& d : docs) EXPECT_TRUE(append_document_attributes(builders, d.ts, d.attributes).ok());
  return finish_column_builders(std::move(builders)).value();
}

::Roaring all_rows(uint32_t n) {
  ::Roaring r;
  // The upper end is left out, so n rows are 0 to n - 1.
  r.addRange(0, n);
  return r;
}

// A bitmap iterates in ascending order, so the result can be compared directly with a sorted list.
std::vector<uint32_t> rows_of(const ::Roaring& r) {
  std::vector<uint32_t> out;
  for (uint32_t v : r) out.push_back(v);
  return out;
}

std::vector<uint32_t> eval(const FilterExpr& f, const EncodedColumns& c, const ::Roaring& mask) {
  auto r = evaluate_filter_rows(f, c, mask);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? rows_of(r.value()) : std::vector<uint32_t>{};
}

// Success gives the text "ok", which lets a test state that a faulty part of a filter was never
// evaluated.
std::string eval_error(const FilterExpr& f, const EncodedColumns& c, const ::Roaring& mask) {
  auto r = evaluate_filter_rows(f, c, mask);
  return r.ok() ? "ok" : r.error().message();
}

FilterBound inc(FilterValue v) { return FilterBound{std::move(v), true}; }
FilterBound exc(FilterValue v) { return FilterBound{std::move(v), false}; }

// Row 0: u=1 f=1.5 ; row 1: u=2^63 f=NaN ; row 2: nothing ; row 3: u=5 f=+inf ; row 4: u=2^63+1 f=-2
std::vector<Doc> small_docs() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rows 0, 1 and 3 also hold both strings, while row 4 has numbers but no strings. Thus d is
  // present in three rows and absent in two. The timestamps run from 10 to 14.
  return {
      {10, {{kU, uint64_t{1}}, {kF, 1.5}, {kI, int64_t{-1}}, {kD, std::string("a")}, {kR, std::string("x")}}},
      {11, {{kU, uint64_t{1} << 63}, {kF, nan}, {kI, int64_t{5}}, {kD, std::string("b")}, {kR, std::string("y")}}},
      {12, {}},
      {13, {{kU, uint64_t{5}}, {kF, inf}, {kI, int64_t{7}}, {kD, std::string("a")}, {kR, std::string("x")}}},
      {14, {{kU, (uint64_t{1} << 63) + 1}, {kF, -2.0}, {kI, std::numeric_limits<int64_t>::min()}}},
  };
}

TEST(FilterEvaluation, LeafSemantics) {
  const EncodedColumns c = encode(small_docs());
  const ::Roaring m = all_rows(5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using V = std::vector<uint32_t>;
  // Present and Absent partition the mask; Not includes absent rows.
  EXPECT_EQ(eval(FilterExpr::present(kU), c, m), (V{0, 1, 3, 4}));
  EXPECT_EQ(eval(FilterExpr::absent(kU), c, m), (V{2}));
  EXPECT_EQ(eval(FilterExpr::negate(FilterExpr::eq(kU, uint64_t{1})), c, m), (V{1, 2, 3, 4}));
  // U64 ranges are unsigned: the top bit sorts high.
  EXPECT_EQ(eval(FilterExpr::range(kU, inc(uint64_t{1} << 63), std::nullopt), c, m), (V{1, 4}));
  // Signed columns compare as signed: -1 in row 0 and the smallest value in row 4 are both below
  // zero.
  EXPECT_EQ(eval(FilterExpr::range(kI, std::nullopt, exc(int64_t{0})), c, m), (V{0, 4}));
  // Half-open bounds.
  EXPECT_EQ(eval(FilterExpr::range(kU, inc(uint64_t{1}), exc(uint64_t{5})), c, m), (V{0}));
  // Swapping which bound is inclusive swaps the answer: 1 is now left out and 5 taken in, so row 3
  // replaces row 0.
  EXPECT_EQ(eval(FilterExpr::range(kU, exc(uint64_t{1}), inc(uint64_t{5})), c, m), (V{3}));
  // NaN never matches; a NaN bound selects nothing; +inf is an ordinary value.
  EXPECT_EQ(eval(FilterExpr::eq(kF, nan), c, m), V{});
  EXPECT_EQ(eval(FilterExpr::range(kF, inc(nan), std::nullopt), c, m), V{});
  EXPECT_EQ(eval(FilterExpr::range(kF, inc(-10.0), std::nullopt), c, m), (V{0, 3, 4}));
  // Not is the complement within the mask, so it picks up both the NaN of row 1 and the missing
  // value of row 2, which the range itself rejected.
  EXPECT_EQ(eval(FilterExpr::negate(FilterExpr::range(kF, inc(-10.0), std::nullopt)), c, m), (V{1, 2}));
  // Strings of both kinds, membership, empty membership.
  EXPECT_EQ(eval(FilterExpr::eq(kD, std::string("a")), c, m), (V{0, 3}));
  // A string that no row holds is no error, merely an equality without matches.
  EXPECT_EQ(eval(FilterExpr::eq(kD, std::string("zzz")), c, m), V{});
  EXPECT_EQ(eval(FilterExpr::in(kR, {std::string("y"), std::string("x")}), c, m), (V{0, 1, 3}));
  EXPECT_EQ(eval(FilterExpr::in(kU, {uint64_t{5}, uint64_t{1}}), c, m), (V{0, 3}));
  EXPECT_EQ(eval(FilterExpr::in(kU, {}), c, m), V{});
  // The mask bounds every result.
  ::Roaring part;
  part.add(3);
  EXPECT_EQ(eval(FilterExpr::eq(kD, std::string("a")), c, part), (V{3}));
  // Rows 2 and 4 lack this column, but neither is in the mask, so even a test for absence returns
  // nothing.
  EXPECT_EQ(eval(FilterExpr::absent(kD), c, part), V{});
  // Column 0 is the timestamp.
  EXPECT_EQ(eval(FilterExpr::range(0, inc(int64_t{11}), exc(int64_t{13})), c, m), (V{1, 2}));
}

TEST(FilterEvaluation, Errors) {
  const EncodedColumns c = encode(small_docs());
  const ::Roaring m = all_rows(5);
  EXPECT_EQ(eval_error(FilterExpr::eq(99, uint64_t{1}), c, m), "unknown column 99");
  EXPECT_EQ(eval_error(FilterExpr::eq(kU, int64_t{1}), c, m), "column 1 expects U64, received I64");
  // A single constant of the wrong type spoils the whole list, although the first one is valid.
  EXPECT_EQ(eval_error(FilterExpr::in(kU, {uint64_t{1}, 2.0}), c, m), "column 1 expects U64, received F64");
  // A range over a column of these kinds is refused for the kind of the column, before the type of
  // the bound is considered: the message names no received type.
  for (uint32_t col : {kB, kD, kR, kId})
    EXPECT_EQ(eval_error(FilterExpr::range(col, inc(uint64_t{1}), std::nullopt), c, m),
              "column " + std::to_string(col) + " is not numeric");
  EXPECT_EQ(eval_error(FilterExpr::range(kI, inc(uint64_t{1}), std::nullopt), c, m),
            "column 2 expects I64, received U64");
  // And evaluates its cheapest child first and stops on an empty result, so a
  // later faulty child is never reached; Or stops once the mask is covered.
  const FilterExpr none = FilterExpr::in(kU, {});
  // The faulty child is listed first on purpose. The empty list is estimated at no rows, so it
  // runs first and ends the And before column 99 is looked up.
  EXPECT_EQ(eval_error(FilterExpr::all_of({FilterExpr::present(99), none}), c, m), "ok");
  EXPECT_EQ(eval_error(FilterExpr::any_of({FilterExpr::present(0), FilterExpr::eq(99, uint64_t{1})}), c, m), "ok");
  // Here the first child covers nothing, so the Or has to go on and meets the unknown column.
  EXPECT_EQ(eval_error(FilterExpr::any_of({none, FilterExpr::eq(99, uint64_t{1})}), c, m), "unknown column 99");
}

TEST(FilterEvaluation, Estimates) {
  const EncodedColumns c = encode(small_docs());
  ::Roaring m = all_rows(5);
  EXPECT_EQ(estimate_filter_match_count(FilterExpr::eq(kU, uint64_t{1}), c, m), 1u);
  // Forty copies of a value that one row holds are estimated at 5, the size of the mask. Estimates
  // may therefore exceed the true count, but are capped by the mask.
  EXPECT_EQ(estimate_filter_match_count(FilterExpr::in(kU, std::vector<FilterValue>(40, uint64_t{1})), c, m), 5u);
  EXPECT_EQ(estimate_filter_match_count(FilterExpr::present(kD), c, m), 3u);
  EXPECT_EQ(estimate_filter_match_count(FilterExpr::absent(kD), c, m), 2u);
  // An unknown column gives the full mask and no error: the estimate is a plain number, and
  // reporting the fault is left to evaluation.
  EXPECT_EQ(estimate_filter_match_count(FilterExpr::absent(99), c, m), 5u);
  EXPECT_EQ(estimate_filter_match_count(FilterExpr::any_of({}), c, m), 0u);
  // The empty And matches everything and the empty Or nothing, the same rule the reference
  // evaluator below follows.
  EXPECT_EQ(estimate_filter_match_count(FilterExpr::all_of({}), c, m), 5u);
}

TEST(FilterEvaluation, MoveMaskedRows) {
  ::Roaring a = all_rows(6), b, keep;
  b.add(10);
  keep.add(1);
  keep.add(4);
  // Rows of the first set that are not in keep go over to the second: 0, 2, 3 and 5 move, 1 and 4
  // stay. The 10 already in the second set is retained, so this is a merge and not an overwrite.
  move_masked_rows(a, b, keep);
  EXPECT_EQ(rows_of(a), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(rows_of(b), (std::vector<uint32_t>{0, 2, 3, 5, 10}));
}

// ---- brute force over random documents ----

const AttributeValue* find(const Doc& d, uint32_t col) {
  // The pointer refers into the document, so it is valid only as long as the document's attribute
  // list is unchanged.
  for (const auto& a : d.attributes)
    if (a.column_id == col) return &a;
  return nullptr;
}

std::optional<TypedValue> value_of(const Doc& d, uint32_t col) {
  // Every document has a timestamp, so column 0 is never absent.
  if (col == 0) return TypedValue{int64_t{d.ts}};
  const AttributeValue* a = find(d, col);
  if (!a) return std::nullopt;
  return a->value;
}

// Values of different types are never equal. Doubles compare by the usual floating-point rules:
// NaN differs even from itself, and -0 equals 0.
bool leaf_equal(const TypedValue& row, const TypedValue& constant) {
  if (row.index() != constant.index()) return false;
  if (const double* x = std::get_if<double>(&row)) return *x == std::get<double>(constant);
  return row == constant;
}

// Reads both bounds as the row's own type; std::get throws if a bound holds another one, so the
// caller must supply bounds that match the column. A missing bound leaves its side open.
template <class T>
bool within(T v, const FilterExpr& f) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) return false;
  }
  if (f.lower) {
    const T l = std::get<T>(f.lower->value);
    // This is an ordinary if, so it is compiled for the integer types as well, and the cast gives
    // isnan a double in each case.
    if (std::is_floating_point_v<T> && std::isnan(static_cast<double>(l))) return false;
    if (!(f.lower->inclusive ? v >= l : v > l)) return false;
  }
  if (f.upper) {
    const T u = std::get<T>(f.upper->value);
    if (std::is_floating_point_v<T> && std::isnan(static_cast<double>(u))) return false;
    if (!(f.upper->inclusive ? v <= u : v < u)) return false;
  }
  return true;
}

// The reference evaluator works on one document at a time, with no columns, mask or estimates, so
// it shares no shortcut with the code under test. It assumes valid filters: it reports no unknown
// columns or wrong types.
bool matches(const FilterExpr& f, const Doc& d) {
  using K = FilterExpr::Kind;
  switch (f.kind) {
    case K::Eq: {
      auto v = value_of(d, f.column);
      return v && leaf_equal(*v, f.values[0]);
    }
    case K::In: {
      auto v = value_of(d, f.column);
      if (!v) return false;
      for (const auto& c : f.values)
        if (leaf_equal(*v, c)) return true;
      return false;
    }
    case K::Range: {
      auto v = value_of(d, f.column);
      if (!v) return false;
      if (auto* u = std::get_if<uint64_t>(&*v)) return within(*u, f);
      if (auto* i = std::get_if<int64_t>(&*v)) return within(*i, f);
      return within(std::get<double>(*v), f);
    }
    case K::Present: return value_of(d, f.column).has_value();
    case K::Absent: return !value_of(d, f.column).has_value();
    case K::And:
      // With no children the loop never runs and the answer is true; for Or below it is false.
      for (const auto& c : f.children)
        if (!matches(c, d)) return false;
      return true;
    case K::Or:
      for (const auto& c : f.children)
        if (matches(c, d)) return true;
      return false;
    // Matching has two outcomes and no third for unknown, so a missing value that fails the inner
    // test passes the negated one.
    case K::Not: return !matches(f.children[0], d);
  }
  return false;
}

// One random engine supplies both documents and filters. Each draw moves it on, so adding,
// removing or reordering draws changes everything generated after that point.
class RandomFilters {
 public:
  explicit RandomFilters(uint32_t seed) : rng_(seed) {}

  Doc doc(int64_t ts) {
    Doc d;
    d.ts = ts;
    // Each attribute is left out in a fifth or more of the documents, so that the absent case is
    // met often in every column.
    if (chance(0.8)) d.attributes.push_back({kU, u64()});
    if (chance(0.8)) d.attributes.push_back({kI, i64()});
    if (chance(0.8)) d.attributes.push_back({kF, f64()});
    if (chance(0.7)) d.attributes.push_back({kB, chance(0.5)});
    if (chance(0.7)) d.attributes.push_back({kD, text()});
    if (chance(0.7)) d.attributes.push_back({kR, text()});
    return d;
  }

  FilterExpr filter(int depth) {
    // From depth 3 on the pick is limited to 0 to 5, which are all leaves. This bounds the
    // recursion: at most three And, Or or Not nodes lie above any leaf.
    const int pick = static_cast<int>(rng_() % (depth >= 3 ? 6 : 9));
    switch (pick) {
      case 0: return leaf_eq();
      case 1: {
        const uint32_t col = pick_col();
        std::vector<FilterValue> values;
        // Zero to three values, so the empty list comes up as well.
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) values.push_back(value_for(col));
        return FilterExpr::in(col, std::move(values));
      }
      case 2:
      case 3: {
        // Ranges draw from the timestamp and the numeric columns, because any other column would
        // make evaluation fail.
        const uint32_t col = std::array<uint32_t, 4>{0, kU, kI, kF}[rng_() % 4];
        std::optional<FilterBound> lo, hi;
        if (chance(0.7)) lo = FilterBound{value_for(col), chance(0.5)};
        // Without a lower bound the upper one is always made, so a range has at least one. The two
        // are drawn independently and may cross, which should select nothing.
        if (!lo || chance(0.6)) hi = FilterBound{value_for(col), chance(0.5)};
        return FilterExpr::range(col, std::move(lo), std::move(hi));
      }
      case 4: return FilterExpr::present(pick_col());
      case 5: return FilterExpr::absent(pick_col());
      case 6:
      case 7: {
        std::vector<FilterExpr> children;
        // Zero children are allowed here, which tests the empty And and Or inside larger filters.
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) children.push_back(filter(depth + 1));
        return pick == 6 ? FilterExpr::all_of(std::move(children)) : FilterExpr::any_of(std::move(children));
      }
      default: return FilterExpr::negate(filter(depth + 1));
    }
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // About a third of the values lie at 2^63 to 2^63 + 3 and the rest at 0 to 7. The first group
  // goes wrong if a comparison treats the column as signed.
  uint64_t u64() { return chance(0.3) ? (uint64_t{1} << 63) + rng_() % 4 : rng_() % 8; }
  // The cast comes before the subtraction, so the result runs from -4 to 4 and does not wrap as an
  // unsigned number.
  int64_t i64() { return static_cast<int64_t>(rng_() % 9) - 4; }
  double f64() {
    if (chance(0.1)) return std::numeric_limits<double>::quiet_NaN();
    if (chance(0.05)) return std::numeric_limits<double>::infinity();
    // Steps of one half from -1.5 to 1.5 are exact in binary, so equality finds real matches.
    return static_cast<double>(rng_() % 7) / 2.0 - 1.5;
  }
  std::string text() { return std::string(1, static_cast<char>('a' + rng_() % 5)); }
  uint32_t pick_col() { return std::array<uint32_t, 7>{0, kU, kI, kF, kB, kD, kR}[rng_() % 7]; }
  // The type of the constant has to follow the column, since evaluation rejects a mismatch and the
  // comparison expects every filter to succeed.
  FilterValue value_for(uint32_t col) {
    switch (col) {
      // Documents are given timestamps 0 to 49, so constants from 50 to 59 lie past all of them.
      case 0: return int64_t{static_cast<int64_t>(rng_() % 60)};
      case kU: return u64();
      case kI: return i64();
      case kF: return f64();
      case kB: return chance(0.5);
      default: return text();
    }
  }
  FilterExpr leaf_eq() {
    const uint32_t col = pick_col();
    return FilterExpr::eq(col, value_for(col));
  }
  std::mt19937 rng_;
};

TEST(FilterEvaluation, MatchesBruteForceOnRandomDocuments) {
  RandomFilters gen(20261214);
  std::vector<Doc> docs;
  // Each timestamp is shared by eight documents, so one equality on time selects several rows.
  for (int i = 0; i < 400; ++i) docs.push_back(gen.doc(i % 50));
  const EncodedColumns c = encode(docs);
  ::Roaring mask;
  for (uint32_t r = 0; r < docs.size(); ++r)
    if (r % 7 != 3) mask.add(r);
  for (int trial = 0; trial < 500; ++trial) {
    const FilterExpr f = gen.filter(0);
    std::vector<uint32_t> expected;
    // The mask is walked in ascending order, which leaves the expected rows in the order eval()
    // returns them.
    for (uint32_t r : mask)
      if (matches(f, docs[r])) expected.push_back(r);
    ASSERT_EQ(eval(f, c, mask), expected) << "trial " << trial;
  }
}

// An Id128 whose first and last bytes are `b`.
Id128 id_with(uint8_t b) {
  // The braces zero the bytes between, so two of these ids are equal exactly when b is.
  Id128 id{};
  id.front() = b;
  id.back() = b;
  return id;
}

TEST(FilterEvaluation, InMatchesTheUnionOfItsValuesEqs) {
  // Small pools of values per column, so that lists of up to a dozen values
  // hit rows often, repeat values and name values no row holds; -0 and NaN
  // among the f64 values.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order within a pool matters: the last value is the one kept out of the rows, so for the
  // Bool column no row holds false.
  const std::vector<std::pair<uint32_t, std::vector<FilterValue>>> pools = {
      {kU, {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{1} << 63, ~uint64_t{0}, uint64_t{42}}},
      {kI, {int64_t{-3}, int64_t{0}, int64_t{5}, std::numeric_limits<int64_t>::min(), int64_t{99}}},
      {kF, {0.0, -0.0, 1.5, -2.0, nan, std::numeric_limits<double>::infinity(), 8.25}},
      {kB, {true, false}},
      {kD, {std::string("a"), std::string("b"), std::string("c"), std::string("zz"), std::string("\xff")}},
      {kR, {std::string("a"), std::string("b"), std::string("c"), std::string("zz"), std::string("\xff")}},
      {kId, {id_with(1), id_with(0), id_with(200), id_with(9)}},
  };
  std::mt19937 rng(20261218);
  std::vector<Doc> docs;
  for (int i = 0; i < 300; ++i) {
    Doc d;
    for (const auto& [column, pool] : pools) {
      const FilterValue& v = pool[rng() % pool.size()];
      // Values no row may hold (the last of each pool) stay out of the rows.
      if (rng() % 5 != 0 && !(v == pool.back())) d.attributes.push_back({column, v});
    }
    docs.push_back(std::move(d));
  }
  const EncodedColumns c = encode(docs);
  ::Roaring mask;
  for (uint32_t r = 0; r < docs.size(); ++r)
    if (r % 5 != 2) mask.add(r);
  for (const auto& [column, pool] : pools) {
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<FilterValue> values;
      // Up to twelve values are drawn from pools of at most seven, so the longer lists are certain
      // to repeat some.
      const size_t n = rng() % 13;
      for (size_t i = 0; i < n; ++i) values.push_back(pool[rng() % pool.size()]);
      ::Roaring expected;
      for (const FilterValue& v : values) {
        auto eq = evaluate_filter_rows(FilterExpr::eq(column, v), c, mask);
        ASSERT_TRUE(eq.ok());
        // A union ignores repeats, so neither a value listed twice nor the pair 0 and -0 may
        // change the result.
        expected |= eq.value();
      }
      EXPECT_EQ(eval(FilterExpr::in(column, values), c, mask), rows_of(expected))
          << "column " << column << " trial " << trial << " values " << n;
    }
  }
}

}  // namespace
}  // namespace qe
