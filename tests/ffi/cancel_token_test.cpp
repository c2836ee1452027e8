#include <gtest/gtest.h>

#include "cancel_registry.h"
#include "ffi_test_support.h"

namespace qe {
namespace {

using test::last_error;

TEST(CancelTokens, LifecycleAndReuse) {
  alignas(8) uint64_t id = 0;
  ASSERT_EQ(qe_cancel_token_create(&id), QE_OK);
  EXPECT_NE(id >> 32, 0u);
  auto state = resolve_cancel_token(id);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.value()->load(), CancelValue::Live);

  EXPECT_EQ(qe_cancel_token_cancel(id), QE_OK);
  EXPECT_EQ(qe_cancel_token_cancel(id), QE_OK);  // twice is fine
  EXPECT_EQ(state.value()->load(), CancelValue::Cancelled);

  EXPECT_EQ(qe_cancel_token_free(id), QE_OK);
  EXPECT_EQ(qe_cancel_token_free(id), QE_ERR_CLOSED);
  EXPECT_EQ(last_error(0), "cancel token is closed or stale");
  EXPECT_EQ(qe_cancel_token_cancel(id), QE_ERR_CLOSED);
  // The state lives on for calls that still hold it.
  EXPECT_EQ(state.value()->load(), CancelValue::Cancelled);

  // The freed slot is reused under the next generation; the old id stays dead.
  alignas(8) uint64_t again = 0;
  ASSERT_EQ(qe_cancel_token_create(&again), QE_OK);
  EXPECT_EQ(again, id + (uint64_t{1} << 32));
  EXPECT_EQ(qe_cancel_token_cancel(id), QE_ERR_CLOSED);
  EXPECT_EQ(qe_cancel_token_free(again), QE_OK);
}

TEST(CancelTokens, InvalidIdsAndOutputs) {
  EXPECT_EQ(qe_cancel_token_cancel(0), QE_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(0), "handle zero is permanently invalid");
  EXPECT_EQ(qe_cancel_token_free(7), QE_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(0), "handle generation zero is permanently reserved");
  EXPECT_EQ(qe_cancel_token_cancel((uint64_t{1} << 32) | 0x7fffffffu), QE_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(0), "cancel-token slot was never allocated");

  EXPECT_EQ(qe_cancel_token_create(nullptr), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is null");
  alignas(8) unsigned char raw[16] = {};
  EXPECT_EQ(qe_cancel_token_create(reinterpret_cast<uint64_t*>(raw + 4)), QE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(last_error(0), "output pointer is misaligned");
}

TEST(CancelTokens, RequestInterruptionOptions) {
  auto both = decode_query_interruption_options(5, 5);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text(), "search accepts either a cancel token or a deadline, not both");
  EXPECT_EQ(both.error().status(), QE_ERR_INVALID_ARGUMENT);

  // A token cancelled before the call began stops it at the first check.
  alignas(8) uint64_t id = 0;
  ASSERT_EQ(qe_cancel_token_create(&id), QE_OK);
  ASSERT_EQ(qe_cancel_token_cancel(id), QE_OK);
  auto with_token = decode_query_interruption_options(id, 0);
  ASSERT_TRUE(with_token.ok());
  EXPECT_FALSE(with_token.value().has_deadline());
  EXPECT_EQ(poll_query_interruption(with_token.value(), nullptr), InterruptReason::Cancelled);
  ASSERT_EQ(qe_cancel_token_free(id), QE_OK);

  auto stale = decode_query_interruption_options(id, 0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().status(), QE_ERR_CLOSED);

  // Both set is refused before the token is looked at: a stale token is
  // not what gets reported.
  auto both_stale = decode_query_interruption_options(id, 1);
  ASSERT_FALSE(both_stale.ok());
  EXPECT_EQ(both_stale.error().text(), "search accepts either a cancel token or a deadline, not both");

  // 2^64 - 1 ns (about 584 years) from now is representable: a deadline
  // that lies that far ahead, not a refusal.
  const Instant before_far = create_system_clock()->now();
  auto far = decode_query_interruption_options(0, UINT64_MAX);
  ASSERT_TRUE(far.ok()) << far.error().text();
  ASSERT_TRUE(far.value().has_deadline());
  EXPECT_GE(*far.value().deadline, *add_duration(before_far, UINT64_MAX / 1'000'000'000u,
                                                 static_cast<uint32_t>(UINT64_MAX % 1'000'000'000u)));
  EXPECT_EQ(poll_query_interruption(far.value(), nullptr), std::nullopt);

  // One nanosecond: expired by the time anything polls it.
  auto soon = decode_query_interruption_options(0, 1);
  ASSERT_TRUE(soon.ok());
  ASSERT_TRUE(soon.value().has_deadline());
  while (soon.value().clock->now() < *soon.value().deadline) {
  }
  EXPECT_EQ(poll_query_interruption(soon.value(), nullptr), InterruptReason::DeadlineExpired);

  // 10^9 ns is one second ahead (seconds 1, nanoseconds 0), not "no deadline".
  const Instant before = create_system_clock()->now();
  auto second = decode_query_interruption_options(0, 1'000'000'000);
  const Instant after = create_system_clock()->now();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value().has_deadline());
  EXPECT_GE(*second.value().deadline, *add_duration(before, 1, 0));
  EXPECT_LE(*second.value().deadline, *add_duration(after, 1, 0));
  EXPECT_EQ(poll_query_interruption(second.value(), nullptr), std::nullopt);

  auto neither = decode_query_interruption_options(0, 0);
  ASSERT_TRUE(neither.ok());
  EXPECT_EQ(poll_query_interruption(neither.value(), nullptr), std::nullopt);
}

}  // namespace
}  // namespace qe
