/*
 * Tests the beam search over graph regions, either through the whole segment search or directly on
 * a copied region that a test may damage. A second search written with ordered sets serves as the
 * model: the pool, expansions, visits, scores and frontier pushes must agree with it, with and
 * without an allow-set or a visit budget. Small hand-made graphs cover corrupt blocks, caps,
 * cancellation and the reuse of visit stamps. The scratch lives on between runs, so a pool has to
 * be read before the next search replaces it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "graph_search_support.h"

namespace qe {
namespace {

using namespace graph_search_testing;
using graph_testing::ScratchDirectory;

// Short form for the flag lists of the hand-made graphs below.
constexpr uint8_t S = kNodeFlagEntrySeed;

// Everything a search needs, over a region whose bytes the test may alter.
struct DirectSearch {
  // Kept here because every run reads the rows for rescoring from it.
  std::shared_ptr<SealedSegment> segment;
  Bytes bytes;  // a copy of the segment's graph region
  // Its bytes view points into the bytes member above. A copied DirectSearch would therefore still
  // look at the buffer of the one it was copied from.
  GraphNodeRegion region;
  GraphScratch scratch;
  EntrySeeds seeds{};

  // Takes the region and the seeds from the segment's search cache, then turns the region to a
  // private copy of the bytes. Changes made by a test reach the search without touching the
  // segment or its cache.
  static DirectSearch of(std::shared_ptr<SealedSegment> segment, uint64_t width) {
    DirectSearch s;
    s.segment = std::move(segment);
    const auto& cache = graph_search_cache_of(*s.segment);
    auto cached = get_or_build_graph_search_cache(*cache, *s.segment, nullptr).value();
    s.bytes.assign(cached.region.bytes.begin(), cached.region.bytes.end());
    s.region = cached.region;
    s.region.bytes = ByteView(s.bytes);
    // The scratch is sized for this width, but run() may be given a larger ef, in which case the
    // buffers have to grow.
    s.scratch = new_graph_scratch(s.region.node_count, s.region.geometry.max_degree, width).value();
    s.seeds = *cache->entry_seeds;
    return s;
  }

  // Node `node`'s neighbour slot `slot`, in the copied bytes.
  void set_slot(uint32_t node, uint32_t slot, uint32_t value) {
    const GraphNodeGeometry& g = region.geometry;
    // The slots start 16 bytes after the codes and take four bytes each, so slot 1 of node 4 is at
    // 4 * stride + code_bytes + 20. Neither node nor slot is checked here, and memcpy works at any
    // alignment.
    std::memcpy(bytes.data() + size_t{node} * g.stride + g.code_bytes() + 16 + 4 * size_t{slot}, &value, 4);
  }

  // Runs the beam search alone, without the rescoring that search_segment adds. Errors from
  // loading the graph or preparing the query are returned as they are. The result is either a
  // candidate set or, in budget mode, a note that the budget ran out.
  Result<GraphBeamOutcome, GraphSearchError> run(std::span<const float> query, uint64_t ef,
                                                 const ::Roaring* allow = nullptr, bool budget_mode = false,
                                                 std::optional<uint64_t> budget = std::nullopt,
                                                 const GraphSearchInterruption* interruption = nullptr) {
    QE_TRY(GraphSearchContext context, load_cached_graph_entry(region, rescore_rows(*segment), seeds, scratch));
    GraphSearchOptions options = options_for(query, 1, ef);
    // Needed by the test that counts scored_rows on the outcome.
    options.collect_scored_rows = true;
    QE_TRY(PreparedGraphQuery q, prepare_graph_query(query, region.geometry.padded_dims, 3));
    return run_graph_beam_search(context, options, allow, budget_mode, budget, interruption,
                                 ResolvedGraphWidth{ef, 5, 0}, q);
  }

  // Nodes in the pool after the latest run. A set drops the order, so comparisons are about
  // membership only.
  std::set<uint32_t> pool_nodes() const {
    std::set<uint32_t> out;
    for (const GraphCandidate& c : scratch.pool) out.insert(c.node);
    return out;
  }
};

// Seeds 0..3 lead only to 4; 4 leads to 5, 5 to 6, 6 to 7.
std::shared_ptr<SealedSegment> chain_segment(const ScratchDirectory& dir) {
  // One neighbour list per node, then one flag per node, then a maximum degree of 2. Each
  // expansion along the chain reveals at most one new node, so a full search visits 4 seeds and 4
  // more nodes, 8 in all.
  return refinement_testing::segment_with_graph(dir, 1, graph_testing::clustered_vectors(8, 8, 2, 5), 8,
                                                {{4}, {4}, {4}, {4}, {5}, {6}, {7}, {}},
                                                {S, S, S, S, 0, 0, 0, 0}, 2);
}

// Searches a built graph for the 10 nearest rows with ef 64 and compares them with an exact
// ordering. Besides recall, it checks how the counters relate to one another.
TEST(GraphBeamSearch, FindsTheNearestRowsOfABuiltGraph) {
  ScratchDirectory dir;
  const uint32_t n = 600, d = 16;
  const std::vector<float> all = graph_testing::clustered_vectors(n + 20, d, 12, 11);
  const std::vector<float> rows(all.begin(), all.begin() + size_t{n} * d);
  auto segment = refinement_testing::built_graph_segment(dir, 1, rows, d, 16, 12);
  ASSERT_NE(segment, nullptr);
  double found = 0;
  for (uint32_t q = 0; q < 20; ++q) {
    const std::span<const float> query(all.data() + size_t{n + q} * d, d);
    auto outcome = search_segment(*segment, options_for(query, 10, 64));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    const auto& result = std::get<RescoredGraphResult>(*outcome);
    ASSERT_EQ(result.rows.size(), 10u);
    EXPECT_TRUE(std::is_sorted(result.rows.begin(), result.rows.end(),
                               [](const auto& a, const auto& b) { return a.distance < b.distance; }));
    const auto truth = exact_order(rows, d, query);
    // Counts how many returned rows are among the exact first ten, in any order.
    for (const auto& r : result.rows) found += std::count(truth.begin(), truth.begin() + 10, r.row);
    EXPECT_EQ(result.counters.requested_width, 64u);
    EXPECT_EQ(result.counters.rescored_candidates, 10u);
    // Each scored candidate costs d dimensions and each of the 10 rescored rows costs d again.
    // With 100 scored candidates that would be 110 * 16 = 1760.
    EXPECT_EQ(result.counters.dimensions_scored, (result.counters.scored_candidates + 10) * d);
    EXPECT_GE(result.counters.visited_nodes, result.counters.scored_candidates);
    EXPECT_EQ(result.counters.traversal_tag, 2);
    EXPECT_EQ(result.counters.qos_class, 5);  // unspecified on Linux
  }
  // 20 queries with 10 rows each give 200 possible hits, of which at least 90 percent must be
  // found.
  EXPECT_GE(found / 200, 0.9);
}

// The search as plainly stated: sorted containers, no heaps, no frontier
// trimming. The pool, the expansions and the visits must come out the same.
// With a visit budget, a step's new neighbours are all visited before any
// is scored, and the visit past the budget stops the search there. A row
// outside the allow-set never enters the pool and enters the frontier while
// the pool has room or is no closer than the pool's worst.
struct ReferenceOutcome {
  std::set<uint32_t> pool;
  uint64_t expansions = 0;
  // Includes the visit that broke the budget: a search stopped by a budget of 5 reports 6.
  uint64_t visited = 0;
  uint64_t scored = 0;
  uint64_t pushes = 0;  // entries put in the frontier
  bool stopped = false;  // by the budget
};

// Keeps pool and frontier as ordered sets, so the nearest entry is at the front and the worst at
// the back. It knows no fail-closed cap, so callers compare against that themselves.
ReferenceOutcome reference_search(const GraphNodeRegion& region, const EntrySeeds& seeds,
                                  const PreparedGraphQuery& query, uint64_t ef,
                                  std::optional<uint64_t> budget = std::nullopt,
                                  const ::Roaring* allow = nullptr) {
  const KernelTable& kernels = distance_kernels();
  const uint32_t c = region.geometry.code_bytes();
  const auto estimate = [&](uint32_t node) {
    const NodeBlockView block = view_node_block(region, node).value();
    // The kernel scores four rows at a time. The same row fills all four lanes and the first
    // result is used.
    const uint8_t* codes[4] = {block.code.data(), block.code.data(), block.code.data(), block.code.data()};
    const Bit4Factors f{block.factors[0], block.factors[1], block.factors[2]};
    const Bit4Factors factors[4] = {f, f, f, f};
    float ip[4];
    kernels.bit4_score_lanes(query.quantized.codes.data(), query.quantized.codes.size(), query.quantized.code_sum,
                             codes, c, factors, query.quantized.scale, ip);
    const double norm = double{f.f0} * f.f1;
    // The squared distance from two norms and an inner product. With squared query norm 4, row
    // norm 3 and product 5 it is 4 + 9 - 10 = 3.
    const double est = query.squared_norm + norm * norm - 2.0 * ip[0];
    // The estimated product can be too large and push the result below zero: with 7 in place of 5
    // it would be -1. Such values and NaN become 0, which also keeps the ordering of the sets
    // valid.
    return std::isnan(est) || est < 0 ? 0.0 : est;
  };
  using Entry = std::pair<double, uint32_t>;
  // Entries order by distance and then by node id, so ties go to the lower id in both sets.
  std::set<Entry> pool, frontier;
  std::set<uint32_t> visited;
  ReferenceOutcome out;
  // Scores a node and decides where it goes. scored counts every call, pushes only the nodes that
  // reach the frontier.
  const auto offer = [&](uint32_t node) {
    ++out.scored;
    const Entry e{estimate(node), node};
    if (allow != nullptr && !allow->contains(node)) {
      // Compares distances only and lets equality through, while an allowed row has to beat the
      // worst entry as a pair of distance and id.
      if (pool.size() < ef || (!pool.empty() && pool.rbegin()->first >= e.first)) {
        frontier.insert(e);
        ++out.pushes;
      }
      return;
    }
    if (pool.size() < ef) {
      pool.insert(e);
    } else if (e < *pool.rbegin()) {
      // The worst entry leaves before the new one enters, so the pool never holds more than ef
      // entries.
      pool.erase(std::prev(pool.end()));
      pool.insert(e);
    } else {
      // A row that is no better than a full pool is dropped altogether and its neighbours are not
      // explored from here.
      return;
    }
    frontier.insert(e);
    ++out.pushes;
  };
  // Visits the new nodes of `nodes`; false when the budget stops the search.
  std::vector<uint32_t> fresh;
  // Marks a whole group of nodes before any is scored. When it returns false the nodes already in
  // fresh are left unscored, which is why callers offer them only on true.
  const auto visit = [&](auto nodes) {
    fresh.clear();
    for (uint32_t node : nodes) {
      // Skips neighbours reached before, and also seeds that repeat, as they do in a graph of one
      // node.
      if (!visited.insert(node).second) continue;
      // Tested after the insert, so a budget of 5 stops at the sixth new node and a budget of 0 at
      // the first.
      if (budget && visited.size() > *budget) return false;
      fresh.push_back(node);
    }
    return true;
  };
  bool going = visit(seeds);
  if (going)
    for (uint32_t node : fresh) offer(node);
  while (going && !frontier.empty()) {
    const Entry next = *frontier.begin();
    frontier.erase(frontier.begin());
    // With a full pool, nothing farther than its worst entry can improve it. The comparison is
    // strict, so an entry at equal distance is still expanded. This exit leaves going true and
    // does not count as a budget stop.
    if (pool.size() >= ef && next.first > pool.rbegin()->first) break;
    // Counted before the neighbours are visited, so an expansion that breaks the budget is
    // included.
    ++out.expansions;
    const NodeBlockView block = view_node_block(region, next.second).value();
    std::vector<uint32_t> slots;
    for (uint32_t slot = 0; slot < block.degree; ++slot) slots.push_back(block.slot(slot));
    going = visit(slots);
    if (going)
      for (uint32_t node : fresh) offer(node);
  }
  out.stopped = !going;
  for (const Entry& e : pool) out.pool.insert(e.second);
  out.visited = visited.size();
  return out;
}

// A search over a built graph of 700 clustered rows of 24 dimensions, and
// query vectors drawn after them from the same clusters.
struct ClusteredGraph {
  static constexpr uint32_t kRows = 700, kDims = 24;
  std::vector<float> vectors;  // the rows, then the queries
  DirectSearch s;

  // Queries follow the 700 rows, so query 0 begins at float 700 * 24 = 16800. The span points into
  // vectors and is valid only as long as that is unchanged.
  std::span<const float> query(uint32_t q) const {
    return std::span<const float>(vectors.data() + size_t{kRows + q} * kDims, kDims);
  }
};

// Builds the graph from the first 700 vectors only, so no query is a row of it. The width sizes
// the scratch and does not limit the ef of later searches.
ClusteredGraph clustered_graph(const ScratchDirectory& dir, uint32_t queries, uint64_t width) {
  ClusteredGraph g;
  g.vectors = graph_testing::clustered_vectors(ClusteredGraph::kRows + queries, ClusteredGraph::kDims, 9, 17);
  const std::vector<float> rows(g.vectors.begin(),
                                g.vectors.begin() + size_t{ClusteredGraph::kRows} * ClusteredGraph::kDims);
  g.s = DirectSearch::of(refinement_testing::built_graph_segment(dir, 1, rows, ClusteredGraph::kDims, 16, 12), width);
  return g;
}

// Runs the search and the plain statement of it on one query: the same
// pool and work counters, or the refusal at the fail-closed cap of 4 ef R
// visits, which narrow beams may walk past.
void expect_agreement(DirectSearch& s, std::span<const float> query, uint64_t ef, const ::Roaring* allow,
                      const testing::Message& where) {
  auto outcome = s.run(query, ef, allow);
  // Prepared with the same arguments as in run(), so both searches score the same quantized query.
  const auto prepared = prepare_graph_query(query, s.region.geometry.padded_dims, 3).value();
  const ReferenceOutcome expected = reference_search(s.region, s.seeds, prepared, ef, std::nullopt, allow);
  // With ef 1 and R 16 the cap would be 64 visits, which a search in a graph of 700 nodes can
  // pass. The model has no cap, so its visit count tells which of the two outcomes to expect.
  if (expected.visited > 4 * ef * s.region.geometry.max_degree) {
    ASSERT_FALSE(outcome.ok()) << where;
    EXPECT_EQ(outcome.error().kind(), GraphSearchError::Kind::VisitedCap) << where;
    return;
  }
  // A failed ASSERT leaves only this helper, so the caller goes on with its next query.
  ASSERT_TRUE(outcome.ok()) << where << outcome.error().message();
  const auto& counters = std::get<GraphSearchCandidates>(*outcome).counters;
  EXPECT_EQ(s.pool_nodes(), expected.pool) << where;
  EXPECT_EQ(counters.expansions, expected.expansions) << where;
  EXPECT_EQ(counters.visited_nodes, expected.visited) << where;
  EXPECT_EQ(counters.scored_candidates, expected.scored) << where;
  EXPECT_EQ(counters.frontier_pushes, expected.pushes) << where;
}

TEST(GraphBeamSearch, AgreesWithAPlainStatementOfTheSearch) {
  ScratchDirectory dir;
  ClusteredGraph g = clustered_graph(dir, 12, 64);
  // One scratch serves all 48 searches while ef goes up and down, so anything left over from an
  // earlier search would show as a difference.
  for (uint32_t q = 0; q < 12; ++q)
    for (uint64_t ef : {1u, 3u, 10u, 64u})
      expect_agreement(g.s, g.query(q), ef, nullptr, testing::Message() << q << " " << ef);
}

// Rows outside an allow-set fill the frontier while the pool stays short,
// so the frontier grows past its first capacity.
TEST(GraphBeamSearch, AgreesWithAPlainStatementUnderAnAllowSet) {
  ScratchDirectory dir;
  ClusteredGraph g = clustered_graph(dir, 6, 4);
  for (uint32_t every : {3u, 40u}) {
    ::Roaring allow;
    // A step of 3 allows 234 rows and a step of 40 allows 18. With only 18 allowed rows a pool of
    // 40 never fills, so every excluded row that is scored goes to the frontier.
    for (uint32_t r = 0; r < ClusteredGraph::kRows; r += every) allow.add(r);
    for (uint32_t q = 0; q < 6; ++q)
      for (uint64_t ef : {2u, 10u, 40u})
        expect_agreement(g.s, g.query(q), ef, &allow, testing::Message() << every << " " << q << " " << ef);
  }
  // The scratch was made for width 4 and the largest ef is 40, so a capacity above 40 shows that
  // the frontier really grew.
  EXPECT_GT(g.s.scratch.frontier.capacity(), 40u);
}

TEST(GraphBeamSearch, AVisitBudgetStopsAtTheVisitPastIt) {
  ScratchDirectory dir;
  ClusteredGraph g = clustered_graph(dir, 4, 32);
  DirectSearch& s = g.s;
  for (uint32_t q = 0; q < 4; ++q) {
    const std::span<const float> query = g.query(q);
    const auto prepared = prepare_graph_query(query, s.region.geometry.padded_dims, 3).value();
    // Runs from budgets small enough to stop among the seeds or in the first steps up to one that
    // a search may never reach. Both endings are compared.
    for (uint64_t budget : {2u, 5u, 17u, 40u, 90u, 400u}) {
      const ReferenceOutcome expected = reference_search(s.region, s.seeds, prepared, 32, budget);
      auto outcome = s.run(query, 32, nullptr, true, budget);
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      if (!expected.stopped) {
        const auto& counters = std::get<GraphSearchCandidates>(*outcome).counters;
        EXPECT_EQ(counters.visited_nodes, expected.visited) << q << " " << budget;
        EXPECT_EQ(s.pool_nodes(), expected.pool) << q << " " << budget;
        continue;
      }
      // Running out of budget is an ordinary outcome, not an error, so it is found inside an ok
      // result.
      const auto* stop = std::get_if<FilteredBudgetDisposition>(&*outcome);
      ASSERT_NE(stop, nullptr) << q << " " << budget;
      EXPECT_EQ(stop->visited_nodes, budget + 1) << q << " " << budget;
      EXPECT_EQ(stop->counters.expansions, expected.expansions) << q << " " << budget;
      // The neighbours of the last expansion were visited but not scored, so this count stays
      // where it was before that step.
      EXPECT_EQ(stop->counters.scored_candidates, expected.scored) << q << " " << budget;
    }
  }
}

TEST(GraphBeamSearch, ExcludedRowsGuideTheWalkButAreNeverReturned) {
  ScratchDirectory dir;
  auto s = DirectSearch::of(chain_segment(dir), 8);
  const std::vector<float> query(8, 0.1f);
  ::Roaring allow;
  // Leaves out 4 and 5, the only way from the seeds to 6 and 7. The six allowed rows cannot fill a
  // pool of 8, so the excluded ones always get into the frontier.
  for (uint32_t r : {0u, 1u, 2u, 3u, 6u, 7u}) allow.add(r);
  auto outcome = s.run(query, 8, &allow);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // 6 and 7 are reached only through 4 and 5, which stay out of the pool.
  EXPECT_EQ(s.pool_nodes(), (std::set<uint32_t>{0, 1, 2, 3, 6, 7}));
  const auto& candidates = std::get<GraphSearchCandidates>(*outcome);
  EXPECT_EQ(candidates.counters.visited_nodes, 8u);
  EXPECT_EQ(candidates.scored_rows->size(), 8u);  // excluded rows are scored too

  // Through the whole chain: the rows of the result are all allowed.
  GraphSearchOptions options = options_for(query, 2, 8);
  auto full = search_segment(*s.segment, options, &allow);
  ASSERT_TRUE(full.ok()) << full.error().message();
  for (const auto& r : std::get<RescoredGraphResult>(*full).rows) EXPECT_TRUE(allow.contains(r.row)) << r.row;
}

TEST(GraphBeamSearch, CorruptNeighbourIdsAreErrorsNotReads) {
  ScratchDirectory dir;
  const std::vector<float> query(8, 0.1f);
  struct Case {
    uint32_t value;
    const char* message;
  };
  // Valid ids are 0 to 7, so 8 is the first one outside. The second value is so large that a block
  // offset computed in 32 bits would wrap around.
  const Case cases[] = {
      {8, "graph node id 8 is outside dense row count 8"},
      {0xFFFFFFF0u, "graph node id 4294967280 is outside dense row count 8"},
  };
  for (const Case& c : cases) {
    auto s = DirectSearch::of(chain_segment(dir), 8);
    // Node 4 is the only neighbour of all four seeds, so the search is bound to read the changed
    // slot.
    s.set_slot(4, 0, c.value);
    auto outcome = s.run(query, 8);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), c.message);
  }
  // A degree above R cannot send the slot reads past the block.
  auto s = DirectSearch::of(chain_segment(dir), 8);
  const GraphNodeGeometry& g = s.region.geometry;
  // Overwrites the degree, which lies just before the slots, with 200 where the graph allows 2.
  s.bytes[size_t{4} * g.stride + g.code_bytes() + 12] = 200;
  EXPECT_EQ(s.run(query, 8).error().message(), "graph node 4 is invalid: validated adjacency is unavailable");
}

TEST(GraphBeamSearch, OneNodeGraphScoresItsSeedOnce) {
  ScratchDirectory dir;
  auto segment = refinement_testing::segment_with_graph(dir, 1, graph_testing::clustered_vectors(1, 8, 1, 2), 8,
                                                        {{}}, {S}, 2);
  auto s = DirectSearch::of(segment, 1);
  // A graph with fewer than four rows still has four seed places, here all filled with row 0. The
  // counters below must show that it is handled once.
  EXPECT_EQ(s.seeds, (EntrySeeds{0, 0, 0, 0}));
  auto outcome = s.run(std::vector<float>(8, 0.0f), 1);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  const auto& counters = std::get<GraphSearchCandidates>(*outcome).counters;
  EXPECT_EQ(counters.visited_nodes, 1u);
  EXPECT_EQ(counters.scored_candidates, 1u);
  EXPECT_EQ(counters.expansions, 1u);
}

TEST(GraphBeamSearch, CapsBudgetsAndInterruption) {
  ScratchDirectory dir;
  const std::vector<float> query(8, 0.1f);
  {
    auto zero_degree = refinement_testing::segment_with_graph(
        dir, 3, graph_testing::clustered_vectors(4, 8, 1, 2), 8, {{}, {}, {}, {}}, {S, S, S, S}, 0);
    ASSERT_NE(zero_degree, nullptr);
    auto s = DirectSearch::of(zero_degree, 4);
    // The cap is 4 * ef * R, which is 0 for a graph of degree 0, so the first seed already exceeds
    // it.
    EXPECT_EQ(s.run(query, 4).error().message(), "graph search visited 1 nodes, exceeding the fail-closed cap 0");
  }
  auto s = DirectSearch::of(chain_segment(dir), 8);
  // A budget of 0 is a real limit and differs from no budget: the first seed is visited and ends
  // the search. Budget mode without a budget is an error, as checked below.
  auto budget = s.run(query, 8, nullptr, true, 0);
  ASSERT_TRUE(budget.ok());
  const auto& disposition = std::get<FilteredBudgetDisposition>(*budget);
  EXPECT_EQ(disposition.visited_nodes, 1u);
  EXPECT_EQ(disposition.budget, 0u);
  EXPECT_EQ(s.run(query, 8, nullptr, true, std::nullopt).error().message(),
            "graph search geometry is invalid: filtered budget disposition has no configured budget");

  auto cancelled = make_undeadlined_context(create_cancel_state());
  cancelled.cancel_state->cancel();
  const GraphSearchInterruption stop{&cancelled, nullptr};
  EXPECT_EQ(s.run(query, 8, nullptr, false, std::nullopt, &stop).error().message(),
            "graph search was cancelled (partial=false)");
  std::atomic<bool> closing{true};
  // Both signals are set here, and the close of the store is the one reported.
  const GraphSearchInterruption close{&cancelled, &closing};
  EXPECT_EQ(s.run(query, 8, nullptr, false, std::nullopt, &close).error().message(),
            "store close cancelled graph search (partial=false)");
}

// Visited nodes are marked with the stamp of the current search, so a new search only needs a new
// stamp. The marks have to be cleared when the stamps start again, or old marks would count as new
// ones.
TEST(GraphBeamSearch, StampsClearOnlyWhenTheyWrap) {
  ScratchDirectory dir;
  auto s = DirectSearch::of(chain_segment(dir), 8);
  const std::vector<float> query(8, 0.1f);
  for (int search = 1; search <= 256; ++search) {
    auto outcome = s.run(query, 8);
    ASSERT_TRUE(outcome.ok());
    const auto& counters = std::get<GraphSearchCandidates>(*outcome).counters;
    // A new scratch gives searches 1 to 255 a stamp each. The 256th wraps, clears the marks and
    // starts again at 1, as the check after the loop confirms.
    EXPECT_EQ(counters.visited_set_cleared, search == 256) << search;
    // A stale mark would make a node look visited already and bring the count below 8.
    EXPECT_EQ(counters.visited_nodes, 8u) << search;
  }
  EXPECT_EQ(s.scratch.visit_stamp, 1);
}

}  // namespace
}  // namespace qe
