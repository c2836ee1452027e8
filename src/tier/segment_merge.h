// Merging sealed segments: two or more immutable segment files become one new
// file holding every alive row of the inputs, in input order and row order,
// with its lexical data rebuilt from stored text. The merge writes and reports
// the file; publishing it (and removing the inputs) is the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "fts/tokenizer_config.h"
#include "segment/file_system.h"
#include "segment/segment_meta.h"
#include "segment/segment_reader.h"
#include "sys/result.h"
#include "sys/segment_id.h"
#include "tier/consolidation_error.h"

namespace qe {

struct SegmentMergeOutcome {
  bool merged = false;     // false: every input row was dead, no file written
  uint64_t row_count = 0;  // merged rows
  uint64_t digest = 0;     // XXH3-64 of the written file as read back
  SegmentMeta meta;        // the written file (no epoch tag, Unstamped range)
};

// Whether a segment's Postings region holds terms that no StoredText region
// could rebuild: such a segment cannot be merged.
[[nodiscard]] bool postings_lack_their_stored_text(const SealedSegment& segment);

// Inputs must be strictly ascending by id, carry only regions a merge can
// rebuild, and agree on dimensions, document identities and schema; the
// output never has a graph region.
[[nodiscard]] Result<SegmentMergeOutcome, ConsolidationError> merge_segments_for_consolidation(
    StoreFileSystem& fs, std::string_view store_path, const Tokenizer& tokenizer, SyncMode file_sync,
    SyncMode directory_sync, std::span<const std::shared_ptr<SealedSegment>> inputs, const SegmentId& output_id);

}  // namespace qe
