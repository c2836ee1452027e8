// Segments with every row-indexed region, written through the segment
// writer, and a row-by-row reader that lets tests compare a rewritten
// segment with its source.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "segment/column_codecs.h"
#include "segment/document_versions_region.h"
#include "segment/query_caches.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"

namespace qe::rewriter_testing {

// Byte i is the seed xor 0x11 * i, so seed 1 starts 01, 10, 23. Byte 0 is the seed itself, so
// different seeds always give different ids.
inline SegmentId rewrite_test_id(uint8_t seed) {
  SegmentId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(seed ^ (i * 17));
  return id;
}

// A fresh store directory under the temporary directory, removed with the object.
class StoreDir {
 public:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `path_` is set
  // only after the call. A failure marks the test as failed but does not stop it.
  StoreDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qe-rewrite-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~StoreDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would name the same directory, and the first of the two to be destroyed would delete it
  // under the other.
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The ids 1 to 7 are the ones write() uses for its attributes, so the two must change together.
// The timestamp is not listed: read_row() finds it as column 0, ahead of these seven.
inline Schema rich_schema() {
  return validate_column_definitions({
                                         ColumnDefinition{"n", 1, ColumnType::U64, true},
                                         ColumnDefinition{"tag", 2, ColumnType::DictionaryString, true},
                                         ColumnDefinition{"note", 3, ColumnType::RawString, true},
                                         ColumnDefinition{"flag", 4, ColumnType::Bool, true},
                                         ColumnDefinition{"score", 5, ColumnType::F64, true},
                                         ColumnDefinition{"ref", 6, ColumnType::Id128, true},
                                         ColumnDefinition{"delta", 7, ColumnType::I64, true},
                                     })
      .value();
}

// A Bit4 or Int8 (or, for refusals, F32) segment whose every region differs
// from row to row.
struct RichSegment {
  SegmentId id;
  QuantizationScheme scheme = QuantizationScheme::Bit4;
  uint32_t rows = 0;
  uint32_t dims = 0;
  // One timestamp per row, filled by the constructor. Tests may replace the values before write(),
  // but it indexes this by row, so it needs at least `rows` entries.
  std::vector<int64_t> ts;
  // Rows to leave out of the alive set; numbers at or past `rows` have no effect.
  std::set<uint32_t> dead;
  bool with_versions = true;
  bool with_metadata = true;
  bool with_text = true;

  RichSegment(uint8_t seed, QuantizationScheme scheme_in, uint32_t rows_in, uint32_t dims_in)
      : id(rewrite_test_id(seed)), scheme(scheme_in), rows(rows_in), dims(dims_in) {
    // Gives -20, -10, 0, 10 and so on, so negative and zero timestamps occur as soon as there are
    // three rows.
    for (uint32_t r = 0; r < rows; ++r) ts.push_back(int64_t{r} * 10 - 20);
  }

  // Bytes of code per row. Bit4 packs two dims to a byte and rounds up, so 7 dims take 4; F32
  // takes four bytes per dim and Int8 one.
  uint32_t code_stride() const {
    switch (scheme) {
      case QuantizationScheme::Bit4: return dims - dims / 2;
      case QuantizationScheme::F32: return 4 * dims;
      default: return dims;
    }
  }

  // Writes the file into `directory` and opens it.
  std::shared_ptr<SealedSegment> write(const std::string& directory) const {
    ColumnBuilders builders = new_column_builders(rich_schema());
    for (uint32_t r = 0; r < rows; ++r) {
      // Each optional column is absent on its own pattern of rows, so a mix-up between rows or
      // columns shows. Row 2, for example, gets n = 14, "tag-2" and score 0.5, and has no note,
      // flag, ref or delta. The score is the one attribute set on every row.
      std::vector<AttributeValue> a;
      if (r % 2 == 0) a.push_back({1, uint64_t{r} * 7});
      if (r % 4 != 1) a.push_back({2, std::string("tag-") + std::to_string(r % 3)});
      if (r % 2 == 1) a.push_back({3, std::string("note ") + std::to_string(r)});
      if (r % 3 != 2) a.push_back({4, r % 2 == 0});
      a.push_back({5, r * 0.25});
      if (r % 3 == 0) {
        Id128 ref{};
        ref[0] = static_cast<uint8_t>(r);
        ref[15] = 0xAB;
        a.push_back({6, ref});
      }
      // The row is widened to a signed type before it is negated; negating the uint32_t would wrap
      // to a large positive number.
      if (r != 2) a.push_back({7, -int64_t{r}});
      EXPECT_TRUE(append_document_attributes(builders, ts[r], a).ok());
    }
    auto columns = std::make_shared<EncodedColumns>(finish_column_builders(std::move(builders)).value());
    auto alive = std::make_shared<AliveSet>();
    alive->row_count = rows;
    for (uint32_t r = 0; r < rows; ++r) {
      if (!dead.contains(r)) alive->alive.add(r);
    }

    std::vector<uint8_t> codes(size_t{rows} * code_stride());
    // 13 shares no factor with 256, so the byte pattern repeats only every 256 bytes and
    // neighbouring rows differ unless the stride is a multiple of that.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<Bit4FactorWords> bit4;
    std::vector<Int8FactorWords> int8;
    // Both factor lists are filled whatever the scheme, and the branch below picks one. The parts
    // hold spans over these local vectors, so the vectors must stay alive and unchanged until the
    // file is written.
    for (uint32_t r = 0; r < rows; ++r) {
      bit4.push_back({float(r), float(r) + 0.5f, -float(r)});
      int8.push_back({float(r) + 0.25f, -float(r)});
    }
    std::vector<float> rescore(size_t{rows} * dims);
    // The value is row * 100 + dim, so row 2, dim 3 holds 203 and a misplaced float tells where it
    // came from. Values are unique while dims is at most 100.
    for (size_t i = 0; i < rescore.size(); ++i) rescore[i] = float((i / dims) * 100 + i % dims);

    SegmentParts parts;
    parts.id = id;
    parts.columns = columns;
    parts.alive = alive;
    if (scheme == QuantizationScheme::F32) {
      parts.factors = F32NoFactors{};
    } else if (scheme == QuantizationScheme::Bit4) {
      parts.factors = std::span<const Bit4FactorWords>(bit4);
    } else {
      parts.factors = std::span<const Int8FactorWords>(int8);
    }
    parts.codes = ByteView(codes);
    parts.rescore = rescore;
    parts.dims = dims;
    parts.scheme = scheme_number(scheme);

    std::vector<DocId> doc_ids;
    std::vector<uint64_t> revisions;
    std::vector<uint64_t> metadata_ends;
    Bytes metadata;
    std::vector<uint8_t> presence;
    std::vector<uint64_t> text_ends;
    Bytes text;
    // Builds the row texts and metadata together with their cumulative ends. Metadata is r % 3
    // copies of one letter: rows 0 to 3 hold "", "b", "cc" and "", with ends 0, 1, 3, 3, so empty
    // values are covered too.
    for (uint32_t r = 0; r < rows; ++r) {
      DocId d{};
      d[0] = 0xD0;
      // Only the low byte of the row goes into the id, so ids are distinct for up to 256 rows.
      d[15] = static_cast<uint8_t>(r);
      doc_ids.push_back(d);
      revisions.push_back(1000 + r);
      metadata.insert(metadata.end(), r % 3, static_cast<uint8_t>('a' + r));
      metadata_ends.push_back(metadata.size());
      if (r % 2 == 0) {
        const std::string t = "text of row " + std::to_string(r);
        text.insert(text.end(), t.begin(), t.end());
        presence.push_back(1);
      } else {
        presence.push_back(0);
      }
      // Pushed for absent rows as well: an absent row must repeat the previous end, since the
      // encoder refuses one that owns bytes.
      text_ends.push_back(text.size());
    }
    // A region whose flag is off is never set here, which is how tests get segments without it.
    SegmentTextParts text_parts;
    if (with_versions) text_parts.document_versions = SegmentTextParts::Versions{doc_ids, revisions};
    if (with_metadata) text_parts.stored_metadata = SegmentTextParts::Metadata{metadata_ends, metadata};
    if (with_text) text_parts.stored_text = SegmentTextParts::Text{presence, text_ends, text};

    auto written = write_segment_file(os_file_system(), directory, parts, text_parts, SyncMode::None, SyncMode::None);
    // A failed write does not return early; the open that follows then decides whether the caller
    // gets a segment or null.
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message());
    return open(directory, id);
  }

  // The file name is derived from the id, so segments sharing a directory need different ids. On
  // failure this records a test failure and returns null, which the caller must check before use.
  static std::shared_ptr<SealedSegment> open(const std::string& directory, const SegmentId& id) {
    auto opened = open_segment_file(os_file_system(), directory + "/" + format_segment_file_name(id), id);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    return opened.ok() ? opened.value() : nullptr;
  }
};

// Everything a segment stores about one row, read through the public readers.
struct RowImage {
  Bytes code;
  std::vector<float> factors;
  std::vector<float> rescore;
  int64_t ts = 0;
  std::vector<std::optional<TypedValue>> attributes;  // schema order after "ts"
  bool alive = false;
  std::optional<DocumentVersion> version;
  std::optional<Bytes> metadata;  // none: no StoredMetadata region
  // Empty both when the row has no text and when the segment has no text region; `has_text_region`
  // tells the two apart.
  std::optional<std::string> text;
  bool has_text_region = false;
  // Floats are compared by value, so a NaN in any of them would make a row unequal even to its own
  // copy.
  bool operator==(const RowImage&) const = default;
};

// Returns a row's value as an owned copy, or none if the row is absent. Presence has to be tested
// first, because value columns are indexed by row and the slot alone does not show whether it was
// set.
inline std::optional<TypedValue> cell(const EncodedColumn& column, uint32_t row) {
  if (!column_presence(column).contains(row)) return std::nullopt;
  return std::visit(
      [&](const auto& c) -> std::optional<TypedValue> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DictionaryColumn>) {
          return TypedValue(std::string(read_dictionary_string_value(column, row).value()));
        } else if constexpr (std::is_same_v<C, RawStringColumn>) {
          return TypedValue(std::string(read_raw_string_value(column, row).value()));
        } else if constexpr (std::is_same_v<C, BoolColumn>) {
          // Turns the stored number into a real bool, so that TypedValue does not take it as a
          // number.
          return TypedValue(c.values[row] != 0);
        } else {
          return TypedValue(c.values[row]);
        }
      },
      column);
}

// Collects one row from every region into owned values, so two images can be compared after their
// segments are closed. It handles Bit4 and Int8 only: any scheme other than Bit4 is read as Int8.
// Results are unwrapped without a check, so the segment must be readable and `row` must be below
// its row count.
inline RowImage read_row(const SealedSegment& s, uint32_t row) {
  RowImage out;
  // The same rounding as RichSegment::code_stride(), widened to 64 bits so that the row offsets
  // below are not computed in 32.
  const uint64_t stride = s.meta.scheme == QuantizationScheme::Bit4 ? s.meta.dims - s.meta.dims / 2 : s.meta.dims;
  const ByteView codes =
      (s.meta.scheme == QuantizationScheme::Bit4 ? view_bit4_codes(s) : view_int8_codes(s)).value();
  out.code.assign(codes.begin() + row * stride, codes.begin() + (row + 1) * stride);
  // The factor header is read first because the typed factor views take it as an argument.
  const VectorRegionRead factor_read = read_vector_region_header(s, RegionKind::VectorFactors).value();
  if (s.meta.scheme == QuantizationScheme::Bit4) {
    const auto f = view_bit4_factors(s, factor_read).value()[row];
    out.factors.assign(f.begin(), f.end());
  } else {
    const auto f = view_int8_factors(s, factor_read).value()[row];
    out.factors.assign(f.begin(), f.end());
  }
  const auto rescore = view_f32_rescore(s).value();
  out.rescore.assign(rescore.begin() + row * s.meta.dims, rescore.begin() + (row + 1) * s.meta.dims);
  const EncodedColumns columns = read_columns_region(s).value();
  // Column 0 must be the I64 timestamp, or std::get throws. The remaining columns follow in schema
  // order, so attribute i comes from column i + 1.
  out.ts = std::get<I64Column>(columns.columns[0]).values[row];
  for (size_t i = 1; i < columns.columns.size(); ++i) out.attributes.push_back(cell(columns.columns[i], row));
  out.alive = read_alive_region(s).value().alive.contains(row);
  out.version = document_version_at(read_document_versions_region(s).value(), row).value();
  // Without the region the metadata stays none; with it, a row of no bytes becomes an empty value.
  // A rewrite that drops the region therefore does not compare equal to one that keeps empty rows.
  if (auto view = read_stored_metadata_region(s.image()).value()) {
    const ByteView bytes = read_stored_metadata_row(*view, row).value();
    out.metadata = Bytes(bytes.begin(), bytes.end());
  }
  if (auto view = read_stored_text_region(s.image()).value()) {
    out.has_text_region = true;
    const StoredTextRow text = read_stored_text_row(*view, row);
    // Invalid would mean a row past the end or unreadable, so it fails the test instead of passing
    // for a row without text.
    EXPECT_NE(text.status, StoredTextRow::Status::Invalid);
    if (text.status == StoredTextRow::Status::Text) out.text = std::string(text.text);
  }
  return out;
}

}  // namespace qe::rewriter_testing
