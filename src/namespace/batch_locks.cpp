/*
 * Takes a batch's store locks kind by kind and keeps the guards in the set. Participants are
 * locked first, published snapshots afterwards, and release_install_locks then drops the two kinds
 * needed for the install. When a step fails, the guards already stored stay held until the set is
 * destroyed.
 */
#include "namespace/batch_locks.h"

#include "namespace/namespace_record.h"

namespace qe {
namespace {

// The member pointer selects which mutex of each store to take, so one loop serves five kinds. A
// store must not appear twice in the span, as its mutex would be requested again while held.
Result<void, StoreError> lock_kind(std::vector<PoisonGuard>& held, std::span<Store* const> stores,
                                   PoisonableMutex Store::*mutex, std::string_view root, const char* text) {
  held.reserve(stores.size());
  for (Store* store : stores) {
    PoisonGuard guard(store->*mutex);
    if (guard.poisoned()) return Err(make_namespace_io_error_with_message(root, text));
    held.push_back(std::move(guard));
  }
  return Ok{};
}

}  // namespace

Result<void, StoreError> BatchLockSet::lock_participants(std::span<Store* const> stores, std::string_view root) {
  QE_TRY_VOID(lock_kind(maintenance_, stores, &Store::maintenance_mutex, root, "maintenance lock"));
  QE_TRY_VOID(lock_kind(state_, stores, &Store::state_mutex, root, "state lock"));
  for (Store* store : stores) {
    if (store->state_value == StoreState::Closing) return Err(StoreError::closing());
    if (store->state_value == StoreState::Closed) return Err(StoreError::closed());
  }
  QE_TRY_VOID(lock_kind(writer_, stores, &Store::writer_lock_mutex, root, "writer lock"));
  for (Store* store : stores)
    if (!store->writer_lock) return Err(StoreError::unit(StoreError::Variant::ReadOnly));
  QE_TRY_VOID(lock_kind(wal_, stores, &Store::wal_mutex, root, "WAL lock"));
  return lock_kind(active_, stores, &Store::active_mutex, root, "active lock");
}

Result<void, StoreError> BatchLockSet::lock_published_snapshots(std::span<Store* const> stores,
                                                                std::string_view root) {
  for (Store* store : stores) {
    // Locks exclusively, so it waits for shared holders to leave; poisoning is tested once the
    // lock is held.
    std::unique_lock<std::shared_mutex> lock(store->published_mutex.raw());
    if (store->published_mutex.poisoned()) return Err(make_namespace_io_error_with_message(root, "snapshot lock"));
    published_.push_back(std::move(lock));
  }
  return Ok{};
}

// The maintenance, state, writer and WAL guards stay held.
void BatchLockSet::release_install_locks() {
  published_.clear();
  active_.clear();
}

}  // namespace qe
