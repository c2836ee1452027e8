/*
 * Keeps neighbour ids in one flat array, with a row of fixed width for each node and a separate
 * count of the slots in use. Allocation marks all slots empty, after which rows are replaced whole
 * and read back as views of their used part.
 */
#include "graph/build_adjacency.h"

#include <algorithm>
#include <new>
#include <string>

#include "graph/graph_node_region.h"
#include "sys/store_error.h"

namespace qe {

namespace {
std::string num(uint64_t v) { return std::to_string(v); }
}  // namespace

Result<BuildAdjacency, GraphBuildError> allocate_build_adjacency(uint32_t n, uint8_t r) {
  // Widened before multiplying, since 100000000 nodes of 64 slots exceed 32 bits.
  const uint64_t slot_count = uint64_t{n} * r;
  BuildAdjacency a;
  a.node_count = n;
  a.max_degree = r;
  try {
    a.slots.assign(static_cast<size_t>(slot_count), kEmptyNeighbourSlot);
  } catch (const std::bad_alloc&) {
    return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed("adjacency", slot_count * 4)));
  }
  try {
    a.degrees.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed("degree", n)));
  }
  return a;
}

// Also stores the row, replacing what the node had. All checks come before the first write, so a
// refused call changes nothing. Repeated ids and the node's own id are accepted.
Result<void, GraphBuildError> check_node_degree(BuildAdjacency& a, uint32_t node, std::span<const uint32_t> ids) {
  const uint32_t r = a.max_degree;
  if (ids.size() > r)
    return Err(GraphBuildError::geometry("node " + num(node) + " degree " + num(ids.size()) + " exceeds hard cap " + num(r)));
  for (uint32_t id : ids)
    if (id >= a.node_count) return Err(GraphBuildError::node_outside_rows(id, a.node_count));
  if (node >= a.node_count) return Err(GraphBuildError::node_outside_rows(node, a.node_count));
  const uint64_t start = uint64_t{node} * r;
  if (start + r > a.slots.size() || node >= a.degrees.size())
    return Err(GraphBuildError::geometry("adjacency row " + num(node) + " is unavailable"));
  uint32_t* row = a.slots.data() + start;
  std::copy(ids.begin(), ids.end(), row);
  // Clears what a longer earlier row left behind. With r = 4, ids 7 and 9 leave two empty slots.
  std::fill(row + ids.size(), row + r, kEmptyNeighbourSlot);
  a.degrees[node] = static_cast<uint8_t>(ids.size());
  return Ok{};
}

Result<std::span<const uint32_t>, GraphBuildError> view_adjacency_row(const BuildAdjacency& a, uint32_t node) {
  if (node >= a.node_count) return Err(GraphBuildError::node_outside_rows(node, a.node_count));
  const uint64_t start = uint64_t{node} * a.max_degree;
  if (start + a.max_degree > a.slots.size() || node >= a.degrees.size())
    return Err(GraphBuildError::geometry("adjacency row " + num(node) + " is unavailable"));
  // The cap keeps the view from running into the next node's row. The view borrows a.slots and
  // copies nothing.
  const uint8_t degree = std::min<uint8_t>(a.degrees[node], a.max_degree);
  return std::span<const uint32_t>(a.slots.data() + start, degree);
}

}  // namespace qe
