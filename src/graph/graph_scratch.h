// The reusable buffers of one graph search. A scratch is made for a graph's
// node count and maximum degree and a beam width; its capacities never
// shrink, so a search on a fitting scratch allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/graph_search_error.h"
#include "sys/result.h"

namespace qe {

// A scored node of the beam: its block offset, id and estimated squared
// distance (24 bytes).
struct GraphCandidate {
  uint64_t offset = 0;
  uint32_t node = 0;
  double distance = 0.0;
};
static_assert(sizeof(GraphCandidate) == 24);

// A node waiting to be expanded (16 bytes, so that an insertion moves
// fewer bytes). `key` is its estimated distance's place in the IEEE total
// order as an unsigned number, so (key, node) orders entries as (distance,
// node) does and the distance can be recovered from it. A search scores
// only blocks whose offset is below 2^32, so the offset fits 32 bits. The
// scratch's size is still counted at 24 bytes an entry.
struct GraphFrontierEntry {
  uint64_t key = 0;
  uint32_t node = 0;
  uint32_t offset = 0;
};
static_assert(sizeof(GraphFrontierEntry) == 16);

// A neighbour found by one expansion (16 bytes).
struct GraphHop {
  uint64_t offset = 0;
  uint32_t node = 0;
};
static_assert(sizeof(GraphHop) == 16);

struct GraphScratch {
  // One byte per node; a node is visited in the current search when its
  // byte equals visit_stamp.
  std::vector<uint8_t> visit_stamps;
  std::vector<GraphCandidate> pool;      // bounded max-heap of results
  // Nodes to expand, sorted worst to best in a window of the vector; a
  // search keeps the vector as long as its capacity.
  std::vector<GraphFrontierEntry> frontier;
  std::vector<GraphHop> hop_candidates;  // capacity R (none when R = 0)
  std::vector<uint32_t> rescore_row_ids;
  std::vector<float> rescore_scores;
  uint32_t node_count = 0;
  uint8_t max_degree = 0;
  uint8_t visit_stamp = 0;
};

// visit_stamps + 24 * (pool + frontier) + 16 * hop_candidates + 4 *
// (rescore_row_ids + rescore_scores), by capacity; none on overflow.
[[nodiscard]] Result<uint64_t, GraphSearchError> graph_scratch_byte_size(const GraphScratch& scratch);

// The bytes a scratch made for (n, R, w) holds: 56 w + n + 16 R.
[[nodiscard]] Result<uint64_t, GraphSearchError> graph_scratch_bytes_for(uint32_t node_count, uint8_t max_degree,
                                                                         uint64_t width);

// Every buffer allocated to its exact capacity (stamps zeroed, the others
// empty); an allocation failure names the buffer.
[[nodiscard]] Result<GraphScratch, GraphSearchError> new_graph_scratch(uint32_t node_count, uint8_t max_degree,
                                                                       uint64_t width);

}  // namespace qe
