// The cooperative stop check of lexical operations and the countdown that
// paces it.
//
// A lexical operation (a cache build, a ranking strategy, a posting-stream
// encode or decode) polls its query's deadline, its cancel state and the
// store's close flag, never blocking to find out. Loops whose length depends
// on the data count one step per iteration on the operation's StopCountdown;
// every 64th step runs the full check. Operations that also run without a
// query (sealing, rewriting, warming) take an absent control, for which every
// check answers go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "sys/interrupt.h"

namespace qe {

// What the stop check reads for one lexical operation: the query's deadline
// context and the close flag of the snapshot it pinned (null when no store
// is involved). Both outlive the operation.
struct QueryControl {
  const QueryDeadline* deadline = nullptr;
  const std::atomic<bool>* store_closing = nullptr;
};

// The full check: store closing before cancelled before deadline expired.
// An absent control (or one without a deadline context) never stops.
[[nodiscard]] std::optional<InterruptReason> poll_query_interruption(const QueryControl* control);

inline constexpr uint8_t kStopCheckInterval = 64;

// One operation's step counter; it starts at 64 and is shared by reference
// with every routine working for the operation.
struct StopCountdown {
  const QueryControl* control = nullptr;
  uint8_t remaining = kStopCheckInterval;
};

// One counted step: the full check runs when the count reaches zero (then
// the count starts again at 64).
[[nodiscard]] inline std::optional<InterruptReason> tick_stop_countdown(StopCountdown& countdown) {
  if (--countdown.remaining != 0) return std::nullopt;
  countdown.remaining = kStopCheckInterval;
  return poll_query_interruption(countdown.control);
}

// `steps` counted steps at once, for a loop whose iterations do nothing the
// check could observe: the full checks run exactly as `steps` single ticks
// would run them, stopping at the first that answers stop.
[[nodiscard]] inline std::optional<InterruptReason> tick_stop_countdown_by(StopCountdown& countdown, uint64_t steps) {
  while (steps >= countdown.remaining) {
    steps -= countdown.remaining;
    countdown.remaining = kStopCheckInterval;
    if (auto reason = poll_query_interruption(countdown.control)) return reason;
  }
  countdown.remaining = static_cast<uint8_t>(countdown.remaining - steps);
  return std::nullopt;
}

}  // namespace qe
