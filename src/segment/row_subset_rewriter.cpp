/*
 * Builds a new segment file from a chosen list of a source segment's rows.
 * rewrite_segment_row_subset drives the work: the copy helpers read the source's regions and emit
 * rows in the order of `kept_rows`, so position k in each output describes the same row, and that
 * position becomes its new row number. The file is written after the copies have succeeded, and
 * the time bounds are then computed from the new columns and alive set.
 * manifest_entry_after_rewrite combines the result with the entry listed for the old segment.
 */
#include "segment/row_subset_rewriter.h"

#include <atomic>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "segment/alive_region.h"
#include "segment/document_versions_region.h"
#include "segment/query_caches.h"
#include "segment/schema.h"
#include "segment/segment_writer.h"
#include "segment/stored_metadata_region.h"
#include "segment/stored_text_region.h"

namespace qe {

namespace {

// Row numbers are handled as 32-bit values in columns and bitmaps, so a number at or above this
// limit must be refused before it is narrowed.
constexpr uint64_t kRowLimit = uint64_t{1} << 32;

std::string num(uint64_t v) { return std::to_string(v); }

StoreError segment_failure(const SegmentError& error) { return StoreError::segment(error); }
StoreError geometry(std::string text) { return segment_failure(SegmentError::geometry(std::move(text))); }
StoreError columns_failure(std::string text) { return segment_failure(SegmentError::columns(std::move(text))); }

// [start, start + length) from `row * length`, when it lies inside `size`.
bool row_range(uint64_t row, uint64_t length, uint64_t size, uint64_t* start) {
  // Row 3 of length 5 in size 20 gives 15 to 20 and passes, as the end may equal the size; row 4
  // would end at 25 and fails. `start` is written on success alone. Both steps are checked for
  // overflow, since a wrapped product could look like a valid range.
  uint64_t begin = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(row, length, &begin) || __builtin_add_overflow(begin, length, &end)) return false;
  if (end > size) return false;
  *start = begin;
  return true;
}

// Shared by both quantization schemes, which differ in factor type and code length. `factor_out`
// is a member of `out` at both call sites; codes and factors grow together, one entry per kept
// row, so they stay aligned.
template <class Words>
Result<void, StoreError> copy_factor_rows(std::span<const Words> factors, std::span<const uint64_t> kept_rows,
                                          ByteView codes, uint64_t code_length, CopiedVectorRows& out,
                                          std::vector<Words>& factor_out) {
  out.codes.reserve(static_cast<size_t>(kept_rows.size() * code_length));
  factor_out.reserve(kept_rows.size());
  for (const uint64_t row : kept_rows) {
    uint64_t start = 0;
    // The row is tested against both the code bytes and the factor list, because each is indexed
    // separately below.
    if (!row_range(row, code_length, codes.size(), &start) || row >= factors.size()) {
      return Err(StoreError::active_row_overflow());
    }
    out.codes.insert(out.codes.end(), codes.begin() + static_cast<ptrdiff_t>(start),
                     codes.begin() + static_cast<ptrdiff_t>(start + code_length));
    factor_out.push_back(factors[static_cast<size_t>(row)]);
  }
  return Ok{};
}

// The kept row's value of one non-timestamp column, or none for a null row.
Result<std::optional<TypedValue>, StoreError> column_value(const EncodedColumn& column, uint32_t column_id,
                                                           uint32_t row) {
  // A null is a successful empty result, so the caller can tell it from a value that should exist
  // but cannot be read.
  if (!column_presence(column).contains(row)) return std::optional<TypedValue>();
  const auto unreadable = [&] {
    return columns_failure("column " + num(column_id) + " row " + num(row) + " is unreadable");
  };
  std::optional<TypedValue> value;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DictionaryColumn>) {
          // The string is copied into the value, which then does not depend on the source column's
          // storage.
          if (auto s = read_dictionary_string_value(column, row)) value = TypedValue(std::string(*s));
        } else if constexpr (std::is_same_v<C, RawStringColumn>) {
          if (auto s = read_raw_string_value(column, row)) value = TypedValue(std::string(*s));
        } else if (row < c.values.size()) {
          if constexpr (std::is_same_v<C, BoolColumn>) {
            // The comparison turns the stored element into a real bool, so the typed value is
            // built as a boolean and not as a number.
            value = TypedValue(c.values[row] != 0);
          } else {
            value = TypedValue(c.values[row]);
          }
        }
      },
      column);
  // Presence was confirmed above, so an empty value here means the reader failed or the row lies
  // past the column's values.
  if (!value) return Err(unreadable());
  return value;
}

// Returns an index into the schema's list, not a column id. The scan is linear and the first match
// wins.
std::optional<size_t> column_position(const Schema& schema, uint32_t id) {
  const auto& columns = schema.columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].id == id) return i;
  }
  return std::nullopt;
}

std::atomic<LexicalSurvivorRewriter> g_lexical_rewriter{nullptr};

class LexicalUnavailableError final : public Error {
 public:
  std::string message() const override { return "lexical region support is not available"; }
};

}  // namespace

LexicalSurvivorRewriter install_lexical_survivor_rewriter(LexicalSurvivorRewriter rewriter) {
  return g_lexical_rewriter.exchange(rewriter);
}

Result<Bytes, std::shared_ptr<const Error>> rewrite_postings_for_survivors(const ParsedLexicalRegion& region,
                                                                          std::span<const uint64_t> kept_rows) {
  // Loading the pointer once keeps the null test and the call on the same function while another
  // thread may be installing a different one.
  if (LexicalSurvivorRewriter rewriter = g_lexical_rewriter.load()) return rewriter(region, kept_rows);
  return Err(std::shared_ptr<const Error>(std::make_shared<LexicalUnavailableError>()));
}

// Fills the factor vector that matches the source's scheme and leaves the other empty; the driver
// later picks by the same scheme. Codes are copied as stored, without decoding or quantizing
// again.
Result<CopiedVectorRows, StoreError> copy_vector_rows_for_rewrite(const SealedSegment& source,
                                                                  std::span<const uint64_t> kept_rows,
                                                                  uint32_t dims) {
  const QuantizationScheme scheme = source.meta.scheme;
  CopiedVectorRows out;
  if (scheme == QuantizationScheme::Bit4) {
    auto codes = view_bit4_codes(source);
    if (!codes.ok()) return Err(segment_failure(codes.error()));
    auto header = read_vector_region_header(source, RegionKind::VectorFactors);
    if (!header.ok()) return Err(segment_failure(header.error()));
    auto factors = view_bit4_factors(source, *header);
    if (!factors.ok()) return Err(segment_failure(factors.error()));
    // Two 4-bit codes share a byte, so this is half of `dims` rounded up: 5 dimensions take 5 - 2
    // = 3 bytes, and 4 take 2.
    const uint64_t code_length = dims - dims / 2;
    QE_TRY_VOID(copy_factor_rows(*factors, kept_rows, *codes, code_length, out, out.bit4_factors));
    return out;
  }
  if (scheme == QuantizationScheme::Int8) {
    auto codes = view_int8_codes(source);
    if (!codes.ok()) return Err(segment_failure(codes.error()));
    auto header = read_vector_region_header(source, RegionKind::VectorFactors);
    if (!header.ok()) return Err(segment_failure(header.error()));
    auto factors = view_int8_factors(source, *header);
    if (!factors.ok()) return Err(segment_failure(factors.error()));
    // Int8 codes take one byte per dimension, so `dims` is the code length itself.
    QE_TRY_VOID(copy_factor_rows(*factors, kept_rows, *codes, dims, out, out.int8_factors));
    return out;
  }
  return Err(geometry("segment rewrite cannot encode scheme " + num(scheme_number(scheme))));
}

Result<std::vector<float>, StoreError> copy_rescore_rows_for_rewrite(const SealedSegment& source,
                                                                     std::span<const uint64_t> kept_rows,
                                                                     uint32_t dims) {
  auto rescore = view_f32_rescore(source);
  if (!rescore.ok()) return Err(segment_failure(rescore.error()));
  std::vector<float> out;
  out.reserve(static_cast<size_t>(kept_rows.size() * dims));
  for (const uint64_t row : kept_rows) {
    uint64_t start = 0;
    // The range is counted in floats, not bytes, because the view is already a float span: with 4
    // dimensions, row 3 covers floats 12 to 15.
    if (!row_range(row, dims, rescore->size(), &start)) return Err(StoreError::active_row_overflow());
    const auto first = rescore->begin() + static_cast<ptrdiff_t>(start);
    out.insert(out.end(), first, first + dims);
  }
  return out;
}

// Feeds the kept rows one by one into `builders` as decoded values. Columns are matched by id, so
// the builders' schema and the source's may order them differently. A failure part way leaves the
// earlier rows in the builders, so they must then be dropped.
Result<void, StoreError> copy_column_rows_for_rewrite(ColumnBuilders& builders,
                                                      const EncodedColumns& source_columns,
                                                      std::span<const uint64_t> kept_rows) {
  const Schema& source_schema = source_columns.schema;
  const std::optional<size_t> ts_position = column_position(source_schema, kTimestampColumnId);
  // Where each of the builders' columns sits among the source's (by id).
  const auto& definitions = builders.schema.columns();
  std::vector<std::optional<size_t>> positions;
  positions.reserve(definitions.size());
  for (const ColumnDefinition& definition : definitions) {
    positions.push_back(column_position(source_schema, definition.id));
  }

  std::vector<AttributeValue> attributes;
  for (const uint64_t kept : kept_rows) {
    if (kept >= kRowLimit) return Err(StoreError::active_row_overflow());
    const auto row = static_cast<uint32_t>(kept);
    const I64Column* ts = nullptr;
    if (ts_position && *ts_position < source_columns.columns.size()) {
      // get_if yields null when the column holds another type, so a timestamp column of the wrong
      // type is reported like a missing one.
      ts = std::get_if<I64Column>(&source_columns.columns[*ts_position]);
    }
    // Each document needs a timestamp, so a null one is an error here, unlike a null in the other
    // columns.
    if (ts == nullptr || !ts->presence.contains(row) || row >= ts->values.size()) {
      return Err(columns_failure("timestamp row " + num(row) + " is missing"));
    }
    attributes.clear();
    for (size_t i = 0; i < definitions.size(); ++i) {
      const uint32_t id = definitions[i].id;
      // The timestamp goes to append_document_attributes as its own argument and must not appear
      // again among the attributes.
      if (id == kTimestampColumnId) continue;
      if (!positions[i] || *positions[i] >= source_columns.columns.size()) {
        return Err(columns_failure("column " + num(id) + " is missing"));
      }
      QE_TRY(std::optional<TypedValue> value, column_value(source_columns.columns[*positions[i]], id, row));
      // A null is passed on by leaving its id out of the list.
      if (value) attributes.push_back({id, std::move(*value)});
    }
    auto appended = append_document_attributes(builders, ts->values[row], attributes);
    if (!appended.ok()) return Err(columns_failure(appended.error().message()));
  }
  return Ok{};
}

// Collects ids and revisions as two parallel lists with one entry per kept row. Unlike stored text
// and metadata, versions are required, so a row without one fails the rewrite.
Result<CollectedDocumentVersions, StoreError> collect_document_versions_for_rows(
    const SealedSegment& source, std::span<const uint64_t> kept_rows) {
  auto region = read_document_versions_region(source);
  if (!region.ok()) return Err(segment_failure(region.error()));
  CollectedDocumentVersions out;
  out.doc_ids.reserve(kept_rows.size());
  out.revisions.reserve(kept_rows.size());
  for (const uint64_t row : kept_rows) {
    auto version = document_version_at(*region, row);
    if (!version.ok()) return Err(segment_failure(version.error()));
    // The lookup itself worked but found no version for this row, which is a different case from
    // the read error above.
    if (!*version) return Err(geometry("purge target segment has no document-version row"));
    out.doc_ids.push_back((*version)->doc_id);
    out.revisions.push_back((*version)->revision);
  }
  return out;
}

Result<std::optional<CopiedMetadataRows>, StoreError> copy_metadata_rows_for_rewrite(
    const SealedSegment& source, std::span<const uint64_t> kept_rows) {
  auto region = read_stored_metadata_region(source.image());
  if (!region.ok()) return Err(segment_failure(region.error()));
  // A source without the region yields none, and the new segment is then written without one too.
  if (!*region) return std::optional<CopiedMetadataRows>();
  const StoredMetadataView& view = **region;
  CopiedMetadataRows out;
  out.end_offsets.reserve(kept_rows.size());
  for (const uint64_t row : kept_rows) {
    // Offsets row and row + 1 must exist and bound a range inside the bytes.
    if (row >= view.rows) return Err(geometry("stored metadata row " + num(row) + " is missing"));
    const uint64_t start = view.offset(row);
    const uint64_t end = view.offset(row + 1);
    // Both ends are checked before any iterator is formed from them: a reversed pair or an end
    // past the bytes would make the insert below read outside the view.
    if (start > end || end > view.bytes.size()) {
      return Err(geometry("stored metadata row " + num(row) + " is missing"));
    }
    out.bytes.insert(out.bytes.end(), view.bytes.begin() + static_cast<ptrdiff_t>(start),
                     view.bytes.begin() + static_cast<ptrdiff_t>(end));
    // Offsets are rebuilt against the new buffer, since the source's no longer fit once rows are
    // dropped. Kept rows of 3, 0 and 2 bytes give ends 3, 3 and 5.
    out.end_offsets.push_back(out.bytes.size());
  }
  return std::optional<CopiedMetadataRows>(std::move(out));
}

Result<std::optional<CopiedTextRows>, StoreError> copy_text_rows_for_rewrite(const SealedSegment& source,
                                                                            std::span<const uint64_t> kept_rows) {
  auto region = read_stored_text_region(source.image());
  if (!region.ok()) return Err(segment_failure(region.error()));
  if (!*region) return std::optional<CopiedTextRows>();
  const StoredTextView& view = **region;
  CopiedTextRows out;
  out.presence.reserve(kept_rows.size());
  out.end_offsets.reserve(kept_rows.size());
  for (const uint64_t row : kept_rows) {
    if (row >= view.rows) return Err(geometry("stored text row " + num(row) + " is missing"));
    // Presence is kept apart from length, so a row with an empty text stays distinct from a row
    // with none.
    if (view.has_text(row)) {
      // The text region stores end offsets alone, so a row starts where the previous source row
      // ends and row 0 starts at 0. The previous row counts even when it is not kept.
      const uint64_t start = row == 0 ? 0 : view.end_offset(row - 1);
      const uint64_t end = view.end_offset(row);
      if (start > end || end > view.text.size()) {
        return Err(geometry("stored text row " + num(row) + " is missing"));
      }
      out.bytes.insert(out.bytes.end(), view.text.begin() + static_cast<ptrdiff_t>(start),
                       view.text.begin() + static_cast<ptrdiff_t>(end));
      out.presence.push_back(1);
    } else {
      out.presence.push_back(0);
    }
    // Rows without text also record an end, equal to the one before, so the next row's start can
    // still be derived. Lengths 4, none and 2 give presence 1, 0, 1 and ends 4, 4, 6.
    out.end_offsets.push_back(out.bytes.size());
  }
  return std::optional<CopiedTextRows>(std::move(out));
}

// Finds the smallest and largest timestamp among `rows`, which must be numbered as in `columns`.
// The driver passes the new columns with the new alive set; source row numbers would pick the
// wrong values.
Result<TimeBounds, StoreError> compute_row_time_bounds(const EncodedColumns& columns, const ::Roaring& rows) {
  if (rows.isEmpty()) return TimeBounds::empty();
  const std::optional<size_t> position = column_position(columns.schema, kTimestampColumnId);
  const I64Column* ts = nullptr;
  if (position && *position < columns.columns.size()) ts = std::get_if<I64Column>(&columns.columns[*position]);
  if (ts == nullptr) return Err(StoreError::active_row_overflow());
  int64_t min_ts = 0;
  int64_t max_ts = 0;
  bool first = true;
  for (const uint32_t row : rows) {
    if (!ts->presence.contains(row) || row >= ts->values.size()) return Err(StoreError::active_row_overflow());
    const int64_t value = ts->values[row];
    // `first` keeps the initial zeros out of the result: for timestamps 5 and 9 the minimum would
    // otherwise stay 0. The bounds come out as 5 and 9, both being values that occur.
    if (first || value < min_ts) min_ts = value;
    if (first || value > max_ts) max_ts = value;
    first = false;
  }
  return TimeBounds::bounded(min_ts, max_ts);
}

// Starts from the written file's metadata and carries over the listed epoch. A listed key range
// that is unstamped stays unstamped, even though bounds were computed; otherwise the bounds of the
// rows still alive replace it.
SegmentMeta manifest_entry_after_rewrite(const SegmentMeta& listed, const RowSubsetRewrite& rewrite) {
  SegmentMeta meta = rewrite.meta;
  meta.epoch_id = listed.epoch_id;
  meta.clustering_key_range = listed.clustering_key_range.kind == TimeBounds::Kind::Unstamped
                                  ? listed.clustering_key_range
                                  : rewrite.alive_bounds;
  return meta;
}

// `kept_rows` and `removal_rows` both use the source's row numbers. A row may be in both: it is
// then copied into the new file but left out of its alive set.
Result<RowSubsetRewrite, StoreError> rewrite_segment_row_subset(StoreFileSystem& fs, std::string_view store_path,
                                                                const SealedSegment& source,
                                                                std::span<const uint64_t> kept_rows,
                                                                std::span<const uint64_t> removal_rows,
                                                                const SegmentId& new_id, SegmentSyncModes sync) {
  const uint32_t dims = source.meta.dims;

  // 1-2. Vectors and rescore rows.
  QE_TRY(CopiedVectorRows vectors, copy_vector_rows_for_rewrite(source, kept_rows, dims));
  QE_TRY(std::vector<float> rescore, copy_rescore_rows_for_rewrite(source, kept_rows, dims));

  // 3. Columns, re-encoded from values: dictionaries hold the kept rows'
  // strings alone.
  auto decoded = read_columns_region(source);
  if (!decoded.ok()) return Err(segment_failure(decoded.error()));
  ColumnBuilders builders = new_column_builders(decoded->schema);
  QE_TRY_VOID(copy_column_rows_for_rewrite(builders, *decoded, kept_rows));
  auto finished = finish_column_builders(std::move(builders));
  if (!finished.ok()) return Err(columns_failure(finished.error().message()));
  // Shared because the segment parts hold the columns for writing and the time bounds are read
  // from them afterwards.
  auto columns = std::make_shared<const EncodedColumns>(std::move(finished).value());

  // 4. Alive set: a kept row stays alive when it was alive and is not removed.
  if (kept_rows.size() >= kRowLimit) return Err(StoreError::active_row_overflow());
  const auto new_rows = static_cast<uint32_t>(kept_rows.size());
  auto source_alive = read_alive_region(source);
  if (!source_alive.ok()) return Err(segment_failure(source_alive.error()));
  // A set makes the lookup for each kept row constant time on average, whatever the order of the
  // removals.
  const std::unordered_set<uint64_t> removed(removal_rows.begin(), removal_rows.end());
  auto alive = std::make_shared<AliveSet>();
  alive->row_count = new_rows;
  for (uint32_t k = 0; k < new_rows; ++k) {
    const uint64_t row = kept_rows[k];
    if (row >= kRowLimit) return Err(StoreError::active_row_overflow());
    // The source is asked by old row number and the new set is filled by position. With kept rows
    // 2, 5, 7, source rows 2 and 7 alive and 7 removed, the new alive set is {0}.
    if (source_alive->alive.contains(static_cast<uint32_t>(row)) && !removed.contains(row)) alive->alive.add(k);
  }
  alive->alive.runOptimize();

  // 5-7. Document versions (required), stored metadata and text (when present).
  QE_TRY(CollectedDocumentVersions versions, collect_document_versions_for_rows(source, kept_rows));
  QE_TRY(std::optional<CopiedMetadataRows> metadata, copy_metadata_rows_for_rewrite(source, kept_rows));
  QE_TRY(std::optional<CopiedTextRows> text, copy_text_rows_for_rewrite(source, kept_rows));

  // 8. Lexical region: the kept rows renumbered.
  std::optional<Bytes> postings;
  auto parsed = read_postings_region(source);
  if (!parsed.ok()) return Err(segment_failure(parsed.error()));
  // Without a postings region in the source, `postings` stays empty and no rewriter needs to be
  // installed.
  if (*parsed) {
    auto rewritten = rewrite_postings_for_survivors(**parsed, kept_rows);
    if (!rewritten.ok()) return Err(segment_failure(SegmentError::postings(std::move(rewritten).error())));
    postings = std::move(rewritten).value();
  }

  // 9. Write the file.
  SegmentParts parts;
  parts.id = new_id;
  parts.columns = columns;
  parts.alive = alive;
  // The factor span's element type tells the two schemes apart, so it must agree with the scheme
  // number set below. Other schemes were already refused when the vectors were copied.
  if (source.meta.scheme == QuantizationScheme::Bit4) {
    parts.factors = std::span<const Bit4FactorWords>(vectors.bit4_factors);
  } else {
    parts.factors = std::span<const Int8FactorWords>(vectors.int8_factors);
  }
  parts.codes = ByteView(vectors.codes);
  parts.rescore = rescore;
  parts.dims = dims;
  parts.scheme = scheme_number(source.meta.scheme);

  SegmentTextParts text_parts;
  text_parts.document_versions = SegmentTextParts::Versions{versions.doc_ids, versions.revisions};
  // Optional regions are set only when the source had them, so an absent region is not turned into
  // an empty one.
  if (metadata) text_parts.stored_metadata = SegmentTextParts::Metadata{metadata->end_offsets, metadata->bytes};
  if (text) text_parts.stored_text = SegmentTextParts::Text{text->presence, text->end_offsets, text->bytes};
  if (postings) text_parts.lexical_region = ByteView(*postings);

  auto written = write_segment_file(fs, store_path, parts, text_parts, sync.file, sync.directory);
  if (!written.ok()) return Err(segment_failure(written.error()));

  // 10-11. Time bounds of the new alive rows.
  QE_TRY(TimeBounds bounds, compute_row_time_bounds(*columns, alive->alive));
  return RowSubsetRewrite{std::move(written).value(), bounds};
}

}  // namespace qe
