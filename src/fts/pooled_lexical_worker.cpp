/*
 * Runs jobs one at a time on a dedicated thread fed by a mutex-guarded queue, and handles that
 * thread's start and end. Starting creates the channel, the fault flag and a handshake promise,
 * which the thread shares through its own pointers and so can outlive the owning object.
 * Submitting clones the sender under the worker's mutex, then queues through the clone with that
 * mutex released. Whichever ending call first takes the sender out sends Stop; later ones find it
 * gone.
 */
#include "fts/pooled_lexical_worker.h"

#include <future>
#include <thread>
#include <system_error>
#include <utility>

#include "sys/thread_name.h"

namespace qe {

namespace {

// The worker thread's stack: the size spawned threads get by default on the
// platform this store was designed on, whatever the host's default is.
constexpr size_t kLexicalWorkerStackBytes = 2 * 1024 * 1024;

void run_lexical_worker_loop(std::shared_ptr<std::promise<std::thread::id>> handshake,
                             std::shared_ptr<LexicalJobChannel> channel, std::shared_ptr<std::atomic<bool>> faulted) {
  name_current_thread(kLexicalWorkerThreadName);
  handshake->set_value(std::this_thread::get_id());
  handshake.reset();
  try {
    // The message lives for one iteration, so whatever a job still owns is released before the
    // thread waits for the next one.
    while (std::optional<LexicalWorkerJob> message = channel->receive()) {
      if (message->is_stop()) break;
      try {
        message->job->run();
        message->reporter.reset();  // unused: releases its reply sender
      } catch (...) {
        // The job's reply sender goes with the job; the reporter then tells
        // the submitter, and the worker takes the next job.
        message->job.reset();
        // The reporter is not checked for null, so a job that may throw must carry one. If the
        // reporter itself throws, the outer catch sets the fault flag and the loop ends.
        message->reporter->run();
      }
    }
  } catch (...) {
    faulted->store(true, std::memory_order_release);
  }
  // Reached on Stop, disconnection and fault alike, so later sends are refused instead of queuing
  // jobs nobody will take.
  channel->close_receiver();
}

}  // namespace

bool LexicalJobChannel::send(LexicalWorkerJob job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same mutex that close_receiver holds: a job is either queued in time to be
    // swapped out there or refused here, never stranded.
    if (!closed_) {
      queue_.push_back(std::move(job));
      ready_.notify_one();
      return true;
    }
  }
  return false;  // `job` is dropped here, outside the lock
}

std::optional<LexicalWorkerJob> LexicalJobChannel::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
  // Testing the queue rather than the sender count lets jobs queued before the last sender went
  // still be delivered.
  if (queue_.empty()) return std::nullopt;
  LexicalWorkerJob job = std::move(queue_.front());
  queue_.pop_front();
  return job;
}

void LexicalJobChannel::add_sender() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++senders_;
}

void LexicalJobChannel::release_sender() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--senders_ == 0) ready_.notify_all();
}

void LexicalJobChannel::close_receiver() {
  std::deque<LexicalWorkerJob> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Swapped out under the lock but destroyed after it, so the jobs' destructors never run with
    // the channel's mutex held.
    dropped = std::exchange(queue_, {});
  }
  // Dropping the jobs unrun releases their reply senders, so their
  // submitters learn of the disconnection.
}

LexicalJobSender::LexicalJobSender(std::shared_ptr<LexicalJobChannel> channel) : channel_(std::move(channel)) {
  channel_->add_sender();
}
LexicalJobSender::LexicalJobSender(const LexicalJobSender& other) : channel_(other.channel_) {
  channel_->add_sender();
}
// The source keeps its pointer and its count, because its destructor will release one too. Moving
// a lone sender takes the count from 1 to 2, then back to 1, so the receiver never sees a false
// zero.
LexicalJobSender::LexicalJobSender(LexicalJobSender&& other) noexcept : channel_(other.channel_) {
  channel_->add_sender();
}
LexicalJobSender::~LexicalJobSender() { channel_->release_sender(); }

PooledLexicalWorker::PooledLexicalWorker(LexicalJobSender sender, StackSizedThread thread,
                                         std::thread::id thread_id, std::shared_ptr<std::atomic<bool>> faulted)
    : sender_(std::move(sender)), thread_(std::move(thread)), thread_id_(thread_id), faulted_(std::move(faulted)) {}

void PooledLexicalWorker::take_sender(std::optional<LexicalJobSender>& into) {
  if (!sender_) return;
  into.emplace(std::move(*sender_));
  sender_.reset();
}

PooledLexicalWorker::~PooledLexicalWorker() {
  std::optional<LexicalJobSender> sender;
  {
    // The raw mutex skips the poison check: a destructor has no way to report it and must still
    // send Stop.
    std::lock_guard<std::mutex> lock(mutex_.raw());
    take_sender(sender);
  }
  if (sender) (void)sender->send(LexicalWorkerJob{});
  if (thread_.joinable()) thread_.detach();
}

Result<LexicalJobSender, LexicalStatus> PooledLexicalWorker::clone_sender() {
  PoisonGuard guard(mutex_);
  if (guard.poisoned()) return Err(lexical_worker_failure("pooled lexical worker synchronization was poisoned"));
  if (!sender_) return Err(lexical_worker_failure("pooled lexical worker was stopped"));
  // A job sent through this clone can land behind a Stop sent meanwhile; it is then dropped unrun
  // when the worker closes the channel.
  return LexicalJobSender(*sender_);
}

Result<void, StoreError> PooledLexicalWorker::stop() {
  std::optional<LexicalJobSender> sender;
  {
    PoisonGuard guard(mutex_);
    if (guard.poisoned()) return Err(StoreError::synchronization(kLexicalWorkerLockName));
    take_sender(sender);
  }
  if (!sender) return Ok{};
  (void)sender->send(LexicalWorkerJob{});
  // Joining happens with the mutex released, so clone_sender fails at once during the wait instead
  // of blocking behind the queued jobs.
  if (thread_.joinable()) thread_.join();
  sender.reset();
  if (faulted_->load(std::memory_order_acquire))
    return Err(StoreError::unit(StoreError::Variant::QueryPoolThreadPanicked));
  return Ok{};
}

void PooledLexicalWorker::stop_without_join() {
  std::optional<LexicalJobSender> sender;
  {
    std::unique_lock<std::mutex> lock(mutex_.raw(), std::try_to_lock);
    // The sender stays in place here, so the destructor can still send Stop later.
    if (!lock.owns_lock()) return;
    take_sender(sender);
  }
  if (!sender) return;
  (void)sender->send(LexicalWorkerJob{});
  if (thread_.joinable()) thread_.detach();
}

Result<std::shared_ptr<PooledLexicalWorker>, LexicalStatus> start_pooled_lexical_worker() {
  auto channel = std::make_shared<LexicalJobChannel>();
  // Counted before the thread exists: a worker that found zero senders and an empty queue would
  // take it for disconnection and exit.
  LexicalJobSender sender(channel);
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto handshake = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> started = handshake->get_future();
  // The promise moves into the closure, leaving no copy here. If the thread ends before fulfilling
  // it, its destruction makes get() throw instead of waiting forever.
  auto spawned = StackSizedThread::start(kLexicalWorkerStackBytes, [handshake = std::move(handshake), channel,
                                                                    faulted]() mutable {
    run_lexical_worker_loop(std::move(handshake), std::move(channel), std::move(faulted));
  });
  if (!spawned.ok()) return Err(lexical_worker_failure(std::system_category().message(spawned.error())));
  StackSizedThread thread = std::move(spawned).value();
  std::thread::id thread_id;
  try {
    thread_id = started.get();
  } catch (...) {
    (void)sender.send(LexicalWorkerJob{});
    thread.join();
    return Err(lexical_worker_failure("pooled lexical worker startup handshake failed"));
  }
  return std::make_shared<PooledLexicalWorker>(std::move(sender), std::move(thread), thread_id, std::move(faulted));
}

Result<void, LexicalStatus> submit_lexical_worker_job(PooledLexicalWorker& worker, LexicalWorkerJob job) {
  QE_TRY(const LexicalJobSender sender, worker.clone_sender());
  if (!sender.send(std::move(job)))
    return Err(lexical_worker_failure("pooled lexical worker disconnected during submission"));
  // Success means queued, not run; the outcome reaches the submitter through the job's own reply
  // channel.
  return Ok{};
}

}  // namespace qe
