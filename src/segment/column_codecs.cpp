/*
 * Collects attribute values row by row into typed builders, freezes them into encoded columns and
 * reads strings back out. append_document_attributes runs every check before it changes a builder,
 * then appends to all columns, so their row counts stay equal. finish_column_builders moves the
 * storage out and picks the width of dictionary codes, while resume_column_builders goes the other
 * way and rebuilds builders from a prefix of finished rows. Null rows still take a slot in each
 * column, and the presence bitmap alone tells a null from a real zero or empty string.
 */
#include "segment/column_codecs.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "segment/document_check.h"
#include "segment/stored_text_region.h"
#include "sys/utf8_check.h"

namespace qe {

namespace {

constexpr uint64_t kU32Max = 4294967295u;

// String builders start with the single offset 0, so entry or row i can be read as the span
// between offsets i and i + 1 from the first append on.
ColumnBuilder empty_builder(ColumnType type) {
  switch (type) {
    case ColumnType::U64: return U64Column{};
    case ColumnType::Id128: return Id128Column{};
    case ColumnType::I64: return I64Column{};
    case ColumnType::F64: return F64Column{};
    case ColumnType::Bool: return BoolColumn{};
    case ColumnType::DictionaryString: return DictionaryBuilder{};
    case ColumnType::RawString: return RawStringColumn{};
  }
  return U64Column{};
}

// Changes nothing and reports whether append_value could store the value with u32 offsets and
// codes. Fixed-width columns have no such limit and pass. The value's type must already match the
// column, since std::get throws otherwise.
Result<void, ColumnDataError> check_capacity(const ColumnBuilder& builder, const TypedValue* value) {
  if (const auto* raw = std::get_if<RawStringColumn>(&builder)) {
    const uint64_t total = raw->bytes.size();
    if (value == nullptr) {
      if (total > kU32Max) return Err(ColumnDataError::capacity(ColumnDataError::CapacityLimit::StringStorage));
      return Ok{};
    }
    const uint64_t len = std::get<std::string>(*value).size();
    if (total + len > kU32Max) {
      return Err(ColumnDataError::capacity(ColumnDataError::CapacityLimit::StringStorage));
    }
  } else if (const auto* dict = std::get_if<DictionaryBuilder>(&builder)) {
    if (value == nullptr) return Ok{};
    const std::string& text = std::get<std::string>(*value);
    // Text already in the dictionary adds no entry and no bytes, so it fits even when the
    // dictionary is full.
    if (dict->lookup.find(text) != dict->lookup.end()) return Ok{};
    // entry_ends holds one offset more than there are entries, hence the minus one.
    if (dict->entry_ends.size() - 1 >= kU32Max) {
      return Err(ColumnDataError::capacity(ColumnDataError::CapacityLimit::DictionaryCardinality));
    }
    if (dict->entry_bytes.size() + text.size() > kU32Max) {
      return Err(ColumnDataError::capacity(ColumnDataError::CapacityLimit::StringStorage));
    }
  }
  return Ok{};
}

// A null row still pushes a zero value, which keeps values[row] lined up with the row number.
template <class T>
void append_fixed(FixedColumn<T>& column, uint32_t row, const T* value) {
  if (value != nullptr) {
    column.values.push_back(*value);
    column.presence.add(row);
  } else {
    column.values.push_back(T{});
  }
}

// Does no checking of its own: check_capacity must have passed for this value, or the casts to u32
// below could cut off an offset. Rows must arrive in order without gaps, because each call adds
// exactly one slot.
void append_value(ColumnBuilder& builder, uint32_t row, const TypedValue* value) {
  std::visit(
      [&](auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (std::is_same_v<C, U64Column>) {
          append_fixed(column, row, value ? &std::get<uint64_t>(*value) : nullptr);
        } else if constexpr (std::is_same_v<C, Id128Column>) {
          append_fixed(column, row, value ? &std::get<Id128>(*value) : nullptr);
        } else if constexpr (std::is_same_v<C, I64Column>) {
          append_fixed(column, row, value ? &std::get<int64_t>(*value) : nullptr);
        } else if constexpr (std::is_same_v<C, F64Column>) {
          append_fixed(column, row, value ? &std::get<double>(*value) : nullptr);
        } else if constexpr (std::is_same_v<C, BoolColumn>) {
          // Bool columns store bytes, so the value is converted to a local 0 or 1 whose address
          // can be passed on.
          uint8_t b = value ? (std::get<bool>(*value) ? 1 : 0) : 0;
          append_fixed(column, row, value ? &b : nullptr);
        } else if constexpr (std::is_same_v<C, RawStringColumn>) {
          if (value != nullptr) {
            const std::string& s = std::get<std::string>(*value);
            column.bytes.insert(column.bytes.end(), s.begin(), s.end());
            column.presence.add(row);
          }
          // Pushed for null rows too. Their end equals the previous one: rows "ab", null, "c" give
          // row_ends 0, 2, 2, 3.
          column.row_ends.push_back(static_cast<uint32_t>(column.bytes.size()));
        } else {
          if (value == nullptr) {
            // Code 0 only fills the slot. It is also the code of the first entry, so presence must
            // be consulted before a code is used.
            column.codes.push_back(0);
            return;
          }
          const std::string& s = std::get<std::string>(*value);
          auto it = column.lookup.find(s);
          uint32_t code = 0;
          if (it != column.lookup.end()) {
            code = it->second;
          } else {
            // The new entry's code is the number of entries before it, so it must be taken before
            // entry_ends grows. For "a", "b", "a" the codes are 0, 1, 0.
            code = static_cast<uint32_t>(column.entry_ends.size() - 1);
            column.entry_bytes.insert(column.entry_bytes.end(), s.begin(), s.end());
            column.entry_ends.push_back(static_cast<uint32_t>(column.entry_bytes.size()));
            column.lookup.emplace(s, code);
          }
          column.codes.push_back(code);
          column.presence.add(row);
        }
      },
      builder);
}

bool has_row(const ::Roaring& presence, uint32_t row) { return presence.contains(row); }

// Returns the text between offsets index and index + 1, or none when the offsets do not describe
// valid text. With ends 0, 3, 5, index 1 gives bytes 3 to 5, while index 2 has no end offset and
// gives none. The view points into `bytes` and lasts only as long as that storage is unchanged.
std::optional<std::string_view> checked_span(const std::vector<uint32_t>& ends, const std::vector<uint8_t>& bytes,
                                             uint64_t index) {
  if (index + 1 >= ends.size()) return std::nullopt;
  const uint32_t start = ends[index];
  const uint32_t end = ends[index + 1];
  if (start > end || end > bytes.size()) return std::nullopt;
  ByteView view(bytes.data() + start, end - start);
  if (!is_valid_utf8(view)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(view.data()), view.size());
}

}  // namespace

std::optional<uint32_t> DictionaryColumn::code(uint32_t row) const {
  if (width == DictionaryWidth::U16) {
    if (row >= codes16.size()) return std::nullopt;
    return codes16[row];
  }
  if (row >= codes32.size()) return std::nullopt;
  return codes32[row];
}

const ::Roaring& column_presence(const EncodedColumn& column) {
  return std::visit([](const auto& c) -> const ::Roaring& { return c.presence; }, column);
}

ColumnBuilders new_column_builders(Schema schema) {
  ColumnBuilders out{std::move(schema), {}, 0, {}};
  // Built from out.schema because the parameter has already been moved from.
  out.places = ColumnPlaces(out.schema);
  out.builders.reserve(out.schema.columns().size());
  for (const ColumnDefinition& c : out.schema.columns()) out.builders.push_back(empty_builder(c.column_type));
  return out;
}

// The columns must be as finish_column_builders leaves them, since the prefix copies below index
// their vectors without range checks. Asking for more rows than exist keeps them all.
ColumnBuilders resume_column_builders(const EncodedColumns& columns, uint32_t rows) {
  rows = std::min(rows, columns.row_count);
  auto cut_presence = [rows](::Roaring presence) {
    // Clears rows from `rows` upward. The end is exclusive, so it has to be 2^32 to include the
    // highest u32 row number.
    roaring_bitmap_remove_range(&presence.roaring, rows, uint64_t{1} << 32);
    return presence;
  };
  ColumnBuilders out = new_column_builders(columns.schema);
  for (size_t i = 0; i < columns.columns.size() && i < out.builders.size(); ++i) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, DictionaryColumn>) {
            // Entries are numbered by first appearance, so the first rows use
            // exactly the entries below their largest code.
            DictionaryBuilder builder;
            builder.presence = cut_presence(c.presence);
            builder.codes.reserve(rows);
            uint64_t entries = 0;
            for (uint32_t r = 0; r < rows; ++r) {
              const uint32_t code = c.code(r).value_or(0);
              builder.codes.push_back(code);
              // Null rows are left out, as their code 0 need not stand for an entry in use.
              // Present codes 0, 1, 0 give 2 entries, and a prefix of only null rows gives none.
              if (builder.presence.contains(r)) entries = std::max<uint64_t>(entries, uint64_t{code} + 1);
            }
            builder.entry_ends.assign(c.entry_ends.begin(), c.entry_ends.begin() + entries + 1);
            builder.entry_bytes.assign(c.entry_bytes.begin(), c.entry_bytes.begin() + builder.entry_ends.back());
            // Finished columns carry no lookup, so it is rebuilt from the kept entries. Without
            // it, text seen before would be added again under a new code.
            for (uint64_t e = 0; e < entries; ++e) {
              const auto* at = reinterpret_cast<const char*>(builder.entry_bytes.data()) + builder.entry_ends[e];
              builder.lookup.emplace(std::string(at, builder.entry_ends[e + 1] - builder.entry_ends[e]),
                                     static_cast<uint32_t>(e));
            }
            out.builders[i] = std::move(builder);
          } else if constexpr (std::is_same_v<C, RawStringColumn>) {
            RawStringColumn column;
            column.row_ends.assign(c.row_ends.begin(), c.row_ends.begin() + rows + 1);
            column.bytes.assign(c.bytes.begin(), c.bytes.begin() + column.row_ends.back());
            column.presence = cut_presence(c.presence);
            out.builders[i] = std::move(column);
          } else {
            C column;
            column.values.assign(c.values.begin(), c.values.begin() + rows);
            column.presence = cut_presence(c.presence);
            out.builders[i] = std::move(column);
          }
        },
        columns.columns[i]);
  }
  out.row_count = rows;
  return out;
}

Result<void, ColumnDataError> append_document_attributes(ColumnBuilders& builders, int64_t timestamp,
                                                         std::span<const AttributeValue> attributes) {
  // With the count capped at 4,294,967,295, the last row number is one less and adding one to the
  // count never wraps.
  if (builders.row_count == kMaxSegmentRows) return Err(ColumnDataError::row_count_overflow());
  const auto& columns = builders.schema.columns();
  // Each column's value in this document (null for none), kept per thread
  // from row to row.
  thread_local std::vector<const TypedValue*> values;
  // Clears the pointers left from the previous document, which would otherwise pass for values of
  // columns this one lacks.
  values.assign(columns.size(), nullptr);
  QE_TRY_VOID(check_document_attributes(builders.schema, builders.places, attributes, values));
  // Checked for all columns before any is appended to, so a full column cannot leave the others
  // one row ahead.
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i == 0) continue;  // the timestamp column is fixed-width
    QE_TRY_VOID(check_capacity(builders.builders[i], values[i]));
  }
  const uint32_t row = builders.row_count;
  const TypedValue ts{timestamp};
  // Column 0 takes its value from the `timestamp` argument and the others from the attributes.
  for (size_t i = 0; i < columns.size(); ++i) append_value(builders.builders[i], row, i == 0 ? &ts : values[i]);
  builders.row_count = row + 1;
  return Ok{};
}

// Takes the builders by value, so their vectors and bitmaps can be moved out rather than copied.
// Columns come out in schema order.
Result<EncodedColumns, ColumnDataError> finish_column_builders(ColumnBuilders builders) {
  EncodedColumns out{std::move(builders.schema), {}, builders.row_count};
  out.columns.reserve(builders.builders.size());
  for (ColumnBuilder& b : builders.builders) {
    if (auto* dict = std::get_if<DictionaryBuilder>(&b)) {
      const uint64_t entries = dict->entry_ends.size() - 1;
      if (entries > kU32Max) {
        return Err(ColumnDataError::capacity(ColumnDataError::CapacityLimit::DictionaryCardinality));
      }
      DictionaryColumn column;
      // Codes start at 0, so with 65,535 entries the largest is 65,534 and narrowing to u16 loses
      // nothing. One entry more and the u32 codes are kept as they are.
      if (entries <= kMaxU16DictionaryEntries) {
        column.width = DictionaryWidth::U16;
        column.codes16.reserve(dict->codes.size());
        for (uint32_t c : dict->codes) column.codes16.push_back(static_cast<uint16_t>(c));
      } else {
        column.width = DictionaryWidth::U32;
        column.codes32 = std::move(dict->codes);
      }
      column.entry_ends = std::move(dict->entry_ends);
      column.entry_bytes = std::move(dict->entry_bytes);
      column.presence = std::move(dict->presence);
      out.columns.emplace_back(std::move(column));
      continue;
    }
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          // Dictionaries were handled above. The branch must still be compiled out for them,
          // because EncodedColumn has no DictionaryBuilder alternative.
          if constexpr (!std::is_same_v<C, DictionaryBuilder>) out.columns.emplace_back(std::move(c));
        },
        b);
  }
  return out;
}

std::optional<std::string_view> read_raw_string_value(const EncodedColumn& column, uint32_t row) {
  const auto* raw = std::get_if<RawStringColumn>(&column);
  // Presence is checked first so that a null row gives none, while a stored empty string gives an
  // empty view.
  if (raw == nullptr || !has_row(raw->presence, row)) return std::nullopt;
  return checked_span(raw->row_ends, raw->bytes, row);
}

// Goes from row to code to entry. Presence has to come first, because a null row's code 0 would
// otherwise read as the first entry's text.
std::optional<std::string_view> read_dictionary_string_value(const EncodedColumn& column, uint32_t row) {
  const auto* dict = std::get_if<DictionaryColumn>(&column);
  if (dict == nullptr || !has_row(dict->presence, row)) return std::nullopt;
  const std::optional<uint32_t> code = dict->code(row);
  if (!code) return std::nullopt;
  return checked_span(dict->entry_ends, dict->entry_bytes, *code);
}

}  // namespace qe
