/*
 * Takes the store's mutexes step by step, keeping each guard in an optional member so that a lock
 * outlives the call that took it. Each step locks first, then checks the poison mark and any state
 * it needs. A refused step therefore still holds its mutex, and those of earlier steps, until the
 * sequence is destroyed.
 */
#include "store/writer_lock_sequence.h"

namespace qe {

Result<void, StoreError> WriterLockSequence::lock_maintenance(const char* job) {
  maintenance_.emplace(store_.maintenance_mutex);
  if (maintenance_->poisoned()) return Err(StoreError::synchronization(job));
  return Ok{};
}

Result<void, StoreError> WriterLockSequence::lock_purge(const char* job) {
  purge_.emplace(store_.purge_mutex);
  if (purge_->poisoned()) return Err(StoreError::synchronization(job));
  return Ok{};
}

Result<void, StoreError> WriterLockSequence::lock_state_and_writer() {
  state_.emplace(store_.state_mutex);
  if (state_->poisoned()) return Err(StoreError::synchronization("state"));
  // Read only after the state mutex is held; that guard stays in place while the later locks are
  // taken.
  if (store_.state_value == StoreState::Closing) return Err(StoreError::closing());
  if (store_.state_value == StoreState::Closed) return Err(StoreError::closed());
  writer_lock_.emplace(store_.writer_lock_mutex);
  if (writer_lock_->poisoned()) return Err(StoreError::synchronization("writer lock"));
  if (!store_.writer_lock) return Err(StoreError::unit(without_writer_));
  return Ok{};
}

Result<void, StoreError> WriterLockSequence::lock_wal() {
  wal_.emplace(store_.wal_mutex);
  if (wal_->poisoned()) return Err(StoreError::synchronization("WAL writer"));
  if (!store_.wal_writer) return Err(StoreError::unit(without_writer_));
  return Ok{};
}

Result<void, StoreError> WriterLockSequence::lock_active() {
  active_.emplace(store_.active_mutex);
  if (active_->poisoned()) return Err(StoreError::synchronization("active segment"));
  // A missing segment reports the store as closed, not the caller's without_writer_ refusal.
  if (!store_.active) return Err(StoreError::closed());
  return Ok{};
}

}  // namespace qe
