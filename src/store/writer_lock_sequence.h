// The writer side's locks, taken in the store's one order.
//
// Every job that changes the store's files (seals, merges, partition drops,
// maintenance publications, text reindexes, sealed-tombstone recovery,
// physical purges) takes the same mutexes in the same order, each step
// checking the poison mark and the state the lock guards:
//
//   "maintenance"     (text reindexing only; poisoned: named by the job)
//   or the purge mutex (purges, delete-by-filter, retention and partition
//                     drops; poisoned: named by the job)
//   "state"           refusing a closing or closed store
//   "writer lock"     refusing a handle without the store's writer lock
//   "WAL writer"      refusing a handle without a log writer
//   "active segment"  refusing a store whose active segment is gone
//
// The steps run one at a time so a job may do its own checks between them
// (an open view, a cancellation, the durable end of the log). The locks are
// released in the reverse order when the sequence goes out of scope.
#pragma once

#include <optional>

#include "store/store.h"
#include "sys/poisonable_mutex.h"
#include "sys/result.h"
#include "sys/store_error.h"

namespace qe {

class WriterLockSequence {
 public:
  // `without_writer` is the refusal of a handle with no writer lock or log
  // writer: ReadOnly, or SealedTombstoneRecoveryRequired where a reader
  // needs a writer's recovery first.
  explicit WriterLockSequence(Store& store,
                              StoreError::Variant without_writer = StoreError::Variant::ReadOnly)
      : store_(store), without_writer_(without_writer) {}
  WriterLockSequence(const WriterLockSequence&) = delete;
  WriterLockSequence& operator=(const WriterLockSequence&) = delete;

  // "maintenance"; `job` names the mutex in the poisoned error.
  [[nodiscard]] Result<void, StoreError> lock_maintenance(const char* job);
  // The purge mutex, in place of "maintenance"; `job` names it when poisoned.
  [[nodiscard]] Result<void, StoreError> lock_purge(const char* job);
  // "state", then "writer lock".
  [[nodiscard]] Result<void, StoreError> lock_state_and_writer();
  // "WAL writer".
  [[nodiscard]] Result<void, StoreError> lock_wal();
  // "active segment".
  [[nodiscard]] Result<void, StoreError> lock_active();

 private:
  Store& store_;
  StoreError::Variant without_writer_;
  // Declared in locking order, so they are destroyed (unlocked) in reverse.
  std::optional<PoisonGuard> maintenance_;
  std::optional<PoisonGuard> purge_;
  std::optional<PoisonGuard> state_;
  std::optional<PoisonGuard> writer_lock_;
  std::optional<PoisonGuard> wal_;
  std::optional<PoisonGuard> active_;
};

}  // namespace qe
