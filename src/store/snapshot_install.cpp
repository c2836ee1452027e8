/*
 * Replaces the store's published snapshot, either with one loaded from the committed manifest or
 * with one already built; the first way ends in the second, so both share one exchange under the
 * exclusive lock.
 */
#include "store/snapshot_install.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "store/reopen_required.h"
#include "store/store.h"

namespace qe {

Result<void, StoreError> install_committed_snapshot(Store& store, StoreFileSystem& fs, int load_attempts) {
  auto snapshot = load_committed_snapshot(store.path, store.accountant, fs, false);
  // The load above is attempt one: load_attempts of 3 allows two more, and 0 still loads once.
  for (int attempt = 1; attempt < load_attempts && !snapshot.ok(); ++attempt)
    snapshot = load_committed_snapshot(store.path, store.accountant, fs, false);
  if (!snapshot.ok()) {
    mark_store_reopen_required(store);
    return Err(std::move(snapshot).error());
  }
  return install_prepared_snapshot(store, std::move(snapshot).value());
}

Result<void, StoreError> install_prepared_snapshot(Store& store, std::shared_ptr<StoreSnapshot> snapshot) {
  // The replaced snapshot is released after the lock, so unmapping its
  // segments never holds readers up.
  StoreSnapshotRef replaced;
  {
    std::unique_lock<std::shared_mutex> published(store.published_mutex.raw());
    // Checked before the exchange, so a poisoned mutex leaves the old snapshot published.
    if (store.published_mutex.poisoned()) {
      mark_store_reopen_required(store);
      return Err(StoreError::synchronization("published snapshot"));
    }
    replaced = std::exchange(store.published, std::move(snapshot));
  }
  return Ok{};
}

}  // namespace qe
