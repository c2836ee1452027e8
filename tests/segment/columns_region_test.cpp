/*
 * Pins the byte layout of a segment's columns region and the behaviour of the builders that
 * produce it. Rows go through builders into finished columns, which are encoded, compared with
 * bytes assembled by hand, and decoded back to equal columns. The layout is a row count, a column
 * count, the column headers, and then the column bodies in header order, each opening with its
 * presence bitmap. Other tests damage such bytes to check the refusals, decode under a different
 * collection schema, and resume builders from finished columns.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "segment/column_codecs.h"
#include "segment/columns_region.h"
#include "segment_test_image.h"

namespace qe {
namespace {

using testing::Buf;
using testing::put16;
using testing::put32;
using testing::put64;
using testing::putstr;

// The caller leaves out the timestamp column. It appears as "ts" with id 0 at index 0 of the built
// columns, so the columns listed here start at index 1.
Schema schema_of(std::vector<ColumnDefinition> columns) { return validate_column_definitions(std::move(columns)).value(); }

EncodedColumns build(const Schema& schema, const std::vector<std::vector<AttributeValue>>& rows) {
  ColumnBuilders builders = new_column_builders(schema);
  for (size_t r = 0; r < rows.size(); ++r) {
    // The row index serves as the timestamp. body_with writes the same 0, 1, 2, ... for ts, so
    // built and hand-assembled regions can be compared.
    auto appended = append_document_attributes(builders, static_cast<int64_t>(r), rows[r]);
    EXPECT_TRUE(appended.ok()) << appended.error().message();
  }
  return finish_column_builders(std::move(builders)).value();
}

// Writes one column header: id, type and nullable flag, then the name's byte length and its bytes
// without a terminator.
void put_header(Buf& b, uint32_t id, uint16_t type, uint16_t nullable, const char* name) {
  put32(b, id);
  put16(b, type);
  put16(b, nullable);
  put32(b, static_cast<uint32_t>(std::strlen(name)));
  putstr(b, name);
}

// A body of `rows` rows: "ts" (values 0..rows-1) and one more column given
// by its header and its body bytes.
Buf body_with(uint32_t rows, const Buf& header, const Buf& column_body) {
  Buf b;
  put32(b, rows);
  // The column count covers ts and the one column the caller passes.
  put32(b, 2);
  put_header(b, 0, 2, 0, "ts");
  b.insert(b.end(), header.begin(), header.end());
  const uint32_t p = (rows + 7) / 8;
  put32(b, p);
  // Marks every ts row present and leaves the unused high bits of the last byte clear. For 10 rows
  // the bytes are 0xff and 0x03; for 8 rows the single byte is 0xff, because there is no partial
  // byte.
  for (uint32_t i = 0; i < p; ++i) b.push_back(i + 1 < p || rows % 8 == 0 ? 0xff : (1u << (rows % 8)) - 1);
  for (uint32_t r = 0; r < rows; ++r) put64(b, r);
  // Bodies follow the order of the headers, so the second column's bytes must come after the ts
  // values.
  b.insert(b.end(), column_body.begin(), column_body.end());
  return b;
}

Buf header_of(uint32_t id, uint16_t type, uint16_t nullable, const char* name) {
  Buf b;
  put_header(b, id, type, nullable, name);
  return b;
}

// Turns the outcome into one string, with "ok" for success, so that the table of malformed bodies
// can hold a valid one as well.
std::string decode_failure(const Buf& body) {
  auto decoded = decode_columns_region(body, nullptr);
  if (decoded.ok()) return "ok";
  return decoded.error().message();
}

TEST(ColumnsRegion, ZeroRowsEncodeToTheGoldenBytesAndDecodeBack) {
  const Schema schema = schema_of({{"s", 2, ColumnType::DictionaryString, true}});
  const EncodedColumns columns = build(schema, {});
  Buf expected;
  put32(expected, 0);
  put32(expected, 2);
  put_header(expected, 0, 2, 0, "ts");
  put_header(expected, 2, 5, 1, "s");
  put32(expected, 0);  // ts: no presence bytes, no values
  put32(expected, 0);  // s: no presence bytes
  put32(expected, 0);  // no entries
  // These two fields are written even when there are no entries and no codes after them.
  put16(expected, 2);
  put16(expected, 0);
  auto encoded = encode_columns_region(columns);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, expected);
  auto decoded = decode_columns_region(expected, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, columns);
}

// One column of every type over three rows (values, all null, edge values),
// laid out byte by byte from the region's table.
TEST(ColumnsRegion, EveryColumnTypeEncodesToTheGoldenBytes) {
  const Schema schema = schema_of({{"u", 1, ColumnType::U64, true},
                                   {"i", 2, ColumnType::I64, true},
                                   {"f", 3, ColumnType::F64, true},
                                   {"b", 4, ColumnType::Bool, true},
                                   {"d", 5, ColumnType::DictionaryString, true},
                                   {"r", 6, ColumnType::RawString, true},
                                   {"x", 7, ColumnType::Id128, true}});
  Id128 x{};
  for (uint8_t k = 0; k < 16; ++k) x[k] = static_cast<uint8_t>(0xa0 + k);
  ColumnBuilders builders = new_column_builders(schema);
  // Column 7 is given first to show that attributes are matched to columns by id and not by their
  // position in the row.
  const std::vector<AttributeValue> row0 = {{7, x}, {1, uint64_t{7}}, {2, int64_t{-2}}, {3, 1.5},
                                            {4, true}, {5, std::string("b")}, {6, std::string("h\xc3\xa9")}};
  // Columns 3 and 7 are left out here, so their last row is null, while the empty string for
  // column 6 is a present value.
  const std::vector<AttributeValue> row2 = {{1, UINT64_MAX}, {2, INT64_MIN}, {4, false},
                                            {5, std::string("a")}, {6, std::string()}};
  ASSERT_TRUE(append_document_attributes(builders, -1, row0).ok());
  ASSERT_TRUE(append_document_attributes(builders, 5, {}).ok());
  ASSERT_TRUE(append_document_attributes(builders, 0, row2).ok());
  const EncodedColumns columns = finish_column_builders(std::move(builders)).value();

  Buf expected;
  put32(expected, 3);
  put32(expected, 8);
  put_header(expected, 0, 2, 0, "ts");
  put_header(expected, 1, 1, 1, "u");
  put_header(expected, 2, 2, 1, "i");
  put_header(expected, 3, 3, 1, "f");
  put_header(expected, 4, 4, 1, "b");
  put_header(expected, 5, 5, 1, "d");
  put_header(expected, 6, 6, 1, "r");
  put_header(expected, 7, 7, 1, "x");
  // Three rows fit in one presence byte, where bit r stands for row r: 0x05 means rows 0 and 2 are
  // present and row 1 is null.
  auto presence = [&](uint8_t bits) {
    put32(expected, 1);
    expected.push_back(bits);
  };
  presence(0x07);  // ts
  // Timestamps are stored as two's complement words, so -1 becomes all ones; they stay in append
  // order and are not sorted.
  for (uint64_t v : {~uint64_t{0}, uint64_t{5}, uint64_t{0}}) put64(expected, v);
  presence(0x05);  // u
  for (uint64_t v : {uint64_t{7}, uint64_t{0}, UINT64_MAX}) put64(expected, v);
  presence(0x05);  // i
  // The words are -2, the zero of the null row, and INT64_MIN.
  for (uint64_t v : {uint64_t{0xfffffffffffffffe}, uint64_t{0}, uint64_t{0x8000000000000000}}) put64(expected, v);
  presence(0x01);  // f
  // The first word is the IEEE 754 bit pattern of 1.5; the two null rows hold zero bits.
  for (uint64_t v : {uint64_t{0x3ff8000000000000}, uint64_t{0}, uint64_t{0}}) put64(expected, v);
  presence(0x05);  // b: true, null, false
  for (uint8_t v : {1, 0, 0}) expected.push_back(v);
  presence(0x05);  // d: entries by first use, u16 codes
  put32(expected, 2);
  put32(expected, 1);
  putstr(expected, "b");
  put32(expected, 1);
  putstr(expected, "a");
  put16(expected, 2);
  put16(expected, 0);
  // The null row stores code 0, which is also the code of "b", so only the presence bit tells them
  // apart.
  for (uint16_t code : {0, 0, 1}) put16(expected, code);
  presence(0x05);  // r: a present empty string and a null row both hold length 0
  // The length counts bytes, not characters: the second character takes two bytes in UTF-8, which
  // makes three in all.
  put32(expected, 3);
  putstr(expected, "h\xc3\xa9");
  put32(expected, 0);
  put32(expected, 0);
  presence(0x01);  // x
  expected.insert(expected.end(), x.begin(), x.end());
  // Two null rows of 16 zero bytes each; a null row keeps its full width, so values can be found
  // by row number.
  expected.insert(expected.end(), 32, 0);

  auto encoded = encode_columns_region(columns);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  EXPECT_EQ(*encoded, expected);
  auto decoded = decode_columns_region(expected, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, columns);
  // Rows 2 and 1 have the same stored length, yet one reads as an empty string and the other as no
  // value.
  EXPECT_EQ(read_raw_string_value(decoded->columns[6], 2), "");
  EXPECT_EQ(read_raw_string_value(decoded->columns[6], 1), std::nullopt);
}

TEST(ColumnsRegion, PresenceBytesZeroNullRowsAndRefuseTailPadding) {
  const Schema schema = schema_of({{"n", 1, ColumnType::U64, true}});
  std::vector<std::vector<AttributeValue>> rows(10);
  rows[1] = {{1, uint64_t{11}}};
  rows[9] = {{1, uint64_t{99}}};
  auto encoded = encode_columns_region(build(schema, rows));
  ASSERT_TRUE(encoded.ok());
  Buf column;
  put32(column, 2);
  // Row 1 is bit 1 of the first byte and row 9 is bit 1 of the second, so both bytes are 0x02.
  column.push_back(0x02);
  column.push_back(0x02);
  for (uint64_t r = 0; r < 10; ++r) put64(column, r == 1 ? 11 : r == 9 ? 99 : 0);
  const Buf expected = body_with(10, header_of(1, 1, 1, "n"), column);
  EXPECT_EQ(*encoded, expected);

  Buf padded = expected;
  // The region ends with ten 8-byte values, so the byte just before those 80 is the last presence
  // byte of column "n".
  const size_t last_presence = expected.size() - 80 - 1;
  // 0x06 keeps the bit of row 9 and adds bit 2, which would be row 10 in a column of 10 rows.
  padded[last_presence] = 0x06;
  auto decoded = decode_columns_region(padded, nullptr);
  ASSERT_FALSE(decoded.ok());
  const auto* semantic = decoded.error().as<SegmentError::MetadataSemantic>();
  ASSERT_NE(semantic, nullptr);
  EXPECT_EQ(semantic->detail, "non-zero presence tail padding");
  // The provenance gives the column id, the row count, the byte's offset in the region, the byte
  // found, and the mask of bits that 10 rows may use in it.
  EXPECT_EQ(std::get<ColumnsPresenceTail>(semantic->provenance),
            (ColumnsPresenceTail{1, 10, last_presence, 0x06, 0x03}));
}

TEST(ColumnsRegion, DictionaryEntriesAreRenumberedByFirstUse) {
  const Schema schema = schema_of({{"s", 2, ColumnType::DictionaryString, true}});
  const EncodedColumns built = build(schema, {{{2, std::string("b")}}, {}, {{2, std::string("a")}}, {{2, std::string("b")}}});
  const auto& dict = std::get<DictionaryColumn>(built.columns[1]);
  EXPECT_EQ(dict.width, DictionaryWidth::U16);
  // "b" is seen first and gets code 0, "a" gets 1, and the null row 1 holds 0.
  EXPECT_EQ(dict.codes16, (std::vector<uint16_t>{0, 0, 1, 0}));
  EXPECT_EQ(std::string(dict.entry_bytes.begin(), dict.entry_bytes.end()), "ba");
  EXPECT_EQ(read_dictionary_string_value(built.columns[1], 2), "a");
  EXPECT_EQ(read_dictionary_string_value(built.columns[1], 1), std::nullopt);

  // The same rows stored with entries "a", "b" (and an unused "c") decode to
  // the builders' form.
  Buf column;
  put32(column, 1);
  column.push_back(0x0d);  // rows 0, 2, 3
  put32(column, 3);
  for (const char* s : {"a", "b", "c"}) {
    put32(column, 1);
    putstr(column, s);
  }
  put16(column, 2);
  put16(column, 0);
  // With "a" as 0 and "b" as 1 these codes read b, null, a, b, the same texts as in the built
  // rows. Decoding must renumber them to 0, 0, 1, 0 and drop "c", or equal data would compare as
  // different.
  for (uint16_t code : {1, 0, 0, 1}) put16(column, code);
  auto decoded = decode_columns_region(body_with(4, header_of(2, 5, 1, "s"), column), nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, built);
}

TEST(ColumnsRegion, DictionaryWidthGrowsPast65535Entries) {
  const Schema schema = schema_of({{"s", 2, ColumnType::DictionaryString, false}});
  // The step to wide codes comes at 65536 entries, although their codes 0 to 65535 would still fit
  // in u16.
  for (uint32_t distinct : {65535u, 65536u}) {
    ColumnBuilders builders = new_column_builders(schema);
    for (uint32_t r = 0; r < distinct; ++r) {
      // Each row has its own text, so the number of dictionary entries equals the number of rows.
      const AttributeValue v{2, std::to_string(r)};
      ASSERT_TRUE(append_document_attributes(builders, r, {&v, 1}).ok());
    }
    const EncodedColumns columns = finish_column_builders(std::move(builders)).value();
    const auto& dict = std::get<DictionaryColumn>(columns.columns[1]);
    EXPECT_EQ(dict.width, distinct == 65535 ? DictionaryWidth::U16 : DictionaryWidth::U32);
    auto encoded = encode_columns_region(columns);
    ASSERT_TRUE(encoded.ok());
    auto decoded = decode_columns_region(*encoded, nullptr);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, columns);
    // The last row uses the highest code, the one that a code width chosen too small would damage
    // first.
    EXPECT_EQ(read_dictionary_string_value(decoded->columns[1], distinct - 1), std::to_string(distinct - 1));
  }
}

TEST(ColumnsRegion, MalformedBodiesFailWithTheirMessages) {
  // Builds a two-row body whose dictionary has k one-letter entries, with presence and codes
  // passed through unchecked so that they can contradict each other.
  auto dict_body = [](uint8_t presence, uint32_t k, std::vector<uint16_t> codes) {
    Buf column;
    put32(column, 1);
    column.push_back(presence);
    put32(column, k);
    for (uint32_t i = 0; i < k; ++i) {
      put32(column, 1);
      column.push_back(static_cast<uint8_t>('a' + i));
    }
    put16(column, 2);
    put16(column, 0);
    for (uint16_t c : codes) put16(column, c);
    return body_with(2, header_of(2, 5, 1, "s"), column);
  };
  Buf bool_column;
  put32(bool_column, 1);
  bool_column.push_back(0x01);
  bool_column.push_back(1);
  bool_column.push_back(2);  // a null row, still refused
  Buf valid = dict_body(0x01, 1, {0, 0});
  Buf trailing = valid;
  trailing.push_back(0);
  Buf nullable_ts;
  // No rows and a single column, so the nullable flag in the ts header is the only thing out of
  // order.
  put32(nullable_ts, 0);
  put32(nullable_ts, 1);
  put_header(nullable_ts, 0, 2, 1, "ts");
  put32(nullable_ts, 0);
  // The four zero bytes are the second column's empty presence length; the body is complete and
  // the repeated id 0 is what gets refused.
  Buf second_id0 = body_with(0, header_of(0, 1, 1, "x"), Buf{0, 0, 0, 0});

  // Each case differs from an acceptable body in one respect, and the full message is compared so
  // that a refusal for another reason does not pass. In the "truncated" case the valid body is 78
  // bytes, so cutting one leaves 77, and the second u16 code at offset 76 finds one byte where it
  // needs two.
  const struct {
    const char* name;
    Buf body;
    std::string message;
  } cases[] = {
      {"valid", valid, "ok"},
      {"bool 2", body_with(2, header_of(3, 4, 1, "b"), bool_column), "segment columns are invalid: invalid Boolean byte 2"},
      {"null row code", dict_body(0x01, 1, {0, 5}),
       "segment columns are invalid: dictionary null row 1 has non-zero code 5"},
      {"code = K", dict_body(0x03, 1, {0, 1}), "segment metadata is invalid: dictionary code 1 out of range"},
      {"trailing", trailing, "segment columns are invalid: columns has 1 trailing bytes"},
      {"ts nullable", nullable_ts, "segment columns are invalid: timestamp definition is not canonical"},
      {"second id 0", second_id0, "segment columns are invalid: column id 0 is reserved for ts"},
      {"truncated", Buf(valid.begin(), valid.end() - 1), "segment columns are invalid: columns truncated at 76, need 2, total 77"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.body), c.message) << c.name;
}

TEST(ColumnsRegion, CollectionSchemaAddsNullColumnsAndRefusesRemovals) {
  const Schema segment = schema_of({{"n", 1, ColumnType::U64, true}});
  const EncodedColumns built = build(segment, {{{1, uint64_t{5}}}, {}});
  const Bytes body = encode_columns_region(built).value();
  // Keeps column 1 as it was and adds a nullable column that the stored body does not have.
  const Schema wider = schema_of({{"n", 1, ColumnType::U64, true}, {"t", 4, ColumnType::RawString, true}});
  auto decoded = decode_columns_region(body, &wider);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->schema, wider);
  EXPECT_TRUE(column_presence(decoded->columns[2]).isEmpty());
  // Row ends hold one more element than there are rows, with a leading 0, so two null rows give
  // three zeros.
  EXPECT_EQ(std::get<RawStringColumn>(decoded->columns[2]).row_ends, (std::vector<uint32_t>{0, 0, 0}));
  // Column "n" is stored in the segment but absent from this schema; the decode must fail and not
  // drop its data silently.
  const Schema narrower = schema_of({});
  auto refused = decode_columns_region(body, &narrower);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("segment columns conflict with the collection schema: attribute 'n'"),
            std::string::npos)
      << refused.error().message();
}

TEST(ColumnBuilders, FailedAppendChangesNothing) {
  const Schema schema = schema_of({{"n", 1, ColumnType::U64, false}, {"s", 2, ColumnType::RawString, true}});
  ColumnBuilders builders = new_column_builders(schema);
  const AttributeValue good[] = {{1, uint64_t{1}}, {2, std::string("x")}};
  ASSERT_TRUE(append_document_attributes(builders, 7, good).ok());
  // The string for column 2 is valid by itself, so an append that wrote values before checking
  // required columns would leave "y" behind.
  const AttributeValue bad[] = {{2, std::string("y")}};  // missing required column 1
  auto refused = append_document_attributes(builders, 8, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "missing required column 1");
  // Sets the counter straight to the limit, to reach the row-count check without appending that
  // many rows.
  builders.row_count = kMaxSegmentRows;
  EXPECT_EQ(append_document_attributes(builders, 9, good).error().message(), "segment row count exceeds u32");
  // The count must match the one row really held before the builders are finished.
  builders.row_count = 1;
  const EncodedColumns columns = finish_column_builders(std::move(builders)).value();
  EXPECT_EQ(columns.row_count, 1u);
  // Just "x" remains, so neither refused append left bytes in the string column.
  EXPECT_EQ(std::get<RawStringColumn>(columns.columns[2]).bytes, (std::vector<uint8_t>{'x'}));
  EXPECT_EQ(read_raw_string_value(columns.columns[2], 0), "x");
}

// Builders resumed from the first rows of finished columns and given the
// remaining rows finish into what one build over all the rows gives: every
// column type, null rows, repeated dictionary texts, a dictionary that
// outgrows u16 codes only after the resume, and rows after the resume point
// that differ from the ones the finished columns hold (their dictionary
// entries must go).
TEST(ColumnBuilders, ResumedFromFinishedColumnsMatchOneBuild) {
  const Schema schema = schema_of({{"u", 1, ColumnType::U64, true},
                                   {"id", 2, ColumnType::Id128, true},
                                   {"i", 3, ColumnType::I64, true},
                                   {"f", 4, ColumnType::F64, true},
                                   {"b", 5, ColumnType::Bool, true},
                                   {"d", 6, ColumnType::DictionaryString, true},
                                   {"r", 7, ColumnType::RawString, true}});
  std::mt19937_64 rng(7);
  // Draws a fresh random row on each call, so a second call for the same r gives other values.
  // Each column is null about one time in four, and strings of length 0 to 4 mix present empty
  // strings with nulls.
  auto row_values = [&](uint32_t r, uint64_t distinct) {
    std::vector<AttributeValue> row;
    if (rng() % 4) row.push_back({1, uint64_t{rng()}});
    if (rng() % 4) row.push_back({2, Id128{static_cast<uint8_t>(rng()), 1, 2}});
    if (rng() % 4) row.push_back({3, static_cast<int64_t>(rng())});
    if (rng() % 4) row.push_back({4, rng() % 8 == 0 ? -0.0 : static_cast<double>(rng() % 1000) / 7});
    if (rng() % 4) row.push_back({5, rng() % 2 == 0});
    if (rng() % 4) row.push_back({6, std::to_string(rng() % distinct)});
    if (rng() % 4) row.push_back({7, std::string(rng() % 5, static_cast<char>('a' + r % 26))});
    return row;
  };
  struct Case {
    uint32_t rows;
    uint64_t distinct;
    // In each pair the first number is how many rows are finished and the second how many of them
    // the resumed builders keep; the second is never larger than the first.
    std::vector<std::pair<uint32_t, uint32_t>> finished_then_kept;
  };
  // The small case draws from 20 texts, so they repeat often, and its pairs include keeping
  // nothing and having nothing left to append. The large one has about 75000 non-null texts drawn
  // from 2^20, enough to pass 65535 distinct entries, while its first 30000 rows cannot.
  for (const Case& c : {Case{300, 20, {{0, 0}, {1, 1}, {150, 150}, {300, 300}, {300, 0}, {300, 1}, {300, 120}}},
                        Case{100000, 1u << 20, {{30000, 30000}, {99999, 99999}, {99999, 20000}}}}) {
    std::vector<std::vector<AttributeValue>> rows;
    for (uint32_t r = 0; r < c.rows; ++r) rows.push_back(row_values(r, c.distinct));
    for (auto [finished_rows, kept] : c.finished_then_kept) {
      ColumnBuilders first = new_column_builders(schema);
      for (uint32_t r = 0; r < finished_rows; ++r) ASSERT_TRUE(append_document_attributes(first, r, rows[r]).ok());
      const EncodedColumns finished = finish_column_builders(std::move(first)).value();
      // The rows from `kept` on are new ones, unlike those finished.
      std::vector<std::vector<AttributeValue>> now = rows;
      // The kept rows stay equal to the finished ones, since the resumed builders take those from
      // the finished columns; the rows after them are replaced. When both numbers are equal,
      // nothing changes.
      for (uint32_t r = kept; r < finished_rows; ++r) now[r] = row_values(r, c.distinct);
      ColumnBuilders resumed = resume_column_builders(finished, kept);
      // The timestamp must again be the row index, because build uses it for the columns compared
      // below.
      for (uint32_t r = kept; r < c.rows; ++r) ASSERT_TRUE(append_document_attributes(resumed, r, now[r]).ok());
      // The expected side is built from all the rows in one go, so a stale dictionary entry, a
      // code width kept from the finished columns or a wrong offset would break the equality.
      EXPECT_EQ(finish_column_builders(std::move(resumed)).value(), build(schema, now))
          << c.rows << " rows, " << finished_rows << " finished, " << kept << " kept";
    }
  }
}

}  // namespace
}  // namespace qe
