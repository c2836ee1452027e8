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
  mutable int reads = 0;

 private:
  Instant now_;
};

TEST(Interruption, DeadlineExpiresIntoTheSharedState) {
  auto clock = std::make_shared<ManualClock>(Instant{100, 999'999'999});
  auto deadline = create_deadline_token(1, 1, clock);  // carries into the seconds
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(*deadline->deadline, (Instant{102, 0}));

  EXPECT_EQ(poll_query_interruption(*deadline, nullptr), std::nullopt);
  clock->set(Instant{101, 999'999'999});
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
  EXPECT_EQ(poll_query_interruption(ctx, &read_cancel), InterruptReason::StoreClosing);
}

TEST(Interruption, RepresentableDeadlinesAndClockReplacement) {
  // Instants count nanoseconds in 64 bits: 2^64 - 1 nanoseconds after a
  // clock already past its origin is out of range, up to exactly 2^64 - 1
  // from the origin is not.
  const uint64_t max_ns = UINT64_MAX;
  const uint64_t max_s = max_ns / 1'000'000'000;
  const auto max_sub = static_cast<uint32_t>(max_ns % 1'000'000'000);
  EXPECT_FALSE(create_system_clock_deadline_token(max_s, max_sub).has_value());
  EXPECT_TRUE(create_deadline_token(max_s, max_sub, std::make_shared<ManualClock>(Instant{0, 0})).has_value());
  EXPECT_FALSE(create_deadline_token(max_s, max_sub, std::make_shared<ManualClock>(Instant{0, 1})).has_value());
  auto clock = std::make_shared<ManualClock>(Instant{UINT64_MAX, 500'000'000});
  EXPECT_FALSE(create_deadline_token(0, 600'000'000, clock).has_value());
  EXPECT_FALSE(create_deadline_token(1, 0, clock).has_value());

  auto ctx = create_deadline_token(5, 0, std::make_shared<ManualClock>(Instant{0, 0}));
  ASSERT_TRUE(ctx.has_value());
  auto late = std::make_shared<ManualClock>(Instant{10, 0});
  QueryDeadline moved = replace_deadline_clock(*ctx, late);
  EXPECT_EQ(*moved.deadline, (Instant{5, 0}));
  EXPECT_EQ(poll_query_interruption(moved, nullptr), InterruptReason::DeadlineExpired);
  EXPECT_EQ(late->reads, 1);

  QueryDeadline none = replace_deadline_clock(make_undeadlined_context(create_cancel_state()), late);
  EXPECT_EQ(none.clock, nullptr);
}

TEST(Interruption, SystemClockIsMonotonic) {
  auto clock = create_system_clock();
  const Instant a = clock->now();
  const Instant b = clock->now();
  EXPECT_LE(a, b);
  EXPECT_LT(a.nanoseconds, 1'000'000'000u);
}

}  // namespace
}  // namespace qe
