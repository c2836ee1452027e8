// Writing a refined graph into a new segment file. When the pass kept the
// row order the region is simply attached; after renumbering every
// row-indexed region is taken in the new order (codes, factors, rescore
// rows, columns, alive set, document versions, stored metadata and text, and
// postings rebuilt from the stored text) and written with the graph under
// the final id: one file write, the bytes of attaching the graph to a file of
// the renumbered rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "graph/refinement_error.h"
#include "segment/segment_meta.h"
#include "segment/file_system.h"
#include "sys/segment_id.h"
#include "segment/segment_reader.h"
#include "segment/segment_writer.h"
#include "sys/result.h"

namespace qe {

struct RenumberedRows;

// `order` maps new row to old row (null: no renumbering). `lexical_builder`
// rebuilds the Postings region from the rows' stored text in new order; a
// source with postings cannot be renumbered without it. `rows`, when given,
// are the source's vector rows already copied in `order` (else they are
// copied here).
[[nodiscard]] Result<SegmentMeta, RefinementError> rewrite_segment_in_renumbered_order(
    ByteView region, const std::vector<uint32_t>* order, StoreFileSystem& fs, std::string_view directory,
    SyncMode file_sync, SyncMode directory_sync, const SealedSegment& source, const SegmentId& final_id,
    const LexicalRegionBuilder* lexical_builder, const RenumberedRows* rows = nullptr);

}  // namespace qe
