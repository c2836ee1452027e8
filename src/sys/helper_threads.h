// A few long-lived threads for short jobs that only speed work up: whoever
// posts a job never depends on it running (ChunksAhead does whatever no
// helper took), so a job may start late, and posting may refuse a job when
// no thread can be had. Threads start on demand, up to kMaxThreads, wait for
// jobs between uses and live as long as the process.
//
// A child process made by fork() starts with no helper threads: it gets a
// fresh, empty set (the parent's threads, queue and lock state stay
// behind), so posting there starts threads of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace qe {

class HelperThreads {
 public:
  static constexpr uint64_t kMaxThreads = 3;

  // The process's helpers.
  static HelperThreads& shared();

  // Queues `job` for a helper, starting a thread when no idle one is left
  // for it and fewer than kMaxThreads run. False, with the job dropped, when
  // no thread runs and none can be started, or when the queue cannot grow.
  [[nodiscard]] bool post(std::function<void()> job);

  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

 private:
  HelperThreads() = default;
  ~HelperThreads() = default;  // never destroyed: helpers wait on it until the process ends
  void serve();
  static void lock_for_fork();
  static void unlock_after_fork();
  static void renew_in_child();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  uint64_t threads_ = 0;
  uint64_t idle_ = 0;  // threads waiting for a job
};

}  // namespace qe
