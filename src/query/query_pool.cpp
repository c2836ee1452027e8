/*
 * Runs a fixed set of worker threads, each fed by its own first-in, first-out channel, and starts
 * and stops them together. Owners send ranges through a posting that holds the pool's state mutex;
 * a worker runs each range on the job it points to and reports a fault into the slot if the range
 * throws. Stopping takes the workers out under that mutex, then sends each an empty message and
 * joins it outside the lock; ranges queued earlier come before that message.
 */
#include "query/query_pool.h"

#include <future>
#include <string>
#include <system_error>

#include "lifecycle/lifecycle_thread.h"
#include "scan/scan_error.h"
#include "store/store.h"
#include "sys/platform.h"

namespace qe {
namespace {

std::atomic<uint64_t> next_pool_serial{1};

void run_query_pool_worker(std::shared_ptr<QueryPoolChannel> channel, std::shared_ptr<std::atomic<bool>> faulted,
                           std::string name, std::shared_ptr<std::promise<void>> started) {
  set_current_thread_name(name);
  started->set_value();
  // Drops the worker's share of the promise, which would otherwise live as long as the thread.
  started.reset();
  try {
    for (;;) {
      const QueryPoolMessage message = channel->receive();
      // A message without a job is the stop signal.
      if (message.job == nullptr) break;
      try {
        message.job->run_range(message.slot, message.start, message.end);
      } catch (...) {
        // One range's fault costs that range, not the worker.
        message.job->fill_worker_fault(message.slot);
      }
    }
  } catch (...) {
    faulted->store(true, std::memory_order_release);
  }
  // Ranges still queued when the loop ended by a fault report it, so their
  // owners do not wait for ever.
  for (const QueryPoolMessage& left : channel->close())
    if (left.job != nullptr) left.job->fill_worker_fault(left.slot);
}

}  // namespace

bool QueryPoolChannel::send(QueryPoolMessage message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    queue_.push_back(message);
  }
  ready_.notify_one();
  return true;
}

QueryPoolMessage QueryPoolChannel::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty(); });
  QueryPoolMessage message = queue_.front();
  queue_.pop_front();
  return message;
}

// Closing and emptying happen under one lock, so a message is either returned here or refused by
// send; none can be left in the queue unreported.
std::deque<QueryPoolMessage> QueryPoolChannel::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  return std::exchange(queue_, {});
}

uint64_t QueryPoolPosting::worker_count() const { return pool_->workers_.size(); }

bool QueryPoolPosting::send(uint64_t worker, QueryPoolJob& job, uint64_t slot, uint64_t start, uint64_t end) {
  if (worker >= pool_->workers_.size()) return false;
  return pool_->workers_[worker].channel->send(QueryPoolMessage{&job, slot, start, end});
}

QueryPool::QueryPool(uint64_t worker_count, std::vector<QueryPoolWorker> workers, MemoryReservation reservation)
    : worker_count_(worker_count), workers_(std::move(workers)), reservation_(std::move(reservation)) {}

// The reservation is a member and is released after this body, when the threads have been joined.
QueryPool::~QueryPool() {
  std::vector<QueryPoolWorker> workers;
  {
    std::lock_guard<std::mutex> lock(state_mutex_.raw());  // poisoned or not: the threads must be joined
    running_ = false;
    workers = std::move(workers_);
  }
  send_query_pool_stop(workers);
}

Result<QueryPoolPosting, StoreError> QueryPool::begin_posting() {
  PoisonGuard guard(state_mutex_);
  if (guard.poisoned()) return Err(StoreError::synchronization("query pool"));
  if (!running_) return Err(StoreError::synchronization("stopped query pool"));
  // The guard moves into the posting, so the state mutex stays locked until the posting is
  // destroyed.
  return QueryPoolPosting(*this, std::move(guard));
}

bool QueryPool::stopped() {
  std::lock_guard<std::mutex> lock(state_mutex_.raw());
  return !running_;
}

Result<void, StoreError> QueryPool::stop() {
  std::vector<QueryPoolWorker> workers;
  std::optional<MemoryReservation> reservation;
  {
    PoisonGuard guard(state_mutex_);
    if (guard.poisoned()) return Err(StoreError::synchronization("query pool"));
    // A repeated call succeeds at once, without waiting for a first caller that may still be
    // joining.
    if (!running_) return Ok{};
    running_ = false;
    workers = std::move(workers_);
    reservation = std::move(reservation_);
  }
  // All workers are told to stop before the first join, so they finish side by side rather than
  // one after another.
  for (QueryPoolWorker& w : workers) (void)w.channel->send(QueryPoolMessage{});
  bool faulted = false;
  for (QueryPoolWorker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
    if (w.faulted->load(std::memory_order_acquire)) faulted = true;
  }
  if (faulted) return Err(StoreError::unit(StoreError::Variant::QueryPoolThreadPanicked));
  return Ok{};
}

void send_query_pool_stop(std::vector<QueryPoolWorker>& workers) {
  for (QueryPoolWorker& w : workers) (void)w.channel->send(QueryPoolMessage{});
  for (QueryPoolWorker& w : workers)
    if (w.thread.joinable()) w.thread.join();
  workers.clear();
}

uint64_t peek_next_query_pool_serial() { return next_pool_serial.load(); }

Result<std::shared_ptr<QueryPool>, StoreError> start_query_pool(uint64_t n,
                                                                const std::shared_ptr<MemoryAccountant>& accountant) {
  const uint64_t serial = next_pool_serial.fetch_add(1);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, kQueryPoolWorkerBytes, &bytes))
    return Err(StoreError::budget_exceeded("query pool", kUnlimitedBudget, kUnlimitedBudget));
  QE_TRY(MemoryReservation reservation, adopt_memory_reservation(accountant, bytes, MemoryComponent::QueryPool));
  std::vector<QueryPoolWorker> workers;
  try {
    // Room for all workers is made before any thread starts, so the push_back calls below cannot
    // fail on allocation and destroy a joinable thread, which would end the process.
    workers.reserve(n);
  } catch (const std::exception&) {
    return Err(StoreError::allocation_failed("query pool", bytes));
  }
  for (uint64_t j = 0; j < n; ++j) {
    QueryPoolWorker worker;
    worker.channel = std::make_shared<QueryPoolChannel>();
    worker.faulted = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> handshake = started->get_future();
    const std::string name = "qe-query-" + std::to_string(serial) + "-" + std::to_string(j);
    try {
      worker.thread = std::thread(run_query_pool_worker, worker.channel, worker.faulted, name, std::move(started));
    } catch (const std::system_error& error) {
      // The worker that failed to start has no thread; only the earlier ones need stopping.
      send_query_pool_stop(workers);
      const int code = error.code().value() != 0 ? error.code().value() : EAGAIN;
      return Err(StoreError::query_pool_start(make_os_error(code)));
    }
    try {
      // Waits until the thread is running. The promise was moved into the thread, so if it is
      // dropped unset, this throws instead of blocking for ever.
      handshake.get();
    } catch (...) {
      // This worker's thread exists already, so it must join the list to be stopped and joined
      // with the others.
      workers.push_back(std::move(worker));
      send_query_pool_stop(workers);
      return Err(StoreError::unit(StoreError::Variant::QueryPoolHandshake));
    }
    workers.push_back(std::move(worker));
  }
  return std::make_shared<QueryPool>(n, std::move(workers), std::move(reservation));
}

Result<std::shared_ptr<QueryPool>, StoreError> get_or_start_query_pool(Store& store) {
  // Held while the pool starts, so that two first queries cannot each start one. A failed start
  // leaves store.query_pool unset, and the next call tries again.
  PoisonGuard guard(store.query_pool_mutex);
  if (guard.poisoned()) return Err(StoreError::synchronization("query pool"));
  if (store.query_pool) return std::static_pointer_cast<QueryPool>(store.query_pool);
  auto cores = performance_core_count();
  if (!cores.ok()) return Err(StoreError::query_pool_capacity(ScanError::cpu_count(cores.error()).message()));
  QE_TRY(std::shared_ptr<QueryPool> pool, start_query_pool(cores.value(), store.accountant));
  store.query_pool = pool;
  return pool;
}

}  // namespace qe
