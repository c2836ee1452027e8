/*
 * Evaluates a filter tree over encoded columns and returns the matching rows of a mask as a
 * bitmap. evaluate_filter_rows recurses through And, Or and Not and hands value comparisons to
 * helpers for the column's type, which share select_rows: intersect the mask with presence, test
 * the rows in batches, collect the hits. The estimator walks the same kind of tree without reading
 * row values, and And uses it to run the child with the smallest estimate first. A result is a
 * subset of the mask passed in. Value comparisons match no row whose value is absent, while Not
 * and Absent can.
 */
#include "query/filter_evaluation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "sys/utf8_check.h"

namespace qe {
namespace {

using RowSet = ::Roaring;
using K = FilterExpr::Kind;

// The hit buffer in select_rows has the same size, so a batch fits even when all its rows pass.
constexpr uint32_t kBatchRows = 256;

// Calls visit(rows, n) for the bitmap's rows in ascending batches.
template <class Visit>
void for_each_row_batch(const RowSet& rows, Visit&& visit) {
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&rows.roaring, &it);
  uint32_t buffer[kBatchRows];
  for (;;) {
    const uint32_t n = roaring_read_uint32_iterator(&it, buffer, kBatchRows);
    if (n == 0) return;
    visit(buffer, n);
    // A short batch means the bitmap is used up. 600 rows come as 256, 256 and 88; with 512 rows a
    // third read returns 0 and ends the loop.
    if (n < kBatchRows) return;
  }
}

// The rows of mask ∩ presence for which test(row) holds.
template <class Test>
RowSet select_rows(const RowSet& mask, const RowSet& presence, Test&& test) {
  // Rows without a value are dropped before test runs. The tests still compare the row with the
  // length of the value array, because neither bitmap bounds it.
  const RowSet candidates = mask & presence;
  RowSet out;
  uint32_t hits[kBatchRows];
  for_each_row_batch(candidates, [&](const uint32_t* rows, uint32_t n) {
    uint32_t m = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (test(rows[i])) hits[m++] = rows[i];
    if (m != 0) out.addMany(m, hits);
  });
  return out;
}

// A column found by id. The pointer leads into the EncodedColumns given to lookup_column and must
// not outlive it.
struct ColumnRef {
  const EncodedColumn* column = nullptr;
  ColumnType type = ColumnType::U64;
};

Result<ColumnRef, ColumnAccessError> lookup_column(const EncodedColumns& columns, uint32_t id) {
  const auto& defs = columns.schema.columns();
  // Definitions and columns pair up by position. The loop stops at the shorter list, so an id
  // whose definition has no stored column is reported as unknown.
  for (size_t i = 0; i < defs.size() && i < columns.columns.size(); ++i) {
    if (defs[i].id != id) continue;
    const EncodedColumn& c = columns.columns[i];
    // The stored alternative decides how rows are read; it is in ColumnType order.
    return ColumnRef{&c, static_cast<ColumnType>(c.index())};
  }
  return Err(ColumnAccessError::unknown_column(id));
}

// The evaluators read values with std::get, which throws on another alternative, so this check has
// to pass first.
Result<void, ColumnAccessError> check_kind(uint32_t id, ColumnType type, const FilterValue& value) {
  if (!filter_value_fits(value, type))
    return Err(ColumnAccessError::type_mismatch(id, type, typed_value_column_type(value)));
  return Ok{};
}

bool valid_text(std::string_view s) {
  return is_valid_utf8(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The bytes of span [start, end) of an area, or none when the span is not
// well formed.
std::optional<std::string_view> span_text(const std::vector<uint8_t>& area, uint32_t start, uint32_t end) {
  // start equal to end is well formed and gives an empty text, which is not the same as none.
  if (end < start || end > area.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(area.data()) + start, end - start);
}

std::optional<std::string_view> raw_row_text(const RawStringColumn& c, uint32_t row) {
  // The text of row r lies between entries r and r + 1. With row_ends 0, 3, 3, 7, row 1 is an
  // empty text and row 3 is refused. Widening to 64 bits keeps row + 1 from wrapping at the
  // largest row number.
  if (static_cast<uint64_t>(row) + 1 >= c.row_ends.size()) return std::nullopt;
  return span_text(c.bytes, c.row_ends[row], c.row_ends[row + 1]);
}

// The first dictionary entry that is well formed, valid UTF-8 and equal to text.
std::optional<uint32_t> find_dictionary_entry(const DictionaryColumn& c, std::string_view text) {
  const uint64_t entries = c.entry_count();
  // Codes are 32-bit, so an entry past 2^32 - 1 could not be named by a row.
  for (uint64_t i = 0; i < entries && i <= std::numeric_limits<uint32_t>::max(); ++i) {
    auto span = span_text(c.entry_bytes, c.entry_ends[i], c.entry_ends[i + 1]);
    // Comparing first confines the UTF-8 check to entries equal to the text. A text that is not
    // valid UTF-8 therefore finds no entry.
    if (span && *span == text && valid_text(*span)) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

template <class T>
RowSet fixed_equal(const FixedColumn<T>& c, const RowSet& mask, const T& value) {
  const T* values = c.values.data();
  const size_t size = c.values.size();
  return select_rows(mask, c.presence, [&](uint32_t row) { return row < size && values[row] == value; });
}

// Eq of one value whose kind has been checked against the column.
RowSet evaluate_eq(const ColumnRef& ref, const FilterValue& value, const RowSet& mask) {
  switch (ref.type) {
    case ColumnType::U64:
      return fixed_equal(std::get<U64Column>(*ref.column), mask, std::get<uint64_t>(value));
    case ColumnType::I64:
      return fixed_equal(std::get<I64Column>(*ref.column), mask, std::get<int64_t>(value));
    case ColumnType::F64:  // IEEE equality: a NaN equals nothing
      return fixed_equal(std::get<F64Column>(*ref.column), mask, std::get<double>(value));
    case ColumnType::Bool:
      // Bool rows are stored as bytes and the constant becomes 0 or 1; a stored byte of another
      // value would equal neither.
      return fixed_equal(std::get<BoolColumn>(*ref.column), mask, static_cast<uint8_t>(std::get<bool>(value) ? 1 : 0));
    case ColumnType::Id128:
      return fixed_equal(std::get<Id128Column>(*ref.column), mask, std::get<Id128>(value));
    case ColumnType::DictionaryString: {
      const auto& c = std::get<DictionaryColumn>(*ref.column);
      // The text is resolved to a code once, and rows are then compared by code without reading
      // strings.
      auto entry = find_dictionary_entry(c, std::get<std::string>(value));
      if (!entry) return RowSet();
      if (c.width == DictionaryWidth::U16) {
        // Without this test the cast would wrap: entry 65536 would become code 0 and match the
        // rows of the first entry.
        if (*entry > std::numeric_limits<uint16_t>::max()) return RowSet();
        const uint16_t code = static_cast<uint16_t>(*entry);
        const size_t size = c.codes16.size();
        return select_rows(mask, c.presence, [&](uint32_t row) { return row < size && c.codes16[row] == code; });
      }
      const size_t size = c.codes32.size();
      return select_rows(mask, c.presence, [&](uint32_t row) { return row < size && c.codes32[row] == *entry; });
    }
    case ColumnType::RawString: {
      const auto& c = std::get<RawStringColumn>(*ref.column);
      const std::string& text = std::get<std::string>(value);
      // A row equal to the constant is valid UTF-8 exactly when the constant is.
      if (!valid_text(text)) return RowSet();
      return select_rows(mask, c.presence, [&](uint32_t row) {
        auto s = raw_row_text(c, row);
        return s && *s == text;
      });
    }
  }
  return RowSet();
}

// Transparent hashing allows lookup by types other than the key. The containers here hold views,
// so the texts must outlive them.
struct StringViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// In over the other column types gives the rows of the union of each
// value's Eq, found in one pass over the rows against the sorted values
// (a pass per value cost the rows times the values).

// A value as the sorted lists hold it: IEEE equality makes -0 equal 0, so
// both are kept as +0; a NaN equals nothing and is never held.
template <class T>
T comparable(T v) {
  if constexpr (std::is_floating_point_v<T>) return v == 0 ? T{0} : v;
  return v;
}

// std::get throws for a value of another type; evaluate_filter_rows has checked the kind of each
// value before this runs.
template <class T>
std::vector<T> wanted_values(const std::vector<FilterValue>& values) {
  std::vector<T> wanted;
  wanted.reserve(values.size());
  for (const FilterValue& v : values) wanted.push_back(std::get<T>(v));
  return wanted;
}

template <class T>
RowSet fixed_in(const FixedColumn<T>& c, const RowSet& mask, std::vector<T> wanted) {
  // NaN has to go before the sort, since it breaks the strict weak ordering that std::sort
  // requires.
  if constexpr (std::is_floating_point_v<T>) std::erase_if(wanted, [](T v) { return std::isnan(v); });
  for (T& v : wanted) v = comparable(v);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // A list holding nothing but NaN ends here and matches no row, as Eq with NaN does.
  if (wanted.empty()) return RowSet();
  const T* rows = c.values.data();
  const size_t size = c.values.size();
  return select_rows(mask, c.presence, [&](uint32_t row) {
    if (row >= size) return false;
    const T v = rows[row];
    if constexpr (std::is_floating_point_v<T>) {
      // Needed because binary_search works with less-than alone: a NaN is neither below nor above
      // a wanted value and would be taken as found.
      if (std::isnan(v)) return false;
    }
    return std::binary_search(wanted.begin(), wanted.end(), comparable(v));
  });
}

// The dictionary codes the values name, each as find_dictionary_entry finds
// it. Past a few values the dictionary is read once into a table of each
// text's first valid entry instead of once per value.
std::vector<uint32_t> dictionary_codes(const DictionaryColumn& c, const std::vector<FilterValue>& values) {
  std::vector<uint32_t> codes;
  // Up to 4 values each search the dictionary; from 5 on, one pass builds a table. Both ways must
  // settle on the same entry for a text.
  constexpr size_t kValuesLookedUpOneByOne = 4;
  if (values.size() <= kValuesLookedUpOneByOne) {
    for (const FilterValue& v : values)
      if (auto entry = find_dictionary_entry(c, std::get<std::string>(v))) codes.push_back(*entry);
    return codes;
  }
  std::unordered_map<std::string_view, uint32_t, StringViewHash, std::equal_to<>> first_entry;
  const uint64_t entries = c.entry_count();
  for (uint64_t i = 0; i < entries && i <= std::numeric_limits<uint32_t>::max(); ++i) {
    auto span = span_text(c.entry_bytes, c.entry_ends[i], c.entry_ends[i + 1]);
    // emplace leaves an existing key alone, so a repeated text keeps its first code, as in
    // find_dictionary_entry: for the entries a, b, a the code of a is 0.
    if (span && valid_text(*span)) first_entry.emplace(*span, static_cast<uint32_t>(i));
  }
  for (const FilterValue& v : values) {
    auto found = first_entry.find(std::string_view(std::get<std::string>(v)));
    // A text that the dictionary lacks adds no code, and a repeated value adds its code again; the
    // caller removes the repeats.
    if (found != first_entry.end()) codes.push_back(found->second);
  }
  return codes;
}

RowSet dictionary_in(const DictionaryColumn& c, const std::vector<FilterValue>& values, const RowSet& mask) {
  std::vector<uint32_t> codes = dictionary_codes(c, values);
  // A narrow column holds no code past its width.
  if (c.width == DictionaryWidth::U16)
    std::erase_if(codes, [](uint32_t code) { return code > std::numeric_limits<uint16_t>::max(); });
  // wanted below searches by halves and needs the codes sorted.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  // When no code is left, the rows are not read at all.
  if (codes.empty()) return RowSet();
  auto wanted = [&](uint32_t code) { return std::binary_search(codes.begin(), codes.end(), code); };
  if (c.width == DictionaryWidth::U16) {
    const size_t size = c.codes16.size();
    return select_rows(mask, c.presence, [&](uint32_t row) { return row < size && wanted(c.codes16[row]); });
  }
  const size_t size = c.codes32.size();
  return select_rows(mask, c.presence, [&](uint32_t row) { return row < size && wanted(c.codes32[row]); });
}

RowSet evaluate_in(const ColumnRef& ref, const std::vector<FilterValue>& values, const RowSet& mask) {
  // In stands for an Or over its values, so an empty list matches nothing.
  if (values.empty()) return RowSet();
  if (ref.type == ColumnType::RawString) {
    const auto& c = std::get<RawStringColumn>(*ref.column);
    std::unordered_set<std::string_view, StringViewHash, std::equal_to<>> wanted;
    for (const FilterValue& v : values) {
      const std::string& s = std::get<std::string>(v);
      // As in evaluate_eq, checking the constants makes it unnecessary to check the text of each
      // row. The set views the strings in values and copies none.
      if (valid_text(s)) wanted.insert(s);
    }
    if (wanted.empty()) return RowSet();
    return select_rows(mask, c.presence, [&](uint32_t row) {
      auto s = raw_row_text(c, row);
      return s && wanted.contains(*s);
    });
  }
  switch (ref.type) {
    case ColumnType::U64: return fixed_in(std::get<U64Column>(*ref.column), mask, wanted_values<uint64_t>(values));
    case ColumnType::I64: return fixed_in(std::get<I64Column>(*ref.column), mask, wanted_values<int64_t>(values));
    case ColumnType::F64: return fixed_in(std::get<F64Column>(*ref.column), mask, wanted_values<double>(values));
    case ColumnType::Bool: {
      std::vector<uint8_t> wanted;
      // Converted to the column's byte form; once fixed_in has removed repeats, at most 0 and 1
      // remain.
      for (const FilterValue& v : values) wanted.push_back(std::get<bool>(v) ? 1 : 0);
      return fixed_in(std::get<BoolColumn>(*ref.column), mask, std::move(wanted));
    }
    case ColumnType::Id128: return fixed_in(std::get<Id128Column>(*ref.column), mask, wanted_values<Id128>(values));
    case ColumnType::DictionaryString: return dictionary_in(std::get<DictionaryColumn>(*ref.column), values, mask);
    case ColumnType::RawString: break;
  }
  return RowSet();
}

template <class T>
RowSet fixed_range(const FixedColumn<T>& c, const RowSet& mask, const std::optional<FilterBound>& lower,
                   const std::optional<FilterBound>& upper) {
  const bool has_lower = lower.has_value(), has_upper = upper.has_value();
  // An open side gets a default value that decides nothing, because the tests below look at
  // has_lower and has_upper first.
  const T lo = has_lower ? std::get<T>(lower->value) : T{};
  const T hi = has_upper ? std::get<T>(upper->value) : T{};
  const bool lo_inclusive = has_lower && lower->inclusive, hi_inclusive = has_upper && upper->inclusive;
  if constexpr (std::is_floating_point_v<T>) {
    // No value compares true with a NaN bound, so the answer is known without a scan.
    if ((has_lower && std::isnan(lo)) || (has_upper && std::isnan(hi))) return RowSet();
  }
  const T* values = c.values.data();
  const size_t size = c.values.size();
  // Written so that a NaN row value fails every present bound.
  return select_rows(mask, c.presence, [&](uint32_t row) {
    if (row >= size) return false;
    const T v = values[row];
    if constexpr (std::is_floating_point_v<T>) {
      // This also keeps NaN rows out when neither bound is present.
      if (std::isnan(v)) return false;
    }
    // For lower 10 inclusive and upper 20 exclusive, 10 passes and 20 fails. Crossed bounds, such
    // as lower 20 and upper 10, match nothing.
    if (has_lower && !(lo_inclusive ? v >= lo : v > lo)) return false;
    if (has_upper && !(hi_inclusive ? v <= hi : v < hi)) return false;
    return true;
  });
}

Result<RowSet, ColumnAccessError> evaluate_range(const FilterExpr& f, const ColumnRef& ref, const RowSet& mask) {
  // The column is judged before the bounds, so a string column gives not_numeric even if its
  // bounds are strings.
  if (ref.type != ColumnType::U64 && ref.type != ColumnType::I64 && ref.type != ColumnType::F64)
    return Err(ColumnAccessError::not_numeric(f.column));
  for (const auto* bound : {&f.lower, &f.upper}) {
    if (!bound->has_value()) continue;
    const ColumnType kind = typed_value_column_type((*bound)->value);
    // Kinds must be identical: an I64 bound on a U64 column is refused, not converted, and
    // std::get in fixed_range relies on that.
    if (kind != ref.type) return Err(ColumnAccessError::type_mismatch(f.column, ref.type, kind));
  }
  switch (ref.type) {
    case ColumnType::U64: return fixed_range(std::get<U64Column>(*ref.column), mask, f.lower, f.upper);
    case ColumnType::I64: return fixed_range(std::get<I64Column>(*ref.column), mask, f.lower, f.upper);
    default: return fixed_range(std::get<F64Column>(*ref.column), mask, f.lower, f.upper);
  }
}

// Caps at 2^64 - 1, so that an overflowing sum can't wrap to a small estimate and make an Or look
// selective.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<uint64_t>::max() : s;
}

}  // namespace

// In And below, these figures decide the order of the children and not which rows match. Present
// and Absent on a known column are counted exactly, the other leaves are guessed from the size c
// of the mask, and the result never exceeds c.
uint64_t estimate_filter_match_count(const FilterExpr& filter, const EncodedColumns& columns, const RowSet& mask) {
  const uint64_t c = mask.cardinality();
  switch (filter.kind) {
    // One row in 16, rounded up: 100 rows give 7, and a mask that has rows is not estimated at 0.
    case K::Eq: return c / 16 + (c % 16 != 0 ? 1 : 0);
    case K::In: {
      uint64_t product = 0;
      // Three values over 100 rows give 300 / 16 rounded up, 19. From 16 values on the estimate is
      // c itself.
      if (__builtin_mul_overflow(c, static_cast<uint64_t>(filter.values.size()), &product))
        product = std::numeric_limits<uint64_t>::max();
      const uint64_t ceil16 = product / 16 + (product % 16 != 0 ? 1 : 0);
      return std::min(c, ceil16);
    }
    case K::Range:
    case K::Not: return c / 2;
    case K::Present:
    case K::Absent: {
      auto ref = lookup_column(columns, filter.column);
      // An unknown column is no error here; evaluating the child reports it.
      if (!ref.ok()) return c;
      const uint64_t present = mask.and_cardinality(column_presence(*ref.value().column));
      return filter.kind == K::Present ? present : c - present;
    }
    case K::And: {
      uint64_t best = c;
      for (const FilterExpr& child : filter.children)
        best = std::min(best, estimate_filter_match_count(child, columns, mask));
      return best;
    }
    case K::Or: {
      uint64_t sum = 0;
      // Children may overlap, so the sum can overshoot and is cut to c. Two Eq children over 100
      // rows give 14.
      for (const FilterExpr& child : filter.children)
        sum = saturating_add(sum, estimate_filter_match_count(child, columns, mask));
      return std::min(c, sum);
    }
  }
  return c;
}

Result<RowSet, ColumnAccessError> evaluate_filter_rows(const FilterExpr& filter, const EncodedColumns& columns,
                                                       const RowSet& mask) {
  switch (filter.kind) {
    case K::Eq: {
      QE_TRY(ColumnRef ref, lookup_column(columns, filter.column));
      // Eq reads the first value alone and matches nothing without one. The lookup comes earlier,
      // so an unknown column fails either way.
      if (filter.values.empty()) return RowSet();
      QE_TRY_VOID(check_kind(filter.column, ref.type, filter.values.front()));
      return evaluate_eq(ref, filter.values.front(), mask);
    }
    case K::In: {
      QE_TRY(ColumnRef ref, lookup_column(columns, filter.column));
      // The whole list is checked before a row is read, so one value of the wrong kind fails the
      // filter even if others would match.
      for (const FilterValue& v : filter.values) QE_TRY_VOID(check_kind(filter.column, ref.type, v));
      return evaluate_in(ref, filter.values, mask);
    }
    case K::Range: {
      QE_TRY(ColumnRef ref, lookup_column(columns, filter.column));
      return evaluate_range(filter, ref, mask);
    }
    case K::Present:
    case K::Absent: {
      QE_TRY(ColumnRef ref, lookup_column(columns, filter.column));
      const RowSet& presence = column_presence(*ref.column);
      return filter.kind == K::Present ? (mask & presence) : (mask - presence);
    }
    case K::And: {
      if (filter.children.empty()) return RowSet(mask);
      std::vector<size_t> order(filter.children.size());
      std::iota(order.begin(), order.end(), size_t{0});
      if (order.size() >= 2) {
        std::vector<uint64_t> estimates(order.size());
        for (size_t i = 0; i < order.size(); ++i)
          estimates[i] = estimate_filter_match_count(filter.children[i], columns, mask);
        // Running the smallest estimate first leaves fewer rows for later children: a Range and an
        // Eq over 1000 rows are put at 500 and 63, so Eq runs first. The stable sort keeps ties in
        // the filter's own order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return estimates[a] < estimates[b]; });
      }
      RowSet rows(mask);
      for (size_t i : order) {
        // Once no row is left, the remaining children are not evaluated, and an error that one of
        // them would raise does not surface.
        if (rows.isEmpty()) break;
        // The child's mask is what earlier children left, so its result already is the
        // intersection so far.
        QE_TRY(RowSet narrowed, evaluate_filter_rows(filter.children[i], columns, rows));
        rows = std::move(narrowed);
      }
      return rows;
    }
    case K::Or: {
      RowSet rows;
      for (const FilterExpr& child : filter.children) {
        // Rows already matched are taken out of the next child's mask: with mask {1, 2, 3, 4, 5}
        // and a first match {1, 2}, the second child tests 3, 4 and 5. Evaluation stops when
        // nothing remains.
        const RowSet remaining = mask - rows;
        if (remaining.isEmpty()) break;
        QE_TRY(RowSet matched, evaluate_filter_rows(child, columns, remaining));
        rows |= matched;
      }
      return rows;
    }
    case K::Not: {
      if (filter.children.empty()) return RowSet(mask);
      QE_TRY(RowSet matched, evaluate_filter_rows(filter.children.front(), columns, mask));
      // The complement is taken within the mask, so rows without a value match a negated Eq. If
      // row 1 is equal, row 2 differs and row 3 is absent, the result is {2, 3}.
      return mask - matched;
    }
  }
  return RowSet();
}

void move_masked_rows(RowSet& a, RowSet& b, const RowSet& keep) {
  // b has to be filled first, because the next statement removes these rows from a. With a {1, 2,
  // 3} and keep {2}, b gains 1 and 3 and a is left with 2.
  b |= a - keep;
  a &= keep;
}

}  // namespace qe
