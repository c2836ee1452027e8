/*
 * Edits the neighbour lists of an in-memory graph. The two step functions do one unit of work per
 * call and keep their place in RefinementState, so a caller repeats them until the phase is
 * Complete. Neighbour reorder moves next_row over the lists; connectivity repair walks the graph
 * through seen and queue, stitches in what the walk missed, then starts again at row 0 to fill the
 * hubs those stitches marked. The exact top-up stands apart and changes only the list it is given.
 */
#include "graph/reorder_repair_passes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "quant/int8.h"
#include "quant/quantization_error.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }
RefinementError geometry(std::string text) { return RefinementError::geometry(std::move(text)); }
RefinementError outside(uint64_t node, uint64_t rows) {
  return geometry("node " + num(node) + " is outside row count " + num(rows));
}

struct Scored {
  uint32_t node;
  double score;
};

// Insertion sort up to 20 pairs, a stable merge sort above; `less` is a
// strict order that breaks ties by id, so both agree.
template <class Less>
void sort_scored(std::vector<Scored>& pairs, Less less) {
  if (pairs.size() <= 20) {
    for (size_t i = 1; i < pairs.size(); ++i) {
      const Scored v = pairs[i];
      size_t j = i;
      while (j > 0 && less(v, pairs[j - 1])) {
        pairs[j] = pairs[j - 1];
        --j;
      }
      pairs[j] = v;
    }
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), less);
  }
}

}  // namespace

// Scores go into a side vector and the list is written only after the last one succeeds, so an
// error leaves it unchanged. An empty list returns before c is checked.
Result<void, RefinementError> reorder_neighbors_by_score(const ExactRows& rows, const Bit4BuildView& bit4, uint32_t c,
                                                         std::vector<uint32_t>& list, uint64_t seed) {
  if (list.empty()) return Ok{};
  const uint64_t d = rows.dims;
  if (c >= rows.node_count) return Err(outside(c, rows.node_count));
  const std::span<const float> row = rows.values.subspan(size_t{c} * d, d);
  double norm = 0.0;
  for (float x : row) norm += static_cast<double>(x) * static_cast<double>(x);
  // Mixing the row id into the seed makes the draw depend on seed and row alone, not on the order
  // in which rows are processed.
  auto quantized = quantize_query_int8_stochastic(row, seed ^ uint64_t{c});
  if (!quantized.ok()) return Err(RefinementError::graph(GraphBuildError::bit4_score(quantized.error())));
  const PreparedBit4Query query = prepare_bit4_query(std::move(quantized).value());
  std::vector<Scored> pairs;
  pairs.reserve(list.size());
  for (uint32_t v : list) {
    if (v >= bit4.node_count) return Err(outside(v, bit4.node_count));
    auto scored = bit4_score_of_node(bit4, query, v, norm);
    if (!scored.ok()) return Err(RefinementError::graph(scored.error()));
    pairs.push_back({v, scored->score});
  }
  sort_scored(pairs, [](const Scored& a, const Scored& b) {
    // Integer keys give a strict order for any two scores, which comparing the doubles directly
    // would not do if one were NaN.
    const int64_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return ka < kb;
    return a.node < b.node;
  });
  for (size_t i = 0; i < pairs.size(); ++i) list[i] = pairs[i].node;
  return Ok{};
}

// The cursor must be below the row count, so an empty graph or a call after completion is an
// error. With 3 rows, the calls handle rows 0, 1 and 2 and the third sets Complete. A row that
// fails stays current.
Result<void, RefinementError> run_neighbor_reorder_step(RefinementState& state, const ExactRows& rows,
                                                        const Bit4BuildView& bit4, uint64_t seed) {
  const uint64_t n = state.graph.neighbors.size();
  const uint32_t c = state.next_row;
  if (c >= n) return Err(outside(c, n));
  QE_TRY_VOID(reorder_neighbors_by_score(rows, bit4, c, state.graph.neighbors[c], seed));
  if (state.work_rows == UINT64_MAX) return Err(geometry("neighbor reorder work overflow"));
  ++state.next_row;
  ++state.work_rows;
  if (state.next_row == n) state.phase = RefinementPhase::Complete;
  return Ok{};
}

// Stops at the first flagged row: with flags on rows 4 and 9 it returns 4. Having none is an
// error, since the repair's tree would have no root.
Result<uint32_t, RefinementError> collect_persisted_entry_seeds(std::span<const uint8_t> flags) {
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] & kNodeFlagEntrySeed) {
      if (i > UINT32_MAX) return Err(geometry("entry row exceeds u32"));
      return static_cast<uint32_t>(i);
    }
  }
  return Err(geometry("connectivity repair requires at least one persisted entry seed"));
}

// Picks a reached source t, links t to a and a back to t, and marks t as a hub. It needs a to be
// still unseen and at least one node to be seen; with none seen there is nothing to stitch to and
// the pass fails.
Result<void, RefinementError> run_connectivity_repair_pass(RefinementGraph& graph, std::span<const uint8_t> seen,
                                                           uint32_t a, uint8_t max_degree) {
  const uint64_t r = max_degree;
  if (r == 0) return Err(geometry("connectivity repair requires positive maximum degree"));
  const uint64_t n = graph.neighbors.size();
  // The stitch source: a reached hub with room, else a reached seed with
  // room, else any reached node with room.
  std::optional<uint64_t> source;
  // One scan per preference, lowest row first; the final 0 accepts any flags. Trying hubs first
  // gathers the stitches on few nodes until those are full.
  for (uint8_t wanted : {kNodeFlagStitchHub, kNodeFlagEntrySeed, uint8_t{0}}) {
    for (uint64_t i = 0; i < seen.size() && !source; ++i) {
      if (seen[i] == 0) continue;
      if (i >= graph.flags.size()) return Err(geometry("repair flags are shorter than seen state"));
      if (i >= n) return Err(geometry("repair rows are shorter than seen state"));
      if ((wanted == 0 || (graph.flags[i] & wanted)) && graph.neighbors[i].size() < r) source = i;
    }
    if (source) break;
  }
  std::optional<size_t> replace_slot;
  if (source && *source > UINT32_MAX) return Err(geometry("repair source exceeds u32"));
  if (!source) {
    // Every reached node is full: replace a non-tree edge, one whose loss
    // cannot cut its target off the breadth-first tree from the seed.
    QE_TRY(uint32_t s, collect_persisted_entry_seeds(graph.flags));
    // kEmptyNeighbourSlot marks a node the search has not visited. The seed is its own parent, so
    // an edge back to it from another node does not count as a tree edge.
    std::vector<uint32_t> parent(seen.size(), kEmptyNeighbourSlot);
    std::deque<uint32_t> queue;
    if (s < parent.size()) {
      parent[s] = s;
      queue.push_back(s);
    }
    while (!queue.empty()) {
      const uint32_t u = queue.front();
      queue.pop_front();
      if (u >= n) continue;
      for (uint32_t v : graph.neighbors[u]) {
        if (v < seen.size() && seen[v] == 1 && parent[v] == kEmptyNeighbourSlot) {
          parent[v] = u;
          queue.push_back(v);
        }
      }
    }
    for (uint64_t i = 0; i < seen.size() && !source; ++i) {
      if (seen[i] == 0) continue;
      if (i > UINT32_MAX) return Err(geometry("repair owner exceeds u32"));
      if (i >= n) return Err(geometry("repair source row is unavailable"));
      const auto& list = graph.neighbors[i];
      // Gives up the last non-tree edge of the lowest row that has one. With a limit of 2, seed 0
      // and lists 0:{1,2}, 1:{0,2}, 2:{0,1}, both edges of 0 are tree edges; row 1 offers its edge
      // to 2, whose parent is 0, so stitching 3 turns that list into {0,3}.
      for (size_t k = list.size(); k-- > 0;) {
        const uint32_t v = list[k];
        if (v >= parent.size() || parent[v] != i) {
          source = i;
          replace_slot = k;
          break;
        }
      }
    }
    if (!source) return Err(geometry("connected component has no spare or non-tree edge for stitching"));
  }
  const uint32_t t = static_cast<uint32_t>(*source);
  if (t >= n) return Err(outside(t, n));
  auto& forward = graph.neighbors[t];
  if (std::find(forward.begin(), forward.end(), a) == forward.end()) {
    if (forward.size() < r) {
      forward.push_back(a);
    } else {
      if (!replace_slot) return Err(geometry("full stitch source " + num(t) + " has no replacement"));
      if (*replace_slot >= forward.size())
        return Err(geometry("stitch replacement " + num(*replace_slot) + " is unavailable"));
      forward[*replace_slot] = a;
    }
  }
  if (a >= n) return Err(outside(a, n));
  auto& reverse = graph.neighbors[a];
  // The return edge may push out a's last neighbour. That cannot cut off a seen node, because a
  // was unseen and the walk did not pass through it; a node that loses its only way in is itself
  // unseen and is found by a later search.
  if (std::find(reverse.begin(), reverse.end(), t) == reverse.end()) {
    if (reverse.size() < r) {
      reverse.push_back(t);
    } else {
      if (reverse.empty()) return Err(geometry("full stitch target has no replaceable edge"));
      reverse.back() = t;
    }
  }
  if (t >= graph.flags.size()) return Err(geometry("flags for stitch source " + num(t) + " are unavailable"));
  graph.flags[t] |= kNodeFlagStitchHub;
  return Ok{};
}

// Only appends, so no existing edge is lost. With 5 rows, a limit of 8, hub 2 and list {4}, the
// target is min(4, 8) = 4 and the list becomes {4,0,1,3}.
Result<void, RefinementError> densify_stitch_hub(RefinementGraph& graph, uint32_t h, uint8_t max_degree) {
  const uint64_t n = graph.neighbors.size();
  if (n > UINT32_MAX) return Err(geometry("graph rows exceed u32"));
  if (h >= n) return Err(outside(h, n));
  if (h >= graph.flags.size()) return Err(geometry("flags for repair row " + num(h) + " are unavailable"));
  if ((graph.flags[h] & kNodeFlagStitchHub) == 0) return Ok{};
  const uint64_t target = std::min<uint64_t>(n - 1, max_degree);
  auto& list = graph.neighbors[h];
  std::vector<uint8_t> present(n, 0);
  for (uint32_t v : list)
    if (v < n) present[v] = 1;
  for (uint32_t v = 0; v < n && list.size() < target; ++v) {
    if (v == h || present[v]) continue;
    list.push_back(v);
  }
  // Ids cannot run out below the target, which is at most n - 1, so this fails only for a list
  // that was already too long.
  if (list.size() != target)
    return Err(geometry("repair hub " + num(h) + " densified to " + num(list.size()) + ", expected " + num(target)));
  return Ok{};
}

Result<void, RefinementError> run_connectivity_repair_step(RefinementState& state) {
  RefinementGraph& graph = state.graph;
  const uint64_t n = graph.neighbors.size();
  if (state.phase == RefinementPhase::ReachabilityWalk) {
    if (!state.queue.empty()) {
      const uint32_t u = state.queue.front();
      state.queue.pop_front();
      if (u >= n) return Err(outside(u, n));
      for (uint32_t v : graph.neighbors[u]) QE_TRY_VOID(check_renumber_queue_node(v, state.seen, state.queue));
      if (state.work_rows == UINT64_MAX) return Err(geometry("connectivity work overflow"));
      ++state.work_rows;
      return Ok{};
    }
    // Reached only with an empty queue, when the walk has covered what it can. Stitching earlier
    // could spend an edge on a node the walk would have reached by itself.
    const std::optional<uint64_t> unreached = lowest_unseen_node(state);
    if (!unreached) {
      state.phase = RefinementPhase::DensificationWalk;
      state.next_row = 0;
      return Ok{};
    }
    const uint64_t a = *unreached;
    if (a > UINT32_MAX) return Err(geometry("unreachable row exceeds u32"));
    QE_TRY_VOID(run_connectivity_repair_pass(graph, state.seen, static_cast<uint32_t>(a), state.max_degree));
    // The new node goes through the same helper as a walked neighbour, so later calls explore what
    // it leads to before another stitch is considered.
    return check_renumber_queue_node(static_cast<uint32_t>(a), state.seen, state.queue);
  }
  if (state.phase == RefinementPhase::DensificationWalk) {
    // The guard lets a graph without rows pass straight to Complete.
    if (state.next_row < n) QE_TRY_VOID(densify_stitch_hub(graph, state.next_row, state.max_degree));
    if (state.next_row == UINT32_MAX) return Err(geometry("connectivity densification row overflow"));
    if (state.work_rows == UINT64_MAX) return Err(geometry("connectivity densification work overflow"));
    ++state.next_row;
    ++state.work_rows;
    if (state.next_row >= n) state.phase = RefinementPhase::Complete;
    return Ok{};
  }
  return Err(geometry("connectivity repair entered an invalid phase"));
}

Result<void, RefinementError> top_up_neighbors_by_exact_distance(const ExactRows& rows, uint32_t b,
                                                                 std::span<const uint32_t> candidates,
                                                                 size_t target_length, std::vector<uint32_t>& list) {
  const uint64_t d = rows.dims == 0 ? 1 : rows.dims;
  if (rows.values.size() / d > UINT32_MAX) return Err(geometry("exact row count exceeds u32"));
  std::vector<Scored> pairs;
  pairs.reserve(candidates.size());
  for (uint32_t l : candidates) {
    auto distance = exact_squared_distance_between_rows(rows.values, rows.dims, b, l);
    if (!distance.ok()) return Err(RefinementError::graph(distance.error()));
    pairs.push_back({l, *distance});
  }
  sort_scored(pairs, [](const Scored& x, const Scored& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.node < y.node;
  });
  for (const Scored& pair : pairs) {
    if (list.size() >= target_length) break;
    // The search also covers ids appended by this loop, so a repeated candidate is taken once. For
    // target 3, list {7} and distances 5:9, 3:9, 7:4, 2:1, the order is 3, 5, 7, 2 and the list
    // becomes {7,3,5}. Running out of candidates leaves a shorter list without an error.
    if (std::find(list.begin(), list.end(), pair.node) == list.end()) list.push_back(pair.node);
  }
  return Ok{};
}

}  // namespace qe
