/*
 * Turns a time limit into a fixed instant on a monotonic clock and lets long loops ask whether to
 * stop. A token is made by adding a duration to the clock's current reading with checked
 * arithmetic. Each later poll compares the clock with that instant and, once it has passed,
 * records the expiry in the shared cancel state, from which every context sharing that state then
 * learns of it.
 */
#include "sys/interrupt.h"

#include <cerrno>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

namespace qe {

namespace {

constexpr uint32_t kNanosPerSecond = 1'000'000'000;

class SystemClock final : public Clock {
 public:
  Instant now() const override {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
      throw std::runtime_error("monotonic clock read failed (os error " + std::to_string(errno) + ")");
    return Instant{static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
  }
};

}  // namespace

CancelStateRef create_cancel_state() { return std::make_shared<CancelState>(); }

bool instant_in_range(Instant instant) {
  return instant.nanoseconds < kNanosPerSecond &&
         instant.seconds <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

std::optional<Instant> add_duration(Instant now, uint64_t seconds, uint32_t nanoseconds) {
  // Whole seconds are moved out of the nanoseconds first: 2,500,000,000 ns becomes 2 s and
  // 500,000,000 ns. With both parts below one second, the carry computed further down is at most
  // 1.
  if (nanoseconds >= kNanosPerSecond) {
    if (__builtin_add_overflow(seconds, nanoseconds / kNanosPerSecond, &seconds)) return std::nullopt;
    nanoseconds %= kNanosPerSecond;
  }
  Instant out;
  uint64_t nanos = static_cast<uint64_t>(now.nanoseconds) + nanoseconds;
  uint64_t carry = nanos / kNanosPerSecond;
  out.nanoseconds = static_cast<uint32_t>(nanos % kNanosPerSecond);
  // Both additions are checked before the range test, because a wrapped sum would look like a
  // small, valid instant.
  if (__builtin_add_overflow(now.seconds, seconds, &out.seconds)) return std::nullopt;
  if (__builtin_add_overflow(out.seconds, carry, &out.seconds)) return std::nullopt;
  if (!instant_in_range(out)) return std::nullopt;
  return out;
}

ClockRef create_system_clock() { return std::make_shared<SystemClock>(); }

QueryDeadline make_undeadlined_context(CancelStateRef state) {
  QueryDeadline out;
  out.cancel_state = std::move(state);
  return out;
}

std::optional<QueryDeadline> create_deadline_token(uint64_t seconds, uint32_t nanoseconds,
                                                   ClockRef clock) {
  // `clock` must not be null; it is read here, before it is moved into the token.
  auto deadline = add_duration(clock->now(), seconds, nanoseconds);
  if (!deadline) return std::nullopt;  // the clock reference goes with `clock`
  QueryDeadline out;
  out.clock = std::move(clock);
  out.cancel_state = create_cancel_state();
  out.deadline = *deadline;
  return out;
}

std::optional<QueryDeadline> create_system_clock_deadline_token(uint64_t seconds,
                                                                uint32_t nanoseconds) {
  return create_deadline_token(seconds, nanoseconds, create_system_clock());
}

QueryDeadline replace_deadline_clock(QueryDeadline context, ClockRef clock) {
  // Without a deadline the new clock is dropped, which keeps the rule that clock and deadline are
  // set together.
  if (context.has_deadline()) context.clock = std::move(clock);
  return context;
}

std::optional<InterruptReason> poll_query_interruption(const QueryDeadline& context,
                                                       const std::atomic<bool>* store_read_cancel) {
  // Once the state has left live, the clock is not read again. A cancellation that lands between
  // this load and expire() stays in place, so the switch below reports Cancelled.
  if (context.has_deadline() && context.clock && context.cancel_state->load() == CancelValue::Live) {
    // Reaching the instant exactly already counts as expired.
    if (context.clock->now() >= *context.deadline) context.cancel_state->expire();
  }
  // Tested after the deadline step, so an expiry is recorded in the shared state even when
  // StoreClosing is what gets returned.
  if (store_read_cancel != nullptr && store_read_cancel->load(std::memory_order_acquire))
    return InterruptReason::StoreClosing;
  switch (context.cancel_state->load()) {
    case CancelValue::Cancelled: return InterruptReason::Cancelled;
    case CancelValue::DeadlineExpired: return InterruptReason::DeadlineExpired;
    case CancelValue::Live: break;
  }
  return std::nullopt;
}

}  // namespace qe
