/*
 * Checks how a duration becomes an absolute deadline and how polling turns the clock, the shared
 * cancel state and the store's closing flag into one interrupt reason. Most cases use a clock that
 * stands still until set, so the boundaries are exact to the nanosecond. Steps within a test build
 * on each other: an expiry or cancel stored in the shared state stays there for the polls that
 * follow.
 */
#include "sys/interrupt.h"

#include <gtest/gtest.h>

namespace qe {
namespace {

// A clock the test moves by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start) : now_(start) {}
  Instant now() const override {
    ++reads;
    return now_;
  }
  void set(Instant t) { now_ = t; }
  // Counts readings so a test can check how often the clock was consulted; mutable because now()
  // is const.
  mutable int reads = 0;

 private:
  Instant now_;
};

TEST(Interruption, DeadlineExpiresIntoTheSharedState) {
  auto clock = std::make_shared<ManualClock>(Instant{100, 999'999'999});
  auto deadline = create_deadline_token(1, 1, clock);  // carries into the seconds
  ASSERT_TRUE(deadline.has_value());
  // 100 s + 1 s, and 999,999,999 ns + 1 ns makes a full second: 102 s and 0 ns.
  EXPECT_EQ(*deadline->deadline, (Instant{102, 0}));

  EXPECT_EQ(poll_query_interruption(*deadline, nullptr), std::nullopt);
  clock->set(Instant{101, 999'999'999});
  // One nanosecond short of the deadline.
  EXPECT_EQ(poll_query_interruption(*deadline, nullptr), std::nullopt);
  clock->set(Instant{102, 0});  // equal counts as reached
  EXPECT_EQ(poll_query_interruption(*deadline, nullptr), InterruptReason::DeadlineExpired);
  EXPECT_EQ(deadline->cancel_state->load(), CancelValue::DeadlineExpired);

  // Another user of the same state sees the expiry without a clock.
  QueryDeadline worker = make_undeadlined_context(deadline->cancel_state);
  EXPECT_EQ(poll_query_interruption(worker, nullptr), InterruptReason::DeadlineExpired);
  // Expired stays expired: a later cancel does not change it.
  deadline->cancel_state->cancel();
  EXPECT_EQ(deadline->cancel_state->load(), CancelValue::DeadlineExpired);
}

TEST(Interruption, StoreClosingWinsOverCancellation) {
  QueryDeadline ctx = make_undeadlined_context(create_cancel_state());
  std::atomic<bool> read_cancel{false};
  EXPECT_EQ(poll_query_interruption(ctx, &read_cancel), std::nullopt);
  ctx.cancel_state->cancel();
  EXPECT_EQ(poll_query_interruption(ctx, &read_cancel), InterruptReason::Cancelled);
  read_cancel.store(true);
  // The state still holds the cancel from above, so both reasons apply and the flag must be the
  // one reported.
  EXPECT_EQ(poll_query_interruption(ctx, &read_cancel), InterruptReason::StoreClosing);
}

TEST(Interruption, RepresentableDeadlinesAndClockReplacement) {
  // An instant's seconds fit a signed 64-bit count: the longest request
  // deadline (2^64 - 1 nanoseconds) fits after any real clock reading, and
  // only a sum past 2^63 - 1 seconds is out of range.
  const uint64_t max_ns = UINT64_MAX;
  const uint64_t max_s = max_ns / 1'000'000'000;
  const auto max_sub = static_cast<uint32_t>(max_ns % 1'000'000'000);
  EXPECT_TRUE(create_system_clock_deadline_token(max_s, max_sub).has_value());
  const uint64_t last_second = INT64_MAX;
  auto near_end = std::make_shared<ManualClock>(Instant{last_second - 1, 500'000'000});
  auto fits = create_deadline_token(0, 999'999'999, near_end);
  ASSERT_TRUE(fits.has_value());
  // 500,000,000 + 999,999,999 ns carries one second and leaves 499,999,999, landing in the last
  // allowed second.
  EXPECT_EQ(*fits->deadline, (Instant{last_second, 499'999'999}));
  // Here the added second and the carry together go one past the last second; below, two whole
  // seconds do so without a carry.
  EXPECT_FALSE(create_deadline_token(1, 500'000'000, near_end).has_value());
  EXPECT_FALSE(create_deadline_token(2, 0, near_end).has_value());
  auto clock = std::make_shared<ManualClock>(Instant{UINT64_MAX, 500'000'000});
  // The carry alone would wrap the unsigned seconds to 0, giving a deadline long past; below, the
  // added second would do the same.
  EXPECT_FALSE(create_deadline_token(0, 600'000'000, clock).has_value());
  EXPECT_FALSE(create_deadline_token(1, 0, clock).has_value());

  auto ctx = create_deadline_token(5, 0, std::make_shared<ManualClock>(Instant{0, 0}));
  ASSERT_TRUE(ctx.has_value());
  auto late = std::make_shared<ManualClock>(Instant{10, 0});
  QueryDeadline moved = replace_deadline_clock(*ctx, late);
  // The deadline stays the absolute instant computed from the old clock; it is not counted again
  // from 10 s.
  EXPECT_EQ(*moved.deadline, (Instant{5, 0}));
  EXPECT_EQ(poll_query_interruption(moved, nullptr), InterruptReason::DeadlineExpired);
  // Replacing the clock and polling read it once between them.
  EXPECT_EQ(late->reads, 1);

  QueryDeadline none = replace_deadline_clock(make_undeadlined_context(create_cancel_state()), late);
  // Without a deadline there is nothing to measure, so the offered clock is not attached.
  EXPECT_EQ(none.clock, nullptr);
}

TEST(Interruption, SystemClockIsMonotonic) {
  auto clock = create_system_clock();
  const Instant a = clock->now();
  const Instant b = clock->now();
  // Two readings may be equal, so this must not ask for a strict increase.
  EXPECT_LE(a, b);
  EXPECT_LT(a.nanoseconds, 1'000'000'000u);
}

}  // namespace
}  // namespace qe
