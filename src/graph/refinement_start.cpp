/*
 * Turns a graph region into an in-memory adjacency graph, prepares the state a pass starts from,
 * and encodes the finished graph back into a region. A renumber run begins with
 * begin_refinement_state and then repeats run_renumber_step, which share the order, queue and seen
 * marks until each row has a place; the last step inverts the order and applies it to the graph.
 * Encoding then needs that same order, because codes and factors are still fetched from the source
 * region by old row. The list helpers at the end stand apart from the walk: they write and parse
 * count-prefixed u32 lists and move the caller's cursor only on success.
 */
#include "graph/refinement_start.h"

#include <algorithm>
#include <string>
#include <utility>

#include "segment/segment_format.h"
#include "sys/store_error.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

RefinementError geometry(std::string text) { return RefinementError::geometry(std::move(text)); }

// Degree descending, then id ascending; ids outside the graph have degree 0.
struct RenumberKey {
  // Held by reference, so the key must not outlive the graph. Both uses finish sorting before the
  // graph is replaced.
  const RefinementGraph& graph;
  uint64_t degree(uint32_t v) const { return v < graph.neighbors.size() ? graph.neighbors[v].size() : 0; }
  // With degrees 5 for node 7, 5 for node 3 and 9 for node 8, the sorted order is 8, 3, 7. The id
  // tie-break makes the walk's result independent of the order in which ids were gathered.
  bool operator()(uint32_t a, uint32_t b) const {
    const uint64_t da = degree(a), db = degree(b);
    if (da != db) return da > db;
    return a < b;
  }
};

// Insertion sort for short lists, a stable merge sort above (the key is a
// strict total order on distinct ids, so both give the same result).
template <class Less>
void sort_ids(std::vector<uint32_t>& ids, Less less) {
  if (ids.size() <= 20) {
    for (size_t i = 1; i < ids.size(); ++i) {
      const uint32_t v = ids[i];
      size_t j = i;
      // The test j > 0 must come first: j is unsigned, so j - 1 would wrap at the front of the
      // list.
      while (j > 0 && less(v, ids[j - 1])) {
        ids[j] = ids[j - 1];
        --j;
      }
      ids[j] = v;
    }
  } else {
    std::stable_sort(ids.begin(), ids.end(), less);
  }
}

}  // namespace

// Copies flags and active neighbour slots out of the region, row by row, and stops at the first
// block that cannot be viewed. A region with no nodes gives an empty graph.
Result<RefinementGraph, RefinementError> load_refinement_graph(const GraphNodeRegion& region) {
  RefinementGraph graph;
  graph.geometry = region.geometry;
  graph.pass_bits = region.refinement_bits;
  graph.flags.resize(region.node_count);
  graph.neighbors.resize(region.node_count);
  for (uint32_t i = 0; i < region.node_count; ++i) {
    auto block = view_node_block(region, i);
    if (!block.ok()) return Err(RefinementError::node_blocks(block.error()));
    graph.flags[i] = block->flags;
    // Room for the full degree is taken even for short lists. charge_refinement_memory counts
    // capacity, so with a max degree of 64 each list costs at least 256 bytes there, whatever its
    // length.
    graph.neighbors[i].reserve(region.geometry.max_degree);
    for (uint32_t s = 0; s < block->degree; ++s) graph.neighbors[i].push_back(block->slot(s));
  }
  return graph;
}

// Two stages can fail in different ways: reading the region reports a segment error, validating
// its blocks a node block error. The result of read_graph_region serves purely as a gate; the
// returned region is built from the verified bytes.
Result<GraphNodeRegion, RefinementError> read_refinement_region(const SealedSegment& segment) {
  auto checked = read_graph_region(segment);
  if (!checked.ok()) return Err(RefinementError::segment(checked.error()));
  auto bytes = read_verified_region(segment, RegionKind::GraphNodeBlocks);
  if (!bytes.ok()) return Err(RefinementError::segment(bytes.error()));
  auto region = validate_graph_node_blocks(*bytes);
  if (!region.ok()) return Err(RefinementError::node_blocks(region.error()));
  return std::move(region).value();
}

// The degrees are widened to 64 bits before multiplying. For max degree 64 and target 48 this
// gives 256 bytes for Renumber, 98304 + 1536 + 192 = 100032 for AlphaReprune and 1024 for
// NeighborReorder.
uint64_t refinement_scratch_bytes(RefinementPass pass, uint8_t target_degree, uint8_t max_degree) {
  const uint64_t r = max_degree, t = target_degree;
  switch (pass) {
    case RefinementPass::Renumber: return 4 * r;
    case RefinementPass::AlphaReprune: return 24 * r * r + 24 * r + 4 * t;
    case RefinementPass::NeighborReorder: return 16 * r;
    case RefinementPass::SeedRefit:
    case RefinementPass::ConnectivityRepair: return 0;
  }
  return 0;
}

// Recomputes the whole total from the containers' present sizes instead of tracking changes, so it
// can be called again after the state has grown. Overflow in the sum is an error, never a wrapped
// small charge.
Result<void, RefinementError> charge_refinement_memory(RefinementState& state) {
  const RefinementGraph& g = state.graph;
  uint64_t lists = 0;
  // Capacity, not size, is counted, since that is what the vector has allocated. 1000 lists with
  // room for 64 ids each come to 24000 + 256000 = 280000 bytes before the other parts are added.
  if (__builtin_mul_overflow(uint64_t{g.neighbors.capacity()}, uint64_t{24}, &lists))
    return Err(geometry("refinement graph charge overflow"));
  uint64_t adjacency = lists;
  for (const auto& list : g.neighbors) {
    if (__builtin_add_overflow(adjacency, 4 * uint64_t{list.capacity()}, &adjacency))
      return Err(geometry("refinement neighbor charge overflow"));
  }
  uint64_t total = adjacency;
  // The queue is counted by size because a deque has no capacity to ask for. Scratch space is
  // added once, for the pass in the state.
  const uint64_t parts[] = {g.flags.capacity(),
                            4 * uint64_t{state.order.capacity()},
                            4 * uint64_t{state.queue.size()},
                            state.seen.capacity(),
                            4 * uint64_t{state.entries.capacity()},
                            refinement_scratch_bytes(state.pass, state.target_degree, state.max_degree)};
  for (uint64_t part : parts) {
    if (__builtin_add_overflow(total, part, &total)) return Err(geometry("refinement state charge overflow"));
  }
  // Without a reservation the sum has still been checked for overflow, but nothing is charged.
  if (!state.reservation) return Ok{};
  // The reservation is set to the new total, not increased by it, so repeated calls do not add up.
  auto resized = state.reservation->resize(total);
  if (!resized.ok()) return Err(RefinementError::store(resized.error()));
  return Ok{};
}

// Marking happens when a node is queued, not when it is taken out. A node reached from several
// neighbours therefore enters the queue once, and the order cannot list it twice. The size of seen
// is the valid id range, so seen must be sized before the first call.
Result<void, RefinementError> check_renumber_queue_node(uint32_t node, std::vector<uint8_t>& seen,
                                                        std::deque<uint32_t>& queue) {
  if (node >= seen.size()) return Err(geometry("renumber queue node " + num(node) + " is out of range"));
  if (seen[node] == 0) {
    seen[node] = 1;
    queue.push_back(node);
  }
  return Ok{};
}

Result<RefinementState, RefinementError> begin_refinement_state(const SealedSegment& segment, RefinementPass pass,
                                                                uint8_t target_degree, uint8_t max_degree,
                                                                const std::shared_ptr<MemoryAccountant>& accountant) {
  QE_TRY(GraphNodeRegion region, read_refinement_region(segment));
  return begin_refinement_state(region, pass, target_degree, max_degree, accountant);
}

// Loads the graph, then gives each pass the phase and starting nodes it needs. The memory charge
// comes last so that the total includes the marks, the queue and the reserved order set up in the
// switch.
Result<RefinementState, RefinementError> begin_refinement_state(const GraphNodeRegion& region, RefinementPass pass,
                                                                uint8_t target_degree, uint8_t max_degree,
                                                                const std::shared_ptr<MemoryAccountant>& accountant) {
  QE_TRY(RefinementGraph graph, load_refinement_graph(region));
  RefinementState state;
  state.pass = pass;
  state.target_degree = target_degree;
  state.max_degree = max_degree;
  state.graph = std::move(graph);
  const uint32_t n = state.graph.node_count();
  switch (pass) {
    case RefinementPass::Renumber: {
      std::vector<uint32_t> seeds;
      for (uint32_t i = 0; i < n; ++i)
        if (state.graph.flags[i] & kNodeFlagEntrySeed) seeds.push_back(i);
      // A graph with no nodes also ends here, since it has no seed.
      if (seeds.empty()) return Err(geometry("renumbering requires at least one persisted entry seed"));
      // Seeds enter the queue by falling degree, so the best connected seed becomes new row 0 and
      // the other seeds follow it directly.
      sort_ids(seeds, RenumberKey{state.graph});
      state.seen.assign(n, 0);
      for (uint32_t s : seeds) QE_TRY_VOID(check_renumber_queue_node(s, state.seen, state.queue));
      // Reserving the full order now puts its 4 * n bytes into the first charge and avoids
      // reallocation during the walk.
      state.order.reserve(n);
      state.phase = RefinementPhase::MainWalk;
      break;
    }
    // These two passes need neither marks nor a queue here; next_row keeps its default of 0.
    case RefinementPass::AlphaReprune:
    case RefinementPass::NeighborReorder: state.phase = RefinementPhase::MainWalk; break;
    case RefinementPass::SeedRefit: state.phase = RefinementPhase::MedoidScan; break;
    case RefinementPass::ConnectivityRepair: {
      // Of the passes, this one alone requires the region's degree limit to equal the given one: a
      // region made with 32 and a max_degree of 64 is refused.
      if (region.geometry.max_degree != max_degree)
        return Err(geometry("graph max degree " + num(region.geometry.max_degree) + ", profile max degree " +
                            num(max_degree)));
      std::optional<uint32_t> start;
      // The loop ends at the lowest seed id. Unlike Renumber, which queues each seed, this walk
      // has a single root.
      for (uint32_t i = 0; i < n && !start; ++i)
        if (state.graph.flags[i] & kNodeFlagEntrySeed) start = i;
      if (!start) return Err(geometry("connectivity repair requires at least one persisted entry seed"));
      state.seen.assign(n, 0);
      QE_TRY_VOID(check_renumber_queue_node(*start, state.seen, state.queue));
      state.phase = RefinementPhase::ReachabilityWalk;
      break;
    }
  }
  // A null accountant leaves the reservation empty, and the charge below then does the arithmetic
  // without reserving anything.
  if (accountant) {
    auto reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary);
    if (!reservation.ok()) return Err(RefinementError::store(reservation.error()));
    state.reservation.emplace(std::move(reservation).value());
  }
  QE_TRY_VOID(charge_refinement_memory(state));
  return state;
}

// Finds the node but does not mark it, so the caller must do that or get the same id again. With
// marks 1, 1, 0, 1 it returns 2 and keeps 2 as the hint; once node 2 is marked, the next call
// finds none and moves the hint to 4. Clearing a mark below the hint would hide that node from the
// search.
std::optional<uint64_t> lowest_unseen_node(RefinementState& state) {
  // The clamp keeps the start iterator within the vector when the hint is larger than the number
  // of marks.
  const auto from = state.seen.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(state.unseen_hint, state.seen.size()));
  const auto it = std::find(from, state.seen.end(), uint8_t{0});
  state.unseen_hint = static_cast<uint64_t>(it - state.seen.begin());
  if (it == state.seen.end()) return std::nullopt;
  return state.unseen_hint;
}

// Each call places at most one node: it leaves the queue, takes the next new id and queues its
// unseen neighbours. If node 0 is the seed with neighbours 1 and 2, of degree 1 and 2, the order
// becomes 0, 2, 1. Stop calling once the phase is Complete: a further step would find the order
// still full and permute the graph again.
Result<void, RefinementError> run_renumber_step(RefinementState& state) {
  RefinementGraph& graph = state.graph;
  const uint64_t rows = graph.neighbors.size();
  // An empty queue means the part reached so far is exhausted. Restarting at the lowest unseen id
  // gives nodes the seeds cannot reach a new id too; without it the order would never fill.
  if (state.queue.empty()) {
    if (const std::optional<uint64_t> id = lowest_unseen_node(state)) {
      if (*id > UINT32_MAX) return Err(geometry("renumber row exceeds u32"));
      state.seen[*id] = 1;
      state.queue.push_back(static_cast<uint32_t>(*id));
    }
  }
  if (!state.queue.empty()) {
    const uint32_t u = state.queue.front();
    state.queue.pop_front();
    state.order.push_back(u);
    if (rows > UINT32_MAX) return Err(geometry("graph rows exceed u32"));
    if (u >= rows) return Err(geometry("node " + num(u) + " is outside row count " + num(rows)));
    std::vector<uint32_t> found;
    for (uint32_t v : graph.neighbors[u]) {
      // Marks are set later, when found is queued, so a list that repeats an id puts it in found
      // twice. The second copy is dropped by check_renumber_queue_node.
      if (v >= state.seen.size() || state.seen[v] != 0) continue;
      if (v >= rows) return Err(geometry("degree for node " + num(v) + " is unavailable"));
      found.push_back(v);
    }
    sort_ids(found, RenumberKey{graph});
    for (uint32_t v : found) QE_TRY_VOID(check_renumber_queue_node(v, state.seen, state.queue));
  }
  if (state.work_rows == UINT64_MAX) return Err(geometry("renumber work overflow"));
  ++state.work_rows;
  // The order now names each old row once. It stays in the state after the graph is replaced, as
  // encoding needs it to find the source rows.
  if (state.order.size() == rows) {
    QE_TRY(std::vector<uint32_t> inverse, invert_renumber_permutation(state.order, static_cast<uint32_t>(rows)));
    QE_TRY(RefinementGraph renumbered, apply_renumber_permutation(graph, state.order, inverse));
    state.graph = std::move(renumbered);
    state.phase = RefinementPhase::Complete;
  }
  return Ok{};
}

// Turns "old row per new row" into "new row per old row": order 2, 0, 1 gives inverse 1, 2, 0.
// Wrong length, an id out of range or a repeat is an error.
Result<std::vector<uint32_t>, RefinementError> invert_renumber_permutation(std::span<const uint32_t> order,
                                                                          uint32_t row_count) {
  if (order.size() != row_count) return Err(geometry("renumber permutation length differs from row count"));
  std::vector<uint32_t> inverse(row_count, kEmptyNeighbourSlot);
  for (size_t j = 0; j < order.size(); ++j) {
    const uint32_t old = order[j];
    if (old >= row_count) return Err(geometry("node " + num(old) + " is outside row count " + num(row_count)));
    // The empty slot value doubles as the sign for "not assigned yet", so finding anything else
    // here means the row was already placed.
    if (inverse[old] != kEmptyNeighbourSlot) return Err(geometry("renumber permutation repeats row " + num(old)));
    if (j > UINT32_MAX) return Err(geometry("new row id exceeds u32"));
    inverse[old] = static_cast<uint32_t>(j);
  }
  // Length, range and repeat checks together already imply full coverage. This last pass also
  // catches a new id that happens to equal the marker.
  for (uint32_t v : inverse)
    if (v == kEmptyNeighbourSlot) return Err(geometry("renumber permutation omits a row"));
  return inverse;
}

// Rows move by order while the ids inside each list are translated by inverse; both must describe
// the same permutation. With order 2, 0, 1, old row 2 with neighbours 0, 1 becomes row 0 with
// neighbours 1, 2. Slot order within a list is kept.
Result<RefinementGraph, RefinementError> apply_renumber_permutation(const RefinementGraph& graph,
                                                                   std::span<const uint32_t> order,
                                                                   std::span<const uint32_t> inverse) {
  const uint64_t n = graph.neighbors.size();
  if (n > UINT32_MAX) return Err(geometry("graph rows exceed u32"));
  RefinementGraph out;
  out.geometry = graph.geometry;
  out.pass_bits = graph.pass_bits;
  out.flags.resize(order.size());
  out.neighbors.resize(order.size());
  for (size_t j = 0; j < order.size(); ++j) {
    const uint32_t r = order[j];
    if (r >= n) return Err(geometry("node " + num(r) + " is outside row count " + num(n)));
    if (r >= graph.flags.size()) return Err(geometry("flags for old row " + num(r) + " are unavailable"));
    out.flags[j] = graph.flags[r];
    auto& list = out.neighbors[j];
    list.reserve(graph.geometry.max_degree);
    for (uint32_t v : graph.neighbors[r]) {
      if (v >= n) return Err(geometry("node " + num(v) + " is outside row count " + num(n)));
      if (v >= inverse.size() || inverse[v] == kEmptyNeighbourSlot)
        return Err(geometry("new id for old neighbor " + num(v) + " is unavailable"));
      list.push_back(inverse[v]);
    }
  }
  return out;
}

Result<EncodedGraphRegion, RefinementError> encode_refined_graph_region(const SealedSegment& segment,
                                                                      const RefinementGraph& graph,
                                                                      const std::vector<uint32_t>* order) {
  QE_TRY(GraphNodeRegion region, read_refinement_region(segment));
  return encode_refined_graph_region(region, graph, order);
}

// Joins two numberings: code and factors are looked up by old row, flags and neighbours by new
// row. A renumbered graph passed without its order would pair each list with another row's code.
Result<EncodedGraphRegion, RefinementError> encode_refined_graph_region(const GraphNodeRegion& region,
                                                                      const RefinementGraph& graph,
                                                                      const std::vector<uint32_t>* order) {
  std::vector<GraphNodeRecord> records(region.node_count);
  for (uint32_t j = 0; j < region.node_count; ++j) {
    uint32_t source = j;
    if (order != nullptr) {
      if (j >= order->size()) return Err(geometry("source row for new row " + num(j) + " is missing"));
      source = (*order)[j];
    }
    auto block = view_node_block(region, source);
    if (!block.ok()) {
      // Separates a bad entry in the order, reported with the new row that asked for it, from a
      // block that exists but cannot be viewed.
      if (source >= region.node_count)
        return Err(geometry("source block for new row " + num(j) + " is missing"));
      return Err(RefinementError::node_blocks(block.error()));
    }
    if (j >= graph.flags.size()) return Err(geometry("flags for new row " + num(j) + " are missing"));
    if (j >= graph.neighbors.size()) return Err(geometry("neighbors for new row " + num(j) + " are missing"));
    GraphNodeRecord& record = records[j];
    record.code = block->code;
    std::copy(block->factors, block->factors + 3, record.factors);
    record.flags = graph.flags[j];
    record.neighbours = graph.neighbors[j];
  }
  // The geometry written is the region's, not graph.geometry, while the pass bits come from the
  // graph.
  auto encoded = encode_renumbered_graph_region(records, region.geometry, graph.pass_bits);
  if (!encoded.ok()) return Err(RefinementError::node_blocks(encoded.error()));
  return std::move(encoded).value();
}

// Appends to whatever out already holds. The values 7, 9 add 12 bytes: the count 2, then 7 and 9.
// A list that is too long fails before anything is appended.
Result<void, RefinementError> write_refinement_list(Bytes& out, std::span<const uint32_t> values) {
  if (values.size() > UINT32_MAX) return Err(geometry("checkpoint list exceeds u32"));
  append_u32(out, static_cast<uint32_t>(values.size()));
  for (uint32_t v : values) append_u32(out, v);
  return Ok{};
}

namespace {

// The count at the cursor and the end of its values, bounds checked.
Result<std::pair<uint32_t, uint64_t>, RefinementError> list_extent(ByteView bytes, uint64_t cursor,
                                                                   uint64_t maximum_count, const std::string& label) {
  // For a cursor of 8 and a stored count of 3, the count ends at 12 and the values at 24, so at
  // least 24 bytes must be present.
  uint64_t count_end = 0;
  if (__builtin_add_overflow(cursor, uint64_t{4}, &count_end))
    return Err(RefinementError::corrupt(label + " offset overflow"));
  if (count_end > bytes.size()) return Err(RefinementError::corrupt(label + " is truncated"));
  const uint32_t count = load_u32(bytes.data() + cursor);
  // The limit is applied before callers size a vector from the count, so a damaged count cannot
  // ask for a huge allocation.
  if (count > maximum_count)
    return Err(RefinementError::corrupt(label + " count " + num(count) + " exceeds " + num(maximum_count)));
  const uint64_t end = count_end + 4 * uint64_t{count};
  if (end > bytes.size()) return Err(RefinementError::corrupt(label + " is truncated"));
  return std::pair<uint32_t, uint64_t>{count, end};
}

}  // namespace

// Checks the extent alone; the values themselves may be out of range or repeated.
Result<std::vector<uint32_t>, RefinementError> read_refinement_values(ByteView bytes, uint64_t& cursor,
                                                                     uint64_t maximum_count, const char* label) {
  QE_TRY(auto extent, list_extent(bytes, cursor, maximum_count, label));
  std::vector<uint32_t> values(extent.first);
  for (uint32_t i = 0; i < extent.first; ++i) values[i] = load_u32(bytes.data() + cursor + 4 + 4 * uint64_t{i});
  cursor = extent.second;
  return values;
}

Result<uint32_t, RefinementError> read_refinement_list(ByteView bytes, uint64_t& cursor, uint64_t maximum_count,
                                                       uint32_t node_count, const char* label) {
  const std::string name = label;
  QE_TRY(auto extent, list_extent(bytes, cursor, maximum_count, name));
  // One mark per node finds repeats in a single pass, whatever order the list is in.
  std::vector<uint8_t> present(node_count, 0);
  for (uint32_t i = 0; i < extent.first; ++i) {
    const uint32_t v = load_u32(bytes.data() + cursor + 4 + 4 * uint64_t{i});
    if (v >= node_count) return Err(RefinementError::corrupt(name + " node " + num(v) + " is out of range"));
    if (present[v]) return Err(RefinementError::corrupt(name + " repeats node " + num(v)));
    present[v] = 1;
  }
  cursor = extent.second;
  return extent.first;
}

}  // namespace qe
