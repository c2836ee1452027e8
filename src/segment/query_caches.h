// The once-built query caches of a sealed segment: alive set, parsed lexical
// region, document-version index, columns and Int8 factors. The first query that needs one
// builds it (outside any lock), charges it to the store's "snapshot"
// component, and every later query shares it; a losing concurrent build is
// dropped with its reservation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <roaring/roaring.hh>

#include "segment/column_codecs.h"
#include "segment/doc_id.h"
#include "segment/segment_reader.h"
#include "segment/vector_region.h"
#include "sys/memory.h"
#include "sys/store_error.h"

namespace qe {

struct AliveQueryCache {
  ::Roaring alive;
  ::Roaring deleted;
  uint32_t row_count = 0;
};

// Rows 0..R-1 ordered by their 24-byte DocumentVersions entry (memcmp
// order), ties in ascending row order.
struct DocumentVersionIndex {
  std::vector<uint32_t> rows;
};

// The checked copy of an Int8 segment's factor pairs (scale, offset), one per
// row: every scale finite and not negative (-0.0 passes), every offset finite.
struct Int8FactorsQueryCache {
  std::vector<Int8FactorWords> factors;
};

// No accountant: no reservation. Otherwise a "snapshot" reservation of n bytes.
[[nodiscard]] Result<std::optional<MemoryReservation>, StoreError> reserve_query_cache_bytes(
    const std::shared_ptr<MemoryAccountant>& accountant, uint64_t bytes);

// The bytes a bitmap's containers hold: 32 per container, 2 per value in
// array containers, 65,536 per bitmap container and the run storage; false
// on overflow.
[[nodiscard]] bool bitmap_accounted_bytes(const ::Roaring& bitmap, uint64_t* out);

[[nodiscard]] Result<std::shared_ptr<const AliveQueryCache>, StoreError> load_alive_query_cache(SealedSegment& segment);
// None when the segment has no Postings region (nothing is charged).
[[nodiscard]] Result<std::optional<std::shared_ptr<const ParsedLexicalRegion>>, StoreError> load_postings_query_cache(
    SealedSegment& segment);
[[nodiscard]] Result<std::shared_ptr<const DocumentVersionIndex>, StoreError> load_document_version_index_cache(
    SealedSegment& segment, ByteView document_versions);

// Rows (ascending) whose DocumentVersions entry holds `id`; empty when the
// segment has no such region.
[[nodiscard]] Result<std::vector<uint32_t>, StoreError> lookup_rows_by_document_ids(SealedSegment& segment,
                                                                                   const DocId& id);
// The alive ones among them.
[[nodiscard]] Result<std::vector<uint64_t>, StoreError> find_live_rows_by_document_ids(SealedSegment& segment,
                                                                                      const DocId& id);

// Reads the VectorFactors region through the verified reader, checks its
// header and every factor pair ("Int8 factor is not finite and non-negative")
// and keeps the copy.
[[nodiscard]] Result<std::shared_ptr<const Int8FactorsQueryCache>, StoreError> load_int8_factors_query_cache(
    SealedSegment& segment);

// Decodes the verified Columns region against the segment's schema, if any,
// and checks its row count; the caller owns the result.
[[nodiscard]] Result<EncodedColumns, SegmentError> read_columns_region(const SealedSegment& segment);
[[nodiscard]] Result<std::shared_ptr<const ColumnsQueryCache>, StoreError> load_columns_query_cache(
    SealedSegment& segment);
// The bytes the cached columns hold (their vectors by capacity, names,
// bitmaps) plus the record; false on overflow.
[[nodiscard]] bool columns_accounted_bytes(const EncodedColumns& columns, uint64_t* out);

}  // namespace qe
