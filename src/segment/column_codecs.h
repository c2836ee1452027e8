// Column builders and finished columns: the attribute values of a segment's
// rows collected in row order, then frozen into one typed vector per column
// (dictionaries for dictionary strings) with a presence bitmap of the rows
// that have a value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "segment/attribute_value.h"
#include "segment/column_errors.h"
#include "segment/document_check.h"
#include "segment/schema.h"
#include "sys/result.h"

namespace qe {

inline constexpr uint32_t kMaxSegmentRows = 4294967295u;
// A dictionary of at most this many entries stores u16 codes.
inline constexpr uint64_t kMaxU16DictionaryEntries = 65535;

// A fixed-width column: one value per row (0 in a null row) and the rows
// that have a value.
template <class T>
struct FixedColumn {
  std::vector<T> values;
  ::Roaring presence;
  friend bool operator==(const FixedColumn&, const FixedColumn&) = default;
};
using U64Column = FixedColumn<uint64_t>;
using Id128Column = FixedColumn<Id128>;
using I64Column = FixedColumn<int64_t>;
using F64Column = FixedColumn<double>;
using BoolColumn = FixedColumn<uint8_t>;  // 0 or 1

enum class DictionaryWidth : uint8_t { U16, U32 };

// Entry i spans entry_bytes[entry_ends[i], entry_ends[i + 1]).
struct DictionaryColumn {
  DictionaryWidth width = DictionaryWidth::U16;
  std::vector<uint16_t> codes16;  // width U16
  std::vector<uint32_t> codes32;  // width U32
  std::vector<uint32_t> entry_ends{0};
  std::vector<uint8_t> entry_bytes;
  ::Roaring presence;

  uint64_t entry_count() const { return entry_ends.empty() ? 0 : entry_ends.size() - 1; }
  // The row's code (0 for a null row); nullopt when the row is out of range.
  std::optional<uint32_t> code(uint32_t row) const;
  friend bool operator==(const DictionaryColumn&, const DictionaryColumn&) = default;
};

// Row r spans bytes[row_ends[r], row_ends[r + 1]); a null row is empty.
struct RawStringColumn {
  std::vector<uint32_t> row_ends{0};
  std::vector<uint8_t> bytes;
  ::Roaring presence;
  friend bool operator==(const RawStringColumn&, const RawStringColumn&) = default;
};

// Alternatives in ColumnType order.
using EncodedColumn =
    std::variant<U64Column, Id128Column, I64Column, F64Column, BoolColumn, DictionaryColumn, RawStringColumn>;

[[nodiscard]] const ::Roaring& column_presence(const EncodedColumn& column);

struct EncodedColumns {
  Schema schema;
  std::vector<EncodedColumn> columns;  // schema order
  uint32_t row_count = 0;
  friend bool operator==(const EncodedColumns&, const EncodedColumns&) = default;
};

// A dictionary column while it is built: u32 codes and the lookup from text
// to entry index (entries numbered by first appearance).
struct DictionaryBuilder {
  std::vector<uint32_t> codes;
  std::vector<uint32_t> entry_ends{0};
  std::vector<uint8_t> entry_bytes;
  std::unordered_map<std::string, uint32_t> lookup;
  ::Roaring presence;
};

using ColumnBuilder =
    std::variant<U64Column, Id128Column, I64Column, F64Column, BoolColumn, DictionaryBuilder, RawStringColumn>;

struct ColumnBuilders {
  Schema schema;
  std::vector<ColumnBuilder> builders;  // schema order
  uint32_t row_count = 0;
  ColumnPlaces places;  // of schema's columns
};

[[nodiscard]] ColumnBuilders new_column_builders(Schema schema);

// Builders that hold the first `rows` rows of `columns` (what builders of
// the same schema finished), as if those rows had been appended one by one:
// appending more rows and finishing gives what one build over all the rows
// gives.
[[nodiscard]] ColumnBuilders resume_column_builders(const EncodedColumns& columns, uint32_t rows);

// Appends one row. Every check comes first, so a failure leaves the builders
// exactly as they were.
[[nodiscard]] Result<void, ColumnDataError> append_document_attributes(ColumnBuilders& builders, int64_t timestamp,
                                                                       std::span<const AttributeValue> attributes);

// Freezes the builders; a dictionary picks u16 codes up to 65,535 entries.
[[nodiscard]] Result<EncodedColumns, ColumnDataError> finish_column_builders(ColumnBuilders builders);

// The row's string as a view into the column, or none (null row, bad
// offsets, not UTF-8, or not a string column of that kind).
[[nodiscard]] std::optional<std::string_view> read_raw_string_value(const EncodedColumn& column, uint32_t row);
[[nodiscard]] std::optional<std::string_view> read_dictionary_string_value(const EncodedColumn& column,
                                                                           uint32_t row);

}  // namespace qe
