/*
 * Pins down how running work learns that it must stop: which reason wins, how often the clock is
 * read, and what an interrupted sort or copy returns. A QueryControl points at a deadline context
 * and a closing flag, and a StopCountdown points at the control and spaces out the polls. Because
 * these are pointers, a test can cancel or close after setup and the next poll sees it. A clock
 * that counts its reads makes the number of polls visible.
 */
#include "fts/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "fts/controlled_sort.h"

namespace qe {
namespace {

// Time stands still and each reading is counted. `now()` is const, so the counter has to be
// mutable.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(Instant at) : at_(at) {}
  Instant now() const override {
    ++reads;
    return at_;
  }
  mutable int reads = 0;

 private:
  Instant at_;
};

TEST(StopCheck, OrderOfReasons) {
  auto clock = std::make_shared<CountingClock>(Instant{10, 5});
  auto deadline = *create_deadline_token(0, 0, clock);  // deadline equals the clock reading: passed
  std::atomic<bool> closing{false};
  const QueryControl control{&deadline, &closing};
  EXPECT_EQ(poll_query_interruption(&control), InterruptReason::DeadlineExpired);
  deadline.cancel_state->cancel();  // an expiry already recorded stays
  EXPECT_EQ(poll_query_interruption(&control), InterruptReason::DeadlineExpired);

  // A fresh context is needed because the first one has its expiry recorded and would keep
  // reporting that.
  QueryDeadline cancelled = make_undeadlined_context(create_cancel_state());
  cancelled.cancel_state->cancel();
  const QueryControl cancelled_control{&cancelled, &closing};
  EXPECT_EQ(poll_query_interruption(&cancelled_control), InterruptReason::Cancelled);
  // The cancellation is still in force, so this shows that closing outranks it. The same control
  // sees the change through its pointer.
  closing = true;
  EXPECT_EQ(poll_query_interruption(&cancelled_control), InterruptReason::StoreClosing);
  EXPECT_EQ(poll_query_interruption(nullptr), std::nullopt);
}

TEST(StopCheck, CountdownChecksEverySixtyFourthStep) {
  auto clock = std::make_shared<CountingClock>(Instant{1, 0});
  auto deadline = *create_deadline_token(100, 0, clock);
  const QueryControl control{&deadline, nullptr};
  StopCountdown countdown{&control};
  // Creating the token may read the clock itself, so reads are counted from here.
  const int reads_before = clock->reads;
  // These 63 steps bring the countdown from 64 to 1. The next one polls and sets it back to 64.
  for (int i = 0; i < 63; ++i) ASSERT_FALSE(tick_stop_countdown(countdown).has_value());
  EXPECT_EQ(clock->reads, reads_before);
  ASSERT_FALSE(tick_stop_countdown(countdown).has_value());
  EXPECT_EQ(clock->reads, reads_before + 1);
  EXPECT_EQ(countdown.remaining, 64);
}

// Counting steps at once polls where as many single steps would, and
// stops on the poll that answers stop.
TEST(StopCheck, StepsAtOnceCheckWhereSingleStepsWould) {
  struct Case {
    int before;  // single steps first
    uint64_t steps;
  };
  // The pairs sit on both sides of a poll: 10 + 53 stops one step short, 10 + 54 lands on it. 5 +
  // 1000 crosses several: 1005 = 15 x 64 + 45, so 15 polls and 19 steps remaining.
  for (const Case c : {Case{0, 0}, Case{0, 63}, Case{0, 64}, Case{10, 54}, Case{10, 53}, Case{5, 1000}, Case{63, 1}}) {
    // Each countdown gets its own clock, otherwise the reads of the two could not be told apart.
    auto single_clock = std::make_shared<CountingClock>(Instant{1, 0});
    auto bulk_clock = std::make_shared<CountingClock>(Instant{1, 0});
    auto single_deadline = *create_deadline_token(100, 0, single_clock);
    auto bulk_deadline = *create_deadline_token(100, 0, bulk_clock);
    const QueryControl single_control{&single_deadline, nullptr}, bulk_control{&bulk_deadline, nullptr};
    StopCountdown single{&single_control}, bulk{&bulk_control};
    for (int i = 0; i < c.before; ++i) {
      ASSERT_FALSE(tick_stop_countdown(single).has_value());
      ASSERT_FALSE(tick_stop_countdown(bulk).has_value());
    }
    for (uint64_t i = 0; i < c.steps; ++i) ASSERT_FALSE(tick_stop_countdown(single).has_value());
    ASSERT_FALSE(tick_stop_countdown_by(bulk, c.steps).has_value());
    EXPECT_EQ(bulk_clock->reads, single_clock->reads) << c.before << " + " << c.steps;
    EXPECT_EQ(bulk.remaining, single.remaining) << c.before << " + " << c.steps;
  }
  // A cancelled operation stops on the first poll the steps reach, and not
  // before one.
  QueryDeadline cancelled = make_undeadlined_context(create_cancel_state());
  cancelled.cancel_state->cancel();
  const QueryControl control{&cancelled, nullptr};
  StopCountdown countdown{&control};
  EXPECT_EQ(tick_stop_countdown_by(countdown, 63), std::nullopt);
  // The first of these steps is the 64th and polls. The other 999 are dropped, which is why the
  // countdown stands at a full 64 afterwards.
  EXPECT_EQ(tick_stop_countdown_by(countdown, 1000), InterruptReason::Cancelled);
  EXPECT_EQ(countdown.remaining, 64);
}

TEST(ControlledSort, SortsAndStops) {
  std::mt19937 rng(1);
  std::vector<CandidateRow> rows;
  // Drawing 1000 values from 300 forces ties in the first member, so equal keys are covered too.
  for (uint64_t i = 0; i < 1000; ++i) rows.push_back({static_cast<uint32_t>(rng() % 300), i});
  QueryDeadline live = make_undeadlined_context(create_cancel_state());
  const QueryControl control{&live, nullptr};
  StopCountdown countdown{&control};
  ASSERT_FALSE(heapsort_controlled(std::span<CandidateRow>(rows), CandidateRowLess{}, countdown).has_value());
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), CandidateRowLess{}));

  // The term decides before the field: "abc" in field 1 precedes "abd" in field 0. A proper prefix
  // comes first, and the two "ab" records are ordered by field.
  std::vector<TermFieldRecord> records{{"abd", 0}, {"ac", 0}, {"abc", 1}, {"ab", 2}, {"ab", 1}};
  ASSERT_FALSE(heapsort_controlled(std::span<TermFieldRecord>(records), TermFieldRecordLess{}, countdown).has_value());
  std::vector<std::pair<std::string, uint16_t>> order;
  for (const auto& r : records) order.emplace_back(r.term, r.field);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, uint16_t>>{{"ab", 1}, {"ab", 2}, {"abc", 1}, {"abd", 0}, {"ac", 0}}));

  // The countdown in use already leads to this context, so no new control is needed.
  live.cancel_state->cancel();
  std::vector<int> one{5};
  // One element needs no comparison, yet the sort must still report the stop.
  EXPECT_EQ(heapsort_controlled(std::span<int>(one), std::less<int>{}, countdown), InterruptReason::Cancelled);
  auto copy = copy_field_weights_controlled(std::vector<FieldWeight>{{1, 1000}}, countdown);
  EXPECT_EQ(copy.interrupt, InterruptReason::Cancelled);
  // An interrupted copy hands back nothing instead of a partial list.
  EXPECT_TRUE(copy.weights.empty());
}

TEST(ControlledSort, FieldWeightCopyKeepsOrderAndRepeats) {
  // Without a control there is nothing to stop for, so the copy always runs to its end.
  StopCountdown countdown{nullptr};
  // Field 3 appears twice with different weights, so sorting or merging by field would show.
  const std::vector<FieldWeight> weights{{3, 500}, {1, 1000}, {3, 200}};
  auto copy = copy_field_weights_controlled(weights, countdown);
  EXPECT_FALSE(copy.interrupt.has_value());
  EXPECT_EQ(copy.weights, weights);
}

}  // namespace
}  // namespace qe
