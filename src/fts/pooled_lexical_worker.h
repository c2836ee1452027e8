// The pooled lexical worker: one long-lived thread per store, "quorvane-fts",
// that runs the text legs of hybrid queries while their callers run the
// vector legs.
//
// Jobs arrive over an unbounded first-in first-out channel and run one at a
// time in arrival order. Each job is a pair of one-shot tasks: the job
// itself, and a reporter that tells the submitter about a fault when the job
// throws (the worker then goes on with the next job). Jobs answer over their
// own reply channel (lexical_reply_channel.h), so the worker knows nothing
// of what a job computes.
//
// Locks: the worker's mutex ("pooled lexical worker") guards only its job
// sender; it is held to clone or take the sender, never while a job runs or
// a caller waits for a reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fts/lexical_status.h"
#include "sys/poisonable_mutex.h"
#include "sys/stack_sized_thread.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

inline constexpr char kLexicalWorkerThreadName[] = "quorvane-fts";
inline constexpr char kLexicalWorkerLockName[] = "pooled lexical worker";

// A boxed one-shot callable. Whatever it owns (a reply sender) is released
// when it is destroyed.
class LexicalWorkerTask {
 public:
  virtual ~LexicalWorkerTask() = default;
  virtual void run() = 0;
};

// One message of the job channel; without a job it is Stop.
struct LexicalWorkerJob {
  std::unique_ptr<LexicalWorkerTask> job;
  std::unique_ptr<LexicalWorkerTask> reporter;
  bool is_stop() const { return job == nullptr; }
};

// The job channel. Its one receiver is the worker thread; it is disconnected
// for the receiver once every sender is gone, and for the senders once the
// receiver has closed it (queued jobs are then dropped unrun).
class LexicalJobChannel {
 public:
  // False when the receiver has gone; the job is then dropped.
  bool send(LexicalWorkerJob job);
  // The next job; none when every sender is gone and nothing is queued.
  std::optional<LexicalWorkerJob> receive();
  void add_sender();
  void release_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LexicalWorkerJob> queue_;
  uint64_t senders_ = 0;
  bool closed_ = false;
};

// A counted sending end of the job channel.
class LexicalJobSender {
 public:
  explicit LexicalJobSender(std::shared_ptr<LexicalJobChannel> channel);
  LexicalJobSender(const LexicalJobSender& other);
  LexicalJobSender(LexicalJobSender&& other) noexcept;
  LexicalJobSender& operator=(const LexicalJobSender&) = delete;
  LexicalJobSender& operator=(LexicalJobSender&&) = delete;
  ~LexicalJobSender();

  bool send(LexicalWorkerJob job) const { return channel_->send(std::move(job)); }

 private:
  std::shared_ptr<LexicalJobChannel> channel_;
};

class PooledLexicalWorker {
 public:
  PooledLexicalWorker(LexicalJobSender sender, StackSizedThread thread, std::thread::id thread_id,
                      std::shared_ptr<std::atomic<bool>> faulted);
  PooledLexicalWorker(const PooledLexicalWorker&) = delete;
  PooledLexicalWorker& operator=(const PooledLexicalWorker&) = delete;
  // The last reference: a worker still holding its sender is sent Stop and
  // detached.
  ~PooledLexicalWorker();

  // A clone of the job sender: status 11 when the mutex is poisoned or the
  // worker was stopped.
  [[nodiscard]] Result<LexicalJobSender, LexicalStatus> clone_sender();

  // The stop of a close: takes the sender, sends Stop and joins the thread
  // (jobs queued before the Stop run first). A second stop succeeds at once.
  // Synchronization "pooled lexical worker" when the mutex is poisoned,
  // QueryPoolThreadPanicked when the thread ended by a fault.
  [[nodiscard]] Result<void, StoreError> stop();

  // The stop of a store dropped without a close: does nothing when the
  // mutex is busy; otherwise takes the sender, sends Stop and detaches the
  // thread without waiting for it.
  void stop_without_join();

  // The number of the worker thread (tests).
  std::thread::id thread_id() const { return thread_id_; }

 private:
  // Moves the sender out (the worker's mutex held).
  void take_sender(std::optional<LexicalJobSender>& into);

  PoisonableMutex mutex_;  // "pooled lexical worker"
  std::optional<LexicalJobSender> sender_;
  StackSizedThread thread_;
  std::thread::id thread_id_;
  std::shared_ptr<std::atomic<bool>> faulted_;
};

// Spawns "quorvane-fts" (a stack of 2 MiB, scheduling class unchanged) and
// waits for its start-up handshake. Status 11 with the operating system's
// text when the thread cannot be created, "pooled lexical worker startup
// handshake failed" when it ended without handshaking (it is then joined).
[[nodiscard]] Result<std::shared_ptr<PooledLexicalWorker>, LexicalStatus> start_pooled_lexical_worker();

// Queues one job; the send happens outside the worker's mutex. Status 11
// "pooled lexical worker synchronization was poisoned", "pooled lexical
// worker was stopped" or "pooled lexical worker disconnected during
// submission" (the job is then dropped, which releases its reply senders).
[[nodiscard]] Result<void, LexicalStatus> submit_lexical_worker_job(PooledLexicalWorker& worker,
                                                                    LexicalWorkerJob job);

}  // namespace qe
