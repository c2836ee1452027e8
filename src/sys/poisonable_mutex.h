// A mutex that remembers a fault.
//
// When an exception unwinds out of a critical section, the data the lock
// guards may be half-updated. The guard notices the unwinding in its
// destructor and marks the mutex poisoned; later users see the mark and fail
// with a synchronization error instead of trusting the data. Some users (the
// releases of memory accounting, the recording of a caught fault) take the
// lock without looking at the mark, so resources are always given back.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace qe {

class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

  std::mutex& raw() { return mutex_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// Scope guard over a PoisonableMutex: holds the lock (taken by lock() or
// try_lock()) and poisons the mutex when its scope is left by an exception.
class PoisonGuard {
 public:
  // Blocks until the lock is held. The caller decides whether to look at
  // poisoned() (checked callers) or not (releases).
  explicit PoisonGuard(PoisonableMutex& m)
      : mutex_(&m), lock_(m.raw()), exceptions_at_entry_(std::uncaught_exceptions()) {}
  // Tries once; owns_lock() tells whether the lock was taken.
  PoisonGuard(PoisonableMutex& m, std::try_to_lock_t)
      : mutex_(&m), lock_(m.raw(), std::try_to_lock),
        exceptions_at_entry_(std::uncaught_exceptions()) {}

  PoisonGuard(PoisonGuard&& other) noexcept = default;
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  PoisonGuard& operator=(PoisonGuard&&) = delete;

  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
      mutex_->mark_poisoned();
  }

  bool owns_lock() const { return lock_.owns_lock(); }
  bool poisoned() const { return mutex_->poisoned(); }
  void unlock() { lock_.unlock(); }

 private:
  PoisonableMutex* mutex_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

}  // namespace qe
