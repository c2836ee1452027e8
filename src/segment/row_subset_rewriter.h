// Rewriting a sealed segment to a chosen list of its rows. Segment files
// never change: when rows of a sealed segment are superseded, deleted or
// purged, a new file under a new id is written from the kept rows, every
// row-indexed region carried over row by row (new row k is source row
// kept[k]), and the caller swaps it for the old file in the manifest.
//
//  - sealed mutation: kept = every row in order, removal = the superseded or
//    deleted rows, which stay in the file but are no longer alive;
//  - physical purge: kept = the survivors, removal empty; the other rows are
//    gone and the survivors renumbered.
//
// Only Int8 and Bit4 segments can be rewritten, and the source must carry
// document versions. The new file has no graph region.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <roaring/roaring.hh>

#include "segment/segment_meta.h"
#include "segment/column_codecs.h"
#include "segment/doc_id.h"
#include "segment/file_system.h"
#include "segment/region_seams.h"
#include "sys/segment_id.h"
#include "segment/segment_reader.h"
#include "sys/bytes.h"
#include "sys/error.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

// The file and directory flush of a written segment.
struct SegmentSyncModes {
  SyncMode file = SyncMode::Full;
  SyncMode directory = SyncMode::Full;
};

struct RowSubsetRewrite {
  SegmentMeta meta;         // the written file (no epoch tag, Unstamped range)
  TimeBounds alive_bounds;  // Empty or Bounded over the new alive rows
};

// Writes the new segment `new_id` into `store_path` from `kept_rows` of
// `source`; rows in `removal_rows` are not alive in the new file. Changes
// nothing else. Errors: Segment (Geometry "segment rewrite cannot encode
// scheme {}", "purge target segment has no document-version row", ...;
// Columns; Postings; the reader's and writer's errors), ActiveRowOverflow
// for a row number or range that does not fit. A failure in the time-bounds
// step leaves the written file in place for the caller's sweep.
[[nodiscard]] Result<RowSubsetRewrite, StoreError> rewrite_segment_row_subset(
    StoreFileSystem& fs, std::string_view store_path, const SealedSegment& source,
    std::span<const uint64_t> kept_rows, std::span<const uint64_t> removal_rows, const SegmentId& new_id,
    SegmentSyncModes sync);

// The manifest entry of a rewrite of the segment `listed` names: the written
// file's meta with the old entry's epoch tag, and the rows' time bounds
// (which retention and partition drops read) narrowed to the rows still
// alive, or left unstamped when the old entry was.
[[nodiscard]] SegmentMeta manifest_entry_after_rewrite(const SegmentMeta& listed, const RowSubsetRewrite& rewrite);

// The row-copy routines, shared with consolidation and the graph renumber
// pass. Each walks the kept rows once, in order.

struct CopiedVectorRows {
  Bytes codes;  // kept rows' code bytes end to end
  std::vector<Bit4FactorWords> bit4_factors;  // Bit4 segments
  std::vector<Int8FactorWords> int8_factors;  // Int8 segments
};
[[nodiscard]] Result<CopiedVectorRows, StoreError> copy_vector_rows_for_rewrite(const SealedSegment& source,
                                                                                std::span<const uint64_t> kept_rows,
                                                                                uint32_t dims);

[[nodiscard]] Result<std::vector<float>, StoreError> copy_rescore_rows_for_rewrite(
    const SealedSegment& source, std::span<const uint64_t> kept_rows, uint32_t dims);

// Appends each kept row of `source_columns` to `builders` (made over the
// source's column definitions).
[[nodiscard]] Result<void, StoreError> copy_column_rows_for_rewrite(ColumnBuilders& builders,
                                                                    const EncodedColumns& source_columns,
                                                                    std::span<const uint64_t> kept_rows);

struct CollectedDocumentVersions {
  std::vector<DocId> doc_ids;
  std::vector<uint64_t> revisions;
};
[[nodiscard]] Result<CollectedDocumentVersions, StoreError> collect_document_versions_for_rows(
    const SealedSegment& source, std::span<const uint64_t> kept_rows);

struct CopiedMetadataRows {
  std::vector<uint64_t> end_offsets;
  Bytes bytes;
};
// None when the source has no StoredMetadata region.
[[nodiscard]] Result<std::optional<CopiedMetadataRows>, StoreError> copy_metadata_rows_for_rewrite(
    const SealedSegment& source, std::span<const uint64_t> kept_rows);

struct CopiedTextRows {
  std::vector<uint8_t> presence;  // 0 or 1 per row
  std::vector<uint64_t> end_offsets;
  Bytes bytes;
};
// None when the source has no StoredText region.
[[nodiscard]] Result<std::optional<CopiedTextRows>, StoreError> copy_text_rows_for_rewrite(
    const SealedSegment& source, std::span<const uint64_t> kept_rows);

// The "ts" range of the rows in `rows`: Empty for no row, else Bounded.
// A row without a timestamp value is ActiveRowOverflow.
[[nodiscard]] Result<TimeBounds, StoreError> compute_row_time_bounds(const EncodedColumns& columns,
                                                                     const ::Roaring& rows);

// The lexical index's survivor rewrite of a parsed Postings region: keeps
// `kept_rows` (strictly ascending, below the region's row count) renumbered
// 0..n-1 and returns the encoded region. The lexical component installs it
// for the whole process (nullptr uninstalls; the previous one is returned).
// Without it, a segment with a Postings region cannot be rewritten.
using LexicalSurvivorRewriter = Result<Bytes, std::shared_ptr<const Error>> (*)(
    const ParsedLexicalRegion& region, std::span<const uint64_t> kept_rows);
LexicalSurvivorRewriter install_lexical_survivor_rewriter(LexicalSurvivorRewriter rewriter);

// The installed rewrite, or a failure "lexical region support is not
// available".
[[nodiscard]] Result<Bytes, std::shared_ptr<const Error>> rewrite_postings_for_survivors(
    const ParsedLexicalRegion& region, std::span<const uint64_t> kept_rows);

}  // namespace qe
