/*
 * Checks how vector candidates are ranked and merged, and how the segments of a query plan are
 * counted. The first tests fix the order of the tie-break rules and the merging of exact scan
 * outcomes into a shared list, work totals and worker ids. The later ones feed plan entries into
 * eight counters that must change together or not at all, and hold temporary scan reservations to
 * their budget.
 */
#include "query/vector_candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/query_plan_counters.h"
#include "store/write_document.h"

namespace qe {
namespace {

// The version pair is the low half of the document id followed by the revision. Without a segment
// byte the source stays unset, which ranks as the active segment.
GlobalVectorCandidate candidate(float score, std::optional<std::pair<uint64_t, uint64_t>> version, uint32_t row,
                                std::optional<uint8_t> segment_first_byte = std::nullopt) {
  GlobalVectorCandidate c;
  c.score = score;
  c.row = row;
  if (version) c.version = DocumentVersion{doc_id_from_halves(0, version->first), version->second};
  if (segment_first_byte) {
    SegmentId id;
    id.bytes[0] = *segment_first_byte;
    // First byte 1 gets last byte 0xfe and first byte 2 gets 0xfd, so the two ends of the id
    // disagree about which one is smaller.
    id.bytes[15] = static_cast<uint8_t>(0xff - *segment_first_byte);  // little-endian reading would invert
    c.source = id;
  }
  return c;
}

TEST(VectorCandidates, TieBreakChain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each neighbouring pair differs in exactly one rule, in order of the chain.
  const std::vector<GlobalVectorCandidate> ranked = {
      candidate(nan, {{1, 1}}, 0),                // NaN ranks above every number
      candidate(-1.0f, {{1, 1}}, 0),
      candidate(-2.0f, {{1, 5}}, 0),              // doc 1, newer revision first
      candidate(-2.0f, {{1, 4}}, 0),
      candidate(-2.0f, {{2, 9}}, 0),              // then doc 2
      candidate(-2.0f, {{2, 9}}, 0, uint8_t{1}),  // same version: active before sealed
      candidate(-2.0f, {{2, 9}}, 0, uint8_t{2}),  // sealed by id, big-endian
      candidate(-2.0f, {{2, 9}}, 3, uint8_t{2}),  // then row
      candidate(-2.0f, std::nullopt, 0),          // without version after with
      candidate(-2.0f, std::nullopt, 0, uint8_t{0}),
      candidate(-3.0f, std::nullopt, 0),
  };
  for (size_t i = 0; i + 1 < ranked.size(); ++i) {
    // Both directions are tested because a plain float comparison with NaN is false either way and
    // could make two different candidates look equal.
    EXPECT_LT(compare_vector_candidates(ranked[i], ranked[i + 1]), 0) << i;
    EXPECT_GT(compare_vector_candidates(ranked[i + 1], ranked[i]), 0) << i;
  }
  EXPECT_EQ(compare_vector_candidates(ranked[3], ranked[3]), 0);
  // Doc ids compare as 128-bit numbers: the high word decides first.
  GlobalVectorCandidate high = candidate(0.0f, {{0, 1}}, 0), low = candidate(0.0f, {{~0ull, 1}}, 0);
  high.version->doc_id = doc_id_from_halves(1, 0);
  EXPECT_LT(compare_vector_candidates(low, high), 0);

  // Starts from the exact reverse of the ranking. std::sort requires a strict weak ordering, which
  // a bare < on scores does not provide once a NaN is among them.
  std::vector<GlobalVectorCandidate> shuffled(ranked.rbegin(), ranked.rend());
  std::sort(shuffled.begin(), shuffled.end(), [](const auto& a, const auto& b) { return ranks_before(a, b); });
  for (size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(compare_vector_candidates(shuffled[i], ranked[i]), 0);
}

TEST(VectorCandidates, ExactOutcomeMergeDeduplicatesWorkers) {
  auto active = new_empty_active_segment();
  std::vector<GlobalVectorCandidate> list;
  ScanWorkTotals totals{1, 2};
  std::vector<uint64_t> workers{7};
  ExactScanOutcome a{{{0, -1.0f}}, {3, 7, 3}, 10, 40};
  ExactScanOutcome b{{{1, -2.0f}}, {9, 3}, 5, 20};
  ASSERT_TRUE(merge_exact_scan_outcome(list, a, totals, workers, true, *active).ok());
  ASSERT_TRUE(merge_exact_scan_outcome(list, b, totals, workers, false, *active).ok());
  // Ids keep the order in which they were first seen: 7 is already there, {3, 7, 3} adds 3, and
  // {9, 3} adds 9.
  EXPECT_EQ(workers, (std::vector<uint64_t>{7, 3, 9}));
  // The merge adds to the totals it is given: 1 + 10 + 5 = 16 elements, and 2 + 40 + 20 = 62
  // bytes.
  EXPECT_EQ(totals.scanned_elements, 16u);
  EXPECT_EQ(totals.scanned_bytes, 62u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].version.has_value());  // beyond the active segment's rows
  EXPECT_TRUE(list[0].exact);
  EXPECT_FALSE(list[1].exact);

  // The element total is already at the 64-bit maximum, so adding the 10 from the first outcome
  // must fail instead of wrapping to 9.
  ScanWorkTotals full{std::numeric_limits<uint64_t>::max(), 0};
  auto overflow = merge_exact_scan_outcome(list, a, full, workers, true, *active);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "scan candidate-window arithmetic overflowed");
  // Row 2^32 is one past the largest 32-bit row number. Narrowing it would turn it into row 0, so
  // the merge has to refuse it.
  ExactScanOutcome far{{{uint64_t{1} << 32, 0.0f}}, {}, 0, 0};
  EXPECT_FALSE(merge_exact_scan_outcome(list, far, totals, workers, true, *active).ok());
}

SegmentPlanEntry entry(ExactScanReason reason, VectorPlanBranch branch, uint8_t detail = 0) {
  SegmentPlanEntry e;
  e.reason = reason;
  e.reason_detail = detail;
  e.branch = branch;
  return e;
}

TEST(QueryPlanCounters, CountsByReasonAndBranch) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  const std::vector<SegmentPlanEntry> entries = {
      entry(ExactScanReason::ActiveSegment, VectorPlanBranch::MaskedScan),
      entry(ExactScanReason::BelowGraphThreshold, VectorPlanBranch::MaskedScan),
      entry(ExactScanReason::NotScannedExactly, VectorPlanBranch::Graph),
      entry(ExactScanReason::NotScannedExactly, VectorPlanBranch::Pruned),
      entry(ExactScanReason::TierForcesScan, VectorPlanBranch::MaskedScan, 1),
      entry(ExactScanReason::TierForcesScan, VectorPlanBranch::FilteredGraph, 0),
      entry(ExactScanReason::SmallView, VectorPlanBranch::ExactAllowList),
  };
  ASSERT_TRUE(record_query_plan_counters(*accountant, entries).ok());
  // The last counter holds graph searches, here Graph and FilteredGraph. The other seven count
  // scan reasons: the two TierForcesScan entries differ in detail and go to separate counters, and
  // NotScannedExactly adds to none, so the pruned segment leaves no trace. The FilteredGraph entry
  // counts twice, by reason and by branch.
  EXPECT_EQ(accountant->read_counters().value().query_plan_counters,
            (std::array<uint64_t, 8>{1, 0, 1, 0, 1, 1, 1, 2}));
}

TEST(QueryPlanCounters, AllOrNothingAtTheLargestValue) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The first and the last counter start at the maximum, so the reason overflow and the graph
  // overflow can each be provoked with the same array.
  std::array<uint64_t, 8> counters{kMax, 0, 0, 0, 0, 0, 0, kMax};
  const auto before = counters;
  const std::vector<SegmentPlanEntry> reason_overflow = {
      entry(ExactScanReason::ActiveSegment, VectorPlanBranch::MaskedScan),
      entry(ExactScanReason::BelowGraphThreshold, VectorPlanBranch::MaskedScan)};
  auto r = advance_query_plan_counters(counters, reason_overflow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store statistics scan reason counter: scan reason counter overflow");
  // The active segment's entry comes first and could have been counted on its own. An unchanged
  // array shows that it was not kept when the second entry overflowed.
  EXPECT_EQ(counters, before);
  const std::vector<SegmentPlanEntry> graph_overflow = {
      entry(ExactScanReason::ActiveSegment, VectorPlanBranch::MaskedScan),
      entry(ExactScanReason::NotScannedExactly, VectorPlanBranch::Graph)};
  r = advance_query_plan_counters(counters, graph_overflow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store statistics graph segment counter: graph segment counter overflow");
  EXPECT_EQ(counters, before);
  // One below the largest value still counts.
  counters[0] = kMax - 1;
  // The span holds just the BelowGraphThreshold entry, which raises the first counter from the
  // maximum minus one to the maximum. The full graph counter does not matter, as a masked scan
  // leaves it alone.
  ASSERT_TRUE(advance_query_plan_counters(counters, {&reason_overflow[1], 1}).ok());
  EXPECT_EQ(counters[0], kMax);
}

TEST(QueryPlanCounters, TemporaryReservationsRespectTheBudget) {
  auto accountant = MemoryAccountant::create(kUnlimitedBudget, 100);
  auto pair = new_temporary_scan_reservation(accountant);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair.value().entries.bytes(), 0u);
  ASSERT_FALSE(pair.value().entries.resize(101).ok());
  // Takes the whole budget of 100, which works only if the refused resize to 101 left nothing
  // charged.
  auto held = adopt_memory_reservation(accountant, 100, MemoryComponent::Temporary);
  ASSERT_TRUE(held.ok());
  // A new pair starts with 0 bytes, so it still fits when all 100 are held.
  EXPECT_TRUE(new_temporary_scan_reservation(accountant).ok());  // at the budget, not above
}

}  // namespace
}  // namespace qe
