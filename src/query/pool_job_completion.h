// The result slots of one query-pool job and the wait for them: one slot per
// posted range, each filled once (a second fill, or a fill beyond the slots,
// is dropped), `pending` counting the posted ranges whose slot is still
// empty, and a condition variable broadcast at every fill.
//
// The owner waits until `pending` is 0 before it reads the slots and before
// the job goes away: a worker may be writing a slot until then. A passed
// deadline only ends the timed part of the wait; the owner keeps waiting
// without a limit, relying on the workers' own interruption checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sys/interrupt.h"
#include "sys/poisonable_mutex.h"

namespace qe {

template <class T>
class PoolJobCompletion {
 public:
  PoolJobCompletion(uint64_t slot_count, uint64_t pending) : slots_(slot_count), pending_(pending) {}
  PoolJobCompletion(const PoolJobCompletion&) = delete;
  PoolJobCompletion& operator=(const PoolJobCompletion&) = delete;
  ~PoolJobCompletion() { wait_until_all_reported(); }

  uint64_t slot_count() const { return slots_.size(); }

  // One more range is about to be posted; false when the mutex is poisoned.
  bool add_pending() {
    std::lock_guard<std::mutex> lock(mutex_.raw());
    if (mutex_.poisoned()) return false;
    ++pending_;
    return true;
  }

  // The broadcast happens before the unlock: once the owner sees pending at
  // 0 it may destroy the job, condition variable included, so a filler must
  // not touch the job after releasing the mutex.
  void fill(uint64_t slot, T value) {
    std::lock_guard<std::mutex> lock(mutex_.raw());
    if (slot < slots_.size() && !slots_[slot].has_value()) {
      slots_[slot].emplace(std::move(value));
      if (pending_ > 0) --pending_;
    }
    filled_.notify_all();
  }

  // Waits until every posted range reported, expiring the deadline on the
  // way (cancel state 0 -> 2 once the clock reaches it). False when the
  // mutex was found poisoned (the ranges have still all reported).
  bool wait_all(const QueryDeadline& deadline) {
    std::unique_lock<std::mutex> lock(mutex_.raw());
    bool healthy = !mutex_.poisoned();
    while (pending_ > 0) {
      if (deadline.has_deadline() && deadline.cancel_state->load() == CancelValue::Live) {
        const Instant now = deadline.clock->now();
        if (now >= *deadline.deadline) {
          deadline.cancel_state->expire();
          continue;
        }
        filled_.wait_for(lock, remaining(now, *deadline.deadline));
      } else {
        filled_.wait(lock);
      }
      if (mutex_.poisoned()) healthy = false;
    }
    return healthy;
  }

  // The untimed wait of a job that goes away.
  void wait_until_all_reported() noexcept {
    std::unique_lock<std::mutex> lock(mutex_.raw());
    filled_.wait(lock, [&] { return pending_ == 0; });
  }

  // The slots, once every posted range reported.
  std::vector<std::optional<T>> take_slots() {
    std::lock_guard<std::mutex> lock(mutex_.raw());
    return std::exchange(slots_, std::vector<std::optional<T>>(slots_.size()));
  }

  bool poisoned() const { return mutex_.poisoned(); }

 private:
  // The condition variable adds the wait to its own clock's now, which
  // overflows for a wait near 2^63 nanoseconds; the loop above rereads the
  // deadline's clock after each wait, so a far deadline is waited for in
  // hour-long steps. Instants span more seconds than 64-bit nanoseconds
  // hold, so the gap is taken in seconds first.
  static std::chrono::nanoseconds remaining(Instant now, Instant until) {
    constexpr uint64_t kLongestWaitSeconds = 3600;
    if (until <= now) return std::chrono::nanoseconds(0);
    const uint64_t seconds = until.seconds - now.seconds;
    if (seconds >= kLongestWaitSeconds) return std::chrono::seconds(kLongestWaitSeconds);
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds) * 1000000000 +
                                    static_cast<int64_t>(until.nanoseconds) - static_cast<int64_t>(now.nanoseconds));
  }

  PoisonableMutex mutex_;
  std::condition_variable filled_;
  std::vector<std::optional<T>> slots_;
  uint64_t pending_ = 0;
};

}  // namespace qe
