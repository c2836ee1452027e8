// The filtered vector search over hand-written segments: branch choice by
// mask size, the exact fallback of a traversal, time pruning, exact plans,
// and the query checks both vector searches make first.
#include "query/filtered_vector_search.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "../segment/sealed_segment_fixture.h"
#include "query/vector_plan_executor.h"
#include "vector_search_support.h"

namespace qe {
namespace {

using namespace vector_search_testing;
using testing::flip_file_byte;
using testing::QueryChecksumModeScope;

constexpr uint32_t kDims = 16;

// Runs one filtered search over the snapshot alone, since the active segment passed in is empty.
// The query and the filter are borrowed from the caller for the length of the call.
Result<VectorLegOutcome, VectorPlanError> filtered(const StoreSnapshotRef& snapshot, std::span<const float> query,
                                                   const FilterExpr& filter, SearchTier tier = {}, uint64_t k = 10) {
  // The schema has no columns, which suffices because the filters used here test the timestamp.
  static const Schema schema;
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  FilteredVectorSearch s;
  s.snapshot = snapshot;
  s.active = new_empty_active_segment();
  s.columns = schema.columns();
  s.accountant = accountant();
  s.query = query;
  s.filter = &filter;
  s.k = k;
  s.options.tier = tier;
  s.deadline = &deadline;
  s.clock = create_system_clock();
  s.start = s.clock->now();
  return search_segments_filtered(s);
}

// The end is left out: range_rows(0, 64) gives rows 0 to 63.
std::vector<uint32_t> range_rows(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t r = from; r < to; ++r) out.push_back(r);
  return out;
}

TEST(FilteredVectorSearch, MasksOfAtMost64RowsAreScoredExactly) {
  ScratchDirectory dir;
  const std::vector<float> rows = graph_testing::clustered_vectors(600, kDims, 12, 11);
  auto segment = refinement_testing::built_graph_segment(dir, 1, rows, kDims, 16, 12);
  ASSERT_NE(segment, nullptr);
  const StoreSnapshotRef snapshot = make_snapshot({segment});
  // The query is a copy of row 3, which both filters allow, so its nearest neighbour is known to
  // be among the permitted rows.
  const std::vector<float> q(rows.begin() + 3 * kDims, rows.begin() + 4 * kDims);
  struct Case {
    uint32_t allowed;
    std::vector<VectorPlanBranch> branches;
  };
  // 64 is the last mask size that skips the graph. At 65 the graph is tried, and as the traversal
  // may still give way to its fallback, either of two branches is accepted.
  const Case cases[] = {
      {64, {VectorPlanBranch::ExactAllowList}},
      {65, {VectorPlanBranch::FilteredGraph, VectorPlanBranch::GraphExactFallback}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    // Row r has timestamp 1000 + r, so a limit of 1064 allows exactly rows 0 to 63.
    const FilterExpr filter = ts_below(1000 + c.allowed);
    auto out = filtered(snapshot, q, filter);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out.value().entries.size(), 1u);
    const SegmentPlanEntry& e = out.value().entries[0];
    EXPECT_NE(std::find(c.branches.begin(), c.branches.end(), e.branch), c.branches.end());
    EXPECT_EQ(e.reason, ExactScanReason::NotScannedExactly);
    EXPECT_EQ(e.graph_capability, 2);
    EXPECT_EQ(e.selected_rows, c.allowed);
    ASSERT_NE(e.plan, nullptr);
    EXPECT_EQ(e.plan->kind, VectorPlanNode::Kind::Filter);
    // Whichever branch ran, no row outside the filter may appear.
    for (uint32_t r : rows_of(out.value())) EXPECT_LT(r, c.allowed);
    const std::vector<uint32_t> want = oracle(rows, kDims, q, 10, range_rows(0, c.allowed));
    // A traversal is approximate, so nine of the ten true neighbours are enough. The other
    // branches score every allowed row and must equal the oracle, order included.
    if (e.branch == VectorPlanBranch::FilteredGraph) {
      EXPECT_EQ(e.partial_rescore, 1);
      EXPECT_GE(recall(rows_of(out.value()), want), 0.9);
    } else {
      EXPECT_EQ(rows_of(out.value()), want);
    }
  }
}

// Rows 100..199 are unreachable from the seeds: the traversal retains none of
// the allowed rows and the exact fallback answers.
TEST(FilteredVectorSearch, TraversalFallsBackToAnExactScan) {
  ScratchDirectory dir;
  const uint32_t n = 200;
  const std::vector<float> rows = graph_testing::clustered_vectors(n, kDims, 4, 3);
  std::vector<std::vector<uint32_t>> lists(n);
  std::vector<uint8_t> flags(n, 0);
  // Each of the first hundred rows links to those 1 and 10 places away on either side, modulo 100.
  // No edge leaves this ring, and rows 100 and up keep empty lists.
  for (uint32_t r = 0; r < 100; ++r) lists[r] = {(r + 1) % 100, (r + 99) % 100, (r + 10) % 100, (r + 90) % 100};
  // The flagged rows lie inside the ring too, so a walk that begins at them cannot leave it.
  for (uint32_t r = 0; r < 4; ++r) flags[r] = 1;
  auto segment = refinement_testing::segment_with_graph(dir, 3, rows, kDims, lists, flags, 4);
  ASSERT_NE(segment, nullptr);
  const FilterExpr isolated = ts_at_least(1100);
  const std::vector<float> q(rows.begin(), rows.begin() + kDims);
  auto out = filtered(make_snapshot({segment}), q, isolated);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const SegmentPlanEntry& e = out.value().entries.at(0);
  EXPECT_EQ(e.branch, VectorPlanBranch::GraphExactFallback);
  EXPECT_TRUE(e.traversal_detail == 1 || e.traversal_detail == 3) << int(e.traversal_detail);
  EXPECT_TRUE(out.value().exact_fallback);
  // The graph was tried, yet the result still counts as exact, because every row returned came
  // from the fallback scan.
  EXPECT_TRUE(out.value().all_exact);
  // The failed traversal is counted all the same, as its work was done.
  EXPECT_EQ(out.value().words[kGraphTraversalsWord], 1u);
  EXPECT_EQ(rows_of(out.value()), oracle(rows, kDims, q, 10, range_rows(100, n)));
}

// When queries verify checksums, the exact fallback scores the allowed rows
// only once their f32 rows are verified: rows 100 and up are unreachable, so
// the damaged row 1025 (in the second chunk) is read by the fallback alone.
TEST(FilteredVectorSearch, VerifyingQueriesFallBackToNoRowOfADamagedChunk) {
  ScratchDirectory dir;
  const uint32_t n = 1100;  // rows of 64 bytes: rows 1024 and up lie in the second chunk
  const std::vector<float> rows = graph_testing::clustered_vectors(n, kDims, 4, 3);
  std::vector<std::vector<uint32_t>> lists(n);
  std::vector<uint8_t> flags(n, 0);
  for (uint32_t r = 0; r < 100; ++r) lists[r] = {(r + 1) % 100, (r + 99) % 100, (r + 10) % 100, (r + 90) % 100};
  for (uint32_t r = 0; r < 4; ++r) flags[r] = 1;
  // The id is worked out by hand because the file is opened again by it later; the assertion below
  // confirms that the helper assigned the same one.
  const SegmentId id = make_segment_id(3 + 100);
  std::string path;
  uint64_t rescore = 0;
  {
    auto written = refinement_testing::segment_with_graph(dir, 3, rows, kDims, lists, flags, 4);
    ASSERT_NE(written, nullptr);
    ASSERT_EQ(written->meta.id, id);
    // The offset and the path are taken while the segment is open. The handle is then dropped at
    // the end of the block, before the file is changed.
    rescore = find_region_entry(written->header(), RegionKind::VectorRescore)->offset;
    path = dir.file(format_segment_file_name(id));
  }
  // Row 1025 starts 1025 * 16 * 4 = 65600 bytes into the rows, 64 bytes past row 1024 at 65536,
  // where the second chunk begins.
  flip_file_byte(path, rescore + 32 + 1025 * kDims * 4);
  const FilterExpr isolated = ts_at_least(1100);
  const std::vector<float> q(rows.begin(), rows.begin() + kDims);
  for (const bool verifying : {false, true}) {
    SCOPED_TRACE(verifying);
    // The mode is set before the segment is opened and stays in force through the search, until
    // the end of this turn of the loop.
    const QueryChecksumModeScope mode(verifying);
    // The file is opened afresh for each mode, so the verifying turn does not use a segment opened
    // without checks.
    auto segment = open_segment_file(os_file_system(), path, id).value();
    auto out = filtered(make_snapshot({segment}), q, isolated);
    // The damage is the same in both turns, so the checksum mode alone decides whether the search
    // fails.
    ASSERT_EQ(out.ok(), !verifying);
    if (verifying) {
      EXPECT_NE(out.error().message().find("VectorRescore:chunk-1 failed BlockChecksum"), std::string::npos)
          << out.error().message();
    } else {
      // The rows themselves are not compared here, since the flipped byte may have changed a
      // distance.
      EXPECT_EQ(out.value().entries.at(0).branch, VectorPlanBranch::GraphExactFallback);
    }
  }
}

TEST(FilteredVectorSearch, ExactPlansAndTimePruning) {
  ScratchDirectory dir;
  const std::vector<float> rows = spread_norm_vectors(500, kDims, 8);
  // Both segments store the same vectors and differ in their coding, so one oracle serves for each
  // of them.
  auto f32 = write_scheme_segment(dir.path(), make_segment_id(1), rows, kDims, QuantizationScheme::F32);
  auto bit4 = write_scheme_segment(dir.path(), make_segment_id(2), rows, kDims, QuantizationScheme::Bit4);
  ASSERT_NE(f32, nullptr);
  ASSERT_NE(bit4, nullptr);
  // The query is row 11, which the filter excludes, so the search cannot find the query itself and
  // has to rank other rows.
  const std::vector<float> q(rows.begin() + 11 * kDims, rows.begin() + 12 * kDims);
  const FilterExpr filter = ts_at_least(1200);
  const std::vector<uint32_t> want = oracle(rows, kDims, q, 10, range_rows(200, 500));

  // Stored F32 codes are scored exactly by distance.
  auto exact = filtered(make_snapshot({f32}), q, filter, SearchTier{SearchTierKind::Tier2});
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(rows_of(exact.value()), want);
  EXPECT_EQ(exact.value().entries.at(0).branch, VectorPlanBranch::MaskedScan);
  EXPECT_EQ(exact.value().entries.at(0).reason, ExactScanReason::TierForcesScan);
  EXPECT_EQ(exact.value().entries.at(0).reason_detail, 1);
  EXPECT_TRUE(exact.value().all_exact);

  // Bit4 codes rank by estimated distance; Tier1 by exact distance.
  auto coded = filtered(make_snapshot({bit4}), q, filter);
  ASSERT_TRUE(coded.ok()) << coded.error().message();
  // Estimated distances may misplace close neighbours, so six of the ten true rows suffice and the
  // result is not marked exact.
  EXPECT_GE(recall(rows_of(coded.value()), want), 0.6);
  EXPECT_FALSE(coded.value().all_exact);
  EXPECT_EQ(coded.value().entries.at(0).reason, ExactScanReason::BelowGraphThreshold);
  auto tier1 = filtered(make_snapshot({bit4}), q, filter, SearchTier{SearchTierKind::Tier1});
  ASSERT_TRUE(tier1.ok());
  // On the same coded segment, this tier has to reproduce the oracle row for row, where the
  // default tier had to reach only a share of it.
  EXPECT_EQ(rows_of(tier1.value()), want);

  // A filter outside the segment's time bounds prunes it unread.
  bit4->meta.clustering_key_range = TimeBounds::bounded(1000, 1499);
  // 5000 lies above the upper time bound of 1499, so the bounds alone show that no row can match.
  const FilterExpr later = ts_at_least(5000);
  auto pruned = filtered(make_snapshot({bit4}), q, later);
  ASSERT_TRUE(pruned.ok());
  // A pruned segment keeps its entry in the plan, with no rows selected, so a reader of the plan
  // can tell that it was considered.
  EXPECT_EQ(pruned.value().entries.at(0).branch, VectorPlanBranch::Pruned);
  EXPECT_EQ(pruned.value().entries.at(0).selected_rows, 0u);
  EXPECT_TRUE(pruned.value().candidates.empty());
}

// Both vector searches refuse a query that cannot be quantized before they
// look at any source: over a view with nothing to read, the first
// non-finite coordinate or the length is named all the same.
TEST(FilteredVectorSearch, BothRoadsRefuseUnquantizableQueriesOverAnEmptyView) {
  const StoreSnapshotRef empty = make_snapshot({});
  const FilterExpr filter = ts_at_least(0);
  std::vector<float> nan_at_7(kDims, 0.5f), inf_at_0(kDims, 0.5f);
  // Two coordinates are bad, 7 and 9, so the message shows that the first one is reported.
  nan_at_7[7] = std::numeric_limits<float>::quiet_NaN();
  nan_at_7[9] = std::numeric_limits<float>::infinity();
  inf_at_0[0] = -std::numeric_limits<float>::infinity();
  // The last two lengths sit on either side of the limit: 65537 is refused and 65536 accepted.
  const struct {
    std::vector<float> query;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {nan_at_7, "scan quantization error: quantization input is non-finite at coordinate 7"},
      {inf_at_0, "scan quantization error: quantization input is non-finite at coordinate 0"},
      {{}, "scan quantization error: quantization vector must not be empty"},
      {std::vector<float>(65537, 0.5f),
       "scan quantization error: quantization dimension 65537 exceeds supported maximum 65536"},
      {std::vector<float>(65536, 0.5f), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.empty() ? "widest accepted query" : c.refusal);
    auto view = search(empty, c.query, SearchCall{});
    auto masked = filtered(empty, c.query, filter);
    // Both outcomes are asserted before either result is opened, because the branches below read a
    // value or an error that must be there.
    ASSERT_EQ(view.ok(), c.refusal.empty());
    ASSERT_EQ(masked.ok(), c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_TRUE(view.value().candidates.empty());
      EXPECT_TRUE(masked.value().candidates.empty());
    } else {
      EXPECT_EQ(view.error().message(), c.refusal);
      EXPECT_EQ(masked.error().message(), c.refusal);
    }
  }
}

TEST(VectorPlanExecutor, TiesAndNodes) {
  // k = 3 over scores 9, 8, 8, 8, 7 keeps the three tied 8s.
  std::vector<ScoredRow> scored{{0, -9}, {1, -8}, {2, -8}, {3, -8}, {4, -7}};
  // Scores are negated distances, so -7 ranks first. The third best is -8, which rows 1, 2 and 3
  // share; all of them stay and only row 0, at -9, is cut.
  auto kept = finish_exact_node_result(scored, 5, 4, VectorPlanBranch::MaskedScan, 3);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().candidates.size(), 4u);
  EXPECT_EQ(kept.value().candidates[0].row, 4u);

  // Three rows of two floats: (0,0), (1,1) and (2,2). The query is the origin.
  const std::vector<float> flat{0, 0, 1, 1, 2, 2};
  const std::vector<float> q{0, 0};
  ::Roaring allow;
  allow.add(0);
  allow.add(2);
  const QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  const PlanInterruption in{&deadline, nullptr};
  const F32PlanRows f32{flat, 3, q, 2};
  // The graph node has no graph to walk, so its exact child does the work. The result is reported
  // as the graph's fallback, although the child is labelled as an allow-list scan.
  auto fallback = walk_vector_plan_tree(
      VectorPlanNode::graph(std::nullopt, VectorPlanNode::exact(std::nullopt, VectorPlanBranch::ExactAllowList)), f32,
      allow, 10, in);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value().executed, VectorPlanBranch::GraphExactFallback);
  // Row 2 scores -(4 + 4) = -8, and row 1 is missing because it is not allowed. The -0 comes from
  // negating a distance of zero and compares equal to 0.
  EXPECT_EQ(fallback.value().candidates, (std::vector<ScoredRow>{{0, -0.0f}, {2, -8.0f}}));
  // With neither a graph nor a child there is nothing left to run, so the walk must fail rather
  // than return an empty result.
  auto childless = walk_vector_plan_tree(VectorPlanNode::graph(std::nullopt, std::nullopt), f32, allow, 10, in);
  ASSERT_FALSE(childless.ok());
  EXPECT_EQ(childless.error().message(), "invalid vector plan node: graph node has no exact fallback before task 19-M6");
  // Ten floats cannot be cut into rows of four, since two are left over. This is reported before
  // any row is scored.
  const std::vector<float> ragged(10, 0.0f);
  auto bad = run_exact_squared_l2_branch(F32PlanRows{ragged, 3, q, 4}, allow, VectorPlanBranch::MaskedScan, 1, in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "scan row data length 10 is not divisible by dimension 4");
}

}  // namespace
}  // namespace qe
