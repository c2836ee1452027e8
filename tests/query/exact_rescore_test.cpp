/*
 * Rescoring replaces the scores of scan candidates with exact ones computed from the float rows,
 * then cuts the list to the best k in place. A score is the negated squared distance, so higher is
 * nearer. Each test builds a candidate list, passes it to run_rescore_workers with the fixture's
 * input and reservation, and reads the results from three places: the changed list, the returned
 * summary and the running statistics.
 */
#include "query/exact_rescore.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qe {
namespace {

struct Fixture {
  QueryDeadline deadline = make_undeadlined_context(create_cancel_state());
  std::shared_ptr<MemoryAccountant> accountant = MemoryAccountant::create(kUnlimitedBudget, kUnlimitedBudget);
  // The reservation is drawn from the accountant, and members are initialised in the order they
  // are declared, so it must stay below it.
  MemoryReservation reservation = MemoryReservation::create(accountant, MemoryComponent::Temporary).value();

  // The input holds spans and a pointer to this fixture's deadline, so the vectors and the fixture
  // must outlive the rescore call.
  ExactRescoreInput input(std::span<const float> rows, std::span<const float> query, uint64_t d, uint64_t k,
                          uint64_t selected) {
    return ExactRescoreInput{rows, query, d, k, selected, 1000, &deadline, nullptr, accountant};
  }
};

// The scores all start at zero, so any ranking seen afterwards comes from the rescore.
std::vector<ScoredRow> candidates_of(std::initializer_list<uint64_t> rows) {
  std::vector<ScoredRow> out;
  for (uint64_t r : rows) out.push_back(ScoredRow{r, 0.0f});
  return out;
}

TEST(ExactRescore, CutKeepsTiesWithTheKth) {
  Fixture f;
  const float s2 = std::sqrt(2.0f), s3 = std::sqrt(3.0f);
  const std::vector<float> rows = {s3, s2, 1.0f, s2, s2};
  const std::vector<float> query = {0.0f};
  auto candidates = candidates_of({0, 1, 2, 3, 4});
  SegmentScanStatistics stats{{}, 10, 40, 0};
  auto summary = run_rescore_workers(candidates, stats, f.input(rows, query, 1, 2, 5), f.reservation);
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  // The squared distances are 3, 2, 1, 2, 2. With k = 2 the second best is 2, which rows 1, 3 and
  // 4 share, so four rows stay and row 0 alone is cut.
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0].row, 2u);
  EXPECT_EQ((std::vector<uint64_t>{candidates[1].row, candidates[2].row, candidates[3].row}),
            (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_TRUE(summary.value().all_selected_rescored);
  // The lowest score belongs to row 0, which the cut removed, so it is taken before the cut. It is
  // written as s3 * s3 because the rounded root need not square to exactly 3.
  EXPECT_EQ(summary.value().lowest_exact_score, -(s3 * s3));
  EXPECT_EQ(summary.value().scanned_rows, 10u);
  // Five rows of one float each are added to the 10 elements already counted.
  EXPECT_EQ(stats.scanned_elements, 15u);
  EXPECT_EQ(stats.worker_ids.size(), 1u);
  EXPECT_EQ(stats.distinct_workers, 1u);
}

TEST(ExactRescore, AllSelectedFlagNeedsEveryRow) {
  Fixture f;
  std::vector<float> rows(100 * 2);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i % 7);
  const std::vector<float> query = {1.0f, 2.0f};
  std::vector<ScoredRow> all, fewer;
  for (uint64_t r = 0; r < 100; ++r) all.push_back({r, 0.0f});
  // The copy leaves out row 99 and must be made before the first call, which shortens the list it
  // is given.
  fewer.assign(all.begin(), all.end() - 1);
  SegmentScanStatistics stats;
  auto a = run_rescore_workers(all, stats, f.input(rows, query, 2, 10, 100), f.reservation);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value().all_selected_rescored);
  EXPECT_TRUE(a.value().lowest_exact_score.has_value());
  auto b = run_rescore_workers(fewer, stats, f.input(rows, query, 2, 10, 100), f.reservation);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b.value().all_selected_rescored);
  // With one selected row unscored, no lowest score can be named, as that row might lie lower
  // still.
  EXPECT_FALSE(b.value().lowest_exact_score.has_value());
}

TEST(ExactRescore, Errors) {
  Fixture f;
  const std::vector<float> rows(12, 1.0f), query(4, 0.0f);
  SegmentScanStatistics stats;
  // Twelve floats of dimension 4 make three rows, so row 2 is the last valid one and row 3 the
  // first outside.
  auto last = candidates_of({2});
  EXPECT_TRUE(run_rescore_workers(last, stats, f.input(rows, query, 4, 1, 3), f.reservation).ok());
  auto beyond = candidates_of({0, 3});
  auto outside = run_rescore_workers(beyond, stats, f.input(rows, query, 4, 1, 3), f.reservation);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "scan rescore error: rescore retained row at position 1 is 3, outside 3 rows");
  auto some = candidates_of({0});
  auto length = run_rescore_workers(some, stats, f.input(std::span(rows).first(10), query, 4, 1, 3), f.reservation);
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error().message(), "scan row data length 10 is not divisible by dimension 4");
  auto limited = f.input(rows, query, 4, 1, 3);
  // Two candidates against a limit of one are refused as an error, not cut down to fit.
  limited.candidate_limit = 1;
  auto two = candidates_of({0, 1});
  EXPECT_FALSE(run_rescore_workers(two, stats, limited, f.reservation).ok());
  // The cancel comes last because every input made from this fixture shares the same deadline.
  f.deadline.cancel_state->cancel();
  auto cancelled = run_rescore_workers(some, stats, f.input(rows, query, 4, 1, 3), f.reservation);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), QueryError::Kind::Cancelled);
}

}  // namespace
}  // namespace qe
