#include "store/store_close.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "fts/pooled_lexical_worker.h"
#include "lifecycle/lifecycle_thread.h"
#include "store/read_view.h"
#include "store/store.h"

namespace qe {
namespace {

std::shared_ptr<LifecycleThreadHandle> as_lifecycle(std::shared_ptr<void> slot) {
  return std::static_pointer_cast<LifecycleThreadHandle>(std::move(slot));
}

// Takes a slot's content out under its mutex; a poisoned mutex is reported
// by name.
template <class T>
Result<T, StoreError> take_slot(PoisonableMutex& mutex, T& slot, const char* name) {
  PoisonGuard guard(mutex);
  if (guard.poisoned()) return Err(StoreError::synchronization(name));
  return std::exchange(slot, T{});
}

// What is left of `timeout` since `started` (zero once it has passed).
CloseTimeout remaining_close_time(CloseTimeout timeout, std::chrono::steady_clock::time_point started) {
  using namespace std::chrono;
  const uint64_t elapsed = static_cast<uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now() - started).count());
  const uint64_t elapsed_seconds = elapsed / 1000000000u;
  const uint32_t elapsed_nanos = static_cast<uint32_t>(elapsed % 1000000000u);
  if (timeout.seconds < elapsed_seconds ||
      (timeout.seconds == elapsed_seconds && timeout.nanoseconds <= elapsed_nanos))
    return CloseTimeout{0, 0};
  uint64_t seconds = timeout.seconds - elapsed_seconds;
  uint32_t nanos = timeout.nanoseconds;
  if (nanos < elapsed_nanos) {
    --seconds;
    nanos += 1000000000u;
  }
  return CloseTimeout{seconds, nanos - elapsed_nanos};
}

// Records a failure that ends the close, so later closes do not wait for a
// close that no longer runs, and wakes the closes already waiting.
StoreError fail_close(Store& store, StoreError error) {
  {
    std::lock_guard<std::mutex> lock(store.state_mutex.raw());
    if (!store.close_failure) store.close_failure = error;
  }
  store.state_changed.notify_all();
  return error;
}

Result<void, StoreError> run_close(Store& store) {
  std::optional<StoreError> r1, r2, r4, r7;

  // 2. Deadline: the close timeout runs from here, so the time the thread
  //    stops take is counted against it.
  const auto started = std::chrono::steady_clock::now();

  // 3. The lifecycle thread.
  {
    auto taken = take_slot(store.lifecycle_mutex, store.lifecycle_thread, "lifecycle thread");
    if (!taken.ok()) return Err(std::move(taken).error());
    if (auto handle = as_lifecycle(std::move(taken).value())) {
      if (handle->stop()) r1 = StoreError::unit(StoreError::Variant::BackgroundThreadPanicked);
    }
  }

  // 4. The published snapshot; the slot stays empty.
  StoreSnapshotRef snapshot;
  {
    std::unique_lock<std::shared_mutex> lock(store.published_mutex.raw());
    if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
    snapshot = std::exchange(store.published, nullptr);
  }

  // The lexical index cache holds a reference to the snapshot it was built
  // for; it is cleared before the drain, which would otherwise wait for it
  // for ever. A poisoned lock is reported and the close goes on.
  {
    auto cache = take_slot(store.lexical_cache_mutex, store.lexical_cache, "lexical index cache");
    if (!cache.ok()) r4 = std::move(cache).error();
  }

  // 5. Readers pinned on it get the close timeout, then are asked to stop.
  if (snapshot) QE_TRY_VOID(drain_snapshot_readers(snapshot, remaining_close_time(store.close_timeout, started)));

  // 6. The query pool, stopped and joined outside every store lock; a
  //    worker that ended by a fault is reported at the end.
  {
    auto pool = take_slot(store.query_pool_mutex, store.query_pool, "query pool");
    if (!pool.ok()) return Err(std::move(pool).error());
    if (std::shared_ptr<StoppableQueryPool> taken = std::move(pool).value()) {
      if (auto stopped = taken->stop(); !stopped.ok()) r2 = std::move(stopped).error();
    }
  }
  // 7. The pooled lexical worker runs the jobs queued before its Stop, then
  //    is joined; a worker that ended by a fault is reported at the end.
  {
    auto worker = take_slot(store.lexical_worker_mutex, store.lexical_worker, kLexicalWorkerLockName);
    if (!worker.ok()) return Err(std::move(worker).error());
    if (std::shared_ptr<PooledLexicalWorker> taken = std::move(worker).value()) {
      if (auto stopped = taken->stop(); !stopped.ok()) r7 = std::move(stopped).error();
    }
  }

  // 9. The snapshot: its segment files are unmapped with the last reference.
  snapshot.reset();

  // 10 - 14. The active segment, the frozen-view pin, the log writer (closing
  //          "wal.qe"), the writer lock file and the logical writer lock.
  {
    auto active = take_slot(store.active_mutex, store.active, "active segment");
    if (!active.ok()) return Err(std::move(active).error());
  }
  {
    auto pin = take_slot(store.snapshot_pin_mutex, store.snapshot_pin, "snapshot pin");
    if (!pin.ok()) return Err(std::move(pin).error());
  }
  {
    // "WAL writer" is taken only when no write holds it, so a log group
    // being written completes first.
    auto writer = take_slot(store.wal_mutex, store.wal_writer, "WAL writer");
    if (!writer.ok()) return Err(std::move(writer).error());
  }
  {
    auto guard = take_slot(store.writer_lock_mutex, store.writer_lock, "writer lock");
    if (!guard.ok()) return Err(std::move(guard).error());
  }
  {
    auto guard = take_slot(store.logical_writer_lock_mutex, store.logical_writer_lock, "logical writer lock");
    if (!guard.ok()) return Err(std::move(guard).error());
  }

  // 15. The readers lock and the final state, under "state".
  {
    PoisonGuard state(store.state_mutex);
    if (state.poisoned()) return Err(StoreError::synchronization("state"));
    SharedStoreLockGuard pin;
    SharedStoreLockGuard root_pin;
    {
      PoisonGuard reclamation(store.reclamation_pin_mutex);
      if (reclamation.poisoned()) return Err(StoreError::synchronization("reclamation pin"));
      pin = std::exchange(store.reclamation_pin, SharedStoreLockGuard{});
      root_pin = std::exchange(store.namespace_root_pin, SharedStoreLockGuard{});
    }
    pin = SharedStoreLockGuard{};
    root_pin = SharedStoreLockGuard{};
    store.state_value = StoreState::Closed;
  }
  store.state_changed.notify_all();

  // 16. The first failure among the lifecycle thread stop, the query pool
  //     stop, the lexical worker stop and the cache release, in that order
  //     (the cache was cleared early, but its failure still ranks last).
  if (r1) return Err(std::move(*r1));
  if (r2) return Err(std::move(*r2));
  if (r7) return Err(std::move(*r7));
  if (r4) return Err(std::move(*r4));
  return Ok{};
}

}  // namespace

Result<void, StoreError> close_store_sequence(Store& store) {
  // 1. Mark the store closing, or wait for the close that is running.
  {
    std::unique_lock<std::mutex> lock(store.state_mutex.raw());
    if (store.state_mutex.poisoned()) return Err(StoreError::synchronization("state"));
    while (store.state_value == StoreState::Closing && !store.close_failure) {
      store.state_changed.wait(lock);
      if (store.state_mutex.poisoned()) return Err(StoreError::synchronization("state"));
    }
    if (store.state_value == StoreState::Closed) return Ok{};
    if (store.close_failure) return Err(StoreError(*store.close_failure));
    store.state_value = StoreState::Closing;
  }
  auto closed = run_close(store);
  if (!closed.ok() && store.state() != StoreState::Closed) return Err(fail_close(store, std::move(closed).error()));
  return closed;
}

void drop_store(Store& store) noexcept {
  // The last reference: nobody else holds the record, so the slots are
  // taken without waiting on their locks' users.
  {
    std::lock_guard<std::mutex> lock(store.state_mutex.raw());
    if (store.state_value == StoreState::Closed) return;
    store.state_value = StoreState::Closing;
  }
  std::shared_ptr<void> lifecycle;
  {
    std::lock_guard<std::mutex> lock(store.lifecycle_mutex.raw());
    lifecycle = std::exchange(store.lifecycle_thread, nullptr);
  }
  if (auto handle = as_lifecycle(std::move(lifecycle))) (void)handle->stop();

  StoreSnapshotRef snapshot;
  {
    std::unique_lock<std::shared_mutex> lock(store.published_mutex.raw());
    snapshot = std::exchange(store.published, nullptr);
  }
  if (snapshot) cancel_snapshot_readers(*snapshot);

  std::shared_ptr<StoppableQueryPool> pool;
  std::shared_ptr<void> cache;
  std::shared_ptr<PooledLexicalWorker> worker;
  {
    std::lock_guard<std::mutex> lock(store.query_pool_mutex.raw());
    pool = std::exchange(store.query_pool, nullptr);
  }
  pool.reset();
  {
    std::unique_lock<std::mutex> lock(store.lexical_worker_mutex.raw(), std::try_to_lock);
    if (lock.owns_lock()) worker = std::exchange(store.lexical_worker, nullptr);
  }
  if (worker) worker->stop_without_join();
  worker.reset();
  {
    std::lock_guard<std::mutex> lock(store.lexical_cache_mutex.raw());
    cache = std::exchange(store.lexical_cache, nullptr);
  }
  cache.reset();
  snapshot.reset();
  {
    std::lock_guard<std::mutex> lock(store.active_mutex.raw());
    store.active.reset();
  }
  {
    std::lock_guard<std::mutex> lock(store.wal_mutex.raw());
    store.wal_writer.reset();
  }
  {
    std::lock_guard<std::mutex> lock(store.writer_lock_mutex.raw());
    store.writer_lock = SharedStoreLockGuard{};
  }
  {
    std::lock_guard<std::mutex> lock(store.logical_writer_lock_mutex.raw());
    store.logical_writer_lock = SharedStoreLockGuard{};
  }
  {
    std::lock_guard<std::mutex> lock(store.reclamation_pin_mutex.raw());
    store.reclamation_pin = SharedStoreLockGuard{};
  }
  {
    std::lock_guard<std::mutex> lock(store.state_mutex.raw());
    store.state_value = StoreState::Closed;
  }
  store.state_changed.notify_all();
}

}  // namespace qe
