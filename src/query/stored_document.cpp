/*
 * Copies the requested parts of one row, from the active segment or a sealed one, into a document
 * that owns its data. The active reader indexes in-memory arrays directly. The sealed reader first
 * builds a row head, whose shared columns give the timestamp and later the attributes, while
 * vector, text and metadata come from views of their own. Failures come back as StoreError values,
 * with broken sealed data reported as geometry errors and optional parts simply left absent.
 */
#include "query/stored_document.h"

#include <new>
#include <string_view>
#include <utility>
#include <variant>

#include "segment/document_versions_region.h"
#include "segment/query_caches.h"
#include "segment/query_checksums.h"
#include "segment/schema.h"
#include "segment/segment_error.h"

namespace qe {

StoreError segment_geometry_error(std::string text) {
  return StoreError::segment(SegmentError::geometry(std::move(text)));
}

StoreError read_allocation_failed(const char* component, uint64_t bytes) {
  return StoreError::allocation_failed(component, bytes);
}

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Copies that report a refused allocation as a value instead of unwinding.
template <class Out, class In>
Result<Out, StoreError> copy_parts(const In& in, const char* component, uint64_t element_bytes) {
  try {
    // Works for strings, byte vectors and float vectors alike, since each can be built from an
    // iterator pair.
    return Out(in.begin(), in.end());
  } catch (const std::bad_alloc&) {
    // Reports the size of the refused copy in bytes: 768 floats at 4 bytes each give 3072.
    return Err(read_allocation_failed(component, static_cast<uint64_t>(in.size()) * element_bytes));
  }
}

// The value of one row of an encoded column, none for a null row.
std::optional<TypedValue> read_column_value(const EncodedColumn& column, uint32_t row) {
  // The visitor is instantiated for each column type. String columns go through their own readers,
  // and all the others share the branch that indexes `values`.
  return std::visit(
      [&](const auto& c) -> std::optional<TypedValue> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DictionaryColumn>) {
          auto s = read_dictionary_string_value(column, row);
          if (!s) return std::nullopt;
          // The text is copied into an owned string, so the value does not depend on the column
          // staying loaded.
          return TypedValue(std::string(*s));
        } else if constexpr (std::is_same_v<C, RawStringColumn>) {
          auto s = read_raw_string_value(column, row);
          if (!s) return std::nullopt;
          return TypedValue(std::string(*s));
        } else {
          // The length is tested before the presence set, and a row past the end counts as null
          // just like one marked absent.
          if (row >= c.values.size() || !c.presence.contains(row)) return std::nullopt;
          if constexpr (std::is_same_v<C, BoolColumn>) {
            // The comparison yields a real bool, so the value is typed as a boolean and not as the
            // stored element.
            return TypedValue(c.values[row] != 0);
          } else {
            return TypedValue(c.values[row]);
          }
        }
      },
      column);
}

}  // namespace

std::optional<int64_t> read_timestamp_column(const EncodedColumns& columns, uint64_t row) {
  const auto& defs = columns.schema.columns();
  // Definitions and columns are matched by position, so the walk stops at the shorter of the two
  // lists.
  for (size_t i = 0; i < defs.size() && i < columns.columns.size(); ++i) {
    if (defs[i].id != kTimestampColumnId) continue;
    const auto* ts = std::get_if<I64Column>(&columns.columns[i]);
    // The range test must come before the cast: row 4294967296 would otherwise narrow to 0 and
    // test the presence of the wrong row.
    if (ts == nullptr || row >= ts->values.size() || row > UINT32_MAX ||
        !ts->presence.contains(static_cast<uint32_t>(row)))
      return std::nullopt;
    return ts->values[row];
  }
  return std::nullopt;
}

Result<std::vector<AttributeValue>, StoreError> read_sealed_row_attributes(const EncodedColumns& columns,
                                                                           uint64_t row) {
  const auto& defs = columns.schema.columns();
  std::vector<AttributeValue> out;
  try {
    // One slot fewer than the schema has, because the timestamp is not returned as an attribute.
    // The empty case is handled apart since 0 - 1 would wrap to a huge size.
    out.reserve(defs.empty() ? 0 : defs.size() - 1);
  } catch (const std::bad_alloc&) {
    // Reached only when a non-zero reservation was refused, so the schema is not empty and the
    // subtraction cannot wrap.
    return Err(read_allocation_failed("get attributes", (defs.size() - 1) * sizeof(AttributeValue)));
  }
  for (size_t i = 0; i < defs.size(); ++i) {
    const ColumnDefinition& def = defs[i];
    if (def.id == kTimestampColumnId) continue;
    // Tested after the timestamp has been skipped, so only a missing attribute column is reported
    // here.
    if (i >= columns.columns.size()) return Err(segment_geometry_error("sealed attribute column " + num(def.id) + " is missing"));
    std::optional<TypedValue> value;
    try {
      // A row beyond 32 bits leaves the value empty and is then treated as null: skipped for a
      // nullable column, an error for a required one.
      if (row <= UINT32_MAX) value = read_column_value(columns.columns[i], static_cast<uint32_t>(row));
    } catch (const std::bad_alloc&) {
      // The length of the string is not known at this point, so the size is given as 0.
      return Err(read_allocation_failed("get attribute string", 0));
    }
    if (!value) {
      // Skipping leaves no placeholder, so callers must match attributes by id and not by
      // position.
      if (def.nullable) continue;
      return Err(segment_geometry_error("sealed required attribute " + num(def.id) + " is null at row " + num(row)));
    }
    out.push_back(AttributeValue{def.id, std::move(*value)});
  }
  return out;
}

Result<StoredDocument, StoreError> read_document_for_get(const ActiveSegment& segment, uint64_t row,
                                                         uint8_t include) {
  // The three arrays are checked separately, since each is indexed by the same row just below.
  if (row >= segment.ids.rows() || row >= segment.revisions.rows() || row >= segment.timestamps.rows())
    return Err(StoreError::active_row_overflow());
  StoredDocument doc;
  doc.doc_id = segment.ids[row];
  doc.revision = segment.revisions[row];
  doc.timestamp = segment.timestamps[row];
  if (include & kIncludeVector) {
    // Once a vector is asked for, having none is an error, unlike text, which may be absent. Unset
    // or zero dimensions count as having none.
    if (!segment.dims || *segment.dims == 0 || row >= segment.vectors.rows())
      return Err(StoreError::active_row_overflow());
    QE_TRY(auto copy, (copy_parts<std::vector<float>>(segment.vectors.row(row), "get vector", 4)));
    doc.vector = std::move(copy);
  }
  if (include & kIncludeText) {
    QE_TRY(std::optional<std::string_view> text, read_active_row_text(segment, row));
    // A row without text leaves the field unset, which differs from a row whose text is an empty
    // string.
    if (text) {
      QE_TRY(auto copy, (copy_parts<std::string>(*text, "get text", 1)));
      doc.text = std::move(copy);
    }
  }
  // The metadata array may hold fewer rows than the ids; a row past its end has no metadata.
  if ((include & kIncludeMetadata) && row < segment.metadata.rows()) {
    auto bytes = segment.metadata.row(row);
    if (bytes.ok()) {
      QE_TRY(auto copy, (copy_parts<std::vector<uint8_t>>(bytes.value(), "get metadata", 1)));
      doc.metadata = std::move(copy);
    }
  }
  if (include & kIncludeAttributes) {
    QE_TRY(auto attributes, read_active_row_attributes(segment, row));
    doc.attributes = std::move(attributes);
  }
  return doc;
}

// Resolves identity before loading the columns, so a row without a version entry fails before that
// load. Identity and timestamp are both mandatory, and the lack of either is reported as broken
// geometry.
Result<SealedRowHead, StoreError> read_sealed_row_head(SealedSegment& segment, uint64_t row) {
  auto region = read_document_versions_region(segment);
  if (!region.ok()) return Err(StoreError::segment(region.error()));
  auto version = document_version_at(region.value(), row);
  if (!version.ok()) return Err(StoreError::segment(version.error()));
  if (!version.value()) return Err(segment_geometry_error("sealed document row " + num(row) + " has no identity"));
  QE_TRY(auto columns, load_columns_query_cache(segment));
  const std::optional<int64_t> ts = read_timestamp_column(*columns, row);
  if (!ts) return Err(segment_geometry_error("sealed document row " + num(row) + " has no timestamp"));
  // The columns are moved out last, after the timestamp has been read from them. The caller then
  // shares ownership and can read attributes without loading them again.
  return SealedRowHead{version.value()->doc_id, version.value()->revision, *ts, std::move(columns)};
}

Result<StoredDocument, StoreError> read_sealed_document_for_get(SealedSegment& segment, uint64_t row,
                                                                uint8_t include) {
  // Checked before anything is read, so the later narrowing of the row to 32 bits loses nothing.
  if (row > UINT32_MAX) return Err(segment_geometry_error("sealed document row exceeds u32"));
  QE_TRY(SealedRowHead head, read_sealed_row_head(segment, row));
  const auto& columns = head.columns;

  StoredDocument doc;
  doc.doc_id = head.doc_id;
  doc.revision = head.revision;
  doc.timestamp = head.timestamp;
  if (include & kIncludeVector) {
    const uint32_t r = static_cast<uint32_t>(row);
    // Only the success of this call matters here; the floats themselves are copied from the view
    // opened below.
    auto gathered = gather_rescore_rows(segment, std::span<const uint32_t>(&r, 1));
    if (!gathered.ok()) return Err(StoreError::segment(gathered.error()));
    const uint64_t dims = segment.header().dims;
    uint64_t offset = 0, end = 0;
    // Rows lie end to end, so with 768 dimensions row 2 covers floats 1536 up to 2304. Both steps
    // are checked because a wrapped end could pass the size test that follows.
    if (__builtin_mul_overflow(dims, row, &offset)) return Err(segment_geometry_error("sealed vector row offset overflow"));
    if (__builtin_add_overflow(offset, dims, &end)) return Err(segment_geometry_error("sealed vector row end overflow"));
    auto view = view_f32_rescore_for_query(segment);
    if (!view.ok()) return Err(StoreError::segment(view.error()));
    // Must come before `subspan`, which does not check its range itself.
    if (view.value().size() < end) return Err(segment_geometry_error("sealed vector row " + num(row) + " is missing"));
    QE_TRY(auto copy, (copy_parts<std::vector<float>>(view.value().subspan(offset, dims), "get vector", 4)));
    doc.vector = std::move(copy);
  }
  if (include & kIncludeText) {
    auto view = open_stored_text_for_query(segment);
    if (!view.ok()) return Err(StoreError::segment(view.error()));
    // A segment without a stored-text view leaves the text absent and is not an error.
    if (view.value()) {
      const StoredTextRow text = read_stored_text_row(*view.value(), row);
      // Three outcomes are kept apart: an invalid row fails the read, a text row is copied, and
      // any other status leaves the field unset.
      if (text.status == StoredTextRow::Status::Invalid)
        return Err(segment_geometry_error("stored-text row " + num(row) + " is invalid"));
      if (text.status == StoredTextRow::Status::Text) {
        QE_TRY(auto copy, (copy_parts<std::string>(text.text, "get text", 1)));
        doc.text = std::move(copy);
      }
    }
  }
  if (include & kIncludeMetadata) {
    auto view = open_stored_metadata_for_query(segment);
    if (!view.ok()) return Err(StoreError::segment(view.error()));
    if (view.value()) {
      const std::optional<ByteView> bytes = read_stored_metadata_row(*view.value(), row);
      // Once the segment has stored metadata, a row that yields nothing is broken. Empty bytes are
      // valid and give a present but empty vector.
      if (!bytes) return Err(segment_geometry_error("stored-metadata row " + num(row) + " is invalid"));
      QE_TRY(auto copy, (copy_parts<std::vector<uint8_t>>(*bytes, "get metadata", 1)));
      doc.metadata = std::move(copy);
    }
  }
  if (include & kIncludeAttributes) {
    // Uses the columns held by the row head, so the timestamp and the attributes come from the
    // same loaded copy.
    QE_TRY(auto attributes, read_sealed_row_attributes(*columns, row));
    doc.attributes = std::move(attributes);
  }
  return doc;
}

}  // namespace qe
