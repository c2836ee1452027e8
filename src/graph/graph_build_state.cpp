/*
 * Prepares a graph build and then inserts rows one at a time. Initialisation reserves memory,
 * picks entry seeds by exact distances over a sample and sizes the working lists; insert_graph_row
 * depends on those capacities, so it needs a state made that way. An insertion searches the rows
 * already marked as inserted using Bit4 scores, then passes the rows it found to pruning, which
 * works from the exact vectors. The visit stamps and inserted marks in the state decide which rows
 * a search may enter.
 */
#include "graph/graph_build_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "quant/int8.h"
#include "quant/splitmix64.h"
#include "sys/prefetch.h"

namespace qe {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// The min-heap order of the frontier: its top is the smallest (score, node).
bool frontier_after(const ScoredCandidate& a, const ScoredCandidate& b) { return candidate_ascending_less(b, a); }

// Returns a view into rows.values, not a copy. With 8 dimensions, row 3 covers values 24 to 31;
// the checks keep the multiplication and the end of the range in bounds.
Result<std::span<const float>, GraphBuildError> exact_row_of(const ExactRows& rows, uint32_t v) {
  uint64_t start = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(uint64_t{v}, uint64_t{rows.dims}, &start))
    return Err(GraphBuildError::geometry("f32 row offset overflow"));
  if (__builtin_add_overflow(start, uint64_t{rows.dims}, &end)) return Err(GraphBuildError::geometry("f32 row end overflow"));
  if (end > rows.values.size()) return Err(GraphBuildError::geometry("f32 row " + num(v) + " is outside validated rescore"));
  return rows.values.subspan(static_cast<size_t>(start), rows.dims);
}

// Visits u: false when it was visited in this search already.
inline bool visit(GraphBuildState& s, uint32_t u) {
  // A stamp left by an earlier search differs from the current epoch and so counts as unvisited,
  // which spares clearing n stamps for each inserted row.
  if (s.visited[u] == s.visit_epoch) return false;
  s.visited[u] = s.visit_epoch;
  return true;
}

template <class T>
Result<void, GraphBuildError> reserve_exact(std::vector<T>& v, uint64_t count, const char* name) {
  // `count` is added to the current size; the callers here pass empty vectors, so it equals the
  // total room.
  QE_TRY(uint64_t bytes, grow_graph_vector(v, count, name));
  (void)bytes;
  return Ok{};
}

}  // namespace

Result<uint64_t, GraphBuildError> graph_build_working_bytes(uint32_t n, const GraphBuildRequest& request) {
  const uint64_t l = request.construction_width;
  const uint64_t r = request.max_degree;
  // For L = 100 and R = 64, 88 * 164 = 14432 is below the floor, so 16000 is used. With n = 1000
  // the total is 16000 + 266000 + 16 + 16000 = 298016 bytes.
  const uint64_t lists = std::max<uint64_t>(88 * (l + r), 16000);
  // n < 2^32 and R < 2^8: no overflow below.
  return lists + (4 * r + 10) * n + 16 + 16 * uint64_t{n};
}

std::vector<uint32_t> shuffled_build_order(uint32_t n, uint64_t seed) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  SplitMix64 rng(seed);
  // Each step settles position i - 1 with a row drawn from positions 0 to i - 1. One draw is taken
  // per step; changing their number or order would give a different order for the same seed, which
  // a resumed build has to reproduce. For n below 2 nothing is drawn.
  for (uint64_t i = n; i >= 2; --i) {
    const uint64_t j = rng.next() % i;
    std::swap(order[static_cast<size_t>(i - 1)], order[static_cast<size_t>(j)]);
  }
  return order;
}

Result<GraphBuildState, GraphBuildError> initialise_graph_build_state(const GraphBuildInputs& inputs,
                                                                      const GraphBuildRequest& request,
                                                                      std::shared_ptr<MemoryAccountant> accountant,
                                                                      std::optional<BuildAdjacency> restored) {
  const uint32_t n = inputs.exact.node_count;
  const uint32_t d = inputs.exact.dims;
  // 1. Working memory.
  auto reservation = new_memory_reservation(std::move(accountant), MemoryComponent::Temporary);
  if (!reservation.ok()) return Err(GraphBuildError::memory_accounting(reservation.error()));
  // The bytes are claimed from the accountant before the large vectors are allocated, so a refusal
  // ends the build early.
  QE_TRY(uint64_t working, graph_build_working_bytes(n, request));
  auto grown = reservation->resize(working);
  if (!grown.ok()) return Err(GraphBuildError::memory_accounting(grown.error()));
  // The reservation moves into the state and is held for as long as the state lives.
  GraphBuildState s(std::move(reservation).value());

  // 2. Build order.
  try {
    s.order = shuffled_build_order(n, request.seed);
  } catch (const std::bad_alloc&) {
    return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed("build order", uint64_t{n} * 4)));
  }

  // 3. Medoid of the sample: the lowest summed exact distance to the sample.
  const uint32_t m = std::min(n, kMedoidSampleLimit);
  // Only n = 0 gets here; the code below needs at least one row for medoid.front().
  if (m == 0) return Err(GraphBuildError::geometry("medoid sample contains no rows"));
  // This is a view of the first m shuffled rows, not a copy. It must not be read once
  // move_entries_to_front has rewritten s.order.
  const std::span<const uint32_t> sample(s.order.data(), m);
  std::vector<ScoredCandidate> medoid;
  QE_TRY_VOID(reserve_exact(medoid, m, "medoid"));
  {
    std::vector<double> distances(m);
    for (uint32_t i = 0; i < m; ++i) {
      // Compares a sample row with the whole sample, itself included, so a full sample of 1000
      // rows costs 1,000,000 distances.
      exact_squared_distances_to_rows(inputs.exact, sample[i], sample, distances);
      double sum = 0.0;
      for (double value : distances) sum += value;
      QE_TRY_VOID(push_fixed(medoid, ScoredCandidate{sum, sample[i]}, "medoid"));
    }
  }
  // Only the first entry is used afterwards. Equal sums are settled by the lower node id, which
  // keeps the medoid independent of the sample's order.
  heap_sort_candidates(medoid, CandidateOrder::Ascending);

  // 4. Entry seeds: farthest first from the seeds so far, ties to the lower id.
  QE_TRY_VOID(reserve_exact(s.entries, kMaxEntrySeeds, "entry"));
  s.entries.push_back(medoid.front().node);
  const uint32_t wanted = std::min(n, kMaxEntrySeeds);
  // Three rows yield three seeds. The sample holds distinct ids and rows already chosen are
  // skipped, so a seed is not repeated.
  while (s.entries.size() < wanted) {
    bool found = false;
    uint32_t best_row = 0;
    double best = 0.0;
    for (uint32_t q : sample) {
      if (std::find(s.entries.begin(), s.entries.end(), q) != s.entries.end()) continue;
      double nearest = std::numeric_limits<double>::infinity();
      for (uint32_t e : s.entries) {
        QE_TRY(double distance, exact_squared_distance_between_rows(inputs.exact.values, d, q, e));
        if (distance < nearest) nearest = distance;  // NaN is ignored
      }
      // `found` lets the first row through even when its nearest distance is 0, as for a duplicate
      // of a seed, which would not beat the initial best of 0. If rows 7 and 3 tie at 9, row 3
      // wins.
      if (!found || nearest > best || (nearest == best && q < best_row)) {
        found = true;
        best = nearest;
        best_row = q;
      }
    }
    if (!found) break;
    s.entries.push_back(best_row);
  }

  // 5. Seeds first.
  move_entries_to_front(s.order, s.entries);

  // 6. Marks, stamps, adjacency and the insertion's lists.
  try {
    // Zero stamps mean unvisited: insert_graph_row raises the epoch from 0 to 1 before its first
    // search.
    s.inserted.assign(n, 0);
    s.visited.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return Err(GraphBuildError::memory_accounting(StoreError::allocation_failed("visited", uint64_t{n} * 4)));
  }
  // Only the adjacency is taken over; the inserted marks start at zero in both cases, and a search
  // passes over rows whose mark is zero.
  if (restored) {
    s.adjacency = std::move(*restored);
  } else {
    QE_TRY(s.adjacency, allocate_build_adjacency(n, request.max_degree));
  }
  const uint64_t l = request.construction_width;
  const uint64_t r = request.max_degree;
  // The extra slot is for push_bounded_result, which inserts before it drops the worst entry.
  QE_TRY_VOID(reserve_exact(s.result, l + 1, "result"));
  // A search visits a row at most once and so pushes it at most once; n slots are therefore
  // enough.
  QE_TRY_VOID(reserve_exact(s.frontier, n, "frontier"));
  QE_TRY_VOID(reserve_exact(s.candidates, l + r, "candidate id"));
  QE_TRY_VOID(reserve_exact(s.pending, r, "candidate id"));
  QE_TRY_VOID(reserve_exact(s.prune.kept, l + r + 1, "prune"));
  QE_TRY_VOID(reserve_exact(s.prune.others, l + r + 1, "prune"));
  QE_TRY_VOID(reserve_exact(s.prune.values, l + r + 1, "distance"));
  QE_TRY_VOID(reserve_exact(s.prune.distances, l + r + 1, "distance"));
  QE_TRY_VOID(reserve_exact(s.prune.reciprocal, r + 1, "reciprocal"));
  return s;
}

Result<void, GraphBuildError> insert_graph_row(GraphBuildState& s, const GraphBuildInputs& inputs,
                                               const GraphBuildRequest& request, uint32_t v, float alpha,
                                               uint64_t phase_seed) {
  const uint32_t n = inputs.exact.node_count;
  const uint64_t l = request.construction_width;
  if (v >= n) return Err(GraphBuildError::node_outside_rows(v, n));

  // 1-2. The row, its squared norm and its stochastic query.
  QE_TRY(std::span<const float> row, exact_row_of(inputs.exact, v));
  double x = 0.0;
  for (float value : row) x += static_cast<double>(value) * static_cast<double>(value);
  // XOR with v gives each row of a phase its own seed, while the same phase and row repeat the
  // same rounding.
  auto quantized = quantize_query_int8_stochastic(row, phase_seed ^ v);
  if (!quantized.ok()) return Err(GraphBuildError::bit4_score(quantized.error()));
  const PreparedBit4Query query = prepare_bit4_query(std::move(quantized).value());

  // 3. A new visit epoch; stamps are cleared only when it wraps.
  if (s.visit_epoch == std::numeric_limits<uint32_t>::max()) {
    // Without the clearing, stamps from long-past searches would match the reused epoch numbers
    // and hide rows. Restarting at 1 keeps 0 free for unvisited.
    std::fill(s.visited.begin(), s.visited.end(), 0);
    s.visit_epoch = 1;
  } else {
    ++s.visit_epoch;
  }

  // 4. Start points: the inserted entry seeds, else the lowest inserted row.
  s.result.clear();
  s.frontier.clear();
  // A scored row enters both lists. The result list may drop it again while the frontier keeps it;
  // the cutoff in the search loop deals with such leftovers. push_heap expects the new element at
  // the back, where push_fixed puts it.
  const auto add = [&](const ScoredCandidate& c) -> Result<void, GraphBuildError> {
    QE_TRY_VOID(push_bounded_result(s.result, c, l));
    QE_TRY_VOID(push_fixed(s.frontier, c, "frontier"));
    std::push_heap(s.frontier.begin(), s.frontier.end(), frontier_after);
    return Ok{};
  };
  for (uint32_t e : s.entries) {
    if (e >= n) return Err(GraphBuildError::node_outside_rows(e, n));
    // visit comes last because it leaves a stamp; a row rejected by the earlier tests stays
    // unmarked.
    if (e == v || !s.inserted[e] || !visit(s, e)) continue;
    QE_TRY(ScoredCandidate c, bit4_score_of_node(inputs.bit4, query, e, x));
    QE_TRY_VOID(add(c));
  }
  if (s.frontier.empty()) {
    // When no row is marked yet, as for the first insertion, the frontier stays empty and the
    // search loop does not run.
    const auto first = std::find(s.inserted.begin(), s.inserted.end(), uint8_t{1});
    if (first != s.inserted.end()) {
      const uint64_t u64 = static_cast<uint64_t>(first - s.inserted.begin());
      if (u64 > std::numeric_limits<uint32_t>::max()) return Err(GraphBuildError::geometry("inserted start exceeds u32"));
      const auto u = static_cast<uint32_t>(u64);
      visit(s, u);
      QE_TRY(ScoredCandidate c, bit4_score_of_node(inputs.bit4, query, u, x));
      QE_TRY_VOID(add(c));
    }
  }

  // 5. Greedy search: expand the closest unexpanded entry until the result
  // list is full and the closest left is worse than its worst.
  while (!s.frontier.empty()) {
    std::pop_heap(s.frontier.begin(), s.frontier.end(), frontier_after);
    const ScoredCandidate c = s.frontier.back();
    s.frontier.pop_back();
    // The heap yields the closest entry, so the others left are no closer. The test is strict:
    // with L = 2 and results 1 and 4, a popped score of 4 is still expanded, while 5 ends the
    // search.
    if (s.result.size() >= l && c.score > s.result.back().score) break;
    // The closest entry left is most often the next one expanded: its
    // neighbour row is fetched while this one is scored.
    if (!s.frontier.empty() &&
        (uint64_t{s.frontier.front().node} + 1) * s.adjacency.max_degree <= s.adjacency.slots.size()) {
      // The fetch is only a hint and changes no result; the bound test before it keeps the pointer
      // inside the slots.
      prefetch_read_range(s.adjacency.slots.data() + uint64_t{s.frontier.front().node} * s.adjacency.max_degree,
                          s.adjacency.max_degree * sizeof(uint32_t));
    }
    QE_TRY(std::span<const uint32_t> neighbours, view_adjacency_row(s.adjacency, c.node));
    // First the neighbours to score (visiting them, as scoring in the same
    // order would), with their codes and factors prefetched; then the scores.
    // Visiting ahead changes nothing: every such neighbour is visited either way.
    s.pending.clear();
    // A bad id is held back until the neighbours listed before it are scored, so an error in
    // scoring one of those is reported first.
    std::optional<uint32_t> outside;
    for (uint32_t u : neighbours) {
      if (u >= n) {
        outside = u;
        break;
      }
      if (u == v || !s.inserted[u] || !visit(s, u)) continue;
      s.pending.push_back(u);
      const uint64_t at = uint64_t{u} * inputs.bit4.stride;
      if (at < inputs.bit4.codes.size()) __builtin_prefetch(inputs.bit4.codes.data() + at);
      if (u < inputs.bit4.factors.size()) __builtin_prefetch(inputs.bit4.factors.data() + u);
    }
    for (uint32_t u : s.pending) {
      QE_TRY(ScoredCandidate t, bit4_score_of_node(inputs.bit4, query, u, x));
      // The worst score is read anew each time because add can lower it. With L = 2 and results 1
      // and 4, a 4 is turned away, but a 3 enters and the next neighbour must beat 3.
      if (s.result.size() >= l && !(t.score < s.result.back().score)) continue;
      QE_TRY_VOID(add(t));
    }
    if (outside) return Err(GraphBuildError::node_outside_rows(*outside, n));
  }

  // 6. Candidates: the result ids, then v's current neighbours.
  QE_TRY(std::span<const uint32_t> current, view_adjacency_row(s.adjacency, v));
  s.candidates.clear();
  // Checked up front so that the appends below stay within the reserved room.
  if (s.result.size() + current.size() > s.candidates.capacity())
    return Err(GraphBuildError::geometry("candidate id fixed capacity exhausted"));
  for (const ScoredCandidate& c : s.result) s.candidates.push_back(c.node);
  // An id can be both a search result and a current neighbour; the list is not deduplicated here.
  s.candidates.insert(s.candidates.end(), current.begin(), current.end());

  // 7-10. Prune, store, mark, reciprocal edges.
  QE_TRY(std::vector<uint32_t> pruned,
         robust_prune_neighbors(inputs.exact, v, s.candidates, alpha, request.target_degree, s.prune));
  QE_TRY_VOID(check_node_degree(s.adjacency, v, pruned));
  // From here on later searches may start from v or pass through it.
  s.inserted[v] = 1;
  QE_TRY_VOID(add_reciprocal_edges(inputs.exact, s.adjacency, v, pruned, request.target_degree, request.max_degree,
                                   alpha, s.prune));
  return Ok{};
}

}  // namespace qe
