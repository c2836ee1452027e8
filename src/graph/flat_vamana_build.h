// The single-pass (flat) Vamana build of one sealed Bit4 segment: rows are
// inserted in a seeded shuffled order in batches; the whole state is saved
// to the segment's QEVAMCP1 checkpoint so a call may stop after a row budget
// or an interruption and a later call resumes to the same graph. When every
// phase is complete the graph is encoded as a GraphNodeBlocks region.
//
// Checkpoints: the whole adjacency ((4R + 1) n bytes) is written when the
// call stops for its row budget or is interrupted (cancel or deadline) with
// unsaved rows, and after long unsaved work (graph_work_pacing.h); a call
// that completes the graph writes none. Writing after every batch would cost
// O(n^2) bytes per build.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph_build_error.h"
#include "graph/graph_build_request.h"
#include "graph/graph_build_state.h"
#include "graph/graph_node_region.h"
#include "segment/segment_reader.h"
#include "sys/memory.h"
#include "sys/result.h"

namespace qe {

struct GraphBuildOutput {
  EncodedGraphRegion region;
  std::vector<uint32_t> entry_seeds;  // in seed order
  MemoryReservation reservation;      // holds the entry ids and the region
  uint64_t rows_processed = 0;        // by this call
};

// Progress of a state: the position in insertion, n + position in
// refinement, n << two_pass when complete.
[[nodiscard]] uint64_t graph_build_progress(BuildPhase phase, uint32_t next_position, uint32_t node_count,
                                            bool two_pass);

// The request must have passed check_graph_build_request.
[[nodiscard]] Result<GraphBuildOutput, GraphBuildError> build_flat_vamana_graph(const GraphBuildEnvironment& environment,
                                                                              const SealedSegment& segment,
                                                                              const GraphBuildRequest& request);

}  // namespace qe
