// The graph build's in-memory adjacency: n rows of R neighbour slots (unused
// slots 0xFFFFFFFF) and n degrees, sized once and never grown.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/graph_build_error.h"
#include "sys/result.h"

namespace qe {

struct BuildAdjacency {
  uint32_t node_count = 0;
  uint8_t max_degree = 0;          // R, the hard cap
  std::vector<uint32_t> slots;     // "adjacency": n * R
  std::vector<uint8_t> degrees;    // "degree": n
};

// Allocates both vectors at their final size. Their bytes ((4R + 1) n) are
// part of the build's working-memory reservation, charged before this call.
[[nodiscard]] Result<BuildAdjacency, GraphBuildError> allocate_build_adjacency(uint32_t node_count,
                                                                              uint8_t max_degree);

// Stores `ids` as the node's row after checking the count and the ids'
// range (repeats and self references are left to the region encoder).
[[nodiscard]] Result<void, GraphBuildError> check_node_degree(BuildAdjacency& adjacency, uint32_t node,
                                                             std::span<const uint32_t> ids);

// The node's active neighbours, in slot order.
[[nodiscard]] Result<std::span<const uint32_t>, GraphBuildError> view_adjacency_row(const BuildAdjacency& adjacency,
                                                                                   uint32_t node);

}  // namespace qe
