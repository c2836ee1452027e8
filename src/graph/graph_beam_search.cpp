#include "graph/graph_beam_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "sys/prefetch.h"
#include "sys/template_text.h"

namespace qe {
namespace {

constexpr uint64_t kBlockOffsetLimit = uint64_t{1} << 32;
constexpr uint64_t kVisitedCapLimit = uint64_t{1} << 62;
constexpr uint64_t kFactorBytes = 12;

GraphSearchError geometry(std::string text) { return GraphSearchError::geometry(std::move(text)); }

GraphSearchError node_region(GraphNodeRegionError error) {
  return GraphSearchError::node_region(std::make_shared<GraphNodeRegionError>(std::move(error)));
}

// A key whose signed order is the IEEE total order of f64.
int64_t order_key(double v) {
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

bool before(const GraphCandidate& a, const GraphCandidate& b) {
  const int64_t ka = order_key(a.distance), kb = order_key(b.distance);
  return ka != kb ? ka < kb : a.node < b.node;
}

// Both heaps live in vectors whose capacity was reserved for ef entries, so
// push_back never reallocates here.
void pool_sift_up(std::vector<GraphCandidate>& h, size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!before(h[parent], h[i])) break;
    std::swap(h[parent], h[i]);
    i = parent;
  }
}

// before() as one expression without branches, for choosing between two
// children whose order the branch predictor cannot guess.
bool before_branchless(const GraphCandidate& a, const GraphCandidate& b) {
  const int64_t ka = order_key(a.distance), kb = order_key(b.distance);
  return (ka < kb) | ((ka == kb) & (a.node < b.node));
}

// Moves entry i of the pool down to its place. The larger child is chosen
// without a branch; the entries are distinct nodes, so the largest of an
// entry and its children is unique and the moves (hence the layout) are
// those of the textbook swap-with-the-largest loop.
void pool_sift_down(std::vector<GraphCandidate>& h, size_t i) {
  const size_t n = h.size();
  GraphCandidate* data = h.data();
  const GraphCandidate moving = data[i];
  for (size_t c = 2 * i + 1; c < n; c = 2 * i + 1) {
    const size_t r = c + 1 < n ? c + 1 : c;
    c += static_cast<size_t>(before_branchless(data[c], data[r]));
    if (!before(moving, data[c])) break;
    data[i] = data[c];
    i = c;
  }
  data[i] = moving;
}

// The frontier is kept sorted from worst to best, so its best is its last
// entry: a pop takes the last entry, the best three are its last three, and
// the entries farther than a bound are a prefix. Every node is in the
// frontier at most once, so its entries are distinct in (distance, node) and
// the pops come in the same order as from any heap holding the same entries.

// The distance's order as an unsigned number, and back.
uint64_t frontier_key(double distance) {
  return static_cast<uint64_t>(order_key(distance)) ^ (uint64_t{1} << 63);
}

double frontier_distance(uint64_t key) {
  const uint64_t bits = key ^ (uint64_t{1} << 63);
  return std::bit_cast<double>(bits ^ (static_cast<uint64_t>(std::bit_cast<int64_t>(bits) >> 63) >> 1));
}

// (key, node) as one unsigned number, in the order of before().
unsigned __int128 search_key(uint64_t key, uint32_t node) {
  return (static_cast<unsigned __int128>(key) << 64) | node;
}

// The entries are a window [head, end) of the scratch's frontier vector,
// which is kept as long as its capacity: an insertion moves whichever side
// of its place is shorter (the better entries up or the worse ones down,
// where there is room), and dropping a prefix only moves the head. The
// window's length is the frontier's length; it is full when it spans the
// whole vector.
struct Frontier {
  std::vector<GraphFrontierEntry>& slots;
  size_t head = 0;
  size_t end = 0;

  size_t size() const { return end - head; }
  bool empty() const { return end == head; }
  bool full() const { return size() == slots.size(); }
  // The i-th best entry, i < size().
  const GraphFrontierEntry& best(size_t i) const { return slots[end - 1 - i]; }

  // Where an entry goes: the number of entries worse than it, from the
  // head. The steps of the binary search are a coin toss to the branch
  // predictor, so they take no branch.
  size_t slot(const GraphFrontierEntry& e) const {
    const unsigned __int128 key = search_key(e.key, e.node);
    const GraphFrontierEntry* data = slots.data() + head;
    size_t lo = 0, n = size();
    while (n > 0) {
      const size_t half = n / 2;
      const GraphFrontierEntry& probe = data[lo + half];
      const size_t worse = 0 - static_cast<size_t>(key < search_key(probe.key, probe.node));
      lo += (half + 1) & worse;
      n = half + ((n - 2 * half - 1) & worse);
    }
    return lo;
  }

  // The window is not full (the caller made sure of it). Returns whether
  // the entry is the frontier's new best.
  bool insert(const GraphFrontierEntry& e) {
    const size_t worse = slot(e);
    const size_t better = size() - worse;
    GraphFrontierEntry* data = slots.data();
    const size_t at = head + worse;
    if (head == 0 || (end < slots.size() && better <= worse)) {
      std::memmove(data + at + 1, data + at, better * sizeof(GraphFrontierEntry));
      data[at] = e;
      ++end;
    } else {
      std::memmove(data + head - 1, data + head, worse * sizeof(GraphFrontierEntry));
      data[at - 1] = e;
      --head;
    }
    return better == 0;
  }

  GraphCandidate pop() {
    const GraphFrontierEntry best = slots[--end];
    return GraphCandidate{best.offset, best.node, frontier_distance(best.key)};
  }
};

template <class T>
Result<void, GraphSearchError> ensure_capacity(std::vector<T>& buffer, uint64_t count, const char* label) {
  if (buffer.capacity() >= count) return Ok{};
  try {
    buffer.reserve(static_cast<size_t>(count));
  } catch (const std::exception& e) {
    return Err(geometry(fill_template("{} allocation failed: {}", label, e.what())));
  }
  return Ok{};
}

// What one step reads of a node block: its code and factors when the node is
// scored, its degree and neighbour slots when it is expanded. A hint for
// bytes outside the node area is dropped. These helpers are always inlined:
// to the compiler a function whose only effect is a prefetch has no effect,
// and a call to it that was not inlined early is deleted as dead code.
[[gnu::always_inline]] inline void prefetch_score_row(const GraphNodeRegion& region, uint64_t offset) {
  const uint64_t bytes = region.geometry.code_bytes() + kFactorBytes;
  if (offset < region.node_area_len && bytes <= region.node_area_len - offset)
    prefetch_read_range(region.bytes.data() + offset, bytes);
}

[[gnu::always_inline]] inline void prefetch_adjacency(const GraphNodeRegion& region, uint64_t offset) {
  const uint64_t start = offset + region.geometry.code_bytes() + kFactorBytes;
  const uint64_t bytes = 4 + 4 * uint64_t{region.geometry.max_degree};
  if (start < region.node_area_len && bytes <= region.node_area_len - start)
    prefetch_read_range(region.bytes.data() + start, bytes);
}

// The unvisited neighbours of the node the next step most likely expands
// (the frontier's best now), found while this step's rows are on their way.
// When the guess holds, the next step takes its neighbours from this list
// instead of walking all its slots again: no stamp changes between the two
// (only an expansion stamps), so the slots unvisited now are the only ones
// that can be fresh then, in the same slot order.
struct LookAhead {
  uint32_t node = 0;
  uint32_t degree = 0;
  size_t count = 0;
  bool ready = false;
  uint32_t ids[256];
};
static_assert(sizeof(LookAhead::ids) / sizeof(LookAhead::ids[0]) > UINT8_MAX, "room for a degree of 255");

// Reads only bytes inside the node area and stamps below n (the caller made
// sure the stamps cover n); writes no stamp. A block whose degree exceeds R
// or whose slots name a node outside the graph leaves the list unready, so
// the next step takes the slot-by-slot walk and reports it.
[[gnu::always_inline]] inline void look_ahead(const GraphNodeRegion& region, const GraphFrontierEntry& next,
                                              const uint8_t* stamps, uint64_t n, uint8_t stamp, LookAhead& out) {
  out.ready = false;
  const uint64_t start = next.offset + region.geometry.code_bytes() + kFactorBytes;
  const uint64_t bytes = 4 + 4 * uint64_t{region.geometry.max_degree};
  if (n == 0 || next.offset >= region.node_area_len || start >= region.node_area_len ||
      bytes > region.node_area_len - start)
    return;
  const uint8_t* block = region.bytes.data() + start;
  const uint32_t degree = block[0];
  if (degree > region.geometry.max_degree) return;
  const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(n - 1, UINT32_MAX));
  uint32_t largest = 0;
  size_t count = 0;
  for (uint32_t slot = 0; slot < degree; ++slot) {
    const uint32_t u = load_u32(block + 4 + 4 * size_t{slot});
    largest = std::max(largest, u);
    out.ids[count] = u;
    count += stamps[std::min(u, last)] != stamp;
  }
  if (degree > 0 && largest > last) return;
  out.node = next.node;
  out.degree = degree;
  out.count = count;
  out.ready = true;
}

constexpr uint64_t kSpeculativeRowBytes = 128;

// Neighbours are scored four at a time; the score rows of the group this
// many hops ahead are asked for while the current group is scored.
constexpr size_t kPrefetchHopsAhead = 8;

// Called when the frontier is full. Once the pool holds ef entries, a
// frontier entry farther than the pool's worst can never be expanded (the
// search ends when such an entry comes up, and the pool's worst only gets
// closer), so dropping those entries changes nothing. Only when none can go
// (rows outside an allow-set filling the frontier) does it grow.
Result<void, GraphSearchError> make_frontier_room(Frontier& frontier,
                                                  const std::vector<GraphCandidate>& pool, uint64_t ef) {
  if (!pool.empty() && pool.size() >= ef) {
    // The entries farther than the pool's worst are a prefix of the sorted
    // frontier.
    const uint64_t worst = frontier_key(pool.front().distance);
    const GraphFrontierEntry* data = frontier.slots.data() + frontier.head;
    size_t lo = 0, n = frontier.size();
    while (n > 0) {
      const size_t half = n / 2;
      const bool farther = data[lo + half].key > worst;
      lo = farther ? lo + half + 1 : lo;
      n = farther ? n - half - 1 : half;
    }
    if (lo > 0) {
      frontier.head += lo;
      return Ok{};
    }
  }
  // A full window spans the whole vector, so the vector's copy keeps it.
  QE_TRY_VOID(ensure_capacity(frontier.slots, frontier.slots.capacity() * 2 + 4, "frontier"));
  frontier.slots.resize(frontier.slots.capacity());
  return Ok{};
}

struct SearchState {
  GraphSearchContext& context;
  const GraphSearchOptions& options;
  const ::Roaring* allow_set;
  const PreparedGraphQuery& query;
  uint64_t ef;
  GraphSearchCounters& counters;
  std::vector<uint32_t>* scored_rows;
  Frontier& frontier;
};

// Scores lanes [0, count) of one group of up to four and offers them to the
// pool and the frontier.
Result<void, GraphSearchError> gather_neighbor_lanes(SearchState& s, const GraphHop* lanes, size_t count) {
  const GraphNodeRegion& region = s.context.region;
  if (count == 0) return Err(geometry("empty gather group"));
  const uint64_t padded = region.geometry.padded_dims;
  const uint64_t code_bytes = (padded + 1) / 2;
  if (padded > kMaxGatherDimension)
    return Err(GraphSearchError::from_gather(GatherError::gather_dimension(padded)));
  if (region.geometry.code_bytes() != code_bytes)
    return Err(GraphSearchError::from_gather(GatherError::gather_width(code_bytes, region.geometry.code_bytes())));

  const uint8_t* codes[4];
  Bit4Factors factors[4];
  for (size_t j = 0; j < count; ++j) {
    uint64_t end = 0;
    if (__builtin_add_overflow(lanes[j].offset, code_bytes + kFactorBytes, &end))
      return Err(node_region(GraphNodeRegionError::arithmetic_overflow()));
    // A validated region has no block past the offset limit.
    if (end > region.node_area_len || lanes[j].offset >= kBlockOffsetLimit)
      return Err(node_region(GraphNodeRegionError::invalid_node(lanes[j].node, "validated score row is unavailable")));
    codes[j] = region.bytes.data() + lanes[j].offset;
    std::memcpy(&factors[j], codes[j] + code_bytes, kFactorBytes);
  }
  for (size_t j = count; j < 4; ++j) {
    codes[j] = codes[0];
    factors[j] = factors[0];
  }

  const QuantizedQuery& q = s.query.quantized;
  float ip[4];
  s.context.kernels->bit4_score_lanes(q.codes.data(), q.codes.size(), q.code_sum, codes, code_bytes, factors,
                                      q.scale, ip);
  if (__builtin_add_overflow(s.counters.scored_candidates, count, &s.counters.scored_candidates))
    return Err(geometry("candidate counter overflow"));

  std::vector<GraphCandidate>& pool = s.context.scratch->pool;
  Frontier& frontier = s.frontier;
  for (size_t j = 0; j < count; ++j) {
    const double norm = static_cast<double>(factors[j].f0) * static_cast<double>(factors[j].f1);
    double est = s.query.squared_norm + norm * norm - 2.0 * static_cast<double>(ip[j]);
    if (std::isnan(est) || est < 0.0) est = 0.0;
    const GraphCandidate c{lanes[j].offset, lanes[j].node, est};
    const bool allowed = s.allow_set == nullptr || s.allow_set->contains(c.node);
    if (s.scored_rows != nullptr) s.scored_rows->push_back(c.node);
    bool push_frontier = false;
    if (allowed) {
      if (pool.size() < s.ef) {
        pool.push_back(c);
        pool_sift_up(pool, pool.size() - 1);
        push_frontier = true;
      } else if (!pool.empty() && before(c, pool.front())) {
        pool.front() = c;
        pool_sift_down(pool, 0);
        push_frontier = true;
      } else if (s.ef == 0) {
        return Err(geometry("bounded pool capacity is zero"));
      }
    } else {
      push_frontier = pool.size() < s.ef || (!pool.empty() && pool.front().distance >= est);
    }
    bool best = false;
    if (push_frontier) {
      if (frontier.full()) QE_TRY_VOID(make_frontier_room(frontier, pool, s.ef));
      // The lane's offset was checked against the block offset limit above.
      best = frontier.insert(GraphFrontierEntry{frontier_key(est), c.node, static_cast<uint32_t>(c.offset)});
      if (__builtin_add_overflow(s.counters.frontier_pushes, 1, &s.counters.frontier_pushes))
        return Err(geometry("push counter overflow"));
    }
    s.counters.peak_candidates =
        std::max<uint64_t>({s.counters.peak_candidates, pool.size(), frontier.size()});
    // The frontier's best is the next node expanded: ask for its neighbour
    // slots while the rest of the group is offered.
    if (best && !s.options.disable_prefetch)
      prefetch_adjacency(region, c.offset);
  }
  return Ok{};
}

// Whether every one of the `degree` neighbour slots names a node below n.
bool slots_in_range(const uint8_t* slots, uint32_t degree, uint64_t n) {
  uint32_t largest = 0;
  for (uint32_t slot = 0; slot < degree; ++slot) largest = std::max(largest, load_u32(slots + 4 * size_t{slot}));
  return degree == 0 || largest < n;
}

// Counts a newly visited node against the cap and the budget. Returns true
// when the budget stops the search.
Result<bool, GraphSearchError> count_visit(GraphSearchCounters& counters, uint64_t cap, bool budget_mode,
                                           std::optional<uint64_t> budget) {
  counters.visited_nodes += 1;
  if (counters.visited_nodes > cap) return Err(GraphSearchError::visited_cap(counters.visited_nodes, cap));
  return budget_mode && counters.visited_nodes > budget.value_or(0);
}

Result<GraphBeamOutcome, GraphSearchError> stop_for_budget(const GraphNodeRegion& region,
                                                           const GraphSearchCounters& counters,
                                                           std::optional<uint64_t> budget) {
  QE_TRY(FilteredBudgetDisposition disposition,
         filtered_budget_disposition(region.geometry.logical_dims, region.geometry.padded_dims, counters, budget));
  return GraphBeamOutcome(std::move(disposition));
}

}  // namespace

Result<GraphSearchContext, GraphSearchError> load_cached_graph_entry(const GraphNodeRegion& region,
                                                                      std::span<const float> rescore_values,
                                                                      const EntrySeeds& seeds,
                                                                      GraphScratch& scratch) {
  const uint64_t n = region.node_count;
  const uint64_t d = region.geometry.logical_dims;
  if (rescore_values.size() != n * d)
    return Err(geometry(fill_template("rescore has {} values, expected {}", rescore_values.size(), n * d)));
  if (scratch.node_count != n || scratch.max_degree != region.geometry.max_degree)
    return Err(geometry(fill_template("scratch geometry nodes/degree {}/{}, graph {}/{}", scratch.node_count,
                                      scratch.max_degree, n, region.geometry.max_degree)));
  GraphSearchContext context;
  context.region = region;
  context.rescore_values = rescore_values;
  context.scratch = &scratch;
  context.kernels = &distance_kernels();
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t seed = seeds[i];
    auto block = view_node_block(region, seed);
    if (!block.ok()) return Err(node_region(block.error()));
    if ((block->flags & kNodeFlagEntrySeed) == 0)
      return Err(geometry(fill_template("cached entry row {} does not carry the persisted entry flag", seed)));
    if (seed >= n) return Err(node_region(GraphNodeRegionError::node_id_out_of_range(seed, region.node_count)));
    const uint64_t offset = uint64_t{seed} * region.geometry.stride;
    if (offset >= kBlockOffsetLimit) return Err(node_region(GraphNodeRegionError::arithmetic_overflow()));
    context.entry_lanes[i] = GraphEntryLane{offset, seed};
  }
  return context;
}

Result<FilteredBudgetDisposition, GraphSearchError> filtered_budget_disposition(uint32_t logical_dims,
                                                                                uint32_t padded_dims,
                                                                                GraphSearchCounters counters,
                                                                                std::optional<uint64_t> budget) {
  if (!budget) return Err(geometry("filtered budget disposition has no configured budget"));
  if (__builtin_mul_overflow(counters.scored_candidates, uint64_t{logical_dims}, &counters.dimensions_scored))
    return Err(geometry("dimension counter overflow"));
  const uint64_t row_bytes = (uint64_t{padded_dims} + 1) / 2 + kFactorBytes;
  if (__builtin_mul_overflow(counters.scored_candidates, row_bytes, &counters.bytes_scored))
    return Err(geometry("byte counter exceeds u64"));
  return FilteredBudgetDisposition{counters.visited_nodes, *budget, counters};
}

Result<GraphBeamOutcome, GraphSearchError> run_graph_beam_search(
    GraphSearchContext& context, const GraphSearchOptions& options, const ::Roaring* allow_set,
    bool budget_mode, std::optional<uint64_t> visit_budget, const GraphSearchInterruption* interruption,
    const ResolvedGraphWidth& width, const PreparedGraphQuery& query) {
  if (context.scratch == nullptr) return Err(geometry("checked-out scratch is absent"));
  GraphScratch& scratch = *context.scratch;
  const GraphNodeRegion& region = context.region;
  const uint64_t ef = width.ef;
  const uint64_t n = region.node_count;
  const uint64_t stride = region.geometry.stride;

  // 1. The fail-closed cap on visited nodes.
  uint64_t ef_r = 0;
  if (__builtin_mul_overflow(ef, uint64_t{region.geometry.max_degree}, &ef_r) || ef_r >= kVisitedCapLimit)
    return Err(geometry("visited cap overflow"));
  const uint64_t cap = 4 * ef_r;

  // 2. A fresh stamp; the stamps are cleared only when it wraps.
  GraphSearchCounters counters;
  const uint8_t old_stamp = scratch.visit_stamp;
  if (old_stamp == 255) {
    std::memset(scratch.visit_stamps.data(), 0, scratch.visit_stamps.size());
    scratch.visit_stamp = 1;
    counters.visited_set_cleared = true;
  } else {
    scratch.visit_stamp = static_cast<uint8_t>(old_stamp + 1);
  }
  const uint8_t stamp = scratch.visit_stamp;
  scratch.pool.clear();
  QE_TRY_VOID(ensure_capacity(scratch.pool, ef, "pool"));
  QE_TRY_VOID(ensure_capacity(scratch.frontier, ef, "frontier"));
  // The window starts in the middle, with room on both sides.
  scratch.frontier.resize(scratch.frontier.capacity());
  Frontier frontier{scratch.frontier, scratch.frontier.size() / 2, scratch.frontier.size() / 2};
  GraphSearchCandidates out;
  if (options.collect_scored_rows) {
    out.scored_rows.emplace();
    QE_TRY_VOID(ensure_capacity(*out.scored_rows, ef, "scored-row"));
  }

  // 3. Counters.
  counters.requested_width = ef;
  counters.qos_class = width.qos_class;
  counters.relative_priority = width.relative_priority;
  counters.traversal_tag = options.traversal_tag;

  SearchState s{context,  options,  allow_set, query, ef, counters, out.scored_rows ? &*out.scored_rows : nullptr,
                frontier};

  // 4-6. Seeds: a repeated seed is scored once.
  if (!options.disable_prefetch)
    for (const GraphEntryLane& lane : context.entry_lanes) prefetch_score_row(region, lane.offset);
  GraphHop group[4];
  size_t group_size = 0;
  for (const GraphEntryLane& lane : context.entry_lanes) {
    if (lane.node >= scratch.visit_stamps.size())
      return Err(geometry(fill_template("row id {} is unavailable", lane.node)));
    if (scratch.visit_stamps[lane.node] == stamp) continue;
    scratch.visit_stamps[lane.node] = stamp;
    QE_TRY(bool stop, count_visit(counters, cap, budget_mode, visit_budget));
    if (stop) return stop_for_budget(region, counters, visit_budget);
    group[group_size++] = GraphHop{lane.offset, lane.node};
  }
  QE_TRY_VOID(gather_neighbor_lanes(s, group, group_size));

  // 7. Expansion steps.
  std::vector<GraphHop>& hops = scratch.hop_candidates;
  // An expansion whose slots all name nodes of the graph, and whose degree
  // cannot take the visits past the cap or the budget, has no failure or
  // stop to report between its slots: its unvisited neighbours are then
  // collected without a branch per slot (the visited test is a coin toss to
  // the branch predictor). Other expansions take the slot-by-slot walk.
  uint64_t last_offset = 0;
  const bool offsets_fit =
      n == 0 || (!__builtin_mul_overflow(n - 1, stride, &last_offset) && last_offset < kBlockOffsetLimit);
  const bool stamps_cover = scratch.visit_stamps.size() >= n;
  const uint64_t visit_limit = budget_mode ? std::min(cap, visit_budget.value_or(0)) : cap;
  // A wide score row (many cache lines) makes the guess's hints cost more
  // than they save: the next node's rows are asked for ahead only for
  // narrow rows.
  const bool speculate = region.geometry.code_bytes() + kFactorBytes <= kSpeculativeRowBytes;
  GraphHop unvisited[256];
  static_assert(sizeof(unvisited) / sizeof(unvisited[0]) > UINT8_MAX, "room for a degree of 255");
  LookAhead ahead;
  for (;;) {
    if (interruption != nullptr) QE_TRY_VOID(poll_graph_search_interruption(interruption));
    if (frontier.empty()) break;
    const GraphCandidate next = frontier.pop();
    if (!scratch.pool.empty() && scratch.pool.size() >= ef &&
        order_key(next.distance) > order_key(scratch.pool.front().distance))
      break;
    // The next node expanded is the frontier's best unless this step finds a
    // better one: the best three have their neighbour slots asked for.
    if (!options.disable_prefetch)
      for (size_t i = 0; i < std::min<size_t>(3, frontier.size()); ++i)
        prefetch_adjacency(region, frontier.best(i).offset);
    counters.expansions += 1;
    auto adjacency = view_node_adjacency(region, next.offset, next.node);
    if (!adjacency.ok()) return Err(node_region(adjacency.error()));
    hops.clear();
    const uint32_t degree = adjacency->degree;
    // The validator keeps degrees within R; a region changed since then
    // must not make the slot reads leave the block.
    if (degree > region.geometry.max_degree || degree > hops.capacity())
      return Err(node_region(GraphNodeRegionError::invalid_node(next.node, "validated adjacency is unavailable")));
    const uint8_t* slots = adjacency->slots.data();
    const GraphHop* found = hops.data();
    size_t found_count = 0;
    // A right guess already checked the slots' range.
    const bool guessed = ahead.ready && ahead.node == next.node && ahead.degree == degree;
    if (offsets_fit && stamps_cover && counters.visited_nodes <= visit_limit &&
        degree <= visit_limit - counters.visited_nodes && (guessed || slots_in_range(slots, degree, n))) {
      uint8_t* stamps = scratch.visit_stamps.data();
      if (guessed) {
        for (size_t i = 0; i < ahead.count; ++i) {
          const uint32_t u = ahead.ids[i];
          const bool fresh = stamps[u] != stamp;
          stamps[u] = stamp;
          unvisited[found_count] = GraphHop{uint64_t{u} * stride, u};
          found_count += fresh;
        }
      } else {
        for (uint32_t slot = 0; slot < degree; ++slot) {
          const uint32_t u = load_u32(slots + 4 * size_t{slot});
          const bool fresh = stamps[u] != stamp;
          stamps[u] = stamp;
          unvisited[found_count] = GraphHop{uint64_t{u} * stride, u};
          found_count += fresh;
        }
      }
      counters.visited_nodes += found_count;
      found = unvisited;
      // A right guess had these rows asked for a step ago.
      if (!options.disable_prefetch && !(guessed && speculate))
        for (size_t h = 0; h < std::min(found_count, kPrefetchHopsAhead); ++h)
          prefetch_score_row(region, unvisited[h].offset);
    } else {
      for (uint32_t slot = 0; slot < degree; ++slot) {
        const uint32_t u = adjacency->slot(slot);
        if (u >= n) return Err(node_region(GraphNodeRegionError::node_id_out_of_range(u, region.node_count)));
        const uint64_t offset = uint64_t{u} * stride;
        if (offset >= kBlockOffsetLimit) return Err(node_region(GraphNodeRegionError::arithmetic_overflow()));
        if (u >= scratch.visit_stamps.size()) return Err(geometry(fill_template("row id {} is unavailable", u)));
        if (scratch.visit_stamps[u] == stamp) continue;
        scratch.visit_stamps[u] = stamp;
        QE_TRY(bool stop, count_visit(counters, cap, budget_mode, visit_budget));
        if (stop) return stop_for_budget(region, counters, visit_budget);
        if (!options.disable_prefetch && hops.size() < kPrefetchHopsAhead) prefetch_score_row(region, offset);
        hops.push_back(GraphHop{offset, u});
      }
      found = hops.data();
      found_count = hops.size();
    }
    ahead.ready = false;
    if (offsets_fit && stamps_cover && !frontier.empty()) {
      look_ahead(region, frontier.best(0), scratch.visit_stamps.data(), n, stamp, ahead);
      if (ahead.ready && speculate && !options.disable_prefetch)
        for (size_t h = 0; h < std::min(ahead.count, kPrefetchHopsAhead); ++h)
          prefetch_score_row(region, uint64_t{ahead.ids[h]} * stride);
    }
    for (size_t at = 0; at < found_count; at += 4) {
      if (!options.disable_prefetch)
        for (size_t h = at + kPrefetchHopsAhead; h < std::min(found_count, at + kPrefetchHopsAhead + 4); ++h)
          prefetch_score_row(region, found[h].offset);
      if (interruption != nullptr) QE_TRY_VOID(poll_graph_search_interruption(interruption));
      QE_TRY_VOID(gather_neighbor_lanes(s, found + at, std::min<size_t>(4, found_count - at)));
    }
  }

  // 8. The pool stays in the scratch.
  out.counters = counters;
  return GraphBeamOutcome(std::move(out));
}

}  // namespace qe
