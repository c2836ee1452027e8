// The query pool: a store's fixed set of long-lived worker threads that split
// exact scans by row range. Queries never spawn threads; they post ranges of
// a job to the workers and wait until every posted range has reported.
//
// Threads are named "qe-query-{serial}-{index}" (cut to the platform's 15
// bytes), the serial being a process-wide count of pool start attempts.
//
// A job is owned by the query that posts it and must outlive every posted
// range: its owner waits until each posted range has filled its slot (jobs
// enforce this in their destructors). A fault inside one range is caught on
// the worker, fills that range's slot with the worker-fault scan error and
// leaves the worker running.
//
// Locks: the store's "query pool" slot mutex (held while a pool starts), the
// pool's "query pool" state mutex (held while a job's ranges are posted, so a
// stop never interleaves with them) and each job's completion mutex, taken in
// the order state mutex, then completion mutex. The slot mutex is never held
// with either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/stoppable_query_pool.h"
#include "sys/memory.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class Store;

// Bytes charged to "query pool" per worker.
inline constexpr uint64_t kQueryPoolWorkerBytes = 40;

// One kind of work the pool runs. A worker calls run_range for each range it
// receives; run_range must fill the range's slot as its last act (or throw
// before filling it, in which case the worker fills it with
// fill_worker_fault): once the slot is filled the job may be gone.
class QueryPoolJob {
 public:
  virtual ~QueryPoolJob() = default;
  virtual void run_range(uint64_t slot, uint64_t start, uint64_t end) = 0;
  // Fills the slot with ScanError "a persistent scan worker panicked".
  virtual void fill_worker_fault(uint64_t slot) noexcept = 0;
};

struct QueryPoolMessage {
  QueryPoolJob* job = nullptr;  // null: stop
  uint64_t slot = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// A worker's first-in first-out job channel. Sends fail once the worker has
// gone (its receiving end is closed).
class QueryPoolChannel {
 public:
  bool send(QueryPoolMessage message);
  QueryPoolMessage receive();
  // Closes the receiving end and returns what was still queued.
  std::deque<QueryPoolMessage> close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueryPoolMessage> queue_;
  bool closed_ = false;
};

struct QueryPoolWorker {
  std::shared_ptr<QueryPoolChannel> channel;
  std::thread thread;
  // Set by the worker when its loop itself ended by a fault.
  std::shared_ptr<std::atomic<bool>> faulted;
};

class QueryPool;

// The posting side of a running pool, holding its state mutex: a job's ranges
// are posted through it, then it is dropped before the job is waited on.
class QueryPoolPosting {
 public:
  uint64_t worker_count() const;
  // Queues one range on worker i; false when that worker has gone.
  bool send(uint64_t worker, QueryPoolJob& job, uint64_t slot, uint64_t start, uint64_t end);

 private:
  friend class QueryPool;
  QueryPoolPosting(QueryPool& pool, PoisonGuard guard) : pool_(&pool), guard_(std::move(guard)) {}
  QueryPool* pool_;
  PoisonGuard guard_;
};

class QueryPool final : public StoppableQueryPool {
 public:
  QueryPool(uint64_t worker_count, std::vector<QueryPoolWorker> workers, MemoryReservation reservation);
  QueryPool(const QueryPool&) = delete;
  QueryPool& operator=(const QueryPool&) = delete;
  // Stops the workers if nobody did.
  ~QueryPool() override;

  uint64_t worker_count() const { return worker_count_; }
  // Each exact query adds its chunk count and starts at the previous value.
  uint64_t take_exact_worker_tickets(uint64_t chunks) {
    return exact_worker_counter_.fetch_add(chunks, std::memory_order_relaxed);
  }

  // Locks the state for posting: Synchronization "query pool" when poisoned,
  // "stopped query pool" once stopped.
  [[nodiscard]] Result<QueryPoolPosting, StoreError> begin_posting();

  // Sends Stop to every worker and joins them. The second call returns Ok at
  // once. QueryPoolThreadPanicked when a worker ended by a fault.
  [[nodiscard]] Result<void, StoreError> stop() override;

  bool stopped();

 private:
  friend class QueryPoolPosting;
  const uint64_t worker_count_;
  std::atomic<uint64_t> exact_worker_counter_{0};
  PoisonableMutex state_mutex_;  // "query pool"
  bool running_ = true;
  std::vector<QueryPoolWorker> workers_;
  std::optional<MemoryReservation> reservation_;
};

// Starts n workers on a new pool serial and waits for each to report.
// BudgetExceeded (the "query pool" charge), QueryPoolStart (no thread) or
// QueryPoolHandshake; a failed start leaves no thread and no charge.
[[nodiscard]] Result<std::shared_ptr<QueryPool>, StoreError> start_query_pool(
    uint64_t n, const std::shared_ptr<MemoryAccountant>& accountant);

// The store's pool, started on first use with one worker per performance
// core. Concurrent first callers start one pool.
[[nodiscard]] Result<std::shared_ptr<QueryPool>, StoreError> get_or_start_query_pool(Store& store);

// Sends Stop to and joins the workers, ignoring faults.
void send_query_pool_stop(std::vector<QueryPoolWorker>& workers);

// The serial the next pool start will take (tests).
[[nodiscard]] uint64_t peek_next_query_pool_serial();

}  // namespace qe
