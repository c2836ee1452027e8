// Segments with a hand-made or built graph for the refinement tests.
#pragma once

#include <cstring>
#include <vector>

#include "graph/refinement_driver.h"
#include "graph/segment_graph_attach.h"
#include "graph_test_support.h"

namespace qe::refinement_testing {

using graph_testing::make_segment_id;
using graph_testing::ScratchDirectory;

// Gives `plain` a graph with the given lists and flags (max degree r) and
// opens the attached segment under `id`.
inline std::shared_ptr<SealedSegment> attach_graph(const ScratchDirectory& dir, const SealedSegment& plain,
                                                   const std::vector<std::vector<uint32_t>>& lists,
                                                   const std::vector<uint8_t>& flags, uint8_t r, const SegmentId& id) {
  // Comes before the region is encoded and written. segment_with_graph calls it too, so it runs
  // more than once per process and has to tolerate that.
  install_graph_node_region_support();
  const uint32_t d = plain.meta.dims;
  // The row count is taken from the lists, so flags needs an entry for each list and the plain
  // segment needs at least as many rows.
  const uint32_t n = static_cast<uint32_t>(lists.size());
  // Rounds d up to a multiple of 128: 5 gives 132 with the low seven bits cleared, which is 128,
  // while 128 stays 128 and 129 becomes 256.
  const uint32_t padded = (d + 127) & ~127u;
  auto geometry = compute_graph_node_geometry(d, padded, r);
  if (!geometry.ok()) return nullptr;
  ByteView codes = *view_bit4_codes(plain);
  auto factor_region = read_vector_region_header(plain, RegionKind::VectorFactors);
  auto factors = *view_bit4_factors(plain, *factor_region);
  const uint64_t stride = bit4_code_bytes(d);
  // Four bits per dimension make padded / 2 bytes, 64 for 128 dimensions. The buffers start as
  // zeros, so whatever lies beyond the copied stride stays zero.
  std::vector<Bytes> padded_codes(n, Bytes(padded / 2, 0));
  std::vector<GraphNodeRecord> records(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(padded_codes[i].data(), codes.data() + i * stride, stride);
    // The record holds a view of the padded buffer, not a copy, so padded_codes must stay alive
    // and unresized until the region has been encoded.
    records[i].code = ByteView(padded_codes[i]);
    for (int k = 0; k < 3; ++k) records[i].factors[k] = factors[i][k];
    records[i].neighbours = lists[i];
    records[i].flags = flags[i];
  }
  auto region = encode_graph_node_region(records, *geometry);
  if (!region.ok()) return nullptr;
  // The graph goes into a segment file of its own under id, which is then opened by the name
  // derived from that id.
  auto meta = rewrite_segment_with_graph_region(region->bytes, os_file_system(), dir.path(), plain, id,
                                                SyncMode::None, SyncMode::None);
  if (!meta.ok()) return nullptr;
  auto opened = open_segment_file(os_file_system(), dir.file(format_segment_file_name(id)), id);
  if (!opened.ok()) return nullptr;
  return std::move(opened).value();
}

// Writes a Bit4 segment of `vectors` and gives it a graph (see attach_graph).
inline std::shared_ptr<SealedSegment> segment_with_graph(const ScratchDirectory& dir, uint8_t seed,
                                                         const std::vector<float>& vectors, uint32_t d,
                                                         const std::vector<std::vector<uint32_t>>& lists,
                                                         const std::vector<uint8_t>& flags, uint8_t r) {
  install_graph_node_region_support();
  auto plain = graph_testing::write_bit4_segment(dir.path(), make_segment_id(seed), vectors, d);
  if (!plain) return nullptr;
  // The segment with the graph takes id seed + 100, cut to 8 bits: seed 1 gives 101, and 156 would
  // wrap to 0. Seeds used in one directory must therefore not lie 100 apart, or a plain id would
  // meet a graph id.
  return attach_graph(dir, *plain, lists, flags, r, make_segment_id(static_cast<uint8_t>(seed + 100)));
}

// A segment whose graph was built by the flat build.
inline std::shared_ptr<SealedSegment> built_graph_segment(const ScratchDirectory& dir, uint8_t seed,
                                                          const std::vector<float>& vectors, uint32_t d,
                                                          uint8_t max_degree = 12, uint8_t target_degree = 8) {
  install_graph_node_region_support();
  const SegmentId plain_id = make_segment_id(seed);
  auto plain = graph_testing::write_bit4_segment(dir.path(), plain_id, vectors, d);
  if (!plain) return nullptr;
  GraphBuildRequest request = graph_testing::test_request(dir.path(), plain_id);
  // Both degrees replace whatever the shared test request carries, so the built graph follows this
  // helper's arguments.
  request.max_degree = max_degree;
  request.target_degree = target_degree;
  auto built = build_flat_vamana_graph(graph_testing::test_environment(), *plain, request);
  if (!built.ok()) return nullptr;
  const SegmentId id = make_segment_id(static_cast<uint8_t>(seed + 100));
  auto meta = rewrite_segment_with_graph_region(built->region.bytes, os_file_system(), dir.path(), *plain, id,
                                                SyncMode::None, SyncMode::None);
  if (!meta.ok()) return nullptr;
  auto opened = open_segment_file(os_file_system(), dir.file(format_segment_file_name(id)), id);
  if (!opened.ok()) return nullptr;
  return std::move(opened).value();
}

// Builds a request that runs without a deadline. The checkpoint path is derived from the segment
// id and the pass, so a second request for the same pair points at the same file.
inline RefinementRequest refinement_request(const ScratchDirectory& dir, const SealedSegment& segment,
                                            RefinementPass pass, uint8_t max_degree, uint8_t target_degree,
                                            uint64_t budget) {
  RefinementRequest request;
  request.checkpoint_path = dir.file(refinement_checkpoint_file_name(segment.meta.id.hex(), pass));
  request.deadline = make_undeadlined_context(create_cancel_state());
  // Has to agree with the max degree the segment's graph was encoded with; begin_refinement_state
  // refuses a mismatch.
  request.max_degree = max_degree;
  request.target_degree = target_degree;
  request.work_budget = budget;
  request.pass = pass;
  // Fixed here rather than passed in; a test that needs another batch can change the returned
  // request before running the pass.
  request.checkpoint_batch = 4;
  return request;
}

}  // namespace qe::refinement_testing
