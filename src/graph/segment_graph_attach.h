// Giving a sealed segment a graph: segment files never change, so a new file
// is written under a new id with every region of the source plus the new
// GraphNodeBlocks region. The caller publishes it (new manifest and
// snapshot) and removes the old file later.
#pragma once

#include <string_view>

#include "graph/graph_build_error.h"
#include "segment/segment_meta.h"
#include "segment/file_system.h"
#include "sys/segment_id.h"
#include "segment/segment_reader.h"
#include "sys/bytes.h"
#include "sys/result.h"

namespace qe {

// Row regions are decoded and re-encoded, text, metadata, postings and
// unknown kinds are copied byte for byte after a checksum pass, an old graph
// and the checksum table are replaced; sign planes, co-located codes and
// clustered blocks are refused. Errors are "graph build segment input: {}".
[[nodiscard]] Result<SegmentMeta, GraphBuildError> rewrite_segment_with_graph_region(
    ByteView graph_region, StoreFileSystem& fs, std::string_view store_directory, const SealedSegment& source,
    const SegmentId& new_id, SyncMode file_sync, SyncMode directory_sync);

}  // namespace qe
