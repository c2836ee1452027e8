/*
 * Reads a store's state byte and its memory figures without changing the store. Both functions
 * check each lock for poisoning before they use the fields read under it, and return an error at
 * the first lock or field that rules out an answer.
 */
#include "store/store_state.h"

#include <mutex>
#include <shared_mutex>

#include "store/store.h"

namespace qe {

Result<uint8_t, StoreError> read_store_state_byte(const Store& store) {
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(StoreError::synchronization("state"));
  return static_cast<uint8_t>(store.state_value);
}

Result<StoreMemoryStats, StoreError> collect_store_memory_stats(const Store& store) {
  PoisonGuard state(store.state_mutex);
  if (state.poisoned()) return Err(StoreError::synchronization("state"));
  // The state guard lives until the function returns, so the state tested here stays locked while
  // the report is built.
  if (store.state_value == StoreState::Closing) return Err(StoreError::closing());
  if (store.state_value == StoreState::Closed) return Err(StoreError::closed());

  PoisonGuard writer_lock(store.writer_lock_mutex);
  if (writer_lock.poisoned()) return Err(StoreError::synchronization("writer lock"));
  PoisonGuard wal(store.wal_mutex);
  if (wal.poisoned()) return Err(StoreError::synchronization("WAL writer"));
  PoisonGuard active(store.active_mutex);
  if (active.poisoned()) return Err(StoreError::synchronization("active segment"));
  if (!store.active) return Err(StoreError::closed());

  std::shared_lock<std::shared_mutex> published(store.published_mutex.raw());
  // A plain shared_lock knows nothing of poisoning, so the flag is asked for separately once the
  // lock is held.
  if (store.published_mutex.poisoned()) return Err(StoreError::synchronization("published snapshot"));
  if (!store.published) return Err(StoreError::closed());

  ResidentReportParts parts;
  // Gives 2 with both the writer lock and the log writer present, 0 with neither.
  parts.writer_resources = (store.writer_lock ? 1 : 0) + (store.wal_writer ? 1 : 0);
  parts.active = store.active.get();
  parts.accountant = store.accountant.get();
  parts.published = &store.published;
  QE_TRY(MemoryReport report, build_resident_memory_report(parts));
  StoreMemoryStats stats;
  stats.report = report;
  stats.pinned_read_views = store.pinned_read_views->load(std::memory_order_acquire);
  return stats;
}

}  // namespace qe
