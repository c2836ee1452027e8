// Reading one stored document: a row of the active segment or of a sealed
// segment, with the parts a get or a scan page asks for. Gets and scans
// share these readers, so both answer with the same bytes for one row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "segment/attribute_value.h"
#include "segment/column_codecs.h"
#include "segment/doc_id.h"
#include "segment/query_caches.h"
#include "segment/segment_reader.h"
#include "store/active_segment.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// The parts a read copies besides id, revision and timestamp.
inline constexpr uint8_t kIncludeVector = 1;
inline constexpr uint8_t kIncludeText = 2;
inline constexpr uint8_t kIncludeMetadata = 4;
inline constexpr uint8_t kIncludeAttributes = 8;

// A part is absent when it was not asked for or the row has none.
struct StoredDocument {
  DocId doc_id{};
  std::optional<std::vector<float>> vector;
  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> metadata;
  std::optional<std::vector<AttributeValue>> attributes;
  uint64_t revision = 0;
  int64_t timestamp = 0;
};

[[nodiscard]] Result<StoredDocument, StoreError> read_document_for_get(const ActiveSegment& segment, uint64_t row,
                                                                       uint8_t include);

// What every read of a sealed row starts from: its identity and revision from
// the document-versions region, its timestamp, and the segment's columns.
struct SealedRowHead {
  DocId doc_id{};
  uint64_t revision = 0;
  int64_t timestamp = 0;
  std::shared_ptr<const ColumnsQueryCache> columns;
};

[[nodiscard]] Result<SealedRowHead, StoreError> read_sealed_row_head(SealedSegment& segment, uint64_t row);

[[nodiscard]] Result<StoredDocument, StoreError> read_sealed_document_for_get(SealedSegment& segment, uint64_t row,
                                                                              uint8_t include);

// The row's attributes in the segment's column order, "ts" left out; a
// nullable column without a value is left out, a required one is corruption.
[[nodiscard]] Result<std::vector<AttributeValue>, StoreError> read_sealed_row_attributes(
    const EncodedColumns& columns, uint64_t row);

// The row's timestamp from a segment's "ts" column, none when the column is
// missing, not signed 64-bit, or has no value for the row.
[[nodiscard]] std::optional<int64_t> read_timestamp_column(const EncodedColumns& columns, uint64_t row);

// StoreError Segment carrying a geometry message (printed inside "segment
// geometry is invalid: {}").
[[nodiscard]] StoreError segment_geometry_error(std::string text);

// AllocationFailed for `component` when `bytes` cannot be had.
[[nodiscard]] StoreError read_allocation_failed(const char* component, uint64_t bytes);

}  // namespace qe
