#include "sys/helper_threads.h"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <utility>

namespace qe {
namespace {

std::atomic<HelperThreads*> current{nullptr};
HelperThreads* left_by_fork = nullptr;  // a child's view of its parent's set, kept reachable
std::once_flag started;

}  // namespace

HelperThreads& HelperThreads::shared() {
  std::call_once(started, [] {
    current.store(new HelperThreads(), std::memory_order_release);
    // The lock is held across fork() so the child never inherits it taken
    // halfway through a change; the child then leaves the parent's state
    // behind (its threads do not exist there).
    (void)::pthread_atfork(&HelperThreads::lock_for_fork, &HelperThreads::unlock_after_fork,
                           &HelperThreads::renew_in_child);
  });
  return *current.load(std::memory_order_acquire);
}

void HelperThreads::lock_for_fork() { current.load(std::memory_order_acquire)->mutex_.lock(); }

void HelperThreads::unlock_after_fork() { current.load(std::memory_order_acquire)->mutex_.unlock(); }

void HelperThreads::renew_in_child() {
  // The parent's set is left as it is, locked: its waiters and queued jobs
  // belong to threads the child does not have.
  left_by_fork = current.load(std::memory_order_acquire);
  current.store(new HelperThreads(), std::memory_order_release);
}

bool HelperThreads::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each queued job already has an idle thread counted for it.
    if (idle_ <= jobs_.size() && threads_ < kMaxThreads) {
      try {
        std::thread([this] { serve(); }).detach();
        ++threads_;
      } catch (...) {
        if (threads_ == 0) return false;  // nobody would ever take it
      }
    }
    try {
      jobs_.push_back(std::move(job));
    } catch (...) {
      return false;
    }
  }
  ready_.notify_one();
  return true;
}

void HelperThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return !jobs_.empty(); });
    --idle_;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is let go outside the lock
    lock.lock();
  }
}

}  // namespace qe
