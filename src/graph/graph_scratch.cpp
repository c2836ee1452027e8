/*
 * Sizes, allocates and measures the buffers of a graph search. graph_scratch_bytes_for predicts
 * the bytes from the node count, degree and width, new_graph_scratch allocates for the same three
 * numbers, and graph_scratch_byte_size adds up the capacities really obtained. The two sums use
 * the same entry sizes so that a caller can compare them.
 */
#include "graph/graph_scratch.h"

#include <new>
#include <stdexcept>

#include "sys/template_text.h"

namespace qe {
namespace {

// Returns false on overflow; out then holds the wrapped product and must not be used.
bool mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

GraphSearchError overflow() { return GraphSearchError::geometry("scratch byte count overflow"); }

// Reserves exactly `count` entries; a failure names the buffer.
template <class T>
Result<void, GraphSearchError> reserve_exact(std::vector<T>& buffer, uint64_t count, const char* label) {
  // reserve throws length_error for a count above the vector's maximum size and bad_alloc when
  // memory runs out; both become error results here.
  try {
    buffer.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc& e) {
    return Err(GraphSearchError::geometry(fill_template("{} allocation failed: {}", label, e.what())));
  } catch (const std::length_error& e) {
    return Err(GraphSearchError::geometry(fill_template("{} allocation failed: {}", label, e.what())));
  }
  return Ok{};
}

}  // namespace

Result<uint64_t, GraphSearchError> graph_scratch_byte_size(const GraphScratch& s) {
  uint64_t total = s.visit_stamps.capacity();
  uint64_t part = 0;
  // Pairs of capacity and bytes counted per entry. A change here must be matched in
  // graph_scratch_bytes_for.
  const uint64_t parts[5][2] = {{s.pool.capacity(), 24},
                                {s.frontier.capacity(), 24},
                                {s.hop_candidates.capacity(), 16},
                                {s.rescore_row_ids.capacity(), 4},
                                {s.rescore_scores.capacity(), 4}};
  for (const auto& p : parts) {
    if (!mul(p[0], p[1], &part) || !add(total, part, &total)) return Err(overflow());
  }
  return total;
}

Result<uint64_t, GraphSearchError> graph_scratch_bytes_for(uint32_t node_count, uint8_t max_degree,
                                                           uint64_t width) {
  uint64_t total = 0;
  // 56 is 24 + 24 + 4 + 4, the four buffers sized by width. For 1000 nodes, degree 32 and width 64
  // the sum is 3584 + 1000 + 512 = 5096.
  if (!mul(width, 56, &total) || !add(total, node_count, &total) ||
      !add(total, uint64_t{16} * max_degree, &total))
    return Err(overflow());
  return total;
}

Result<GraphScratch, GraphSearchError> new_graph_scratch(uint32_t node_count, uint8_t max_degree, uint64_t width) {
  GraphScratch s;
  try {
    s.visit_stamps.reserve(node_count);
    s.visit_stamps.resize(node_count, 0);
  } catch (const std::bad_alloc& e) {
    return Err(GraphSearchError::geometry(fill_template("visited allocation failed: {}", e.what())));
  }
  QE_TRY_VOID(reserve_exact(s.pool, width, "pool"));
  QE_TRY_VOID(reserve_exact(s.frontier, width, "frontier"));
  if (max_degree > 0) QE_TRY_VOID(reserve_exact(s.hop_candidates, max_degree, "hop-candidate"));
  QE_TRY_VOID(reserve_exact(s.rescore_row_ids, width, "rescore row-id"));
  QE_TRY_VOID(reserve_exact(s.rescore_scores, width, "rescore score"));
  s.node_count = node_count;
  s.max_degree = max_degree;
  // The stamps are zero as well, so every node counts as visited until a search moves the stamp
  // off 0.
  s.visit_stamp = 0;
  return s;
}

}  // namespace qe
