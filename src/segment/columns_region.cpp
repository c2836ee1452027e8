/*
 * Writes a segment's encoded columns as one byte region and reads such a region back. Encoding
 * puts down the counts and all headers, then walks the columns by position, turning each presence
 * set into a bitmap that also decides which values are written. Decoding moves a single bounded
 * reader through the same order and gathers checked views in StoredColumn. Once the whole body is
 * consumed and the schema accepted, it replays the rows one by one through new column builders.
 * The replay does no range checks of its own, so the body checks must come first.
 */
#include "segment/columns_region.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "segment/bounded_region_reader.h"

namespace qe {

namespace {

constexpr uint64_t kU32Max = 4294967295u;

std::string num(uint64_t v) { return std::to_string(v); }

SegmentError columns_error(std::string text) { return SegmentError::columns(std::move(text)); }

// Rounds up to whole bytes: 10 rows give 17 / 8 = 2. The widening comes before the addition
// because 4294967295 + 7 would wrap to 6 in 32 bits and give a length of 0.
uint64_t presence_length(uint32_t rows) { return (uint64_t{rows} + 7) / 8; }

// The presence bitmap as P bytes.
Bytes presence_bytes(const ::Roaring& presence, uint32_t rows) {
  Bytes out(static_cast<size_t>(presence_length(rows)), 0);
  for (::RoaringSetBitForwardIterator it = presence.begin(); it != presence.end(); ++it) {
    const uint32_t r = *it;
    // The iterator runs in ascending order, so the first row past the end finishes the loop.
    // Dropping such rows keeps the spare bits of the last byte clear, which read_column_body
    // insists on.
    if (r >= rows) break;
    // Row 10 sets bit 2 of byte 1, a mask of 4. bit() below reads with the same layout.
    out[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }
  return out;
}

// Does no bounds check: `row` must be below the row count the bitmap was sized for.
bool bit(ByteView presence, uint32_t row) { return (presence[row / 8] >> (row % 8)) & 1; }

template <class T>
void append_fixed_values(Bytes& out, const std::vector<T>& values, ByteView presence, uint32_t rows) {
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t buf[sizeof(T)] = {};
    // A null row, or one past the end of `values`, keeps the zeroed buffer. Whatever the builder
    // left in a null slot is not written, and every row takes the same space, so a reader can find
    // row r by multiplication.
    if (bit(presence, r) && r < values.size()) std::memcpy(buf, &values[r], sizeof(T));
    out.insert(out.end(), buf, buf + sizeof(T));
  }
}

Result<void, SegmentError> append_string(Bytes& out, std::string_view s) {
  // Tested before the cast below, which would otherwise cut the length down and leave the prefix
  // disagreeing with the bytes after it.
  if (s.size() > kU32Max) return Err(columns_error("string exceeds u32"));
  append_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return Ok{};
}

Result<void, SegmentError> append_column_values(Bytes& out, const EncodedColumn& column, ByteView presence,
                                                uint32_t rows) {
  if (const auto* c = std::get_if<U64Column>(&column)) {
    append_fixed_values(out, c->values, presence, rows);
  } else if (const auto* c = std::get_if<Id128Column>(&column)) {
    append_fixed_values(out, c->values, presence, rows);
  } else if (const auto* c = std::get_if<I64Column>(&column)) {
    append_fixed_values(out, c->values, presence, rows);
  } else if (const auto* c = std::get_if<F64Column>(&column)) {
    append_fixed_values(out, c->values, presence, rows);
  } else if (const auto* c = std::get_if<BoolColumn>(&column)) {
    for (uint32_t r = 0; r < rows; ++r) {
      // Turns any non-zero value into 1, since the decoder refuses Boolean bytes above 1.
      out.push_back(bit(presence, r) && r < c->values.size() && c->values[r] != 0 ? 1 : 0);
    }
  } else if (const auto* c = std::get_if<DictionaryColumn>(&column)) {
    const uint64_t entries = c->entry_count();
    if (entries > kU32Max) return Err(columns_error("dictionary exceeds u32"));
    append_u32(out, static_cast<uint32_t>(entries));
    for (uint64_t i = 0; i < entries; ++i) {
      // Neighbouring offsets bound an entry, so entry_ends holds one element more than there are
      // entries: with 0, 3, 5, entry 1 covers bytes 3 and 4 and has length 2.
      const uint32_t start = c->entry_ends[i];
      const uint32_t end = c->entry_ends[i + 1];
      // Must precede the view below: a start beyond the end would make the unsigned difference
      // wrap to a huge length.
      if (start > end || end > c->entry_bytes.size()) return Err(columns_error("missing dictionary code " + num(i)));
      ByteView entry(c->entry_bytes.data() + start, end - start);
      if (describe_utf8_error(entry)) return Err(columns_error("missing dictionary code " + num(i)));
      append_u32(out, end - start);
      append_bytes(out, entry);
    }
    const bool wide = c->width == DictionaryWidth::U32;
    append_u16(out, wide ? 4 : 2);
    // The reserved field, which the decoder requires to be zero.
    append_u16(out, 0);
    for (uint32_t r = 0; r < rows; ++r) {
      // A row without a code is written as 0, the one code the decoder accepts for a null row.
      const uint32_t code = c->code(r).value_or(0);
      if (wide) {
        append_u32(out, code);
      } else {
        append_u16(out, static_cast<uint16_t>(code));
      }
    }
  } else if (std::holds_alternative<RawStringColumn>(column)) {
    for (uint32_t r = 0; r < rows; ++r) {
      // A row without a value becomes a zero length prefix, so each row still has a field and the
      // decoder can count rows by walking them.
      QE_TRY_VOID(append_string(out, read_raw_string_value(column, r).value_or(std::string_view{})));
    }
  }
  return Ok{};
}

// One column as found in the body, before the rebuild.
struct StoredColumn {
  ColumnDefinition definition;
  // This view and those below point at bytes held elsewhere, so the region body has to outlive the
  // struct.
  ByteView presence;
  ByteView fixed;                         // U64, I64, F64, Id128, Bool values
  std::vector<ByteView> strings;          // RawString rows, dictionary entries
  ByteView codes;                         // dictionary codes
  uint16_t width = 0;                     // dictionary code width
};

std::string_view as_text(ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// `count` fields of `width` bytes, read as the field-by-field reads would
// see them: the fields present are handed to `check` (in order) before a
// truncation is reported at the first missing field.
template <class Check>
Result<ByteView, SegmentError> read_fields(BoundedRegionReader& reader, uint64_t count, uint64_t width,
                                           uint64_t body_length, Check check) {
  // Counts the whole fields that are there: for 10 fields of 8 bytes with 30 bytes left it is 3,
  // and the truncation is then reported 24 bytes after the start. Dividing also avoids having to
  // multiply an unchecked count.
  const uint64_t present = std::min<uint64_t>(count, reader.remaining() / width);
  const uint64_t start = reader.position();
  QE_TRY(ByteView fields, reader.read_bytes(present * width));
  // Hands over the field's index, its offset in the body and its bytes. A bad value among the
  // present fields therefore wins over the truncation error.
  for (uint64_t i = 0; i < present; ++i) QE_TRY_VOID(check(i, start + i * width, fields.data() + i * width));
  if (present < count) {
    return Err(columns_error(std::string(reader.name()) + " truncated at " + num(reader.position()) + ", need " +
                             num(width) + ", total " + num(body_length)));
  }
  return fields;
}

// For the fixed-width numbers and ids, where any bit pattern is an acceptable value.
Result<void, SegmentError> no_check(uint64_t, uint64_t, const uint8_t*) { return Ok{}; }

Result<ColumnDefinition, SegmentError> read_column_header(BoundedRegionReader& reader) {
  QE_TRY(uint32_t id, reader.read_u32());
  QE_TRY(uint16_t code, reader.read_u16());
  const std::optional<ColumnType> type = column_type_from_code(code);
  if (!type) return Err(columns_error("unknown column type " + num(code)));
  QE_TRY(uint16_t nullable, reader.read_u16());
  if (nullable > 1) return Err(columns_error("invalid nullable flag " + num(nullable)));
  QE_TRY(uint32_t name_length, reader.read_u32());
  QE_TRY(ByteView name, reader.read_bytes(name_length));
  if (auto why = describe_utf8_error(name)) return Err(columns_error("column name UTF-8: " + *why));
  return ColumnDefinition{std::string(as_text(name)), id, *type, nullable == 1};
}

Result<ByteView, SegmentError> read_utf8_string(BoundedRegionReader& reader, uint64_t length) {
  QE_TRY(ByteView bytes, reader.read_bytes(length));
  if (auto why = describe_utf8_error(bytes)) return Err(columns_error("columns UTF-8: " + *why));
  return bytes;
}

Result<void, SegmentError> read_column_body(BoundedRegionReader& reader, uint32_t rows, uint64_t body_length,
                                            StoredColumn& column) {
  const uint32_t id = column.definition.id;
  const uint64_t expected = presence_length(rows);
  QE_TRY(uint32_t p, reader.read_u32());
  // The stored length is redundant and has to match exactly; 10 rows demand 2. Later calls to
  // bit() depend on this, as they index the bitmap by row alone.
  if (p != expected) {
    return Err(columns_error("column " + num(id) + " presence length " + num(p) + ", expected " + num(expected)));
  }
  const uint64_t presence_start = reader.position();
  QE_TRY(column.presence, reader.read_bytes(p));
  // Bits beyond the last row must be zero. With 10 rows the last byte has 2 used bits, so
  // `allowed` is 3, and a byte of 5 is refused for its bit 2. A multiple of 8 rows leaves no spare
  // bits.
  if (rows % 8 != 0 && p > 0) {
    const uint64_t last = presence_start + p - 1;
    const uint8_t observed = column.presence[p - 1];
    const uint8_t allowed = static_cast<uint8_t>((1u << (rows % 8)) - 1);
    if ((observed & ~allowed) != 0) {
      return Err(SegmentError::metadata_semantic(
          "non-zero presence tail padding", ColumnsPresenceTail{id, rows, last, observed, allowed}));
    }
  }
  switch (column.definition.column_type) {
    case ColumnType::U64:
    case ColumnType::I64:
    case ColumnType::F64: {
      QE_TRY(column.fixed, read_fields(reader, rows, 8, body_length, no_check));
      break;
    }
    case ColumnType::Id128: {
      QE_TRY(column.fixed, read_fields(reader, rows, 16, body_length, no_check));
      break;
    }
    case ColumnType::Bool: {
      QE_TRY(column.fixed,
             read_fields(reader, rows, 1, body_length, [](uint64_t, uint64_t, const uint8_t* b) -> Result<void, SegmentError> {
               if (*b > 1) return Err(columns_error("invalid Boolean byte " + num(*b)));
               return Ok{};
             }));
      break;
    }
    case ColumnType::RawString: {
      for (uint32_t r = 0; r < rows; ++r) {
        // Taken before the length is read, so the error can point at the length field itself,
        // while its message gives the position after it.
        const uint64_t field = reader.position();
        QE_TRY(uint32_t length, reader.read_u32());
        const uint64_t available = reader.remaining();
        if (length > available) {
          return Err(SegmentError::metadata_semantic(
              "columns truncated at " + num(reader.position()) + ", need " + num(length) + ", total " +
                  num(body_length),
              ColumnsRawStringLength{id, r, field, length, available}));
        }
        QE_TRY(ByteView s, read_utf8_string(reader, length));
        column.strings.push_back(s);
      }
      break;
    }
    case ColumnType::DictionaryString: {
      QE_TRY(uint32_t k, reader.read_u32());
      // Each entry needs at least its 4-byte length, so 20 remaining bytes can hold at most 5
      // entries. This turns away an impossible count before the loop starts; with under 4 bytes
      // left the reads below decide.
      if (reader.remaining() >= 4 && k > reader.remaining() / 4) {
        return Err(columns_error("dictionary cardinality exceeds remaining entry capacity: declared " + num(k) +
                                 ", capacity " + num(reader.remaining() / 4)));
      }
      for (uint32_t i = 0; i < k; ++i) {
        QE_TRY(uint32_t length, reader.read_u32());
        if (length > body_length) {
          return Err(columns_error("dictionary string storage exceeds remaining Columns bytes at entry " + num(i) +
                                   ": declared " + num(length) + ", available " + num(reader.remaining())));
        }
        QE_TRY(ByteView s, read_utf8_string(reader, length));
        column.strings.push_back(s);
      }
      QE_TRY(column.width, reader.read_u16());
      QE_TRY(uint16_t reserved, reader.read_u16());
      if (reserved != 0) return Err(columns_error("dictionary reserved field is non-zero"));
      // Without rows there are no codes to read, so the width is not examined in that case.
      if (rows == 0) break;
      if (column.width != 2 && column.width != 4) {
        return Err(columns_error("invalid dictionary width " + num(column.width)));
      }
      const uint16_t width = column.width;
      const ByteView presence = column.presence;
      QE_TRY(column.codes, read_fields(reader, rows, width, body_length,
                                       [&](uint64_t r, uint64_t at, const uint8_t* p) -> Result<void, SegmentError> {
        const uint32_t code = width == 2 ? load_u16(p) : load_u32(p);
        const uint32_t row = static_cast<uint32_t>(r);
        if (bit(presence, row)) {
          // Codes index the k entries, so k itself is already out of range. stored_value looks up
          // the entry without checking again and relies on this test.
          if (code >= k) {
            return Err(SegmentError::metadata_semantic("dictionary code " + num(code) + " out of range",
                                                       ColumnsDictionaryCode{id, row, at, code, k}));
          }
        } else if (code != 0) {
          return Err(columns_error("dictionary null row " + num(r) + " has non-zero code " + num(code)));
        }
        return Ok{};
      }));
      break;
    }
  }
  return Ok{};
}

// Row r's value of a stored column whose presence bit r is set.
TypedValue stored_value(const StoredColumn& c, uint32_t r) {
  // Empty for the two string types, whose cases below use `strings` and `codes` instead.
  const uint8_t* fixed = c.fixed.data();
  switch (c.definition.column_type) {
    // The row is widened before multiplying, as row 536870912 times 8 would wrap to 0 in 32 bits.
    case ColumnType::U64: return TypedValue{load_u64(fixed + 8 * uint64_t{r})};
    case ColumnType::I64: return TypedValue{static_cast<int64_t>(load_u64(fixed + 8 * uint64_t{r}))};
    case ColumnType::F64: {
      const uint64_t bits = load_u64(fixed + 8 * uint64_t{r});
      double d;
      // Copies the bit pattern instead of converting the integer's value, so the double is exactly
      // the one stored.
      std::memcpy(&d, &bits, 8);
      return TypedValue{d};
    }
    case ColumnType::Id128: {
      Id128 id;
      std::memcpy(id.data(), fixed + 16 * uint64_t{r}, 16);
      return TypedValue{id};
    }
    case ColumnType::Bool: return TypedValue{fixed[r] != 0};
    case ColumnType::RawString: return TypedValue{std::string(as_text(c.strings[r]))};
    case ColumnType::DictionaryString: {
      const uint8_t* at = c.codes.data() + uint64_t{r} * c.width;
      const uint32_t code = c.width == 2 ? load_u16(at) : load_u32(at);
      return TypedValue{std::string(as_text(c.strings[code]))};
    }
  }
  return TypedValue{uint64_t{0}};
}

}  // namespace

// Goes from one lead byte to the next. The lead byte fixes the sequence width and, through lo and
// hi, the range of the second byte; later bytes take the full range 0x80 to 0xBF.
std::optional<std::string> describe_utf8_error(ByteView bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They fall
    // to the last branch with stray continuation bytes and leads above 0xF4.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // The second byte's limits exclude overlong forms after 0xE0 and surrogates after 0xED.
      // Below, 0xF0 and 0xF4 are limited likewise against overlong forms and code points above
      // U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + num(i);
    }
    // Count the valid prefix of the sequence, as a decoder reports it.
    size_t valid = 1;
    for (size_t j = 1; j < width; ++j) {
      // Input that ends inside a so far valid sequence is "incomplete", a wrong byte "invalid". E2
      // 82 at the very end gives the first; E2 82 41 gives an invalid sequence of 2 bytes, as 41
      // is no continuation byte.
      if (i + j >= n) return "incomplete utf-8 byte sequence from index " + num(i);
      const uint8_t c = bytes[i + j];
      const uint8_t l = j == 1 ? lo : 0x80;
      const uint8_t h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) return "invalid utf-8 sequence of " + num(valid) + " bytes from index " + num(i);
      ++valid;
    }
    i += width;
  }
  return std::nullopt;
}

Result<Bytes, SegmentError> encode_columns_region(const EncodedColumns& columns) {
  const auto& defs = columns.schema.columns();
  const uint32_t rows = columns.row_count;
  Bytes out;
  append_u32(out, rows);
  append_u32(out, static_cast<uint32_t>(defs.size()));
  for (const ColumnDefinition& d : defs) {
    if (d.name.size() > kU32Max) return Err(columns_error("column name exceeds u32"));
    append_u32(out, d.id);
    append_u16(out, column_type_code(d.column_type));
    append_u16(out, d.nullable ? 1 : 0);
    append_u32(out, static_cast<uint32_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
  }
  for (size_t i = 0; i < defs.size(); ++i) {
    // Columns are matched to definitions by position, not by id, so columns.columns must follow
    // the schema's order. A list that is too short ends in this error.
    if (i >= columns.columns.size()) return Err(columns_error("missing column " + num(defs[i].id)));
    const EncodedColumn& column = columns.columns[i];
    const Bytes presence = presence_bytes(column_presence(column), rows);
    append_u32(out, static_cast<uint32_t>(presence.size()));
    append_bytes(out, presence);
    QE_TRY_VOID(append_column_values(out, column, presence, rows));
  }
  return out;
}

Result<EncodedColumns, SegmentError> decode_columns_region(ByteView body, const Schema* collection_schema) {
  BoundedRegionReader reader("columns", body);
  QE_TRY(uint32_t rows, reader.read_u32());
  QE_TRY(uint32_t count, reader.read_u32());
  // Also what makes stored[0] below valid to read.
  if (count == 0) return Err(columns_error("required timestamp column is absent"));
  std::vector<StoredColumn> stored;
  // Each header takes at least 12 bytes; never reserve more than the body holds.
  stored.reserve(std::min<uint64_t>(count, reader.remaining() / 12 + 1));
  for (uint32_t i = 0; i < count; ++i) {
    QE_TRY(ColumnDefinition d, read_column_header(reader));
    stored.push_back(StoredColumn{std::move(d), {}, {}, {}, {}, 0});
  }
  if (!(stored[0].definition == timestamp_column_definition())) {
    return Err(columns_error("timestamp definition is not canonical"));
  }
  // Bodies carry no id and are matched to headers by order alone, so this loop can start only
  // after all headers are read.
  for (StoredColumn& c : stored) QE_TRY_VOID(read_column_body(reader, rows, body.size(), c));
  if (reader.remaining() != 0) return Err(columns_error(reader.trailing_bytes_text()));

  std::vector<ColumnDefinition> declared;
  declared.reserve(stored.size() - 1);
  // Starts at 1 because column 0 is the timestamp, whose id and name a declared attribute list may
  // not use.
  for (size_t i = 1; i < stored.size(); ++i) declared.push_back(stored[i].definition);
  auto segment_schema = validate_column_definitions(std::move(declared));
  if (!segment_schema.ok()) return Err(columns_error(segment_schema.error().message()));
  Schema target = std::move(segment_schema).value();
  if (collection_schema != nullptr) {
    // The segment's schema goes first, as the persisted side, and the collection's second, as the
    // declared side.
    auto evolution = check_schema_evolution(target, *collection_schema);
    if (!evolution.ok()) {
      return Err(columns_error("segment columns conflict with the collection schema: " + evolution.error().message()));
    }
    // Columns the segment lacks get no attribute in the replay below. The evolution check has made
    // sure that such additions are nullable.
    target = *collection_schema;
  }

  ColumnBuilders builders = new_column_builders(std::move(target));
  std::vector<AttributeValue> attributes;
  const StoredColumn& ts = stored[0];
  for (uint32_t r = 0; r < rows; ++r) {
    attributes.clear();
    for (size_t i = 1; i < stored.size(); ++i) {
      // Null rows add nothing to the list; leaving the column out is how the builders learn of a
      // null.
      if (bit(stored[i].presence, r)) attributes.push_back({stored[i].definition.id, stored_value(stored[i], r)});
    }
    // Passed apart from the attributes, since an attribute entry with the timestamp's id counts as
    // an error.
    const int64_t timestamp = static_cast<int64_t>(load_u64(ts.fixed.data() + 8 * uint64_t{r}));
    auto appended = append_document_attributes(builders, timestamp, attributes);
    if (!appended.ok()) return Err(columns_error(appended.error().message()));
  }
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(columns_error(finished.error().message()));
  return std::move(finished).value();
}

}  // namespace qe
