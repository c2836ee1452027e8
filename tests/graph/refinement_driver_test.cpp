/*
 * Checks the graph refinement passes in two ways: whole runs of run_graph_refinement_pass on
 * segments in a scratch directory, and single steps on small hand-built graphs. A run that stops
 * at its budget or deadline after some work leaves its progress at checkpoint_path. The next call
 * with the same request resumes from there, and completion removes the file, so the order of runs
 * within a test matters. Split runs must yield the same region bytes as an uninterrupted one.
 * Graph quality is judged by recall, which compares greedy_search with a brute-force scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <queue>
#include <set>

#include "graph/refinement_checkpoint.h"
#include "graph/refinement_driver.h"
#include "graph/renumbered_rewrite.h"
#include "graph/reorder_repair_passes.h"
#include "refinement_support.h"

namespace qe {
namespace {

using graph_testing::clustered_vectors;
using refinement_testing::built_graph_segment;
using refinement_testing::refinement_request;
using refinement_testing::ScratchDirectory;
using refinement_testing::segment_with_graph;

// kR is the maximum degree. Both constants are uint8_t, and refinement_request takes kR first
// while begin_refinement_state takes kT first, so a swapped pair compiles without complaint.
constexpr uint8_t kR = 12;
constexpr uint8_t kT = 8;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// A file that cannot be opened gives an empty result, not an error, so callers check for emptiness
// before comparing contents.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool is_budget_stop(const RefinementError& e) {
  const GraphBuildError* g = e.graph_error();
  return g != nullptr && g->is<GraphBuildError::WorkBudgetExhausted>();
}

// Runs a pass in calls of `budget` rows until it completes.
Result<RefinementResult, RefinementError> run_in_calls(const SealedSegment& segment, RefinementRequest request,
                                                       uint64_t budget, int* calls = nullptr) {
  // Each call resumes from the checkpoint saved by the one before, so the loop carries no progress
  // itself. Success, or an error other than a spent budget, ends it at once. A budget of 0 saves
  // nothing and would use up all 10000 calls before ending in the error below.
  request.work_budget = budget;
  for (int i = 0; i < 10000; ++i) {
    auto result = run_graph_refinement_pass(graph_testing::test_environment(), segment, request);
    if (calls) *calls = i + 1;
    if (result.ok() || !is_budget_stop(result.error())) return result;
  }
  return Err(RefinementError::geometry("no end"));
}

// Beam search over a region with exact distances from its first entry seed.
std::vector<uint32_t> greedy_search(const GraphNodeRegion& region, std::span<const float> rows, uint32_t d,
                                    std::span<const float> query, size_t k, size_t width) {
  auto distance = [&](uint32_t v) {
    double s = 0;
    for (uint32_t i = 0; i < d; ++i) {
      const double diff = double(rows[size_t{v} * d + i]) - query[i];
      s += diff * diff;
    }
    return s;
  };
  // The search starts at node 0 if no node is flagged. The region needs at least one node, because
  // the start's row is read right away.
  uint32_t start = 0;
  for (uint32_t i = 0; i < region.node_count; ++i)
    if (view_node_block(region, i)->flags & kNodeFlagEntrySeed) {
      start = i;
      break;
    }
  // Sorted by distance and then id, so ties fall the same way as in the sort that recall uses.
  // seen holds the ids that ever entered the pool, which keeps a trimmed node from coming back;
  // visited holds those already expanded.
  std::set<std::pair<double, uint32_t>> pool{{distance(start), start}};
  std::set<uint32_t> visited, seen{start};
  while (true) {
    // Takes the nearest node not yet expanded. Each round expands a new node, and the search ends
    // when the whole trimmed pool has been expanded.
    auto it = std::find_if(pool.begin(), pool.end(), [&](auto& p) { return !visited.count(p.second); });
    if (it == pool.end()) break;
    const uint32_t u = it->second;
    visited.insert(u);
    auto block = *view_node_block(region, u);
    for (uint32_t s = 0; s < block.degree; ++s) {
      const uint32_t v = block.slot(s);
      if (seen.insert(v).second) pool.insert({distance(v), v});
    }
    while (pool.size() > width) pool.erase(std::prev(pool.end()));
  }
  std::vector<uint32_t> out;
  for (auto& p : pool) {
    if (out.size() == k) break;
    out.push_back(p.second);
  }
  return out;
}

// Returns the share of the true 5 nearest rows that greedy_search finds over 20 queries, so 87
// hits of 100 give 0.87. The queries use a fixed seed, which makes values for different regions
// comparable. order is null when the rows already follow the region. At least 5 nodes are needed,
// since the first 5 sorted rows are read unchecked.
double recall(const GraphNodeRegion& region, const std::vector<float>& rows, uint32_t d,
              const std::vector<uint32_t>* order) {
  const uint32_t n = region.node_count;
  std::vector<float> stored(rows.size());
  // Moves the rows into region order: with order {2, 0, 1}, new row 0 is old row 2. The ids in the
  // region are new ids, so distances must come from the moved rows.
  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t old = order ? (*order)[j] : j;
    std::copy_n(rows.begin() + size_t{old} * d, d, stored.begin() + size_t{j} * d);
  }
  const auto queries = clustered_vectors(20, d, 3, 99);
  size_t hits = 0, total = 0;
  for (uint32_t q = 0; q < 20; ++q) {
    std::span<const float> query(queries.data() + size_t{q} * d, d);
    std::vector<std::pair<double, uint32_t>> all;
    for (uint32_t v = 0; v < n; ++v) {
      double s = 0;
      for (uint32_t i = 0; i < d; ++i) s += (double(stored[size_t{v} * d + i]) - query[i]) * (double(stored[size_t{v} * d + i]) - query[i]);
      all.push_back({s, v});
    }
    std::sort(all.begin(), all.end());
    auto found = greedy_search(region, stored, d, query, 5, 12);
    for (size_t i = 0; i < 5; ++i) hits += std::count(found.begin(), found.end(), all[i].second);
    total += 5;
  }
  return double(hits) / double(total);
}

// The four passes in the loop keep the row order, so their recall is measured against the original
// vectors. Each pass works on the segment rewritten from the one before, and bits collects the
// pass bits its region must show.
TEST(RefinementDriver, PassesSplitOverCallsEqualOneRunAndKeepRecall) {
  ScratchDirectory dir;
  const uint32_t d = 8;
  const auto vectors = clustered_vectors(150, d, 5, 11);
  auto segment = built_graph_segment(dir, 1, vectors, d, kR, kT);
  ASSERT_NE(segment, nullptr);
  const double base_recall = recall(*read_refinement_region(*segment), vectors, d, nullptr);
  std::shared_ptr<SealedSegment> current = segment;
  uint16_t bits = 0;
  uint8_t next_id = 150;
  for (RefinementPass pass : {RefinementPass::AlphaReprune, RefinementPass::SeedRefit,
                              RefinementPass::NeighborReorder, RefinementPass::ConnectivityRepair}) {
    SCOPED_TRACE(refinement_pass_name(pass));
    auto request = refinement_request(dir, *current, pass, kR, kT, 0);
    // Finishing removes the checkpoint, so the split run below starts from the beginning and does
    // not resume this one.
    auto whole = run_in_calls(*current, request, UINT64_MAX);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    int calls = 0;
    auto split = run_in_calls(*current, request, 3, &calls);
    ASSERT_TRUE(split.ok()) << split.error().message();
    EXPECT_GT(calls, 2);
    EXPECT_EQ(split->region.bytes, whole->region.bytes);
    EXPECT_FALSE(exists(request.checkpoint_path));
    bits |= uint16_t(1u << uint8_t(pass));
    auto region = validate_graph_node_blocks(whole->region.bytes);
    ASSERT_TRUE(region.ok());
    EXPECT_EQ(region->refinement_bits, bits);
    // Recall moves in steps of 0.01, so the 1e-9 absorbs rounding only, and a single hit below the
    // base fails.
    EXPECT_GE(recall(*region, vectors, d, nullptr) + 1e-9, base_recall);

    const SegmentId id = refinement_testing::make_segment_id(next_id++);
    ASSERT_TRUE(rewrite_segment_with_graph_region(whole->region.bytes, os_file_system(), dir.path(), *current, id,
                                                  SyncMode::None, SyncMode::None)
                    .ok());
    current = std::move(open_segment_file(os_file_system(), dir.file(format_segment_file_name(id)), id)).value();
    // Running the same pass again is refused.
    auto again = run_graph_refinement_pass(graph_testing::test_environment(), *current,
                                           refinement_request(dir, *current, pass, kR, kT, 10));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              std::string("refinement pass ") + refinement_pass_name(pass) + " is already applied");
  }
  // Renumber last: the new order keeps recall once rows follow it.
  auto request = refinement_request(dir, *current, RefinementPass::Renumber, kR, kT, 0);
  auto whole = run_in_calls(*current, request, UINT64_MAX);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  auto split = run_in_calls(*current, request, 7);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->region.bytes, whole->region.bytes);
  // The order must match as well, because the rows are moved by it: equal region bytes with
  // another order would pair nodes with the wrong vectors.
  EXPECT_EQ(split->order, whole->order);
  auto region = validate_graph_node_blocks(whole->region.bytes);
  // The earlier passes fill bits 1 to 4 and Renumber, pass 0, adds bit 0: 0x1E | 0x01 = 0x1F.
  EXPECT_EQ(region->refinement_bits, 0x1F);
  EXPECT_GE(recall(*region, vectors, d, &*whole->order) + 1e-9, base_recall);

  // The renumbered segment carries all five pass bits and a searchable graph.
  const SegmentId final_id = refinement_testing::make_segment_id(200);
  auto meta = rewrite_segment_in_renumbered_order(whole->region.bytes, &*whole->order, os_file_system(), dir.path(),
                                                  SyncMode::None, SyncMode::None, *current, final_id, nullptr);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  auto final_segment = open_segment_file(os_file_system(), dir.file(format_segment_file_name(final_id)), final_id);
  ASSERT_TRUE(final_segment.ok());
  auto final_region = read_refinement_region(**final_segment);
  ASSERT_TRUE(final_region.ok()) << final_region.error().message();
  EXPECT_EQ(final_region->refinement_bits, 0x1F);
  // These rows come from the rewritten segment, where they already stand in the new order, so
  // recall gets no order this time.
  const auto rescore = *view_f32_rescore(**final_segment);
  EXPECT_GE(recall(*final_region, std::vector<float>(rescore.begin(), rescore.end()), d, nullptr) + 1e-9,
            base_recall);
}

// The calls share one checkpoint path and depend on their sequence: nothing saved, a partial run,
// an interrupted call, a resumed run, and then a run that finds no checkpoint.
TEST(RefinementDriver, BudgetZeroInterruptionAndResume) {
  ScratchDirectory dir;
  const auto vectors = clustered_vectors(40, 6, 3, 5);
  auto segment = built_graph_segment(dir, 2, vectors, 6, kR, kT);
  ASSERT_NE(segment, nullptr);
  auto request = refinement_request(dir, *segment, RefinementPass::NeighborReorder, kR, kT, 0);
  auto none = run_graph_refinement_pass(graph_testing::test_environment(), *segment, request);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "refinement graph: graph build work budget exhausted after 0 checkpointed rows");
  EXPECT_FALSE(exists(request.checkpoint_path));

  request.work_budget = 4;
  ASSERT_TRUE(is_budget_stop(run_graph_refinement_pass(graph_testing::test_environment(), *segment, request).error()));
  const Bytes saved = file_bytes(request.checkpoint_path);
  ASSERT_FALSE(saved.empty());

  auto expired = request;
  // The cancel state has expired before the call begins, so the call stops without doing a batch
  // and leaves the saved checkpoint unchanged byte for byte. A deadline that has merely passed on
  // the clock behaves differently: the next test shows that it still lets one batch through.
  expired.deadline = make_undeadlined_context(create_cancel_state());
  expired.deadline.cancel_state->expire();
  auto stopped = run_graph_refinement_pass(graph_testing::test_environment(), *segment, expired);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().graph_error()->is<GraphBuildError::DeadlineExpired>());
  EXPECT_EQ(file_bytes(request.checkpoint_path), saved);

  auto resumed = run_in_calls(*segment, request, 5);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  // The resumed run removed its checkpoint on completion, so this one starts over, with a budget
  // well above the 40 rows.
  auto fresh = run_in_calls(*segment, request, 1000);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(resumed->region.bytes, fresh->region.bytes);

  // A checkpoint of another alpha is removed and reported.
  request.work_budget = 4;
  ASSERT_FALSE(run_graph_refinement_pass(graph_testing::test_environment(), *segment, request).ok());
  auto other = request;
  other.refine_alpha = 1.25f;
  auto mismatch = run_graph_refinement_pass(graph_testing::test_environment(), *segment, other);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "refinement graph: graph build checkpoint is corrupt: checkpoint identity or refinement parameters do "
            "not match input");
  EXPECT_FALSE(exists(request.checkpoint_path));
}

// A deadline that has passed before the pass starts: every call still does
// a batch, saves it and stops, and the calls end in the uninterrupted pass.
TEST(RefinementDriver, DeadlinePassedBeforeTheFirstUnitStillMovesThePass) {
  ScratchDirectory dir;
  const auto vectors = clustered_vectors(150, 6, 3, 12);
  auto segment = built_graph_segment(dir, 4, vectors, 6, kR, kT);
  ASSERT_NE(segment, nullptr);
  auto request = refinement_request(dir, *segment, RefinementPass::AlphaReprune, kR, kT, UINT64_MAX);
  auto whole = run_graph_refinement_pass(graph_testing::test_environment(), *segment, request);
  ASSERT_TRUE(whole.ok()) << whole.error().message();

  // Calls 0 to 37 make 38 calls. At 4 rows or more per call they cover at least 38 * 4 = 152 rows,
  // enough for all 150; a pass that moved more slowly would end in the FAIL below.
  for (int call = 0; call <= 150 / 4; ++call) {
    auto timed = request;
    timed.deadline =
        QueryDeadline{std::make_shared<graph_testing::SteppingClock>(), create_cancel_state(), Instant{0, 0}};
    auto refined = run_graph_refinement_pass(graph_testing::test_environment(), *segment, timed);
    if (refined.ok()) {
      EXPECT_GT(call, 0);
      // rows_processed counts the rows of this call alone, so a value under 150 shows that the
      // rest came from the checkpoint.
      EXPECT_LT(refined->rows_processed, 150u);  // resumed
      EXPECT_EQ(refined->region.bytes, whole->region.bytes);
      EXPECT_FALSE(exists(request.checkpoint_path));
      return;
    }
    ASSERT_TRUE(refined.error().graph_error() != nullptr &&
                refined.error().graph_error()->is<GraphBuildError::DeadlineExpired>())
        << refined.error().message();
    ASSERT_TRUE(exists(request.checkpoint_path)) << "call " << call << " saved nothing";
  }
  FAIL() << "the pass did not finish in " << 150 / 4 + 1 << " calls";
}

TEST(RefinementDriver, StoredCompleteCheckpointFinishesWithoutSteps) {
  ScratchDirectory dir;
  auto segment = built_graph_segment(dir, 3, clustered_vectors(30, 4, 2, 8), 4, kR, kT);
  ASSERT_NE(segment, nullptr);
  auto request = refinement_request(dir, *segment, RefinementPass::ConnectivityRepair, kR, kT, 1);
  auto state = begin_refinement_state(*segment, RefinementPass::ConnectivityRepair, kT, kR, nullptr);
  ASSERT_TRUE(state.ok());
  while (state->phase != RefinementPhase::Complete) ASSERT_TRUE(run_connectivity_repair_step(*state).ok());
  // The image has to carry this segment's id and dimensions and the request's parameters, because
  // a checkpoint that does not match them is removed and reported as corrupt.
  auto image = encode_refinement_checkpoint(*state, request, segment->meta.id, segment->meta.dims);
  ASSERT_TRUE(write_refinement_checkpoint_file(os_file_system(), request.checkpoint_path, *image, SyncMode::None,
                                               SyncMode::None)
                  .ok());
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *segment, request);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The steps were all run above, so the driver only has to build its result from the stored
  // graph. Zero rows show that it did not start over.
  EXPECT_EQ(result->rows_processed, 0u);
  EXPECT_FALSE(exists(request.checkpoint_path));
}

TEST(SeedRefit, ThreeRowsGiveThreeEntriesAndOneRowOne) {
  ScratchDirectory dir;
  // Row 1 is the medoid of {0, 1, 4} on a line; hub flag on row 2 is kept.
  const std::vector<float> line = {0, 0, 1, 0, 4, 0};
  auto segment = segment_with_graph(dir, 4, line, 2, {{1}, {0, 2}, {1}}, {1, 0, 2}, 4);
  ASSERT_NE(segment, nullptr);
  auto request = refinement_request(dir, *segment, RefinementPass::SeedRefit, 4, 2, 100);
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *segment, request);
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto region = validate_graph_node_blocks(result->region.bytes);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(view_node_block(*region, i)->flags & 1, 1) << i;
  EXPECT_EQ(view_node_block(*region, 2)->flags, 3);
  // Three scans of three rows: one for the medoid and one for each of the two further entries.
  EXPECT_EQ(result->rows_processed, 9u);

  auto state = begin_refinement_state(*segment, RefinementPass::SeedRefit, 2, 4, nullptr);
  ExactRows rows{line, 2, 3};
  // One step handles one row, and the winner is appended once the scan has covered all three. The
  // summed squared distances are 17, 10 and 25, so row 1 wins.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_seed_refit_step(*state, rows).ok());
  EXPECT_EQ(state->entries, (std::vector<uint32_t>{1}));  // the medoid
  // Row 2 has a squared distance of 9 from row 1, row 0 only 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_seed_refit_step(*state, rows).ok());
  EXPECT_EQ(state->entries, (std::vector<uint32_t>{1, 2}));  // farthest from 1

  auto single = segment_with_graph(dir, 5, {3, 3}, 2, {{}}, {0}, 4);
  auto one = run_graph_refinement_pass(graph_testing::test_environment(), *single,
                                       refinement_request(dir, *single, RefinementPass::SeedRefit, 4, 2, 100));
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(view_node_block(*validate_graph_node_blocks(one->region.bytes), 0)->flags, 1);
}

TEST(AlphaReprune, EndsWithRIdsToppedUpFarthestFirst) {
  ScratchDirectory dir;
  auto segment = built_graph_segment(dir, 6, clustered_vectors(80, 6, 2, 21), 6, kR, kT);
  ASSERT_NE(segment, nullptr);
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *segment,
                                          refinement_request(dir, *segment, RefinementPass::AlphaReprune, kR, kT, 1000));
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto before = *read_refinement_region(*segment);
  auto after = *validate_graph_node_blocks(result->region.bytes);
  for (uint32_t v = 0; v < 80; ++v) {
    // Only nodes that were at the maximum before are checked. Pruning alone could leave them with
    // fewer ids, and the top-up has to bring them back to 12.
    if (view_node_block(before, v)->degree >= kR) {
      EXPECT_EQ(view_node_block(after, v)->degree, kR) << v;
    }
  }

  // The top-up appends the farthest remaining candidates first.
  const std::vector<float> line = {0, 1, 2, 3, 4};
  ExactRows rows{line, 1, 5};
  std::vector<uint32_t> list = {1};
  // Candidate 1 is already in the list and is skipped. Rows 2, 4 and 3 lie 2, 4 and 3 away from
  // row 0, so 4 and then 3 are appended. That fills the limit of 3 ids, and 2 is left out.
  ASSERT_TRUE(top_up_neighbors_by_exact_distance(rows, 0, std::vector<uint32_t>{1, 2, 4, 3}, 3, list).ok());
  EXPECT_EQ(list, (std::vector<uint32_t>{1, 4, 3}));
}

RefinementGraph graph_of(std::vector<std::vector<uint32_t>> lists, std::vector<uint8_t> flags) {
  RefinementGraph g;
  g.neighbors = std::move(lists);
  g.flags = std::move(flags);
  return g;
}

TEST(ConnectivityRepair, StitchTable) {
  // Already connected: no stitch, no hub.
  {
    RefinementState s;
    s.max_degree = 3;
    s.graph = graph_of({{1}, {0, 2}, {1}}, {1, 0, 0});
    s.seen = {0, 0, 0};
    ASSERT_TRUE(check_renumber_queue_node(0, s.seen, s.queue).ok());
    s.phase = RefinementPhase::ReachabilityWalk;
    while (s.phase != RefinementPhase::Complete) ASSERT_TRUE(run_connectivity_repair_step(s).ok());
    EXPECT_EQ(s.graph.neighbors, (std::vector<std::vector<uint32_t>>{{1}, {0, 2}, {1}}));
    EXPECT_EQ(s.graph.flags, (std::vector<uint8_t>{1, 0, 0}));
  }
  // Isolated nodes: the seed with room gains 2, becomes a hub, and 3 goes to
  // the hub first; densification fills the hub with the lowest ids.
  {
    RefinementState s;
    s.max_degree = 3;
    s.graph = graph_of({{1}, {0}, {}, {}, {}}, {1, 0, 0, 0, 0});
    s.seen.assign(5, 0);
    ASSERT_TRUE(check_renumber_queue_node(0, s.seen, s.queue).ok());
    s.phase = RefinementPhase::ReachabilityWalk;
    while (s.phase != RefinementPhase::Complete) ASSERT_TRUE(run_connectivity_repair_step(s).ok());
    EXPECT_EQ(s.graph.neighbors[0], (std::vector<uint32_t>{1, 2, 3}));
    // A stitch adds edges both ways, so 2 points back to 0. Densification later gives node 1 an
    // edge to 2 without a return edge, which is why this list keeps one id.
    EXPECT_EQ(s.graph.neighbors[2], (std::vector<uint32_t>{0}));
    EXPECT_EQ(s.graph.neighbors[3], (std::vector<uint32_t>{0}));
    EXPECT_EQ(s.graph.flags[0], 3);
    // 4: node 0 is full, the lowest reached node with room is 1.
    EXPECT_EQ(s.graph.neighbors[1], (std::vector<uint32_t>{0, 4, 2}));
    EXPECT_EQ(s.graph.flags[1], 2);
  }
  // Every reached node full: the last non-tree edge of the lowest owner is replaced.
  {
    RefinementGraph g = graph_of({{1, 2}, {0, 2}, {0, 1}, {}}, {1, 0, 0, 0});
    const std::vector<uint8_t> seen = {1, 1, 1, 0};
    // The last two arguments are the unreached node, 3, and the maximum degree, 2, so nodes 0 to 2
    // have no free slot. Dropping a tree edge could cut off a node reached only through it, while
    // the target of a non-tree edge is still reached through its parent.
    ASSERT_TRUE(run_connectivity_repair_pass(g, seen, 3, 2).ok());
    // Tree from 0: parent[1] = 0, parent[2] = 0; node 0 has only tree edges, node
    // 1's last slot (2, parent 0) is a non-tree edge.
    EXPECT_EQ(g.neighbors[1], (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(g.neighbors[3], (std::vector<uint32_t>{1}));
    EXPECT_EQ(g.flags[1], 2);
  }
  // A back edge counts as non-tree: 1 -> 0 is replaced; R = 0 is refused.
  {
    RefinementGraph g = graph_of({{1}, {0}, {}}, {1, 0, 0});
    const std::vector<uint8_t> seen = {1, 1, 0};
    EXPECT_EQ(run_connectivity_repair_pass(g, seen, 2, 0).error().message(),
              "refinement geometry: connectivity repair requires positive maximum degree");
    // With R = 1, node 0's only edge leads to 1 and is part of the tree. Node 1's edge to the root
    // is not, so its slot is the one that becomes 2.
    ASSERT_TRUE(run_connectivity_repair_pass(g, seen, 2, 1).ok());
    EXPECT_EQ(g.neighbors[1], (std::vector<uint32_t>{2}));
    EXPECT_EQ(g.neighbors[2], (std::vector<uint32_t>{1}));
  }
  // Densify: a hub reaches min(n - 1, R) with the lowest missing ids.
  {
    RefinementGraph g = graph_of({{}, {3}, {}, {}}, {0, 2, 0, 0});
    // min(4 - 1, 8) = 3, so the size of the graph sets the limit here, not R. Ids 0 and 2 are
    // appended after the existing 3, and the hub's own id is skipped.
    ASSERT_TRUE(densify_stitch_hub(g, 1, 8).ok());
    EXPECT_EQ(g.neighbors[1], (std::vector<uint32_t>{3, 0, 2}));
    ASSERT_TRUE(densify_stitch_hub(g, 0, 8).ok());
    EXPECT_TRUE(g.neighbors[0].empty());
  }
}

TEST(NeighborReorder, TiesOrderAscendingAndEmptyListUnchanged) {
  ScratchDirectory dir;
  // Rows 1, 2 and 3 are the same point: equal scores sort by id.
  const std::vector<float> rows = {0, 0, 2, 2, 2, 2, 2, 2, 1, 1};
  // From node 0, row 4 has a squared distance of 2 and rows 1 to 3 have 8. The stored list {3, 2,
  // 4, 1} therefore needs both the sort by distance and the tie rule to become {4, 1, 2, 3}.
  auto segment = segment_with_graph(dir, 7, rows, 2, {{3, 2, 4, 1}, {0}, {0}, {0}, {}}, {1, 0, 0, 0, 0}, 4);
  ASSERT_NE(segment, nullptr);
  auto result = run_graph_refinement_pass(graph_testing::test_environment(), *segment,
                                          refinement_request(dir, *segment, RefinementPass::NeighborReorder, 4, 2, 100));
  ASSERT_TRUE(result.ok()) << result.error().message();
  auto region = *validate_graph_node_blocks(result->region.bytes);
  auto block = *view_node_block(region, 0);
  ASSERT_EQ(block.degree, 4);
  EXPECT_EQ(block.slot(0), 4u);
  EXPECT_EQ(std::vector<uint32_t>({block.slot(1), block.slot(2), block.slot(3)}), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(view_node_block(region, 4)->degree, 0);
}

}  // namespace
}  // namespace qe

namespace qe {
namespace {

// Runs seed-refit steps to completion on `rows`, with or without the sums.
std::vector<uint32_t> seed_entries(const ExactRows& rows, bool with_sums) {
  RefinementState state;
  state.pass = RefinementPass::SeedRefit;
  state.phase = RefinementPhase::MedoidScan;
  state.graph.flags.assign(rows.node_count, 0);
  state.graph.neighbors.resize(rows.node_count);
  // Computed either way but passed only if with_sums is set; a null pointer selects the exact
  // scan. The sums must outlive the loop, since each step may get a pointer to them.
  const MedoidSums sums = compute_medoid_sums(rows);
  while (state.phase != RefinementPhase::Complete) {
    auto step = run_seed_refit_step(state, rows, with_sums ? &sums : nullptr);
    if (!step.ok()) return {};
  }
  return state.entries;
}

TEST(SeedRefit, ClosedFormMedoidMatchesExactScanAndTies) {
  // -1 and +1 have the same summed distance (24): the lower id wins.
  const std::vector<float> symmetric = {-1, 1, -3, 3};
  const ExactRows tie{symmetric, 1, 4};
  // The squared distances from -1 are 4, 4 and 16, those from +1 are 4, 16 and 4, and each outer
  // point sums to 56. The closed form has to keep the two sums equal for the lower id to win.
  EXPECT_EQ(seed_entries(tie, true).front(), 0u);
  EXPECT_EQ(seed_entries(tie, true), seed_entries(tie, false));
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    const auto vectors = graph_testing::clustered_vectors(60, 7, 3, seed);
    const ExactRows rows{vectors, 7, 60};
    const auto fast = seed_entries(rows, true);
    // Two failed runs would both return an empty list and compare equal, so the size is checked as
    // well.
    EXPECT_EQ(fast.size(), 4u);
    EXPECT_EQ(fast, seed_entries(rows, false)) << seed;
  }
  // Farthest-first never picks an entry again: two equal points give 2 entries of 2.
  const std::vector<float> same = {2, 2};
  // Both points are at distance 0 from the first entry, so only leaving out chosen rows makes the
  // second pick row 1 and not row 0 again.
  EXPECT_EQ(seed_entries(ExactRows{same, 1, 2}, true), (std::vector<uint32_t>{0, 1}));
  // Exact rows of the wrong length fail the first step.
  const std::vector<float> short_rows = {1, 2, 3};
  RefinementState state;
  state.phase = RefinementPhase::MedoidScan;
  // Two rows of two dimensions need 4 values. The state has no graph, so the length has to be
  // checked before the step uses one.
  auto refused = run_seed_refit_step(state, ExactRows{short_rows, 2, 2});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refinement geometry: exact rows contain 3 values, expected 4");
}

}  // namespace
}  // namespace qe
