/*
 * Tests the flat Vamana graph build from small Bit4 segments on disk to the finished node region.
 * Most cases build a graph in one call, then build it again under a row budget, a passed deadline
 * or SIGKILL, and compare the region bytes. The interrupted calls share one checkpoint path, so
 * their order matters: a stopped call leaves a file which the next call resumes or refuses, and a
 * finished call leaves none. Other cases check seed choice, the shuffle, kernel agreement, memory
 * charges, attaching the region to a new segment, and recall through a plain beam search.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <set>
#include <vector>

#include "graph/flat_vamana_build.h"
#include "graph/graph_build_state.h"
#include "graph/segment_graph_attach.h"
#include "graph_test_support.h"

namespace qe {
namespace {

using graph_testing::clustered_vectors;
using graph_testing::make_segment_id;
using graph_testing::ScratchDirectory;
using graph_testing::SteppingClock;
using graph_testing::test_environment;
using graph_testing::test_request;
using graph_testing::write_bit4_segment;

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Collects the entry seeds in ascending row order, whatever order the build chose them in. Each
// block view is dereferenced without a check, so callers pass a region that
// validate_graph_node_blocks has accepted.
std::vector<uint32_t> flagged_seeds(const GraphNodeRegion& region) {
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < region.node_count; ++i)
    if (view_node_block(region, i)->flags & kNodeFlagEntrySeed) seeds.push_back(i);
  return seeds;
}

// Walks the sizes around the limit of four seeds: with 3 rows all three are seeds, with 5 rows one
// is left out. Each size has its own segment id because all the segments share one directory.
TEST(FlatVamanaBuild, OneRowAndEveryRowASeedUpToFour) {
  ScratchDirectory dir;
  for (uint32_t n = 1; n <= 5; ++n) {
    const SegmentId id = make_segment_id(static_cast<uint8_t>(n));
    auto segment = write_bit4_segment(dir.path(), id, clustered_vectors(n, 5, 2, n), 5);
    ASSERT_NE(segment, nullptr);
    GraphBuildRequest request = test_request(dir.path(), id);
    auto built = build_flat_vamana_graph(test_environment(), *segment, request);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built->rows_processed, n);
    EXPECT_EQ(built->entry_seeds.size(), std::min(n, 4u));
    auto region = validate_graph_node_blocks(built->region.bytes);
    ASSERT_TRUE(region.ok()) << region.error().message();
    EXPECT_EQ(region->node_count, n);
    // entry_seeds is in the order of choice, medoid first, while the flags are read in row order,
    // so a sorted copy is compared.
    std::vector<uint32_t> sorted_seeds = built->entry_seeds;
    std::sort(sorted_seeds.begin(), sorted_seeds.end());
    EXPECT_EQ(flagged_seeds(*region), sorted_seeds);
    if (n == 1) {
      // A lone row has nothing to link to, and a self-edge would show up here as degree 1.
      EXPECT_EQ(view_node_block(*region, 0)->degree, 0);
    }
    if (n == 2) {
      // The second row searches from the medoid, links to it, and gets the
      // reciprocal edge back.
      EXPECT_EQ(view_node_block(*region, 0)->degree, 1);
      EXPECT_EQ(view_node_block(*region, 1)->degree, 1);
    }
    // A build that completes must leave no checkpoint, or a later build on the same path would try
    // to resume from it.
    EXPECT_FALSE(file_exists(request.checkpoint_path));
  }
}

// On a line -1, 1, -3, 3: rows 0 and 1 tie for the medoid (summed distance
// 24) and the lower id wins; from {0, 3} rows 1 and 2 tie at distance 4 and
// the lower id is the third seed.
TEST(FlatVamanaBuild, MedoidAndSeedTiesGoToTheLowerRow) {
  // Distances are squared. Row 0 at -1 sums 4 + 4 + 16 = 24 and row 1 at 1 sums 4 + 16 + 4 = 24,
  // while the outer rows sum 56 each. From row 0 the farthest row is row 3 at 16, so it is the
  // second seed.
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(30);
  auto segment = write_bit4_segment(dir.path(), id, {-1, 1, -3, 3}, 1);
  ASSERT_NE(segment, nullptr);
  auto built = build_flat_vamana_graph(test_environment(), *segment, test_request(dir.path(), id));
  ASSERT_TRUE(built.ok()) << built.error().message();
  // The order is part of the check: medoid 0, farthest row 3, then the tie between 1 and 2 settled
  // by id.
  EXPECT_EQ(built->entry_seeds, (std::vector<uint32_t>{0, 3, 1, 2}));
}

// SplitMix64 and Fisher-Yates written out again, independently.
std::vector<uint32_t> reference_shuffle(uint32_t n, uint64_t seed) {
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  uint64_t state = seed;
  // Goes from the last place down to 2, so n rows take n - 1 draws. With n = 1 the loop does not
  // run and the order stays {0}.
  for (uint64_t i = n; i >= 2; --i) {
    // The state advances by a fixed step and is never mixed itself. Only the copy in z is
    // scrambled, so draw k depends on the seed and k alone.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // j lies in 0 to i - 1, so a row may be swapped with itself and stay where it is. The plain
    // remainder is part of the expected order: another way of reducing z to the range would give
    // another permutation.
    const uint64_t j = z % i;
    const uint32_t tmp = order[i - 1];
    order[i - 1] = order[j];
    order[j] = tmp;
  }
  return order;
}

TEST(FlatVamanaBuild, ShuffleIsSeededSplitMix64FisherYates) {
  // A single row gives the same order under any seed, so it is checked against a literal.
  EXPECT_EQ(shuffled_build_order(1, kDefaultGraphSeed), (std::vector<uint32_t>{0}));
  for (uint32_t n : {2u, 10u, 1000u}) {
    EXPECT_EQ(shuffled_build_order(n, kDefaultGraphSeed), reference_shuffle(n, kDefaultGraphSeed)) << n;
    // A second seed shows that the argument is really used and the default is not built in.
    EXPECT_EQ(shuffled_build_order(n, 7), reference_shuffle(n, 7)) << n;
  }
}

// The kernel must not influence the result: a graph built on a machine with AVX2 has to match one
// built without it, byte for byte. This holds only if both kernels return distances that lead to
// the same choices, ties included.
TEST(FlatVamanaBuild, ScalarAndAvx2KernelsBuildTheSameGraph) {
  const KernelTable* avx2 = avx2_kernel_table();
  if (avx2 == nullptr) GTEST_SKIP() << "no AVX2";
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(20);
  // 300 dimensions: one full 256-dimension chunk and a short one.
  auto segment = write_bit4_segment(dir.path(), id, clustered_vectors(300, 300, 6, 5), 300);
  ASSERT_NE(segment, nullptr);
  const GraphBuildRequest request = test_request(dir.path(), id);
  // Both builds use one request and so one checkpoint path. That works because the first runs to
  // its end before the second starts.
  auto scalar = build_flat_vamana_graph(test_environment(nullptr, &scalar_kernel_table()), *segment, request);
  auto vector = build_flat_vamana_graph(test_environment(nullptr, avx2), *segment, request);
  ASSERT_TRUE(scalar.ok() && vector.ok());
  EXPECT_TRUE(scalar->region.bytes == vector->region.bytes);
}

// Stops a build by row budget and checks that the resumed calls end in the same bytes as a single
// call. With 200 rows and a budget of 64 the calls stop at rows 64, 128 and 192, and the fourth
// has 8 rows left.
TEST(FlatVamanaBuild, BudgetedCallsResumeToTheUninterruptedGraph) {
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(30);
  auto segment = write_bit4_segment(dir.path(), id, clustered_vectors(200, 16, 5, 9), 16);
  ASSERT_NE(segment, nullptr);
  GraphBuildRequest request = test_request(dir.path(), id);
  request.max_degree = 12;
  request.target_degree = 8;
  request.construction_width = 24;
  // The reference graph is built before a budget is set, so it runs in one call and leaves no
  // checkpoint for the budgeted calls to pick up.
  auto whole = build_flat_vamana_graph(test_environment(), *segment, request);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->rows_processed, 200u);

  request.row_budget = 64;
  // The environment holds a pointer to these statistics, so the counts add up over all the calls
  // made with env.
  GraphBuildStatistics statistics;
  const GraphBuildEnvironment env = test_environment(&statistics);
  for (int call = 0; call < 3; ++call) {
    auto stopped = build_flat_vamana_graph(env, *segment, request);
    ASSERT_FALSE(stopped.ok());
    // The message counts the rows of this call, not the total so far, so it says 64 on each of the
    // three stops.
    EXPECT_EQ(stopped.error().message(), "graph build work budget exhausted after 64 checkpointed rows");
    EXPECT_TRUE(file_exists(request.checkpoint_path));
  }
  auto finished = build_flat_vamana_graph(env, *segment, request);
  ASSERT_TRUE(finished.ok()) << finished.error().message();
  // rows_processed also covers the last call alone: 200 - 3 * 64 = 8.
  EXPECT_EQ(finished->rows_processed, 8u);
  EXPECT_TRUE(finished->region.bytes == whole->region.bytes);
  EXPECT_EQ(finished->entry_seeds, whole->entry_seeds);
  EXPECT_FALSE(file_exists(request.checkpoint_path));
  // Three budget stops, (4 * 12 + 1) * 200 + 88 bytes each; the call that
  // completes the graph writes none.
  EXPECT_EQ(statistics.checkpoint_writes, 3u);
  // For each row a checkpoint holds 12 slots of four bytes and one more byte, which makes 49. With
  // the fixed 88 bytes one file is 49 * 200 + 88 = 9888 bytes, and three make 29664.
  EXPECT_EQ(statistics.checkpoint_bytes, 3u * (49u * 200u + 88u));

  // Two passes: 400 rows of work, resumed across the phase change (the
  // insertion ends with a batch of 8, then one refinement batch of 64).
  request.two_pass = 1;
  // Without the reset the two-pass reference would still carry the budget of 64 and stop early.
  request.row_budget.reset();
  auto two_whole = build_flat_vamana_graph(env, *segment, request);
  ASSERT_TRUE(two_whole.ok());
  EXPECT_EQ(two_whole->rows_processed, 400u);
  request.row_budget = 256;
  // The budget is tested between batches, so a call may overshoot it. The insertion takes 64 + 64
  // + 64 + 8 = 200 rows, which is below 256, and the next batch brings the total to 264.
  EXPECT_EQ(build_flat_vamana_graph(env, *segment, request).error().message(),
            "graph build work budget exhausted after 264 checkpointed rows");
  auto two_finished = build_flat_vamana_graph(env, *segment, request);
  ASSERT_TRUE(two_finished.ok());
  // What is left of the refinement pass: 400 - 264 = 136 rows.
  EXPECT_EQ(two_finished->rows_processed, 136u);
  EXPECT_TRUE(two_finished->region.bytes == two_whole->region.bytes);
}

// A checkpoint that does not fit the request must be refused with an error and deleted, so that
// the refusal happens once and does not block later builds.
TEST(FlatVamanaBuild, MismatchingCheckpointIsRemovedAndReported) {
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(40);
  auto segment = write_bit4_segment(dir.path(), id, clustered_vectors(130, 8, 3, 2), 8);
  ASSERT_NE(segment, nullptr);
  GraphBuildRequest request = test_request(dir.path(), id);
  request.row_budget = 64;
  ASSERT_FALSE(build_flat_vamana_graph(test_environment(), *segment, request).ok());
  ASSERT_TRUE(file_exists(request.checkpoint_path));

  GraphBuildRequest other = request;
  // The seed decides the shuffled build order, so a position saved under one seed would stand for
  // a different set of rows under another.
  other.seed = request.seed + 1;
  auto refused = build_flat_vamana_graph(test_environment(), *segment, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "graph build checkpoint is corrupt: checkpoint identity or graph parameters do not match input");
  // The refused file has to be gone. Otherwise the fresh build below would meet the same mismatch
  // again.
  EXPECT_FALSE(file_exists(request.checkpoint_path));
  // The next call starts afresh.
  other.row_budget.reset();
  auto fresh = build_flat_vamana_graph(test_environment(), *segment, other);
  ASSERT_TRUE(fresh.ok());
  // All 130 rows are counted. A build that had kept the 64 saved rows would report 66.
  EXPECT_EQ(fresh->rows_processed, 130u);

  // A refinement-phase checkpoint read by a one-pass request.
  GraphBuildRequest two = request;
  two.two_pass = 1;
  // The insertion of 130 rows stays below 192, so the call goes on into the refinement and stops
  // there, at 130 + 64 = 194 rows.
  two.row_budget = 192;
  ASSERT_FALSE(build_flat_vamana_graph(test_environment(), *segment, two).ok());
  GraphBuildRequest one_pass_same_file = two;
  one_pass_same_file.two_pass = 0;
  // Only two_pass differs from the request that wrote the file. Its phase does not exist in a
  // one-pass build, so there is nowhere to resume.
  EXPECT_EQ(build_flat_vamana_graph(test_environment(), *segment, one_pass_same_file).error().message(),
            "graph build checkpoint is corrupt: pass count does not match requested build");
  EXPECT_FALSE(file_exists(request.checkpoint_path));

  // A truncated file is refused and removed as well.
  ASSERT_TRUE(os_file_system().write_file(request.checkpoint_path, Bytes(87, 0)).ok());
  // One byte short of the fixed 88 bytes, the longest file that must fail on its length alone.
  EXPECT_EQ(build_flat_vamana_graph(test_environment(), *segment, request).error().message(),
            "graph build checkpoint is corrupt: truncated: need at least 88 bytes, got 87");
  EXPECT_FALSE(file_exists(request.checkpoint_path));
}

// A Bit4 segment of n clustered 8-dimensional rows, a request for a small
// graph over it (R 12, target degree 8, width 24), and that graph built in
// one call (none when something failed).
struct SmallGraph {
  // Writes the segment and builds the reference graph without a budget. On failure whole stays
  // empty, so tests check whole.has_value() before they use any other member.
  SmallGraph(uint32_t n, uint8_t id_seed, uint64_t data_seed) {
    const SegmentId id = make_segment_id(id_seed);
    segment = write_bit4_segment(dir.path(), id, clustered_vectors(n, 8, 5, data_seed), 8, false);
    request = test_request(dir.path(), id);
    request.max_degree = 12;
    request.target_degree = 8;
    request.construction_width = 24;
    if (segment == nullptr) return;
    auto built = build_flat_vamana_graph(test_environment(), *segment, request);
    if (built.ok()) whole.emplace(std::move(built).value());
  }
  // Declared first and so destroyed last: the segment is released before the directory object goes
  // away.
  ScratchDirectory dir;
  std::shared_ptr<SealedSegment> segment;
  GraphBuildRequest request;
  std::optional<GraphBuildOutput> whole;
};

// A deadline that has passed before the build starts (a setup slower than
// the whole budget): every call still finishes a batch, saves it and stops
// at the deadline, and the calls end in the uninterrupted graph.
TEST(FlatVamanaBuild, DeadlinePassedBeforeTheFirstBatchStillMovesTheBuild) {
  const uint32_t n = 600;
  SmallGraph small(n, 35, 3);
  ASSERT_TRUE(small.whole.has_value());
  const auto& [dir, segment, request, whole] = small;

  uint32_t saved = 0;
  // 600 / 64 is 9, so up to ten calls are allowed: nine that save at least 64 rows each, 576 in
  // all, and one for the remaining 24.
  for (uint32_t call = 0; call <= n / 64; ++call) {
    GraphBuildRequest timed = request;
    // Each call gets a new clock and cancel state, so nothing but the checkpoint file carries over
    // from the call before.
    timed.deadline = QueryDeadline{std::make_shared<SteppingClock>(), create_cancel_state(), Instant{0, 0}};
    GraphBuildStatistics statistics;
    auto built = build_flat_vamana_graph(test_environment(&statistics), *segment, timed);
    if (built.ok()) {
      // saved is the position reached by the earlier calls, so this call must report just the
      // rest.
      EXPECT_EQ(built->rows_processed, n - saved);
      EXPECT_TRUE(built->region.bytes == whole->region.bytes);
      EXPECT_FALSE(file_exists(request.checkpoint_path));
      return;
    }
    ASSERT_EQ(built.error().message(), "graph build deadline expired (partial=false)");
    // Exactly one write: the deadline stop saves once, and a call that saved nothing would never
    // move the build on.
    EXPECT_EQ(statistics.checkpoint_writes, 1u);
    auto file = os_file_system().read_file(request.checkpoint_path);
    ASSERT_TRUE(file.ok()) << "call " << call << " saved nothing";
    auto checkpoint = read_build_checkpoint(*file);
    ASSERT_TRUE(checkpoint.ok());
    // At least one batch further than last time. The check allows more because a call may finish
    // several batches before it sees the deadline.
    EXPECT_GE(checkpoint->header.next_position, saved + 64) << "call " << call;
    saved = checkpoint->header.next_position;
  }
  FAIL() << "the build did not finish in " << n / 64 + 1 << " calls; " << saved << " rows saved";
}

// Builds killed at random moments, while they save a checkpoint every 64
// rows, leave a checkpoint that resumes to the uninterrupted graph.
TEST(FlatVamanaBuild, KilledBuildsResumeToTheUninterruptedGraph) {
  SmallGraph small(3000, 36, 6);
  ASSERT_TRUE(small.whole.has_value());
  const auto& [dir, segment, request, whole] = small;

  const uint32_t seed = std::random_device{}();
  // The seed changes from run to run and is printed with a failure, so the same delays can be
  // tried again. The moment of the kill still depends on scheduling.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 4; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // With a budget of 64 the child saves and returns after each batch, and the loop calls again
      // at once, so a kill is likely to land near a save.
      GraphBuildRequest budgeted = request;
      budgeted.row_budget = 64;
      while (!build_flat_vamana_graph(test_environment(), *segment, budgeted).ok()) {
      }
      ::_exit(0);
    }
    // Waits 0 to 29999 microseconds. A child that has already finished stays a zombie until
    // waitpid, so its pid cannot yet belong to another process when the signal is sent.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child has to be gone before the next fork, or two builds would write the same
    // checkpoint. Its exit status is not checked, since being killed and having finished are both
    // fine.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  // This call has no row budget, so it goes from the saved position to the end in one go. A
  // half-written checkpoint would make it fail here.
  auto resumed = build_flat_vamana_graph(test_environment(), *segment, request);
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  EXPECT_TRUE(resumed->region.bytes == whole->region.bytes);
}

TEST(FlatVamanaBuild, InterruptionsAngularRowsAndMemory) {
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(50);
  auto segment = write_bit4_segment(dir.path(), id, clustered_vectors(70, 8, 3, 4), 8);
  ASSERT_NE(segment, nullptr);
  GraphBuildRequest request = test_request(dir.path(), id);

  GraphBuildEnvironment closing = test_environment();
  std::atomic<bool> close_flag{true};
  closing.close_cancel = &close_flag;
  EXPECT_EQ(build_flat_vamana_graph(closing, *segment, request).error().message(),
            "store close cancelled graph build (partial=false)");
  // The request shares this cancel state, so every later build with it would stop too. That is why
  // the deadline is replaced after the check.
  request.deadline.cancel_state->cancel();
  EXPECT_EQ(build_flat_vamana_graph(test_environment(), *segment, request).error().message(),
            "graph build was cancelled (partial=false)");
  request.deadline = make_undeadlined_context(create_cancel_state());

  GraphBuildEnvironment angular = test_environment();
  // The clustered rows are not scaled to unit length, so the angular profile has to reject them,
  // starting with row 0.
  angular.profile = GraphProfile{true};
  const std::string message = build_flat_vamana_graph(angular, *segment, request).error().message();
  // rfind with position 0 tests for a prefix. The norm that follows depends on the data, so only
  // the fixed text on both sides of it is compared.
  EXPECT_EQ(message.rfind("angular graph row 0 has squared norm ", 0), 0u) << message;
  EXPECT_NE(message.find("; expected 1 within 0.001"), std::string::npos);

  GraphBuildEnvironment tight = test_environment();
  // A limit of 1000 bytes is too small for the build's temporary memory, so the charge is refused
  // and the build returns an error.
  tight.accountant = MemoryAccountant::create(kUnlimitedBudget, 1000);
  EXPECT_EQ(build_flat_vamana_graph(tight, *segment, request).error().message().rfind(
                "graph build memory accounting: store temporary allocation needs", 0),
            0u);

  // The output keeps exactly the region and the entry ids charged.
  GraphBuildEnvironment env = test_environment();
  {
    // The inner scope ends the life of the output, so the check after it sees the reservation
    // given back.
    auto built = build_flat_vamana_graph(env, *segment, request);
    ASSERT_TRUE(built.ok());
    // Four bytes for each seed id. The working memory of the build must have been returned by now,
    // so the counter for temporary memory shows this output and nothing else.
    EXPECT_EQ(built->reservation.bytes(), built->region.bytes.size() + 4 * built->entry_seeds.size());
    EXPECT_EQ(env.accountant->read_counters()->component_bytes[static_cast<size_t>(MemoryComponent::Temporary)],
              built->reservation.bytes());
  }
  EXPECT_EQ(env.accountant->read_counters()->total_bytes, 0u);
}

// Writes a new segment from the old one and the built region, then opens it from disk. The checks
// read the reopened file, so they cover what was stored and not the buffers in memory.
TEST(FlatVamanaBuild, AttachedRegionIsReadBackFromTheNewSegment) {
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(60);
  auto segment = write_bit4_segment(dir.path(), id, clustered_vectors(90, 12, 3, 6), 12);
  ASSERT_NE(segment, nullptr);
  auto built = build_flat_vamana_graph(test_environment(), *segment, test_request(dir.path(), id));
  ASSERT_TRUE(built.ok());
  const SegmentId new_id = make_segment_id(61);
  auto meta = rewrite_segment_with_graph_region(built->region.bytes, os_file_system(), dir.path(), *segment, new_id,
                                                SyncMode::None, SyncMode::None);
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(meta->row_count, 90u);
  auto reopened = open_segment_file(os_file_system(), dir.file(format_segment_file_name(new_id)), new_id);
  ASSERT_TRUE(reopened.ok());
  auto graph = read_graph_region(**reopened);
  ASSERT_TRUE(graph.ok()) << graph.error().message();
  EXPECT_EQ(graph->node_count, 90u);
  EXPECT_TRUE(view_bit4_codes(**reopened)->size() == view_bit4_codes(*segment)->size());
  // The document versions must come along with the rewrite, not just the codes and the graph.
  auto versions = read_document_versions_region(**reopened);
  ASSERT_TRUE(versions.ok() && versions->has_value());

  // A graph of another node count is refused by the writer.
  auto small = write_bit4_segment(dir.path(), make_segment_id(62), clustered_vectors(89, 12, 3, 6), 12, false);
  ASSERT_NE(small, nullptr);
  auto refused = rewrite_segment_with_graph_region(built->region.bytes, os_file_system(), dir.path(), *small,
                                                   make_segment_id(63), SyncMode::None, SyncMode::None);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "graph build segment input: segment geometry is invalid: graph nodes 90, segment rows 89");
}

// Beam search with exact distances over the built region from its entry
// seeds, as a query would walk it.
std::vector<uint32_t> beam_search(const GraphNodeRegion& region, const std::vector<float>& rows, uint32_t d,
                                  const float* query, uint32_t width) {
  // Squared distance summed in double. Leaving out the root does not change the order.
  const auto distance = [&](uint32_t r) {
    double s = 0;
    for (uint32_t i = 0; i < d; ++i) {
      const double diff = double{query[i]} - rows[size_t{r} * d + i];
      s += diff * diff;
    }
    return s;
  };
  std::vector<std::pair<double, uint32_t>> beam;
  // seen keeps a node from entering the beam twice, and expanded keeps its neighbours from being
  // read twice. A node cut from the beam stays seen and cannot return.
  std::vector<char> seen(region.node_count, 0), expanded(region.node_count, 0);
  for (uint32_t s : flagged_seeds(region)) {
    seen[s] = 1;
    beam.push_back({distance(s), s});
  }
  for (;;) {
    // Pairs sort by distance and then by id, so equal distances give a fixed order.
    std::sort(beam.begin(), beam.end());
    if (beam.size() > width) beam.resize(width);
    auto next = std::find_if(beam.begin(), beam.end(), [&](auto& e) { return !expanded[e.second]; });
    // The search ends when every node still in the beam has been expanded. Each turn expands one
    // new node, so there are at most node_count turns.
    if (next == beam.end()) break;
    // Copied out before the loop below, because push_back may move the beam and leave next
    // dangling.
    const uint32_t node = next->second;
    expanded[node] = 1;
    auto block = view_node_block(region, node);
    for (uint32_t k = 0; k < block->degree; ++k) {
      const uint32_t u = block->slot(k);
      if (!seen[u]) {
        seen[u] = 1;
        beam.push_back({distance(u), u});
      }
    }
  }
  std::vector<uint32_t> ids;
  for (auto& e : beam) ids.push_back(e.second);
  return ids;
}

// Measures recall against a full scan. It asks whether the true nearest row is anywhere in the
// final beam, not whether it comes first.
TEST(FlatVamanaBuild, GreedySearchFindsTheTrueNearestNeighbour) {
  // 3k rows here (the sanitizer build); the benchmark checks 20k.
  const uint32_t n = 3000, d = 32, queries = 200;
  ScratchDirectory dir;
  const SegmentId id = make_segment_id(70);
  // Rows and queries come from one call and so from the same clusters. The last 200 vectors are
  // held back from the graph and serve as queries.
  const std::vector<float> all = clustered_vectors(n + queries, d, 40, 11);
  const std::vector<float> rows(all.begin(), all.begin() + size_t{n} * d);
  auto segment = write_bit4_segment(dir.path(), id, rows, d);
  ASSERT_NE(segment, nullptr);
  GraphBuildRequest request = test_request(dir.path(), id);
  auto built = build_flat_vamana_graph(test_environment(), *segment, request);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto region = validate_graph_node_blocks(built->region.bytes);
  ASSERT_TRUE(region.ok());
  uint32_t found = 0;
  for (uint32_t q = 0; q < queries; ++q) {
    const float* query = all.data() + size_t{n + q} * d;
    uint32_t truth = 0;
    double best = 1e300;
    for (uint32_t r = 0; r < n; ++r) {
      double s = 0;
      for (uint32_t i = 0; i < d; ++i) {
        const double diff = double{query[i]} - rows[size_t{r} * d + i];
        s += diff * diff;
      }
      // The strict comparison keeps the lowest row when two are equally near.
      if (s < best) best = s, truth = r;
    }
    const std::vector<uint32_t> result = beam_search(*region, rows, d, query, request.construction_width);
    if (std::find(result.begin(), result.end(), truth) != result.end()) ++found;
  }
  // 200 * 95 / 100 = 190 queries must find their nearest row.
  EXPECT_GE(found, queries * 95 / 100) << found << " of " << queries;
}

}  // namespace
}  // namespace qe
