// The graph profile a snapshot's vector space resolves to: usable (with its
// angular flag, which selects the adaptive beam-width rule of unit-norm
// spaces) only when the published epoch's two model descriptors agree.
#pragma once

#include "graph/graph_build_error.h"
#include "graph/graph_build_request.h"
#include "store/store_snapshot.h"
#include "sys/result.h"

namespace qe {

[[nodiscard]] Result<GraphProfile, GraphProfileError> resolve_snapshot_graph_profile(const StoreSnapshot& snapshot);

// Whether the segment's region directory lists a GraphNodeBlocks region.
[[nodiscard]] bool segment_has_graph_region(const SealedSegment& segment);

}  // namespace qe
