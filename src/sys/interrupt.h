// Cooperative interruption of long calls: the shared cancel state, the
// monotonic clock, the deadline of one call and the check that long loops
// make at fixed points.
//
// A CancelState only ever leaves 0 (live), by a compare-and-swap: to 1 when
// the host cancels the call's token, to 2 when a check sees the deadline
// passed. Every user of the state (the workers of one query) sees the change
// at its next check without reading the clock.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>

namespace qe {

enum class CancelValue : uint8_t { Live = 0, Cancelled = 1, DeadlineExpired = 2 };

class CancelState {
 public:
  CancelValue load() const { return static_cast<CancelValue>(value_.load(std::memory_order_acquire)); }
  // Live -> Cancelled; a state already cancelled or expired stays as it is.
  void cancel() { transition(CancelValue::Cancelled); }
  // Live -> DeadlineExpired; likewise one-way.
  void expire() { transition(CancelValue::DeadlineExpired); }

 private:
  void transition(CancelValue to) {
    uint8_t expected = static_cast<uint8_t>(CancelValue::Live);
    value_.compare_exchange_strong(expected, static_cast<uint8_t>(to), std::memory_order_acq_rel);
  }
  std::atomic<uint8_t> value_{static_cast<uint8_t>(CancelValue::Live)};
};

using CancelStateRef = std::shared_ptr<CancelState>;
[[nodiscard]] CancelStateRef create_cancel_state();

// A point on a monotonic clock.
struct Instant {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;  // below 1,000,000,000
  auto operator<=>(const Instant&) const = default;
};

// The clock's range: an instant's seconds fit a signed 64-bit count, as the
// operating system's clock readings do, so any u64 nanosecond duration
// (about 584 years at most) can be added to a reading.
[[nodiscard]] bool instant_in_range(Instant instant);

// now + (seconds, nanoseconds), or none when the sum leaves the clock's range.
[[nodiscard]] std::optional<Instant> add_duration(Instant now, uint64_t seconds, uint32_t nanoseconds);

class Clock {
 public:
  virtual ~Clock() = default;
  // A failing read is an internal fault: it throws, and the export boundary
  // catches it.
  virtual Instant now() const = 0;
};

using ClockRef = std::shared_ptr<const Clock>;
// The operating system's monotonic clock (CLOCK_MONOTONIC).
[[nodiscard]] ClockRef create_system_clock();

// The interruption context of one call: a shared cancel state and, when the
// call has a deadline, the clock and the instant on that clock.
struct QueryDeadline {
  ClockRef clock;                   // null without a deadline
  CancelStateRef cancel_state;      // never null
  std::optional<Instant> deadline;  // present exactly when clock is set

  bool has_deadline() const { return deadline.has_value(); }
};

// A context without deadline sharing `state`.
[[nodiscard]] QueryDeadline make_undeadlined_context(CancelStateRef state);
// A deadline at the clock's now plus the duration, with a new live cancel
// state; none when the sum cannot be represented.
[[nodiscard]] std::optional<QueryDeadline> create_deadline_token(uint64_t seconds, uint32_t nanoseconds,
                                                                 ClockRef clock);
[[nodiscard]] std::optional<QueryDeadline> create_system_clock_deadline_token(uint64_t seconds,
                                                                              uint32_t nanoseconds);
// The same context measured on `clock` (only when it has a deadline; the
// instant is kept).
[[nodiscard]] QueryDeadline replace_deadline_clock(QueryDeadline context, ClockRef clock);

enum class InterruptReason : uint8_t { DeadlineExpired, Cancelled, StoreClosing };

// The check of a long loop. `store_read_cancel` is the store's read-cancel
// flag (null when no store is involved); a set flag wins over a cancellation
// and an expired deadline. Returns none when the call may go on.
[[nodiscard]] std::optional<InterruptReason> poll_query_interruption(
    const QueryDeadline& context, const std::atomic<bool>* store_read_cancel);

}  // namespace qe
